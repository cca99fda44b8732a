// The end of the program: closing the main window ends the event loop, and the teardown closes
// every client's connection without running a handler or writing a control.

#include "forms/Unit1.h"
#include "network/TServerWinSocket.h"
#include "support/LoopbackClient.h"
#include "support/TestMain.h"

#include <QTimer>
#include <memory>
#include <vector>

class TestShutdown : public QObject {
    Q_OBJECT

private slots:
    void closingTheWindowEndsTheLoopAndTheTeardownClosesClients();
};

void TestShutdown::closingTheWindowEndsTheLoopAndTheTeardownClosesClients()
{
    Application->CreateForm(Form1);
    QVERIFY(Form1);
    QCOMPARE(Application->MainForm(), Form1);
    Form1->Edit1->setText(QStringLiteral("0"));
    Form1->Button1->click();
    const int port = Form1->ServerSocket1->Socket()->LocalPort();
    QVERIFY(port > 0);

    std::vector<std::unique_ptr<LoopbackClient>> clients;
    QStringList statusTexts;
    connect(Form1->StatusBar1, &QStatusBar::messageChanged, this,
            [&](const QString& text) { statusTexts << text; });
    bool queuedAfterClose = false;
    QTimer::singleShot(0, Form1, [&] {
        for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
            clients.push_back(std::make_unique<LoopbackClient>(address));
            QVERIFY(clients.back()->Connect(port));
        }
        QVERIFY(PumpUntil([] { return Form1->ServerSocket1->Socket()->ActiveConnections() == 3; }));
        Form1->close();
        // Posted after the close: the loop has ended by the time it would run.
        QTimer::singleShot(0, Form1, [&] { queuedAfterClose = true; });
    });
    Application->Run();
    QVERIFY(Application->Terminated());
    QVERIFY(!queuedAfterClose);
    QCOMPARE(clients.size(), std::size_t(3));
    // The clients are still connected until the teardown.
    for (auto& client : clients)
        QVERIFY(!client->AtEnd());

    const QStringList before = statusTexts;
    Application->DestroyForms();
    Form1 = nullptr;
    for (auto& client : clients) {
        QVERIFY(client->WaitForEnd());
        QVERIFY(!client->WasReset());
    }
    QCOMPARE(statusTexts, before);
    for (const QString& text : statusTexts)
        QVERIFY(!text.startsWith(QStringLiteral("Disconnected from ")));
}

VORNEL_TEST_MAIN(TestShutdown)
#include "TestShutdown.moc"

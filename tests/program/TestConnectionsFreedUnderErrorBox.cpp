// Clients that come and go while an error box stays open, in the program's own window: the
// connection objects of those that closed are destroyed while the box is still open, whichever
// failure opened it. Nobody may be there to dismiss the box, so anything kept until then grows
// with every client.

#include "forms/Unit1.h"
#include "network/TServerWinSocket.h"
#include "support/ErrorBoxWatcher.h"
#include "support/LoopbackClient.h"
#include "support/TestMain.h"

#include <QTest>
#include <memory>
#include <sys/socket.h>

namespace {
// Enough that objects kept for the box's lifetime could not pass for ones still being freed.
constexpr int kClientsDuringTheBox = 40;
} // namespace

class TestConnectionsFreedUnderErrorBox : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void closedClientsAreFreedWhileTheBoxIsOpen_data();
    void closedClientsAreFreedWhileTheBoxIsOpen();

private:
    std::unique_ptr<LoopbackClient> Connect(const char* sourceAddress);
    // Connects and closes clients one after another; false when one was not counted in or out.
    bool Churn(int clients);
    TServerWinSocket* Server() const { return FForm->ServerSocket1->Socket(); }
    int Count() const { return Server()->ActiveConnections(); }

    std::unique_ptr<TForm1> FForm;
    int FPort = 0;
};

void TestConnectionsFreedUnderErrorBox::init()
{
    FForm.reset(TForm::Create<TForm1>(nullptr));
    FForm->show();
    FForm->Edit1->setText(QStringLiteral("0"));
    FForm->Button1->click();
    FPort = Server()->LocalPort();
    QVERIFY(FPort > 0);
}

void TestConnectionsFreedUnderErrorBox::cleanup()
{
    FForm.reset();
}

std::unique_ptr<LoopbackClient> TestConnectionsFreedUnderErrorBox::Connect(const char* address)
{
    return LoopbackClient::ConnectAccepted(*Server(), FPort, address);
}

bool TestConnectionsFreedUnderErrorBox::Churn(int clients)
{
    for (int i = 0; i < clients; ++i) {
        const int before = Count();
        auto client = Connect("127.0.0.9");
        if (!client)
            return false;
        client->Close();
        if (!PumpUntil([&] { return Count() == before; }))
            return false;
    }
    return true;
}

void TestConnectionsFreedUnderErrorBox::closedClientsAreFreedWhileTheBoxIsOpen_data()
{
    QTest::addColumn<bool>("failedSend");
    QTest::addColumn<QString>("boxText");
    // Raised by the end-of-wakeup pass, which writes the relayed line and then closes.
    QTest::newRow("failed send") << true << "Windows socket error: Broken pipe (32), on API 'send'";
    // Raised by the read that finds the reset.
    QTest::newRow("reset") << false << "Asynchronous socket error 104.";
}

void TestConnectionsFreedUnderErrorBox::closedClientsAreFreedWhileTheBoxIsOpen()
{
    QFETCH(bool, failedSend);
    QFETCH(QString, boxText);
    auto talker = Connect("127.0.0.2");
    auto failing = Connect("127.0.0.3");
    QVERIFY(talker && failing);
    ErrorBoxWatcher boxes;
    boxes.SetHoldOpen(true);
    bool churned = false;
    int heldInsideTheBox = -1;
    connect(&boxes, &ErrorBoxWatcher::Appeared, this, [&] {
        churned = Churn(kClientsDuringTheBox);
        // A line through the talker: a wakeup after the last close, whose pass sweeps it.
        talker->Take();
        churned = churned && talker->Send("x") && talker->WaitForBytes(12);
        PumpUntil([&] { return Server()->HeldConnections() == 1; });
        heldInsideTheBox = Server()->HeldConnections();
        boxes.SetHoldOpen(false);
    });

    if (failedSend) {
        // The server's own side of the failing client can send no more: the relay's write fails.
        QCOMPARE(::shutdown(Server()->Connections(1)->SocketHandle(), SHUT_WR), 0);
        QVERIFY(talker->Send("hi"));
    } else {
        failing->Reset();
    }
    QVERIFY(PumpUntil([&] { return !boxes.Seen().isEmpty() && boxes.OpenCount() == 0; }));
    QCOMPARE(boxes.Texts(), QStringList {boxText});
    QVERIFY(churned);
    QCOMPARE(heldInsideTheBox, 1);
}

VORNEL_TEST_MAIN(TestConnectionsFreedUnderErrorBox)
#include "TestConnectionsFreedUnderErrorBox.moc"

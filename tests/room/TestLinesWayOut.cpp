// The relay's way out for lines, as a room uses it: the window's read handler hands each line
// to whatever the server was given, and only what that sends on reaches the clients. Also the
// form's way in for the program's start-up, which holds no field of the form.
#include "forms/Unit1.h"
#include "network/LineOutlet.h"
#include "network/TServerWinSocket.h"
#include "runtime/Exceptions.h"
#include "support/LoopbackClient.h"
#include "support/TestMain.h"

#include <QTest>
#include <memory>

namespace {

// Holds every line until told to send them, as a room does while a line is on its way.
class HeldLines final : public LineOutlet {
public:
    explicit HeldLines(TServerWinSocket& server)
        : FServer(server)
    { }
    void Send(QByteArrayView line) override { FHeld << line.toByteArray(); }
    void SendAll()
    {
        for (const QByteArray& line : std::exchange(FHeld, {}))
            FServer.SendToClients(line);
    }
    const QByteArrayList& Held() const { return FHeld; }

private:
    TServerWinSocket& FServer;
    QByteArrayList FHeld;
};

} // namespace

class TestLinesWayOut : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        FForm.reset(TForm::Create<TForm1>(nullptr));
        FForm->TypePort(QStringLiteral("0"));
        FForm->PressStart(TForm1::StartBy::Handler);
        FPort = FForm->Server()->LocalPort();
        QVERIFY(FPort > 0);
    }
    void cleanup() { FForm.reset(); }

    void linesGoWhereTheServerSendsThem()
    {
        TServerWinSocket& server = *FForm->Server();
        HeldLines held(server);
        server.SetLines(&held);
        auto first = LoopbackClient::ConnectAccepted(server, FPort, "127.0.0.1");
        auto second = LoopbackClient::ConnectAccepted(server, FPort, "127.0.0.2");
        QVERIFY(first && second);
        QVERIFY(first->Send("one"));
        QVERIFY(PumpUntil([&] { return held.Held().size() == 1; }));
        QVERIFY(second->Send("two"));
        QVERIFY(PumpUntil([&] { return held.Held().size() == 2; }));
        PumpTurns(5);
        QCOMPARE(first->Received(), QByteArray());
        QCOMPARE(second->Received(), QByteArray());

        held.SendAll();
        const QByteArray both = "127.0.0.1: one127.0.0.2: two";
        QVERIFY(first->WaitForBytes(both.size()));
        QVERIFY(second->WaitForBytes(both.size()));
        QCOMPARE(first->Received(), both);
        QCOMPARE(second->Received(), both);

        // Without a way out of its own, the server sends each line to its clients at once.
        server.SetLines(nullptr);
        QVERIFY(first->Send("three"));
        const QByteArray third = both + "127.0.0.1: three";
        QVERIFY(second->WaitForBytes(third.size()));
        QCOMPARE(second->Received(), third);
        QVERIFY(held.Held().isEmpty());
    }

    // The port text typed in for the start-up goes through the window's own rules.
    void startUpsPortTextIsReadAsTheWindowReadsIt()
    {
        FForm->PressStart(TForm1::StartBy::Handler); // listening already: nothing happens
        QCOMPARE(FForm->Server()->LocalPort(), FPort);
        FForm.reset(TForm::Create<TForm1>(nullptr));
        FForm->TypePort(QStringLiteral(" 4x"));
        QCOMPARE(FForm->PortText(), QStringLiteral(" 4x"));
        try {
            FForm->PressStart(TForm1::StartBy::Handler);
            QFAIL("a port text that is no number started the server");
        } catch (...) {
            QCOMPARE(ExceptionMessage(std::current_exception()),
                     QStringLiteral("' 4x' is not a valid integer value"));
        }
        QVERIFY(!FForm->Server()->Listening());
        QCOMPARE(FForm->Showing().Status, QString());
    }

private:
    std::unique_ptr<TForm1> FForm;
    int FPort = 0;
};

VORNEL_TEST_MAIN(TestLinesWayOut)
#include "TestLinesWayOut.moc"

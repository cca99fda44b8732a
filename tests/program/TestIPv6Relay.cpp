// The program's handlers on a dual-stack listener (bound to ::): an IPv6 client's lines go to
// everyone as "::1: text" and its address shows in the window as RFC 5952 text, while an IPv4
// client beside it is shown and relayed in dotted decimal exactly as on an IPv4 listener.

#include "forms/Unit1.h"
#include "network/TServerWinSocket.h"
#include "support/LoopbackClient.h"
#include "support/TestMain.h"

#include <QTest>
#include <memory>

using namespace Qt::StringLiterals;

// Checks that a server listening on :: serves an IPv6 and an IPv4 client side by side and names
// each by its own address. Before each test a fresh form is configured, started and given one
// client of either family, IPv6 first. The tests then send or close through those clients and
// compare the bytes relayed with the texts in the window's controls.
class TestIPv6Relay : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        // A local port of 0 means the probe could not take ::1, so the tests are skipped rather
        // than failed.
        if (LoopbackClient("::1").LocalPort() == 0)
            QSKIP("this kernel has no IPv6 on loopback");
        FForm.reset(TForm::Create<TForm1>(nullptr));
        FForm->show();
        ServerSettings settings;
        settings.Bind = {*PeerAddress::Parse(u"::"_s)};
        // The bind address must be set before the click below starts the listener.
        FForm->ServerSocket1->Socket()->Configure(settings);
        FForm->Edit1->setText(u"0"_s);
        FForm->Button1->click();
        FPort = FForm->ServerSocket1->Socket()->LocalPort();
        QVERIFY(FPort > 0);
        FV6 = Connect("::1");
        FV4 = Connect("127.0.0.1");
        QVERIFY(FV6 && FV4);
    }

    void cleanup()
    {
        FV6.reset();
        FV4.reset();
        FForm.reset();
    }

    void eachSenderIsShownAndRelayedByItsAddress_data()
    {
        QTest::addColumn<bool>("fromIPv6");
        QTest::addColumn<QString>("address");
        QTest::newRow("IPv6 client") << true << u"::1"_s;
        QTest::newRow("IPv4 client on ::") << false << u"127.0.0.1"_s;
    }

    void eachSenderIsShownAndRelayedByItsAddress()
    {
        QFETCH(bool, fromIPv6);
        QFETCH(QString, address);
        LoopbackClient& sender = fromIPv6 ? *FV6 : *FV4;
        QVERIFY(sender.Send("hello"));
        const QByteArray line = address.toLatin1() + ": hello";
        for (LoopbackClient* client : {FV6.get(), FV4.get()}) {
            QVERIFY(client->WaitForBytes(line.size()));
            QCOMPARE(client->Take(), line);
        }
        QCOMPARE(FForm->Edit3->Text(), address);
        QCOMPARE(FForm->Edit2->Text(), u"hello"_s);
    }

    void connectAndDisconnectNameTheAddress()
    {
        FV6->Close();
        // Wait for the disconnect before reconnecting: with the old client still counted,
        // Connect() would start from 2 and could miss the rise to 3.
        QTRY_COMPARE(FForm->StatusBar1->SimpleText(), u"Disconnected from ::1"_s);
        auto again = Connect("::1");
        QVERIFY(again);
        QCOMPARE(FForm->StatusBar1->SimpleText(), u"Connected from ::1"_s);
    }

private:
    std::unique_ptr<LoopbackClient> Connect(const char* source)
    {
        TServerWinSocket* server = FForm->ServerSocket1->Socket();
        // Taken before connecting, so the wait below sees this client's own arrival; null means it
        // failed or was never counted.
        const int before = server->OpenConnections();
        auto client = std::make_unique<LoopbackClient>(source);
        if (!client->Connect(FPort)
            || !PumpUntil([&] { return server->OpenConnections() == before + 1; }))
            return nullptr;
        return client;
    }

    std::unique_ptr<TForm1> FForm;
    std::unique_ptr<LoopbackClient> FV6;
    std::unique_ptr<LoopbackClient> FV4;
    int FPort = 0;
};

VORNEL_TEST_MAIN(TestIPv6Relay)
#include "TestIPv6Relay.moc"

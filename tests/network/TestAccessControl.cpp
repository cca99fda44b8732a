// Who may connect, on real loopback sockets: the bound addresses (IPv6, dual stack, one address
// only, several, and a failure on any of them leaving none open), the access lists, the limits
// at their edges, and the read rate. A refused client is closed before any event: the handlers
// see nothing, the client sees its stream end with no byte, the observer gets the refusal.
#include "support/ClosedBeforeOpen.h"
#include "support/RecordingServerTest.h"

#include "network/ServerObserver.h"
#include "network/internal/TServerClientWinSocket.h"

#include <QElapsedTimer>

using namespace Qt::StringLiterals;

namespace {

std::vector<PeerAddress> Addresses(const QString& texts)
{
    std::vector<PeerAddress> addresses;
    for (const QString& text : texts.split(u',', Qt::SkipEmptyParts))
        addresses.push_back(*PeerAddress::Parse(text));
    return addresses;
}

// Whether the kernel has IPv6 on loopback: ::1 can be bound.
bool HasIPv6Loopback()
{
    LoopbackClient probe("::1");
    return probe.LocalPort() != 0;
}

} // namespace

class TestAccessControl : public RecordingServerTest {
    Q_OBJECT

    ClosedBeforeOpen FRefusals;

    int StartWith(const QString& bind, const AccessPolicy& policy = {})
    {
        ServerSettings settings;
        settings.Bind = Addresses(bind);
        settings.Access = policy;
        Listener()->Configure(settings);
        Listener()->SetObserver(&FRefusals);
        FRefusals.Refusals.clear();
        return Start();
    }

    // A client of source that the server admits (its connect event) or refuses (closed at
    // once, no event): which one it was.
    bool Admitted(LoopbackClient& client, int port, const char* to = "127.0.0.1")
    {
        const int connects = Number("connect");
        const auto refused = Listener()->RefusedConnections();
        if (!client.ConnectTo(to, port))
            return false;
        PumpUntil([&] {
            return Number("connect") > connects || Listener()->RefusedConnections() > refused;
        });
        return Number("connect") > connects;
    }

    QByteArray LastRead() const
    {
        const std::vector<Seen> reads = Of("read");
        return reads.empty() ? QByteArray() : reads.back().Bytes;
    }

    void SkipWithoutIPv6()
    {
        if (!HasIPv6Loopback())
            QSKIP("this kernel has no IPv6 on loopback");
    }

    // client was refused: its stream ends with no byte, the handlers and the guard saw nothing
    // since seenBefore events, and the observer got the refusal.
    void ExpectRefusedSilently(LoopbackClient& client, std::size_t seenBefore,
                               const QString& logged)
    {
        QVERIFY(client.WaitForEnd());
        QVERIFY(client.Received().isEmpty());
        PumpTurns(10);
        QCOMPARE(FSeen.size(), seenBefore);
        QVERIFY(!FRefusals.Refusals.isEmpty());
        QCOMPARE(FRefusals.Refusals.last(), logged);
    }

private slots:
    void ipv6Client()
    {
        SkipWithoutIPv6();
        const int port = StartWith(u"::1"_s);
        LoopbackClient client("::1");
        QVERIFY(Admitted(client, port, "::1"));
        const Seen connect = Of("connect").front();
        QCOMPARE(connect.Text, u"::1"_s);
        QCOMPARE(connect.Socket->RemotePort(), client.LocalPort());
    }

    void ipv4ClientOnDualStack()
    {
        SkipWithoutIPv6();
        const int port = StartWith(u"::"_s);
        LoopbackClient v4("127.0.0.1");
        QVERIFY(Admitted(v4, port, "127.0.0.1"));
        LoopbackClient v6("::1");
        QVERIFY(Admitted(v6, port, "::1"));
        QCOMPARE(Of("connect")[0].Text, u"127.0.0.1"_s);
        QCOMPARE(Of("connect")[1].Text, u"::1"_s);
    }

    void reachableOnlyWhereBound_data()
    {
        QTest::addColumn<QString>("bind");
        QTest::addColumn<QString>("reachable");
        QTest::addColumn<QString>("unreachable");
        QTest::newRow("one address") << u"127.0.0.1"_s << u"127.0.0.1"_s << u"127.0.0.2"_s;
        QTest::newRow("another") << u"127.0.0.3"_s << u"127.0.0.3"_s << u"127.0.0.1"_s;
        QTest::newRow("two, one port")
            << u"127.0.0.1,127.0.0.4"_s << u"127.0.0.1,127.0.0.4"_s << u"127.0.0.2"_s;
        QTest::newRow("IPv6 only") << u"::1"_s << u"::1"_s << u"127.0.0.1"_s;
        QTest::newRow("both families")
            << u"127.0.0.1,::1"_s << u"127.0.0.1,::1"_s << u"127.0.0.2"_s;
    }

    void reachableOnlyWhereBound()
    {
        QFETCH(QString, bind);
        QFETCH(QString, reachable);
        QFETCH(QString, unreachable);
        if (bind.contains(u':'))
            SkipWithoutIPv6();
        const int port = StartWith(bind);
        for (const QString& address : reachable.split(u',')) {
            LoopbackClient client;
            QVERIFY2(Admitted(client, port, qPrintable(address)), qPrintable(address));
        }
        for (const QString& address : unreachable.split(u',')) {
            LoopbackClient client;
            QVERIFY2(!client.ConnectTo(qPrintable(address), port), qPrintable(address));
        }
    }

    void aFailedBindLeavesNothingOpen()
    {
        const int port = ChosenPort();
        ServerSettings settings;
        settings.Bind = Addresses(u"127.0.0.1,127.0.0.1"_s);
        Listener()->Configure(settings);
        FServer->SetPort(port);
        QVERIFY_THROWS_EXCEPTION(ESocketError, FServer->SetActive(true));
        QVERIFY(!FServer->Active());
        QCOMPARE(Listener()->SocketHandle(), -1);
        LoopbackClient client;
        QVERIFY(!client.ConnectTo("127.0.0.1", port));
        // The same server opens once the addresses are sound.
        settings.Bind = Addresses(u"127.0.0.1"_s);
        Listener()->Configure(settings);
        FServer->SetActive(true);
        QVERIFY(FServer->Active());
    }

    void accessLists_data()
    {
        QTest::addColumn<QString>("allow");
        QTest::addColumn<QString>("deny");
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("admitted");
        QTest::newRow("allowed address") << u"127.0.0.5"_s << u""_s << u"127.0.0.5"_s << true;
        QTest::newRow("not allowed") << u"127.0.0.5"_s << u""_s << u"127.0.0.6"_s << false;
        QTest::newRow("allowed network") << u"127.0.0.0/24"_s << u""_s << u"127.0.0.200"_s << true;
        QTest::newRow("outside the network")
            << u"127.0.0.0/24"_s << u""_s << u"127.0.1.1"_s << false;
        QTest::newRow("denied") << u""_s << u"127.0.0.7"_s << u"127.0.0.7"_s << false;
        QTest::newRow("not denied") << u""_s << u"127.0.0.7"_s << u"127.0.0.8"_s << true;
        QTest::newRow("both, denied inside allowed")
            << u"127.0.0.0/8"_s << u"127.0.0.9/32"_s << u"127.0.0.9"_s << false;
        QTest::newRow("both, allowed")
            << u"127.0.0.0/8"_s << u"127.0.0.9/32"_s << u"127.0.0.10"_s << true;
        QTest::newRow("IPv6 allowed") << u"::1/128"_s << u""_s << u"::1"_s << true;
        QTest::newRow("IPv6 denied") << u""_s << u"::1"_s << u"::1"_s << false;
        QTest::newRow("IPv6 not in an IPv4 allow list")
            << u"127.0.0.0/8"_s << u""_s << u"::1"_s << false;
    }

    void accessLists()
    {
        QFETCH(QString, allow);
        QFETCH(QString, deny);
        QFETCH(QString, source);
        QFETCH(bool, admitted);
        const bool ipv6 = source.contains(u':');
        if (ipv6)
            SkipWithoutIPv6();
        AccessPolicy policy;
        for (const QString& rule : allow.split(u',', Qt::SkipEmptyParts))
            policy.Rules.Allow(*AccessRule::Parse(rule));
        for (const QString& rule : deny.split(u',', Qt::SkipEmptyParts))
            policy.Rules.Deny(*AccessRule::Parse(rule));
        const int port = StartWith(ipv6 ? u"::"_s : u""_s, policy);
        // A client admitted before, to see that nothing of a refused one reaches it.
        LoopbackClient older("127.0.0.10");
        if (policy.Rules.Admits(*PeerAddress::Parse(u"127.0.0.10"_s)))
            QVERIFY(Admitted(older, port));
        const std::size_t seenBefore = FSeen.size();
        LoopbackClient client(qPrintable(source));
        QCOMPARE(Admitted(client, port, ipv6 ? "::1" : "127.0.0.1"), admitted);
        if (admitted)
            return;
        PeerAddress peer = *PeerAddress::Parse(source);
        peer.SetPort(client.LocalPort());
        ExpectRefusedSilently(client, seenBefore, peer.TextWithPort() + u": not allowed"_s);
        QCOMPARE(Listener()->RefusedConnections(), 1u);
        // Nothing of it was relayed to the client that was there before.
        PumpTurns(20);
        QVERIFY(older.Received().isEmpty());
    }

    void aBurstOfRefusalsIsTakenInTurns()
    {
        // More refused connects waiting at once than one report takes: each is still refused,
        // and a client admitted behind them still gets in.
        AccessPolicy policy;
        policy.Rules.Deny(*AccessRule::Parse(u"127.0.0.7"_s));
        const int port = StartWith({}, policy);
        std::vector<std::unique_ptr<LoopbackClient>> refused;
        for (int i = 0; i < 40; ++i) {
            refused.push_back(std::make_unique<LoopbackClient>("127.0.0.7"));
            QVERIFY(refused.back()->Connect(port));
        }
        LoopbackClient admitted("127.0.0.8");
        QVERIFY(admitted.Connect(port));
        QTRY_COMPARE(Number("connect"), 1);
        QTRY_COMPARE(Listener()->RefusedConnections(), 40u);
        for (const auto& client : refused)
            QVERIFY(client->WaitForEnd());
        QCOMPARE(Kinds(), QByteArray("connect"));
        QCOMPARE(FRefusals.Refusals.size(), 40);
    }

    void limitsAtTheirEdge_data()
    {
        QTest::addColumn<bool>("perAddress");
        QTest::addColumn<int>("limit");
        QTest::newRow("clients, 1") << false << 1;
        QTest::newRow("clients, 3") << false << 3;
        QTest::newRow("per address, 1") << true << 1;
        QTest::newRow("per address, 2") << true << 2;
    }

    void limitsAtTheirEdge()
    {
        QFETCH(bool, perAddress);
        QFETCH(int, limit);
        AccessPolicy policy;
        (perAddress ? policy.MaxPerAddress : policy.MaxClients) = limit;
        const int port = StartWith({}, policy);
        std::vector<std::unique_ptr<LoopbackClient>> admitted;
        for (int i = 0; i < limit; ++i) {
            admitted.push_back(std::make_unique<LoopbackClient>("127.0.0.5"));
            QVERIFY2(Admitted(*admitted.back(), port), qPrintable(QString::number(i + 1)));
        }
        const std::size_t seenBefore = FSeen.size();
        LoopbackClient over("127.0.0.5");
        QVERIFY(!Admitted(over, port));
        ExpectRefusedSilently(
            over, seenBefore,
            u"127.0.0.5:%1: "_s.arg(over.LocalPort())
                + (perAddress ? u"too many from this address"_s : u"too many clients"_s));
        // From another address: refused by the limit in all, admitted by the one per address.
        LoopbackClient elsewhere("127.0.0.6");
        QCOMPARE(Admitted(elsewhere, port), perAddress);
        if (perAddress) {
            elsewhere.Close();
            QTRY_COMPARE(Number("disconnect"), 1);
        }
        // One leaves: the next one is admitted again.
        admitted.front()->Close();
        QTRY_COMPARE(Listener()->OpenConnections(), limit - 1);
        LoopbackClient again("127.0.0.5");
        QVERIFY(Admitted(again, port));
        LoopbackClient overAgain("127.0.0.5");
        QVERIFY(!Admitted(overAgain, port));
    }

    void rateSlowsOnlyTheFlooder()
    {
        constexpr int kRate = 20;
        AccessPolicy policy;
        policy.MaxRate = kRate;
        const int port = StartWith({}, policy);
        LoopbackClient flooder("127.0.0.5");
        LoopbackClient other("127.0.0.6");
        QVERIFY(Admitted(flooder, port));
        QVERIFY(Admitted(other, port));
        // Three bucketfuls of full reads: the first comes at once, the rest at the rate.
        const QByteArray flood = Pattern(1, 255 * 3 * kRate);
        QElapsedTimer elapsed;
        elapsed.start();
        const std::uint64_t batchesBefore = Listener()->Batches();
        QVERIFY(flooder.Send(flood));
        QVERIFY(PumpUntil([&] { return Number("read") >= kRate; }));
        // The flooder waits for its tokens, yet the other client is read at once.
        QVERIFY(other.Send("hello"));
        QVERIFY(
            PumpUntil([&] { return !Of("read").empty() && Of("read").back().Bytes == "hello"; }));
        QVERIFY(BytesRead().size() < flood.size() + 5);
        // Everything arrives, in order, and never faster than the bucket allows.
        QVERIFY(PumpUntil([&] { return BytesRead().size() == flood.size() + 5; }, 20000));
        const double seconds = double(elapsed.elapsed()) / 1000;
        QByteArray fromFlooder;
        for (const Seen& read : Of("read"))
            if (read.Text == u"127.0.0.5"_s)
                fromFlooder += read.Bytes;
        QCOMPARE(fromFlooder, flood);
        const int reads = Number("read") - 1;
        QVERIFY2(reads <= kRate + int(kRate * seconds) + 1,
                 qPrintable(u"%1 reads in %2 s"_s.arg(reads).arg(seconds)));
        // Waiting for tokens is a timer, not a spin: a few wakeups per read, not one per turn.
        QVERIFY2(Listener()->Batches() - batchesBefore < std::uint64_t(reads) * 8 + 50,
                 qPrintable(u"%1 batches"_s.arg(Listener()->Batches() - batchesBefore)));
    }

    void onlyReadsThatGetBytesCostTokens()
    {
        // A bucket of three: two messages, each read with the try after it that finds nothing,
        // leave a token, so the connection is not waiting for its rate. (Time only adds tokens:
        // a slow machine cannot make this fail.)
        AccessPolicy policy;
        policy.MaxRate = 3;
        const int port = StartWith({}, policy);
        LoopbackClient client;
        QVERIFY(Admitted(client, port));
        for (const QByteArray& message : {"one"_ba, "two"_ba}) {
            QVERIFY(client.Send(message));
            QTRY_COMPARE(LastRead(), message);
            PumpTurns(5);
        }
        auto* connection = static_cast<TServerClientWinSocket*>(Listener()->Connections(0));
        QVERIFY(!connection->WaitingForRate());
        QVERIFY(client.Send("three"));
        QTRY_COMPARE(LastRead(), "three"_ba);
    }

    void withoutOptionsAsBefore()
    {
        // No bound address and no policy: all IPv4 interfaces, everyone, no limit.
        const int port = Start();
        std::vector<std::unique_ptr<LoopbackClient>> clients;
        for (const char* source : {"127.0.0.1", "127.0.0.1", "127.0.0.2", "127.1.2.3"}) {
            clients.push_back(std::make_unique<LoopbackClient>(source));
            QVERIFY(clients.back()->Connect(port));
        }
        QTRY_COMPARE(Count(), 4);
        QCOMPARE(Listener()->RefusedConnections(), 0u);
        LoopbackClient v6;
        if (HasIPv6Loopback())
            QVERIFY(!v6.ConnectTo("::1", port));
    }
};

QTEST_MAIN(TestAccessControl)
#include "TestAccessControl.moc"

// The decision on an accepted connection, and the bucket behind the read rate. Admission: the
// access list first, then the limit in all, then the limit per address, each at its edge; the
// per-address count follows opens and closes and sees one address whichever family it came
// by. The bucket: full at first, one token per interval after, never more than it holds.
#include "network/internal/Admission.h"
#include "network/internal/TokenBucket.h"

#include <QtTest>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

PeerAddress Peer(const char* text)
{
    return *PeerAddress::Parse(QString::fromLatin1(text));
}

} // namespace

class TestAdmission : public QObject {
    Q_OBJECT

private slots:
    void decides_data()
    {
        QTest::addColumn<int>("maxClients");
        QTest::addColumn<int>("maxPerAddress");
        QTest::addColumn<int>("openInAll");
        QTest::addColumn<int>("openFromPeer");
        QTest::addColumn<int>("refusal"); // -1: admitted
        const int admitted = -1;
        const int tooMany = int(Refusal::TooManyClients);
        const int tooManyFrom = int(Refusal::TooManyFromAddress);
        QTest::newRow("no limits") << 0 << 0 << 5000 << 5000 << admitted;
        QTest::newRow("the Nth client") << 3 << 0 << 2 << 0 << admitted;
        QTest::newRow("the N+1th client") << 3 << 0 << 3 << 0 << tooMany;
        QTest::newRow("the Nth from an address") << 0 << 2 << 9 << 1 << admitted;
        QTest::newRow("the N+1th from an address") << 0 << 2 << 9 << 2 << tooManyFrom;
        QTest::newRow("in all is weighed first") << 3 << 2 << 3 << 2 << tooMany;
        QTest::newRow("both, room in both") << 3 << 2 << 2 << 1 << admitted;
    }

    void decides()
    {
        QFETCH(int, maxClients);
        QFETCH(int, maxPerAddress);
        QFETCH(int, openInAll);
        QFETCH(int, openFromPeer);
        QFETCH(int, refusal);
        AccessPolicy policy;
        policy.MaxClients = maxClients;
        policy.MaxPerAddress = maxPerAddress;
        Admission admission;
        admission.SetPolicy(policy);
        const PeerAddress peer = Peer("127.0.0.5");
        for (int i = 0; i < openFromPeer; ++i)
            admission.CountOpen(peer, +1);
        // Connections from elsewhere count in all only.
        admission.CountOpen(Peer("127.0.0.6"), +1);
        const std::optional<Refusal> decided = admission.Decide(peer, openInAll);
        QCOMPARE(decided ? int(*decided) : -1, refusal);
    }

    void accessListBeforeLimits()
    {
        AccessPolicy policy;
        policy.Rules.Deny(*AccessRule::Parse(u"127.0.0.5"_s));
        policy.MaxClients = 1;
        Admission admission;
        admission.SetPolicy(policy);
        QCOMPARE(admission.Decide(Peer("127.0.0.5"), 0), Refusal::NotAllowed);
        QCOMPARE(admission.Decide(Peer("127.0.0.5"), 1), Refusal::NotAllowed);
        QCOMPARE(admission.Decide(Peer("127.0.0.6"), 0), std::nullopt);
    }

    void countsFollowOpensAndCloses()
    {
        AccessPolicy policy;
        policy.MaxPerAddress = 2;
        Admission admission;
        admission.SetPolicy(policy);
        const PeerAddress first = Peer("::1");
        // Another port, the same address.
        PeerAddress second = first;
        second.SetPort(1234);
        admission.CountOpen(first, +1);
        admission.CountOpen(second, +1);
        QCOMPARE(admission.OpenFrom(first), 2);
        QCOMPARE(admission.Decide(first, 2), Refusal::TooManyFromAddress);
        admission.CountOpen(second, -1);
        QCOMPARE(admission.OpenFrom(first), 1);
        QCOMPARE(admission.Decide(first, 1), std::nullopt);
        // Mapped or plain, one IPv4 address.
        admission.CountOpen(Peer("::ffff:127.0.0.1"), +1);
        QCOMPARE(admission.OpenFrom(Peer("127.0.0.1")), 1);
        admission.Reset();
        QCOMPARE(admission.OpenFrom(first), 0);
    }

    void countsNothingWithoutAPerAddressLimit()
    {
        Admission admission;
        admission.SetPolicy({});
        admission.CountOpen(Peer("127.0.0.1"), +1);
        QCOMPARE(admission.OpenFrom(Peer("127.0.0.1")), 0);
    }

    void bucket_data()
    {
        QTest::addColumn<int>("perSecond");
        QTest::addColumn<int>("idleMs"); // before the takes, after a full bucket was emptied
        QTest::addColumn<int>("takes");
        QTest::addColumn<int>("granted");
        QTest::newRow("full at first") << 10 << -1 << 15 << 10;
        QTest::newRow("one token a tenth later") << 10 << 100 << 5 << 1;
        QTest::newRow("not before its interval") << 10 << 99 << 5 << 0;
        QTest::newRow("half refilled") << 10 << 500 << 10 << 5;
        QTest::newRow("never more than it holds") << 10 << 60000 << 30 << 10;
        QTest::newRow("one a second") << 1 << 999 << 2 << 0;
    }

    void bucket()
    {
        QFETCH(int, perSecond);
        QFETCH(int, idleMs);
        QFETCH(int, takes);
        QFETCH(int, granted);
        const TokenBucket::Clock::time_point start {};
        TokenBucket bucket(perSecond, start);
        TokenBucket::Clock::time_point now = start;
        if (idleMs >= 0) {
            while (bucket.Take(now)) { }
            now += std::chrono::milliseconds(idleMs);
        }
        int taken = 0;
        for (int i = 0; i < takes; ++i)
            taken += bucket.Take(now) ? 1 : 0;
        QCOMPARE(taken, granted);
        // Empty now: the next token comes when the bucket says, and not before.
        QVERIFY(!bucket.Take(now));
        QVERIFY(bucket.NextToken() > now);
        QVERIFY(!bucket.Ready(bucket.NextToken() - 1ns));
        QVERIFY(!bucket.Take(bucket.NextToken() - 1ns));
        QVERIFY(bucket.Ready(bucket.NextToken()));
        QVERIFY(bucket.Take(bucket.NextToken()));
    }
};

QTEST_GUILESS_MAIN(TestAdmission)
#include "TestAdmission.moc"

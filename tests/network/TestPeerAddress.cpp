// Peer addresses: the literals an operator types, read with the system's parser and nothing
// looser; the text a peer is shown by (dotted decimal, RFC 5952, the scope of a link-local
// address), with its port; and an IPv4 peer on an IPv6 socket kept as the IPv4 address it is.
#include "network/PeerAddress.h"

#include <QtTest>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

using namespace Qt::StringLiterals;

// Most tests are pairs: Qt Test calls the function ending in _data first, then runs its partner
// once per row.
class TestPeerAddress : public QObject {
    Q_OBJECT

private slots:
    void parsedAndShown_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("ipv6");
        // The ipv6 column is the family after parsing, which can differ from the notation typed,
        // as the mapped row shows.
        QTest::addColumn<QString>("shown");
        QTest::newRow("IPv4") << u"192.168.1.10"_s << false << u"192.168.1.10"_s;
        QTest::newRow("all IPv4") << u"0.0.0.0"_s << false << u"0.0.0.0"_s;
        QTest::newRow("IPv6 loopback") << u"::1"_s << true << u"::1"_s;
        // The brackets are accepted as input but are not part of the address text; they come back
        // only when a port is joined on.
        QTest::newRow("in brackets") << u"[::1]"_s << true << u"::1"_s;
        QTest::newRow("all IPv6") << u"::"_s << true << u"::"_s;
        QTest::newRow("leading zeros dropped, lower case")
            << u"2001:0DB8:0000:0000:0000:0000:0000:0001"_s << true << u"2001:db8::1"_s;
        // The zero runs are two and three fields long; the longer one becomes the double colon,
        // here at the end.
        QTest::newRow("the longest zero run shortened")
            << u"2001:db8:0:0:1:0:0:0"_s << true << u"2001:db8:0:0:1::"_s;
        // Fields two and three are a run of two zeros, fields five to seven a run of three: the
        // later, longer one is shortened.
        QTest::newRow("the first of equal runs")
            << u"2001:0:0:1:0:0:0:1"_s << true << u"2001:0:0:1::1"_s;
        QTest::newRow("a single zero field kept")
            << u"2001:db8:0:1:1:1:1:1"_s << true << u"2001:db8:0:1:1:1:1:1"_s;
        QTest::newRow("no IPv4-compatible notation") << u"::1:2"_s << true << u"::1:2"_s;
        // Fields whose hex and decimal differ: each in hex, as every other field is.
        QTest::newRow("IPv4-compatible fields in hex") << u"::10:ab"_s << true << u"::10:ab"_s;
        // The four decimal bytes are 0a 0b 0c 0d in hex; paired into two fields and stripped of
        // leading zeros they read a0b and c0d.
        QTest::newRow("IPv4-compatible written dotted")
            << u"::10.11.12.13"_s << true << u"::a0b:c0d"_s;
        QTest::newRow("mapped IPv4 is IPv4") << u"::ffff:10.0.0.7"_s << false << u"10.0.0.7"_s;
        // The scope is an interface name, so this row needs an interface called lo on the machine
        // running the test.
        QTest::newRow("link-local with scope") << u"fe80::1%lo"_s << true << u"fe80::1%lo"_s;
    }

    void parsedAndShown()
    {
        QFETCH(QString, typed);
        QFETCH(bool, ipv6);
        QFETCH(QString, shown);
        const std::optional<PeerAddress> address = PeerAddress::Parse(typed);
        QVERIFY(address);
        QCOMPARE(address->IsIPv6(), ipv6);
        QCOMPARE(address->Text(), shown);
        // An address never contains ": ", so a relayed line still splits at its first ": ".
        QVERIFY(!address->Text().contains(u": "_s));
    }

    void notAnAddress_data()
    {
        QTest::addColumn<QString>("typed");
        // The text doubles as the row's name. Short and hex forms such as 127.1 and 0x7f.0.0.1 are
        // accepted by the older inet_aton, but not by inet_pton. A port, a prefix length, a
        // leading space and an unclosed bracket are refused as well.
        for (const char* text :
             {"", "localhost", "127.1", "0x7f.0.0.1", "256.0.0.1", "1.2.3.4.5", "::1::2",
              "2001:db8::g", "[::1", "1.2.3.4:80", "10.0.0.0/8", " 127.0.0.1"})
            QTest::newRow(text) << QString::fromLatin1(text);
    }

    void notAnAddress()
    {
        QFETCH(QString, typed);
        QVERIFY(!PeerAddress::Parse(typed));
    }

    void withPort_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("shown");
        QTest::newRow("IPv4") << u"10.0.0.7"_s << u"10.0.0.7:51000"_s;
        // An IPv6 address has colons of its own, so brackets must mark where it ends and the port
        // begins. A scope belongs to the address and stays inside them.
        QTest::newRow("IPv6") << u"2001:db8::1"_s << u"[2001:db8::1]:51000"_s;
        QTest::newRow("scoped") << u"fe80::1%lo"_s << u"[fe80::1%lo]:51000"_s;
    }

    void withPort()
    {
        QFETCH(QString, typed);
        QFETCH(QString, shown);
        PeerAddress address = *PeerAddress::Parse(typed);
        address.SetPort(51000);
        QCOMPARE(address.TextWithPort(), shown);
        // JoinPort gets only the text, so it must tell from that whether brackets are needed, and
        // agree with TextWithPort.
        QCOMPARE(PeerAddress::JoinPort(address.Text(), 51000), shown);
    }

    void fromSocketNormalisesMapped()
    {
        sockaddr_storage storage {};
        auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
        v6.sin6_family = AF_INET6;
        // Stored in network byte order, as the system does; Port() must give back 4000 in host
        // order.
        v6.sin6_port = htons(4000);
        ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &v6.sin6_addr);
        const PeerAddress mapped = PeerAddress::FromSocket(storage);
        QVERIFY(!mapped.IsIPv6());
        QCOMPARE(mapped.Text(), u"127.0.0.1"_s);
        QCOMPARE(mapped.Port(), 4000);
        // The same host as the plain IPv4 peer, for the rules and the counts alike.
        QVERIFY(mapped.SameHost(*PeerAddress::Parse(u"127.0.0.1"_s)));
        // Differs only in the last byte, so SameHost must compare the whole address. The port does
        // not matter to it: the parsed addresses were given none, while the mapped one has 4000.
        QVERIFY(!mapped.SameHost(*PeerAddress::Parse(u"127.0.0.2"_s)));
    }

    void roundTripThroughSocketAddress_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::newRow("IPv4") << u"127.0.0.5"_s;
        QTest::newRow("IPv6") << u"2001:db8::5"_s;
        QTest::newRow("scoped") << u"fe80::5%lo"_s;
    }

    void roundTripThroughSocketAddress()
    {
        QFETCH(QString, typed);
        PeerAddress address = *PeerAddress::Parse(typed);
        // The highest port, which would come back changed if it passed through a signed 16-bit
        // value.
        address.SetPort(65535);
        sockaddr_storage storage {};
        // The size must be that of the family's own structure, not of the larger storage, since it
        // is what socket calls take as the address length.
        const socklen_t size = address.ToSocket(storage);
        QCOMPARE(size, socklen_t(address.IsIPv6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)));
        const PeerAddress back = PeerAddress::FromSocket(storage);
        QCOMPARE(back.TextWithPort(), address.TextWithPort());
        QCOMPARE(back.Scope(), address.Scope());
        // Comparing the two scopes alone would also pass if both were lost as 0; the system's
        // index for lo rules that out.
        if (typed.contains(u'%'))
            QCOMPARE(back.Scope(), ::if_nametoindex("lo"));
    }

    void anyAddresses()
    {
        // A default-constructed address is the wildcard too, without parsing anything.
        QVERIFY(PeerAddress().IsAny());
        QVERIFY(PeerAddress::Parse(u"::"_s)->IsAny());
        QVERIFY(!PeerAddress::Parse(u"::1"_s)->IsAny());
        QVERIFY(!PeerAddress::Parse(u"127.0.0.1"_s)->IsAny());
    }
};

QTEST_GUILESS_MAIN(TestPeerAddress)
#include "TestPeerAddress.moc"

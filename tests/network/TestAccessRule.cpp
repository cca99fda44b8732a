// Access rules and lists: an address or a network by prefix length, of either family; what is
// not a rule says why; a peer matches by its leading bits within its own family; deny wins,
// and allow rules, when there are any, leave out everyone they do not name.
#include "network/AccessRule.h"

#include <QtTest>

using namespace Qt::StringLiterals;

namespace {

// Text that does not parse ends the whole run through qFatal, so a mistyped address in a table
// cannot pass as an ordinary mismatch, and the dereference below only happens on a value that is
// there.
PeerAddress Peer(const QString& text)
{
    const std::optional<PeerAddress> peer = PeerAddress::Parse(text);
    if (!peer)
        qFatal("not an address: %s", qPrintable(text));
    return *peer;
}

// Parse is called without its error argument here, so the message carries only the text; the
// reasons themselves are checked in notARule.
AccessRule Rule(const QString& text)
{
    const std::optional<AccessRule> rule = AccessRule::Parse(text);
    if (!rule)
        qFatal("not a rule: %s", qPrintable(text));
    return *rule;
}

// "a,b" as rules.
std::vector<AccessRule> Rules(const QString& texts)
{
    std::vector<AccessRule> rules;
    // Empty parts are dropped before Rule sees them, so a text with nothing between its commas
    // adds no rule instead of ending the run.
    for (const QString& text : texts.split(u',', Qt::SkipEmptyParts))
        rules.push_back(Rule(text));
    return rules;
}

} // namespace

// Qt Test finds the private slots through the meta-object and runs each test once per row of the
// slot with the same name plus _data, so a renamed test must take its _data slot along.
class TestAccessRule : public QObject {
    Q_OBJECT

private slots:
    void matches_data()
    {
        QTest::addColumn<QString>("rule");
        QTest::addColumn<QString>("peer");
        QTest::addColumn<bool>("matched");
        QTest::newRow("the address itself") << u"127.0.0.5"_s << u"127.0.0.5"_s << true;
        QTest::newRow("another address") << u"127.0.0.5"_s << u"127.0.0.6"_s << false;
        QTest::newRow("in /8") << u"10.0.0.0/8"_s << u"10.200.3.4"_s << true;
        QTest::newRow("outside /8") << u"10.0.0.0/8"_s << u"11.0.0.1"_s << false;
        // A /20 covers the first two octets and the top four bits of the third: 16 is 00010000 and
        // 31 is 00011111, alike in those four bits, while 32 in the next row is 00100000 and
        // differs.
        QTest::newRow("in /20, odd bits") << u"192.168.16.0/20"_s << u"192.168.31.255"_s << true;
        QTest::newRow("past /20") << u"192.168.16.0/20"_s << u"192.168.32.0"_s << false;
        QTest::newRow("host bits in the rule ignored") << u"10.1.2.3/8"_s << u"10.9.9.9"_s << true;
        QTest::newRow("/0 is all IPv4") << u"0.0.0.0/0"_s << u"203.0.113.9"_s << true;
        // A /0 leaves no bits to compare, so only the check of the family can turn this peer away.
        QTest::newRow("/0 is not IPv6") << u"0.0.0.0/0"_s << u"::1"_s << false;
        QTest::newRow("/32 is one") << u"127.0.0.1/32"_s << u"127.0.0.1"_s << true;
        QTest::newRow("IPv6 address") << u"::1"_s << u"::1"_s << true;
        QTest::newRow("IPv6 in /32") << u"2001:db8::/32"_s << u"2001:db8:ffff::1"_s << true;
        QTest::newRow("IPv6 outside /32") << u"2001:db8::/32"_s << u"2001:db9::1"_s << false;
        // With /127 only the last bit is free: ::1 differs from the rule there alone, while ::2 in
        // the next row differs one bit earlier.
        QTest::newRow("IPv6 /127") << u"2001:db8::/127"_s << u"2001:db8::1"_s << true;
        QTest::newRow("IPv6 past /127") << u"2001:db8::/127"_s << u"2001:db8::2"_s << false;
        QTest::newRow("::/0 is not IPv4") << u"::/0"_s << u"127.0.0.1"_s << false;
        QTest::newRow("mapped rule is IPv4") << u"::ffff:10.0.0.0/104"_s << u"10.1.1.1"_s << true;
        QTest::newRow("link-local any scope") << u"fe80::/10"_s << u"fe80::1%lo"_s << true;
        QTest::newRow("scoped rule, its scope") << u"fe80::1%lo"_s << u"fe80::1%lo"_s << true;
        // Scope counts in one direction only: a rule without one takes a peer with any, but a rule
        // that names one refuses a peer that has none.
        QTest::newRow("scoped rule, no scope") << u"fe80::1%lo"_s << u"fe80::1"_s << false;
    }

    void matches()
    {
        QFETCH(QString, rule);
        QFETCH(QString, peer);
        QFETCH(bool, matched);
        QCOMPARE(Rule(rule).Matches(Peer(peer)), matched);
    }

    void notARule_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("reason");
        QTest::newRow("a name") << u"localhost"_s << u"'localhost' is not an address"_s;
        // The reason quotes only the part before the slash.
        QTest::newRow("short IPv4") << u"10/8"_s << u"'10' is not an address"_s;
        QTest::newRow("IPv4 prefix too long")
            << u"10.0.0.0/33"_s << u"'33' is not a prefix length for 10.0.0.0"_s;
        QTest::newRow("IPv6 prefix too long")
            << u"::1/129"_s << u"'129' is not a prefix length for ::1"_s;
        QTest::newRow("negative") << u"10.0.0.0/-1"_s
                                  << u"'-1' is not a prefix length for 10.0.0.0"_s;
        // QString::toInt would take the plus sign and give 8, so a successful conversion alone is
        // not enough to accept a prefix.
        QTest::newRow("signed") << u"10.0.0.0/+8"_s
                                << u"'+8' is not a prefix length for 10.0.0.0"_s;
        QTest::newRow("empty prefix")
            << u"10.0.0.0/"_s << u"'' is not a prefix length for 10.0.0.0"_s;
        QTest::newRow("not a number")
            << u"10.0.0.0/x"_s << u"'x' is not a prefix length for 10.0.0.0"_s;
        // A mapped rule needs at least the 96 bits of its prefix; 64 would leave -32 for IPv4. The
        // reason keeps the address as it was written, not its IPv4 form.
        QTest::newRow("mapped, short prefix")
            << u"::ffff:10.0.0.0/64"_s << u"'64' is not a prefix length for ::ffff:10.0.0.0"_s;
        QTest::newRow("nothing") << u""_s << u"'' is not an address"_s;
    }

    void notARule()
    {
        QFETCH(QString, text);
        QFETCH(QString, reason);
        QString error;
        QVERIFY(!AccessRule::Parse(text, &error));
        QCOMPARE(error, reason);
    }

    void listAdmits_data()
    {
        QTest::addColumn<QString>("allow");
        QTest::addColumn<QString>("deny");
        QTest::addColumn<QString>("peer");
        QTest::addColumn<bool>("admitted");
        QTest::newRow("no rules: everyone") << u""_s << u""_s << u"203.0.113.1"_s << true;
        QTest::newRow("allowed") << u"127.0.0.0/8"_s << u""_s << u"127.0.0.9"_s << true;
        QTest::newRow("not in the allow list")
            << u"127.0.0.0/8"_s << u""_s << u"10.0.0.1"_s << false;
        // The first rule is of the other family and fails to match, which must not end the search
        // through the list.
        QTest::newRow("in a later allow rule") << u"10.0.0.0/8,::1"_s << u""_s << u"::1"_s << true;
        QTest::newRow("denied") << u""_s << u"127.0.0.5"_s << u"127.0.0.5"_s << false;
        QTest::newRow("not denied") << u""_s << u"127.0.0.5"_s << u"127.0.0.6"_s << true;
        QTest::newRow("deny wins over allow")
            << u"127.0.0.0/8"_s << u"127.0.0.5"_s << u"127.0.0.5"_s << false;
        QTest::newRow("allowed beside a deny")
            << u"127.0.0.0/8"_s << u"127.0.0.5"_s << u"127.0.0.6"_s << true;
        QTest::newRow("IPv6 denied") << u""_s << u"::1"_s << u"::1"_s << false;
        QTest::newRow("IPv4 allow leaves out IPv6") << u"0.0.0.0/0"_s << u""_s << u"::1"_s << false;
    }

    void listAdmits()
    {
        QFETCH(QString, allow);
        QFETCH(QString, deny);
        QFETCH(QString, peer);
        QFETCH(bool, admitted);
        AccessList list;
        for (const AccessRule& rule : Rules(allow))
            list.Allow(rule);
        for (const AccessRule& rule : Rules(deny))
            list.Deny(rule);
        // The texts stand in for the rule counts, which holds as long as no row uses a text made
        // only of commas: that is not empty but gives no rules.
        QCOMPARE(list.Empty(), allow.isEmpty() && deny.isEmpty());
        QCOMPARE(list.Admits(Peer(peer)), admitted);
    }
};

// No GUI application is created, so the test runs without a display. The moc file is included
// below because the Q_OBJECT class is defined in this source file, not in a header.
QTEST_GUILESS_MAIN(TestAccessRule)
#include "TestAccessRule.moc"

// The access options as values with where each was given: the settings they make, and for a
// bad one the single message naming where it was given and what is wrong.
#include "app/AccessOptions.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;

namespace {

// "name=value;name=value" as option values, each given as "--name".
AccessOptions::Values Given(const QString& options)
{
    // The options text is captured by value because the returned function is called after Given()
    // has returned. Asked for "bind", "bind=a;bind=b" yields two values in the order written, each
    // with "--bind" as the place it was given.
    return [options](const QString& name) {
        std::vector<AccessOptions::Value> values;
        // Skipping empty parts makes an empty text mean that no option was given, not one option
        // with an empty name.
        for (const QString& option : options.split(u';', Qt::SkipEmptyParts)) {
            // Only the first equals sign splits, so "max-rate=" is the option max-rate with an
            // empty value. A semicolon cannot be part of a value, file paths included.
            const qsizetype equals = option.indexOf(u'=');
            if (option.left(equals) == name)
                values.push_back({option.mid(equals + 1), u"--"_s + name});
        }
        return values;
    };
}

PeerAddress Peer(const char* text)
{
    // The parse result is dereferenced unchecked, so text must be a valid address.
    return *PeerAddress::Parse(QString::fromLatin1(text));
}

} // namespace

class TestAccessOptions : public QObject {
    Q_OBJECT

    QTemporaryDir FDir;

    // Returns the full path for use in an option. A name used twice is overwritten, as the rows of
    // ruleFileWithoutARule do with theirs.
    QString WriteFile(const QString& name, const QByteArray& text)
    {
        QFile file(FDir.filePath(name));
        // QVERIFY returns without a value and so cannot be used in a function that returns a
        // QString; qFatal ends the program instead.
        if (!file.open(QIODevice::WriteOnly))
            qFatal("cannot write %s", qPrintable(file.fileName()));
        file.write(text);
        // The path is taken first, then the QFile's destructor closes the file and writes out its
        // buffer, so the text is on disk before Read() opens it.
        return file.fileName();
    }

private slots:
    // With no option given the limits stay 0. That cannot be confused with a given value, since
    // badValues has "0" refused for these three options.
    void nothingGivenChangesNothing()
    {
        QString error;
        const auto settings = AccessOptions::Read(Given({}), &error);
        // A failed QVERIFY leaves the test, so the lines below dereference settings only when
        // there are some.
        QVERIFY(settings);
        QVERIFY(settings->Bind.empty());
        QVERIFY(settings->Policy.Rules.Empty());
        QCOMPARE(settings->Policy.MaxClients, 0);
        QCOMPARE(settings->Policy.MaxPerAddress, 0);
        QCOMPARE(settings->Policy.MaxRate, 0);
    }

    void settings()
    {
        QString error;
        const auto settings = AccessOptions::Read(
            Given(u"bind=127.0.0.1;bind=[::1];allow=10.0.0.0/8;deny=10.0.0.7;max-clients=3;"
                  "max-per-address=2;max-rate=50"_s),
            &error);
        QVERIFY2(settings, qPrintable(error));
        QCOMPARE(settings->Bind.size(), 2u);
        QCOMPARE(settings->Bind[0].Text(), u"127.0.0.1"_s);
        // The brackets around an IPv6 address are accepted in the option but are not part of the
        // address: "[::1]" reads back as "::1".
        QCOMPARE(settings->Bind[1].Text(), u"::1"_s);
        const AccessList& rules = settings->Policy.Rules;
        QVERIFY(rules.Admits(Peer("10.1.2.3")));
        QVERIFY(!rules.Admits(Peer("10.0.0.7")));
        QVERIFY(!rules.Admits(Peer("192.168.1.1")));
        QCOMPARE(settings->Policy.MaxClients, 3);
        QCOMPARE(settings->Policy.MaxPerAddress, 2);
        QCOMPARE(settings->Policy.MaxRate, 50);
    }

    void ruleFiles()
    {
        // Covers a comment on its own line, one after a rule, a blank line, a rule with spaces
        // around it and a rule that is commented out.
        const QString allow
            = WriteFile(u"allow"_s, "# the office\n10.0.0.0/8 # all of it\n\n  ::1  \n#::2\n");
        const QString deny = WriteFile(u"deny"_s, "10.0.0.7\n");
        QString error;
        const auto settings
            = AccessOptions::Read(Given(u"allow-file=%1;deny-file=%2"_s.arg(allow, deny)), &error);
        QVERIFY2(settings, qPrintable(error));
        const AccessList& rules = settings->Policy.Rules;
        QVERIFY(rules.Admits(Peer("10.0.0.8")));
        QVERIFY(rules.Admits(Peer("::1")));
        // ::2 stands only behind a # in the allow file, so it must count as not listed.
        QVERIFY(!rules.Admits(Peer("::2")));
        QVERIFY(!rules.Admits(Peer("10.0.0.7")));
        QVERIFY(!rules.Admits(Peer("127.0.0.1")));
    }

    // A message that ends in a colon and a space is only the beginning of the expected error; the
    // others must match in full.
    void badValues_data()
    {
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("message");
        QTest::newRow("bind a name")
            << u"bind=localhost"_s << u"--bind: 'localhost' is not an IPv4 or IPv6 address"_s;
        QTest::newRow("bind with a port")
            << u"bind=127.0.0.1:4000"_s
            << u"--bind: '127.0.0.1:4000' is not an IPv4 or IPv6 address"_s;
        QTest::newRow("allow not an address")
            << u"allow=10.0.0"_s << u"--allow: '10.0.0' is not an address"_s;
        // An IPv4 prefix has at most 32 bits and an IPv6 one at most 128. The message quotes the
        // prefix alone, not the whole rule.
        QTest::newRow("deny prefix out of range")
            << u"deny=10.0.0.0/40"_s << u"--deny: '40' is not a prefix length for 10.0.0.0"_s;
        QTest::newRow("IPv6 prefix out of range")
            << u"allow=::/200"_s << u"--allow: '200' is not a prefix length for ::"_s;
        // Three options with seven values make 21 rows. "+3" is refused although it reads as a
        // number, and 99999999999 is beyond a 32-bit integer.
        for (const char* option : {"max-clients", "max-per-address", "max-rate"})
            for (const char* value : {"0", "-1", "x", "3.5", "+3", "99999999999", ""})
                QTest::addRow("%s=%s", option, value)
                    << u"%1=%2"_s.arg(QLatin1StringView(option), QLatin1StringView(value))
                    << u"--%1: '%2' is not a positive whole number"_s.arg(QLatin1StringView(option),
                                                                          QLatin1StringView(value));
        // The system's own reason follows the colon and can differ between hosts, so the row
        // leaves it out.
        QTest::newRow("missing allow file")
            << u"allow-file=/nonexistent/allow"_s
            << u"--allow-file: cannot read '/nonexistent/allow': "_s;
    }

    void badValues()
    {
        QFETCH(QString, given);
        QFETCH(QString, message);
        QString error;
        QVERIFY(!AccessOptions::Read(Given(given), &error));
        QVERIFY2(error.startsWith(message), qPrintable(error));
        // The error has to stay a single line, the system's reason included.
        QVERIFY(!error.contains(u'\n'));
        if (!message.endsWith(u": "_s))
            QCOMPARE(error, message);
    }

    // An allow list with no rule admits everyone: an emptied allow file must not widen it. An
    // empty deny file narrows nothing and is taken.
    void ruleFileWithoutARule_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("comments and blanks") << QByteArray("# emptied\n\n   \n# 10.0.0.0/8\n");
    }
    void ruleFileWithoutARule()
    {
        QFETCH(QByteArray, text);
        const QString path = WriteFile(u"no-rule"_s, text);
        QString error;
        // The same file is read twice, first as an allow file, which must fail, then as a deny
        // file, which must be taken and add no rule.
        QVERIFY(!AccessOptions::Read(Given(u"allow-file="_s + path), &error));
        QCOMPARE(error, u"--allow-file: no rule in '%1'"_s.arg(path));
        const auto settings = AccessOptions::Read(Given(u"deny-file="_s + path), &error);
        QVERIFY2(settings, qPrintable(error));
        QVERIFY(settings->Policy.Rules.Empty());
    }

    // The address before a NUL byte is not taken for the line.
    void nulByteInARuleFile()
    {
        // The length is given because a QByteArray made from the bare literal would end at the
        // NUL: 10 bytes for the first line, 8 for the address, 1 for the NUL and 8 for the rest
        // make 27.
        const QString path = WriteFile(u"nul"_s, QByteArray("127.0.0.1\n10.9.9.9\0garbage\n", 27));
        QString error;
        QVERIFY(!AccessOptions::Read(Given(u"allow-file="_s + path), &error));
        QCOMPARE(error, path + u":2: a NUL byte in a rule"_s);
    }

    // Several values of a limit: each is checked, the last one counts.
    void lastLimitCounts()
    {
        // The later value is larger for max-clients and smaller for the other two, so taking the
        // largest or the smallest would fail here.
        QString error;
        const auto settings = AccessOptions::Read(
            Given(u"max-clients=3;max-clients=5;max-rate=9;max-rate=2;max-per-address=7;"
                  "max-per-address=1"_s),
            &error);
        QVERIFY2(settings, qPrintable(error));
        QCOMPARE(settings->Policy.MaxClients, 5);
        QCOMPARE(settings->Policy.MaxRate, 2);
        QCOMPARE(settings->Policy.MaxPerAddress, 1);
    }

    void badLineOfARuleFile()
    {
        const QString path = WriteFile(u"rules"_s, "10.0.0.0/8\n# fine so far\n\nnot-a-rule\n");
        QString error;
        QVERIFY(!AccessOptions::Read(Given(u"deny-file="_s + path), &error));
        QCOMPARE(error, path + u":4: 'not-a-rule' is not an address"_s);
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The .moc file is included below
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestAccessOptions)
#include "TestAccessOptions.moc"

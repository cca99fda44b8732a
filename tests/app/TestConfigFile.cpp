// The options file: "name = value" lines with blanks and comments between them, each entry
// knowing its line; a line that is not an entry, or a file that cannot be read, is one message
// naming the file and the line; the default path follows XDG_CONFIG_HOME.
#include "app/ConfigFile.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;

class TestConfigFile : public QObject {
    Q_OBJECT

private slots:
    void entries()
    {
        const QByteArray text = "# the relay on the office network\n"
                                "\n"
                                "bind = 127.0.0.1\n"
                                "  bind=::1  \n"
                                "max-clients = 3\n"
                                "\t# indented comment\n"
                                "allow-file = /etc/vornel/allow list.txt\n"
                                "listen = true\n"
                                "port =\n";
        QString error;
        // The text is passed in directly, so "x.conf" is only the label that shows up in Where and
        // in messages.
        const std::optional<ConfigFile> config = ConfigFile::Parse(text, u"x.conf"_s, &error);
        QVERIFY2(config, qPrintable(error));
        QStringList seen;
        for (const ConfigFile::Entry& entry : config->Entries())
            seen << u"%1|%2|%3|%4"_s.arg(entry.Name, entry.Value).arg(entry.Line).arg(entry.Where);
        // The two bind lines stay separate entries in file order, the space inside "allow
        // list.txt" survives the trimming, and "port =" is an entry with an empty value, not an
        // error.
        QCOMPARE(seen,
                 QStringList({u"bind|127.0.0.1|3|x.conf:3"_s, u"bind|::1|4|x.conf:4"_s,
                              u"max-clients|3|5|x.conf:5"_s,
                              u"allow-file|/etc/vornel/allow list.txt|7|x.conf:7"_s,
                              u"listen|true|8|x.conf:8"_s, u"port||9|x.conf:9"_s}));
    }

    void notAnEntry_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("message");
        QTest::newRow("no equals sign")
            << "bind = ::1\nmax-clients 3\n"_ba
            << u"x.conf:2: expected 'name = value', found 'max-clients 3'"_s;
        QTest::newRow("no name") << "= 3\n"_ba
                                 << u"x.conf:1: expected 'name = value', found '= 3'"_s;
        // An option spelled as on the command line is refused, not stripped of its dashes.
        QTest::newRow("dashes kept")
            << "\n--bind = ::1\n"_ba
            << u"x.conf:2: expected 'name = value', found '--bind = ::1'"_s;
        QTest::newRow("a space in the name")
            << "max clients = 3\n"_ba
            << u"x.conf:1: expected 'name = value', found 'max clients = 3'"_s;
    }

    void notAnEntry()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, message);
        QString error;
        QVERIFY(!ConfigFile::Parse(text, u"x.conf"_s, &error));
        QCOMPARE(error, message);
    }

    void readsAFileOrSaysWhyNot()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(u"vornel-server.conf"_s);
        QString error;
        // This must run before the file is created below, as it relies on the path not existing
        // yet.
        QVERIFY(!ConfigFile::Read(path, &error));
        // Only the start is compared, because the system's reason follows it.
        QVERIFY2(error.startsWith(path + u": cannot read: "_s), qPrintable(error));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("max-rate = 5\n");
        // Closing flushes the buffered line to disk; otherwise Read could find the file still
        // empty.
        file.close();
        const std::optional<ConfigFile> config = ConfigFile::Read(path, &error);
        QVERIFY(config);
        QCOMPARE(config->Entries().size(), 1u);
        QCOMPARE(config->Entries().front().Where, path + u":1"_s);
    }

    void defaultPath()
    {
        // The environment belongs to the whole process, so the old value is kept and put back at
        // the end.
        const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", "/tmp/conf");
        QCOMPARE(ConfigFile::DefaultPath(), u"/tmp/conf/vornel-server/vornel-server.conf"_s);
        // A relative value is ignored and gives the same path under the home directory as no value
        // at all.
        qputenv("XDG_CONFIG_HOME", "relative");
        QCOMPARE(ConfigFile::DefaultPath(),
                 QDir::homePath() + u"/.config/vornel-server/vornel-server.conf"_s);
        qunsetenv("XDG_CONFIG_HOME");
        QCOMPARE(ConfigFile::DefaultPath(),
                 QDir::homePath() + u"/.config/vornel-server/vornel-server.conf"_s);
        // A null array means the variable was unset, and the qunsetenv above has already restored
        // that; a variable set to empty is not null and is written back.
        if (!saved.isNull())
            qputenv("XDG_CONFIG_HOME", saved);
    }
};

QTEST_GUILESS_MAIN(TestConfigFile)
#include "TestConfigFile.moc"

// Every option is one row of the settings table: --help lists each row the command line takes,
// with its value name and its help, and nothing else of the program's; the manual page's list of
// options names the same options with the same value names; the options file takes exactly the
// rows it may give, and Qt's options.
#include "app/CommandLine.h"
#include "app/SettingsTable.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;

namespace {

// The options the parser adds itself, with the rows.
const QStringList kParserOptions = {u"help"_s, u"help-all"_s, u"version"_s};

// What reading arguments gives: nullopt, with end filled in, when the program would end there.
std::optional<CommandLine> Read(const QStringList& arguments, CommandLineEnd& end)
{
    QByteArrayList bytes {"vornel-server"};
    for (const QString& argument : arguments)
        bytes << argument.toLocal8Bit();
    std::vector<char*> argv;
    for (QByteArray& argument : bytes)
        argv.push_back(argument.data());
    return CommandLine::Read(int(argv.size()), argv.data(), &end);
}

// The program's long options in the rows, with their value names (empty for a switch).
QMap<QString, QString> RowsOnTheCommandLine()
{
    QMap<QString, QString> options;
    for (const SettingsTable::Row& row : SettingsTable::Rows())
        if (row.Sources & SettingsTable::kCommandLine)
            options.insert(row.Name, row.ValueName);
    return options;
}

} // namespace

class TestSettingsTable : public QObject {
    Q_OBJECT

    QTemporaryDir FDir;

private slots:
    void initTestCase()
    {
        // No default options file is read from the home directory of whoever runs the test.
        qputenv("XDG_CONFIG_HOME", FDir.path().toLocal8Bit());
    }

    void helpListsEveryRow()
    {
        CommandLineEnd end;
        QVERIFY(!Read({u"--help"_s}, end));
        QCOMPARE(end.Status, 0);
        // "  --name <VALUE>   Help", the help wrapped onto further lines.
        static const QRegularExpression option(uR"(^  (?:-\w, )?--([a-z-]+)(?: <([^>]+)>)?\s)"_s);
        QMap<QString, QString> listed;
        for (const QString& line : end.Text.split(u'\n'))
            if (const QRegularExpressionMatch match = option.match(line); match.hasMatch())
                listed.insert(match.captured(1), match.captured(2));
        for (const QString& name : kParserOptions)
            QVERIFY2(listed.remove(name) == 1, qPrintable(name));
        QCOMPARE(listed, RowsOnTheCommandLine());
        const QString oneLine = end.Text.simplified();
        for (const SettingsTable::Row& row : SettingsTable::Rows())
            QVERIFY2(oneLine.contains(row.Help.simplified()), qPrintable(row.Name));
    }

    void manualPageListsEveryRow()
    {
        QFile page(QStringLiteral(QT_TESTCASE_SOURCEDIR "/../packaging/vornel-server.1.in"));
        QVERIFY2(page.open(QIODevice::ReadOnly), qPrintable(page.errorString()));
        const QString text = QString::fromUtf8(page.readAll());
        const qsizetype from = text.indexOf(u"\n.SH OPTIONS\n"_s);
        const qsizetype to = text.indexOf(u"\n.SH "_s, from + 1);
        QVERIFY(from >= 0 && to > from);
        // An entry's tag, after .TP or .TQ: ".BI \-\-name " value"" or ".B \-\-name", or
        // ".BR \-h ", " \-\-help".
        static const QRegularExpression tag(
            uR"re(^\.T[PQ]\n\.B[IR]? (?:\\-\w ", " )?\\-\\-([a-z\\-]+)(?: " ([a-z:]+)")?$)re"_s,
            QRegularExpression::MultilineOption);
        QMap<QString, QString> listed;
        auto matches = tag.globalMatch(text.mid(from, to - from));
        while (matches.hasNext()) {
            const QRegularExpressionMatch match = matches.next();
            listed.insert(match.captured(1).remove(u'\\'), match.captured(2).toUpper());
        }
        for (const QString& name : kParserOptions)
            QVERIFY2(listed.remove(name) == 1, qPrintable(name));
        QCOMPARE(listed, RowsOnTheCommandLine());
    }

    void optionsFileTakesItsRows()
    {
        QStringList names;
        for (const SettingsTable::Row& row : SettingsTable::Rows())
            names << row.Name;
        // Qt's options are taken there too; a name of no option is not.
        names << u"style"_s << u"reverse"_s << u"max-client"_s << u"help"_s;
        for (const QString& name : names) {
            const SettingsTable::Row* row = SettingsTable::Find(name);
            const bool isSwitch = (row && row->Type == SettingsTable::Kind::Switch)
                || name == u"reverse"_s || name == u"help"_s;
            const QString path = FDir.filePath(u"options.conf"_s);
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(u"%1 = %2\n"_s.arg(name, isSwitch ? u"true"_s : u"1"_s).toUtf8());
            file.close();
            CommandLineEnd end;
            const bool taken = Read({u"--config"_s, path}, end)
                || !end.Text.contains(u"unknown option '%1'"_s.arg(name));
            const bool expected = row ? bool(row->Sources & SettingsTable::kConfigFile)
                                      : (name == u"style"_s || name == u"reverse"_s);
            QVERIFY2(taken == expected, qPrintable(name + u": "_s + end.Text));
        }
    }

    // A choice takes its words only, in lower case, the last one counting; a wrong one is named
    // with the words it may be.
    void choicesTakeTheirWordsOnly_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("json");
        QTest::addColumn<bool>("contents");
        QTest::addColumn<QString>("error");
        QTest::newRow("defaults") << QStringList() << false << true << QString();
        QTest::newRow("json, no contents")
            << QStringList {u"--log-format"_s, u"json"_s, u"--log-contents=no"_s} << true << false
            << QString();
        QTest::newRow("the last counts")
            << QStringList {u"--log-format=json"_s, u"--log-format=text"_s} << false << true
            << QString();
        QTest::newRow("another format") << QStringList {u"--log-format=xml"_s} << false << true
                                        << u"--log-format: 'xml' is not one of text, json"_s;
        QTest::newRow("upper case") << QStringList {u"--log-contents=No"_s} << false << true
                                    << u"--log-contents: 'No' is not one of yes, no"_s;
        QTest::newRow("a switch word") << QStringList {u"--log-contents=false"_s} << false << true
                                       << u"--log-contents: 'false' is not one of yes, no"_s;
    }
    void choicesTakeTheirWordsOnly()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, json);
        QFETCH(bool, contents);
        QFETCH(QString, error);
        CommandLineEnd end;
        const std::optional<CommandLine> read = Read(arguments, end);
        QCOMPARE(end.Reason, error);
        QCOMPARE(read.has_value(), error.isEmpty());
        if (!read)
            return;
        QCOMPARE(read->LogStyle().Format == EventLog::Format::Json, json);
        QCOMPARE(read->LogStyle().Contents, contents);
    }
};

QTEST_GUILESS_MAIN(TestSettingsTable)
#include "TestSettingsTable.moc"

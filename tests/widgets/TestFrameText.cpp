// The texts of the application frame: the error box's full-stop rule and the application title
// taken from the executable's path.

#include "widgets/FrameText.h"

#include <QTest>

class TestFrameText : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void errorBoxText_data();
    void errorBoxText();
    void applicationTitle_data();
    void applicationTitle();
};

void TestFrameText::initTestCase()
{
    // The rule looks at the last byte of the message's 8-bit encoding, which is UTF-8 here.
    QCOMPARE(QStringLiteral("\u00E9").toLocal8Bit(), QByteArray("\xC3\xA9"));
}

// The expected rule: a full stop is added when the last byte is above hexadecimal 2E, the code of
// the full stop itself. Letters, digits and the signs from the slash upwards get one. Blanks,
// control characters and the signs below it, such as the quotes and parentheses, do not.
void TestFrameText::errorBoxText_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");

    // There is no last byte to look at, so nothing is added.
    QTest::newRow("empty stays empty") << ""
                                       << "";
    QTest::newRow("letter") << "Failed"
                            << "Failed.";
    QTest::newRow("upper-case letter") << "OK"
                                       << "OK.";
    QTest::newRow("digit") << "Asynchronous socket error 10054"
                           << "Asynchronous socket error 10054.";
    QTest::newRow("invalid integer") << "'4x00' is not a valid integer value"
                                     << "'4x00' is not a valid integer value.";
    // The slash is 2F, the first code above the full stop.
    QTest::newRow("slash") << "a/"
                           << "a/.";
    QTest::newRow("colon") << "Error:"
                           << "Error:.";
    // Closing punctuation is not treated as such: the question mark is 3F and gets a full stop,
    // while the exclamation mark, 21, does not.
    QTest::newRow("question mark") << "Why?"
                                   << "Why?.";
    QTest::newRow("socket error form ends in apostrophe")
        << "Socket error: Address already in use (98), on API 'bind'"
        << "Socket error: Address already in use (98), on API 'bind'";
    QTest::newRow("full stop gets no second") << "Done."
                                              << "Done.";
    QTest::newRow("lone full stop") << "."
                                    << ".";
    QTest::newRow("space") << "a "
                           << "a ";
    QTest::newRow("tab") << "a\t"
                         << "a\t";
    QTest::newRow("line feed") << "a\n"
                               << "a\n";
    QTest::newRow("carriage return") << "a\r"
                                     << "a\r";
    QTest::newRow("control character 01") << "a\x01"
                                          << "a\x01";
    QTest::newRow("control character 1F") << "a\x1F"
                                          << "a\x1F";
    // Built from a QChar because a conversion from a plain C string would stop at the zero and
    // leave just "a".
    QTest::newRow("zero character")
        << QString(QStringLiteral("a") + QChar(0)) << QString(QStringLiteral("a") + QChar(0));
    QTest::newRow("exclamation mark") << "Stop!"
                                      << "Stop!";
    QTest::newRow("double quote") << "\"x\""
                                  << "\"x\"";
    QTest::newRow("hash") << "#"
                          << "#";
    QTest::newRow("ampersand") << "&"
                               << "&";
    QTest::newRow("apostrophe") << "'x'"
                                << "'x'";
    QTest::newRow("opening parenthesis") << "("
                                         << "(";
    QTest::newRow("closing parenthesis") << "(x)"
                                         << "(x)";
    QTest::newRow("asterisk") << "*"
                              << "*";
    QTest::newRow("plus") << "+"
                          << "+";
    QTest::newRow("comma") << "a,"
                           << "a,";
    QTest::newRow("hyphen") << "a-"
                            << "a-";
    QTest::newRow("zero digit, first above full stop") << "0"
                                                       << "0.";
    QTest::newRow("semicolon") << "a;"
                               << "a;.";
    QTest::newRow("at sign") << "@"
                             << "@.";
    QTest::newRow("tilde") << "~"
                           << "~.";
    // The escape ends before the full stop, which is not a hexadecimal digit, so the second string
    // is the character 7F followed by a full stop.
    QTest::newRow("delete, a code above full stop") << "\x7F"
                                                    << "\x7F.";
    // In UTF-8 this letter is C3 A4, and A4 is above 2E. The byte has to be compared as unsigned:
    // as a signed char it would be negative and get no full stop.
    QTest::newRow("non-ASCII letter")
        << QStringLiteral("Fehler \u00E4") << QStringLiteral("Fehler \u00E4.");
    QTest::newRow("non-ASCII sign")
        << QStringLiteral("\u201Cquoted\u201D") << QStringLiteral("\u201Cquoted\u201D.");
    // Ends in the byte A0, so it gets a full stop, unlike the ordinary space, which is 20.
    QTest::newRow("no-break space, non-ASCII")
        << QStringLiteral("a\u00A0") << QStringLiteral("a\u00A0.");
    // Two UTF-16 units in the QString, but four bytes in UTF-8, F0 9F 98 80; the last one, 80,
    // decides.
    QTest::newRow("character beyond 16 bits")
        << QStringLiteral("x\U0001F600") << QStringLiteral("x\U0001F600.");
    QTest::newRow("only the last character counts") << "!x"
                                                    << "!x.";

    // Every ASCII code as the last character: a full stop exactly above hexadecimal 2E.
    for (int code = 0; code < 0x80; ++code) {
        const QString message = QStringLiteral("m") + QChar(code);
        // Code 2E keeps the message as it is and 2F is the first to get a full stop. The code is
        // written into the row name so that a failure tells which character it was.
        QTest::addRow("last code %02X", code)
            << message << (code > 0x2E ? message + QLatin1Char('.') : message);
    }
}

void TestFrameText::errorBoxText()
{
    QFETCH(QString, message);
    QFETCH(QString, shown);
    QCOMPARE(ErrorBoxText(message), shown);
}

// The expected title is the part after the last slash, cut at its first dot, with everything after
// the first character in lower case. "My.Server.exe" is cut to "My", not to "My.Server". The first
// character is kept as it is and not raised to upper case.
void TestFrameText::applicationTitle_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("title");

    QTest::newRow("MyServer.exe") << "MyServer.exe"
                                  << "Myserver";
    QTest::newRow("My.Server.exe") << "My.Server.exe"
                                   << "My";
    QTest::newRow("installed program") << "/usr/bin/Vornel-Server"
                                       << "Vornel-server";
    QTest::newRow("relative path") << "build/app/Vornel-Server"
                                   << "Vornel-server";
    QTest::newRow("lower-case first character kept") << "/usr/bin/vornel-server"
                                                     << "vornel-server";
    // The directory must be removed before the cut at the dot; in the other order the dot in
    // "my.tools" would end the name.
    QTest::newRow("directory with a dot") << "/opt/my.tools/MyServer.exe"
                                          << "Myserver";
    QTest::newRow("no dot") << "RelayServer"
                            << "Relayserver";
    QTest::newRow("all capitals") << "SERVER"
                                  << "Server";
    QTest::newRow("first keeps lower case") << "mySERVER"
                                            << "myserver";
    QTest::newRow("one character") << "a.out"
                                   << "a";
    QTest::newRow("two dots in a row") << "X..y"
                                       << "X";
    QTest::newRow("trailing dot") << "Server."
                                  << "Server";
    // The first dot is the first character, so nothing is left in front of it.
    QTest::newRow("leading dot") << ".Hidden"
                                 << "";
    QTest::newRow("leading dot with directory") << "/home/u/.Relay.bin"
                                                << "";
    QTest::newRow("empty") << ""
                           << "";
    // Nothing follows the last slash, so the title is empty and does not fall back to the
    // directory's name.
    QTest::newRow("directory only") << "/usr/bin/"
                                    << "";
    // The first character stays a capital and the rest becomes lower case. The escape takes
    // exactly four digits, so the C after it is a letter of its own.
    QTest::newRow("non-ASCII") << QStringLiteral("\u00C9COLE.bin") << QStringLiteral("\u00C9cole");
    // A hyphen or underscore does not start a new word: the X and Y after them become lower case
    // too.
    QTest::newRow("digits and signs kept") << "Relay2-X_Y.exe"
                                           << "Relay2-x_y";
}

void TestFrameText::applicationTitle()
{
    QFETCH(QString, path);
    QFETCH(QString, title);
    QCOMPARE(ApplicationTitleFromPath(path), title);
}

// Both functions take their text as an argument, so the tests need no application object.
QTEST_APPLESS_MAIN(TestFrameText)
#include "TestFrameText.moc"

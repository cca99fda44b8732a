// The event log: nothing until it is enabled; then one line per event, with a time stamp, in
// text with the texts escaped so that a line stays one line and every byte can be read back, or in
// JSON with every byte kept as a character of its own; appended to a file that can be opened
// again by its name; and every failure on its way to the error display, those dropped past the
// most open boxes too.

#include "runtime/EventLog.h"
#include "runtime/Exceptions.h"
#include "support/ErrorBoxWatcher.h"
#include "support/StandardOutputCapture.h"
#include "support/TestMain.h"
#include "widgets/ErrorDisplay.h"

#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace {

// The first group is the stamp in UTC with milliseconds, the second the event's text. Without the
// option the dot would not match a line feed, and a text holding one would fail to match instead
// of being compared.
const QRegularExpression
    kStampedLine(QStringLiteral("^(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z) (.*)$"),
                 QRegularExpression::DotMatchesEverythingOption);

// An event the way the program words its own: words, a number, a text and bytes.
void writeEvent(const QString& event, const QByteArray& argument)
{
    // The words given to Say appear only in the text format. The named values are what JSON keeps,
    // as the keys checked in jsonLinesGiveBackEveryByte show.
    if (event == u"received")
        EventLog::Line("received")
            .Say("received ")
            .Number("bytes", argument.size())
            .Say(" bytes from ")
            .Text("peer", QStringLiteral("127.0.0.1:51000"))
            .Say(": ")
            .Bytes("text", argument)
            .Write();
    else if (event == u"text")
        EventLog::Line("note").Say("note: ").Text("message", QString::fromUtf8(argument)).Write();
    else if (event == u"error shown")
        EventLog::Error(QString::fromUtf8(argument), true);
    else if (event == u"error dropped")
        EventLog::Error(QString::fromUtf8(argument), false);
    else
        QFAIL("no such event");
}

// Each captured line as a JSON object, or a failure naming the line.
QList<QJsonObject> jsonLines(const QByteArrayList& lines)
{
    // A line that is no object is added as an empty one after the warning, so the list stays as
    // long as the lines and the caller's index still fits. The comparison of its fields then
    // fails.
    QList<QJsonObject> objects;
    for (const QByteArray& line : lines) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        if (!document.isObject())
            qWarning("not a JSON object (%s): %s", qPrintable(error.errorString()),
                     line.constData());
        objects.append(document.object());
    }
    return objects;
}

// A JSON string of one character per byte, as the log writes bytes, back to the bytes.
QByteArray bytesOf(const QString& text)
{
    // U+00E9 becomes the byte 0xe9, for instance. A character above 0xff stands for no byte, so a
    // message is returned in place of the bytes and shows up in the failed comparison.
    QByteArray bytes;
    for (const QChar character : text) {
        if (character.unicode() > 0xff)
            return "(not a byte: " + QByteArray::number(character.unicode()) + ")";
        bytes.append(char(character.unicode()));
    }
    return bytes;
}

QByteArray everyByte()
{
    QByteArray bytes;
    for (int byte = 0; byte < 256; ++byte)
        bytes.append(char(byte));
    return bytes;
}

// The log in a format for one test, text again after it.
struct FormatFor {
    // The format belongs to the whole log, not to one test. Putting it back in the destructor also
    // covers a QCOMPARE that returns early. Give the object a name: an unnamed one would end with
    // its statement and undo the change at once.
    explicit FormatFor(EventLog::Format format) { EventLog::SetFormat(format); }
    ~FormatFor() { EventLog::SetFormat(EventLog::Format::Text); }
};

} // namespace

// The log is shared by the whole process, so what one test sets stays for the next. Qt Test runs
// the slots in the order they are declared here, and that order matters at both ends: enabling
// comes first, and the tests that send the log to a file come last.
class TestEventLog : public QObject {
    Q_OBJECT

private slots:
    void nothingIsWrittenUntilEnabled();
    void eachEventIsOneStampedLine_data();
    void eachEventIsOneStampedLine();
    void everyFailureOnItsWayToTheDisplayIsLogged();
    void jsonLinesGiveBackEveryByte_data();
    void jsonLinesGiveBackEveryByte();
    void jsonTextsAreTheirCharacters();
    void everyByteIsFoundAnywhereInARun();
    // From this test on the log writes to a file and no longer to standard output. A test that
    // reads its lines through StandardOutputCapture has to be declared above it.
    void linesAppendToAFileAndFollowItsNameWhenReopened();
    void linesGoOutOnceTheLoopWaits();
};

// Runs first: the log is enabled from here on.
void TestEventLog::nothingIsWrittenUntilEnabled()
{
    QVERIFY(!EventLog::Enabled());
    StandardOutputCapture capture;
    // The same events that later tests expect a line from, so the silence comes from the log being
    // off and not from the events.
    for (const char* event : {"received", "text", "error shown", "error dropped"})
        writeEvent(QString::fromLatin1(event), "4000");
    QCOMPARE(capture.Lines(), QByteArrayList());
    // No other test enables the log, so one that expects lines fails when it is run alone by name.
    EventLog::Enable();
    QVERIFY(EventLog::Enabled());
}

void TestEventLog::eachEventIsOneStampedLine_data()
{
    // The line column holds what follows the time stamp. The expected escapes are raw strings, so
    // a backslash there is one character of the output.
    QTest::addColumn<QString>("event");
    QTest::addColumn<QByteArray>("argument");
    QTest::addColumn<QByteArray>("line");
    using namespace Qt::StringLiterals;
    QTest::newRow("plain text") << u"received"_s << "hello"_ba
                                << "received 5 bytes from 127.0.0.1:51000: hello"_ba;
    QTest::newRow("nothing") << u"received"_s << QByteArray()
                             << "received 0 bytes from 127.0.0.1:51000: "_ba;
    // Every byte is kept, also those after a zero byte, which the window does not show.
    QTest::newRow("line ends, zero byte, tab, backslash")
        << u"received"_s << QByteArray("a\0b\r\n\tc\\", 8)
        << R"(received 8 bytes from 127.0.0.1:51000: a\0b\r\n\tc\\)"_ba;
    // Six bytes, of which only the parenthesis is printable and stays as it is. The others have no
    // short escape and are written as \x and two hex digits.
    QTest::newRow("invalid UTF-8, control bytes, DEL")
        << u"received"_s << "\xff\xc3(\x01\x1b\x7f"_ba
        << R"(received 6 bytes from 127.0.0.1:51000: \xff\xc3(\x01\x1b\x7f)"_ba;
    // The byte count is 5 for four characters, because the last one takes two bytes in UTF-8. Each
    // of those is escaped by itself.
    QTest::newRow("non-ASCII UTF-8 is kept as bytes")
        << u"received"_s << "caf\xc3\xa9"_ba
        << R"(received 5 bytes from 127.0.0.1:51000: caf\xc3\xa9)"_ba;
    // Each of the two backslashes is doubled, which makes four. The plain runs "ab", "cd" and "ef"
    // between the escapes must come through whole.
    QTest::newRow("runs between escapes")
        << u"received"_s << "ab\\\\cd\nef\x80"_ba
        << R"(received 10 bytes from 127.0.0.1:51000: ab\\\\cd\nef\x80)"_ba;
    QTest::newRow("a text") << u"text"_s << "two\nlines"_ba
                            << R"(note: two\nlines)"_ba;
    QTest::newRow("error") << u"error shown"_s << "'4x00' is not a valid integer value."_ba
                           << "error: '4x00' is not a valid integer value."_ba;
    QTest::newRow("error on two lines") << u"error shown"_s << "first\nsecond"_ba
                                        << R"(error: first\nsecond)"_ba;
    // The same kind of event as the row above with false for shown: the error is still logged, and
    // its prefix says that no box told the user.
    QTest::newRow("error not shown") << u"error dropped"_s << "Asynchronous socket error 104."_ba
                                     << "error, not shown (too many boxes open): Asynchronous "
                                        "socket error 104."_ba;
}

void TestEventLog::eachEventIsOneStampedLine()
{
    QFETCH(QString, event);
    QFETCH(QByteArray, argument);
    QFETCH(QByteArray, line);
    StandardOutputCapture capture;
    // The stamp is in whole milliseconds.
    const QDateTime before
        = QDateTime::fromMSecsSinceEpoch(QDateTime::currentMSecsSinceEpoch(), Qt::UTC);
    // Written between two readings of the clock, so the stamp must lie between them, both ends
    // included.
    writeEvent(event, argument);
    const QDateTime after = QDateTime::currentDateTimeUtc();
    const QByteArrayList lines = capture.Lines();
    // Has to come before first(), which may not be called on an empty list.
    QCOMPARE(lines.size(), 1);
    // Latin-1 maps each byte to one character, so toLatin1 below gives back exactly the bytes that
    // were logged.
    const QRegularExpressionMatch match = kStampedLine.match(QString::fromLatin1(lines.first()));
    QVERIFY2(match.hasMatch(), lines.first().constData());
    QCOMPARE(match.captured(2).toLatin1(), line);
    const QDateTime stamp = QDateTime::fromString(match.captured(1), Qt::ISODateWithMs);
    QVERIFY2(stamp >= before && stamp <= after, qPrintable(match.captured(1)));
}

void TestEventLog::everyFailureOnItsWayToTheDisplayIsLogged()
{
    StandardOutputCapture capture;
    ErrorBoxWatcher boxes;
    // The boxes must stay open to pile up to the limit. If they closed at once, there would be
    // room for every failure and none would be dropped.
    boxes.SetHoldOpen(true);
    QObject context;
    // Two more than may be open at once, so the last two are logged as not shown.
    const int failures = ErrorDisplay::kMaxOpenBoxes + 2;
    int raised = 0;
    ScheduleFailures(&context, failures, raised);
    // The boxes' loops nest on this stack: they are let go from inside the newest one.
    QTimer probe;
    // Lets go only after the last failure was raised. Any earlier, a closing box would make room
    // and a failure expected to be dropped would be shown.
    connect(&probe, &QTimer::timeout, &context, [&] {
        if (raised == failures)
            boxes.SetHoldOpen(false);
    });
    probe.start(5);
    QTRY_COMPARE(raised, failures);
    QTRY_COMPARE(ErrorDisplay::OpenBoxes(), 0);

    QByteArrayList expected;
    // The failures are numbered from 0 in the order they are raised: those below kMaxOpenBoxes get
    // a box, and the rest get the longer prefix. The log must keep that order.
    for (int i = 0; i < failures; ++i)
        expected.append((i < ErrorDisplay::kMaxOpenBoxes
                             ? QByteArray("error: ")
                             : QByteArray("error, not shown (too many boxes open): "))
                        + "failure " + QByteArray::number(i) + '.');
    QByteArrayList logged;
    // Lines without a time stamp are passed over, so other output of the program does not disturb
    // the comparison.
    for (const QByteArray& line : capture.Lines())
        if (const auto match = kStampedLine.match(QString::fromLatin1(line)); match.hasMatch())
            logged.append(match.captured(2).toLatin1());
    QCOMPARE(logged, expected);
    // The log holds every failure, while the watcher saw only as many boxes as may be open.
    QCOMPARE(boxes.Seen().size(), ErrorDisplay::kMaxOpenBoxes);
}

void TestEventLog::jsonLinesGiveBackEveryByte_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("every byte value") << everyByte();
    QTest::newRow("quotes and backslashes") << QByteArray(R"(say "\\" or \")");
    QTest::newRow("zero bytes") << QByteArray("\0\0a\0", 4);
    // Holds a lead byte without its second byte, two bytes that never occur in UTF-8, and a
    // surrogate in three bytes. Reading any of them as UTF-8 would lose the original bytes.
    QTest::newRow("invalid UTF-8") << QByteArray("\xc3(\xff\xfe\xed\xa0\x80");
    QTest::newRow("nothing") << QByteArray();
}

void TestEventLog::jsonLinesGiveBackEveryByte()
{
    QFETCH(QByteArray, bytes);
    const FormatFor json(EventLog::Format::Json);
    StandardOutputCapture capture;
    writeEvent(u"received"_s, bytes);
    const QByteArrayList lines = capture.Lines();
    QCOMPARE(lines.size(), 1);
    // Nothing but printable ASCII: no byte of its own can break the line or the terminal.
    for (const char byte : lines.first())
        QVERIFY2(byte >= 0x20 && byte < 0x7f, lines.first().constData());
    const QJsonObject object = jsonLines(lines).first();
    // QJsonObject gives its keys sorted, so this checks which fields there are but not their order
    // in the line. That the time comes first is checked on the raw line below.
    QCOMPARE(object.keys(), QStringList({"bytes", "event", "peer", "text", "time"}));
    QVERIFY(lines.first().startsWith("{\"time\":\""));
    // The pattern wants a space and a text after the stamp, so a dummy text is added to use it for
    // the stamp alone.
    QVERIFY2(kStampedLine.match(object[u"time"].toString() + u" x"_s).hasMatch(),
             lines.first().constData());
    QCOMPARE(object[u"event"].toString(), u"received"_s);
    QCOMPARE(object[u"peer"].toString(), u"127.0.0.1:51000"_s);
    // Counts the bytes received, not the characters they take up once escaped.
    QCOMPARE(object[u"bytes"].toInteger(), bytes.size());
    QCOMPARE(bytesOf(object[u"text"].toString()), bytes);
}

void TestEventLog::jsonTextsAreTheirCharacters()
{
    const FormatFor json(EventLog::Format::Json);
    StandardOutputCapture capture;
    // A text is kept as characters, unlike bytes: the accented letter comes back as one character,
    // where Bytes would give one for each of its two UTF-8 bytes. The rest needs escaping in JSON
    // or lies outside ASCII.
    const QString text = u"caf\u00e9 \"\u263a\" \\ \n\u0001"_s;
    writeEvent(u"text"_s, text.toUtf8());
    EventLog::Error(u"no box"_s, false);
    const QList<QJsonObject> objects = jsonLines(capture.Lines());
    QCOMPARE(objects.size(), 2);
    QCOMPARE(objects[0][u"event"].toString(), u"note"_s);
    QCOMPARE(objects[0][u"message"].toString(), text);
    QCOMPARE(objects[1][u"event"].toString(), u"error"_s);
    // Compared as a JSON value, since toBool() would also give false if the field were not there
    // at all.
    QCOMPARE(objects[1][u"shown"], QJsonValue(false));
    QCOMPARE(objects[1][u"message"].toString(), u"no box"_s);
}

// Each byte value at each place of a run longer than the words the escaping looks at, the end
// of the run included.
void TestEventLog::everyByteIsFoundAnywhereInARun()
{
    constexpr int kRun = 24;
    const auto placed = [](int byte, int place) {
        QByteArray bytes(kRun, 'a');
        bytes[place] = char(byte);
        return bytes;
    };
    // Works out the expected escape apart from the log's own code. Five bytes have a short form,
    // printable ASCII stays as it is, and the rest become \x with two digits, so 1 is padded to
    // \x01.
    const auto escapedInText = [](int byte) -> QByteArray {
        switch (byte) {
        case '\\':
            return R"(\\)";
        case '\n':
            return R"(\n)";
        case '\r':
            return R"(\r)";
        case '\t':
            return R"(\t)";
        case 0:
            return R"(\0)";
        }
        if (byte >= 0x20 && byte < 0x7f)
            return QByteArray(1, char(byte));
        return "\\x" + QByteArray::number(byte, 16).rightJustified(2, '0');
    };
    const int places = kRun;
    for (const EventLog::Format format : {EventLog::Format::Text, EventLog::Format::Json}) {
        const FormatFor chosen(format);
        StandardOutputCapture capture;
        for (int byte = 0; byte < 256; ++byte)
            for (int place = 0; place < places; ++place) {
                writeEvent(u"received"_s, placed(byte, place));
                // A lone byte from 0x80 up is not valid UTF-8 and would be replaced on its way
                // into a QString, so only the lower half is also written as a text.
                if (format == EventLog::Format::Json && byte < 0x80)
                    writeEvent(u"text"_s, placed(byte, place));
            }
        const QByteArrayList lines = capture.Lines();
        if (format == EventLog::Format::Text) {
            QCOMPARE(lines.size(), 256 * places);
            for (int byte = 0; byte < 256; ++byte)
                for (int place = 0; place < places; ++place) {
                    const QByteArray expected
                        = "received 24 bytes from 127.0.0.1:51000: " + QByteArray(place, 'a')
                        + escapedInText(byte) + QByteArray(kRun - 1 - place, 'a');
                    const QByteArray& line = lines[byte * places + place];
                    // The stamp holds no space, so cutting after the first one leaves the whole
                    // event.
                    QCOMPARE(line.mid(line.indexOf(' ') + 1), expected);
                }
            continue;
        }
        const QList<QJsonObject> objects = jsonLines(lines);
        // 256 events of bytes and 128 of texts at each of 24 places: 9216 lines.
        QCOMPARE(objects.size(), (256 + 128) * places);
        // Moves on by two for bytes below 0x80 and by one for the others, in step with the order
        // of writing above. A change to one loop needs the same change in the other.
        qsizetype index = 0;
        for (int byte = 0; byte < 256; ++byte)
            for (int place = 0; place < places; ++place) {
                QCOMPARE(bytesOf(objects[index++][u"text"].toString()), placed(byte, place));
                if (byte < 0x80)
                    QCOMPARE(objects[index++][u"message"].toString(),
                             QString::fromLatin1(placed(byte, place)));
            }
    }
}

void TestEventLog::linesAppendToAFileAndFollowItsNameWhenReopened()
{
    QTemporaryDir directory;
    const QString path = directory.filePath(u"vornel.log"_s);
    const QString moved = directory.filePath(u"vornel.log.1"_s);
    // The line already in the file shows that opening appends and does not empty the file.
    QFile existing(path);
    QVERIFY(existing.open(QIODevice::WriteOnly));
    existing.write("kept\n");
    existing.close();
    QString error;
    // The log does not create the directory, and a failed opening leaves no path behind.
    QVERIFY(!EventLog::OpenFile(directory.filePath(u"missing/vornel.log"_s), &error));
    QVERIFY2(error.contains(u"No such file"_s), qPrintable(error));
    QVERIFY(EventLog::FilePath().isEmpty());

    StandardOutputCapture capture;
    QVERIFY2(EventLog::OpenFile(path, &error), qPrintable(error));
    writeEvent(u"text"_s, "first");
    QVERIFY(QFile::rename(path, moved));
    // Until it is reopened, the lines follow the file where it went.
    writeEvent(u"text"_s, "second");
    // Opens the path anew, which creates a fresh file there, as the old one now has another name.
    QVERIFY2(EventLog::ReopenFile(&error), qPrintable(error));
    writeEvent(u"text"_s, "third");
    const auto logged = [](const QString& name) {
        // Lines may still be waiting in memory, so they are written out before the file is read.
        EventLog::Flush();
        QFile file(name);
        if (!file.open(QIODevice::ReadOnly))
            return QByteArrayList();
        QByteArrayList events;
        // The split leaves an empty piece after the last line feed, which is skipped. "kept" has
        // no space, so indexOf gives -1 and mid(0) keeps it whole.
        for (const QByteArray& line : file.readAll().split('\n'))
            if (!line.isEmpty())
                events.append(line.mid(line.indexOf(' ') + 1));
        return events;
    };
    QCOMPARE(logged(moved), QByteArrayList({"kept", "note: first", "note: second"}));
    QCOMPARE(logged(path), QByteArrayList({"note: third"}));
    // A file that cannot be opened again keeps the old one.
    QVERIFY(QDir(directory.path()).removeRecursively());
    // The directory is gone, so nothing can be created at the path. The call reports failure and
    // FilePath() stays as it was.
    QVERIFY(!EventLog::ReopenFile(&error));
    QCOMPARE(EventLog::FilePath(), path);
    // Covers the whole time since the file was opened: none of its lines also went to standard
    // output.
    QCOMPARE(capture.Lines(), QByteArrayList());
}

// Without a flush of its own: the loop hands the lines over before it waits, which QTRY's
// processing of events never does, so a loop of its own waits here.
void TestEventLog::linesGoOutOnceTheLoopWaits()
{
    QTemporaryDir directory;
    const QString path = directory.filePath(u"vornel.log"_s);
    QString error;
    QVERIFY2(EventLog::OpenFile(path, &error), qPrintable(error));
    // Reads the file without calling Flush, which would write the lines out itself and hide
    // whether the loop does.
    const auto written = [&path] {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    // Three rounds, each with a loop of its own, show that the lines go out each time a loop waits
    // and not just the first time.
    for (int line = 0; line < 3; ++line) {
        const QByteArray text = "note: line " + QByteArray::number(line) + '\n';
        writeEvent(u"text"_s, text.mid(6, text.size() - 7));
        QEventLoop loop;
        QTimer look;
        // Looks at the file every 5 ms and ends the loop once the line is there. Between two looks
        // the loop has nothing to do and waits, which is when the line should go out.
        connect(&look, &QTimer::timeout, &loop, [&] {
            if (written().contains(text))
                loop.quit();
        });
        look.start(5);
        // Ends the loop after 5 s if the line never comes, so the check below fails instead of the
        // test hanging. With the loop as its receiver, the timer does nothing once that loop is
        // gone.
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        loop.exec();
        QVERIFY2(written().contains(text), written().constData());
    }
}

VORNEL_TEST_MAIN(TestEventLog)
#include "TestEventLog.moc"

// The event log on standard output: nothing until it is enabled; then one line per event, with a
// time stamp, the texts escaped so that a line stays one line and every byte can be read back;
// and every failure on its way to the error display, those dropped past the most open boxes too.

#include "runtime/EventLog.h"
#include "runtime/Exceptions.h"
#include "support/ErrorBoxWatcher.h"
#include "support/StandardOutputCapture.h"
#include "support/TestMain.h"
#include "widgets/ErrorDisplay.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QTimer>

namespace {

const QRegularExpression
    kStampedLine(QStringLiteral("^(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z) (.*)$"),
                 QRegularExpression::DotMatchesEverythingOption);

// The program's events are worded by the program (tests/app/TestEventLines); here a line
// is the event as given, or its bytes escaped.
void writeEvent(const QString& event, const QByteArray& argument)
{
    if (event == u"event")
        EventLog::Write(argument);
    else if (event == u"escaped")
        EventLog::Write("bytes: " + EventLog::Escaped(argument));
    else if (event == u"error shown")
        EventLog::Error(QString::fromUtf8(argument), true);
    else if (event == u"error dropped")
        EventLog::Error(QString::fromUtf8(argument), false);
    else
        QFAIL("no such event");
}

} // namespace

class TestEventLog : public QObject {
    Q_OBJECT

private slots:
    void nothingIsWrittenUntilEnabled();
    void eachEventIsOneStampedLine_data();
    void eachEventIsOneStampedLine();
    void everyFailureOnItsWayToTheDisplayIsLogged();
};

// Runs first: the log is enabled from here on.
void TestEventLog::nothingIsWrittenUntilEnabled()
{
    QVERIFY(!EventLog::Enabled());
    StandardOutputCapture capture;
    for (const char* event : {"event", "escaped", "error shown", "error dropped"})
        writeEvent(QString::fromLatin1(event), "4000");
    QCOMPARE(capture.Lines(), QByteArrayList());
    EventLog::Enable();
    QVERIFY(EventLog::Enabled());
}

void TestEventLog::eachEventIsOneStampedLine_data()
{
    QTest::addColumn<QString>("event");
    QTest::addColumn<QByteArray>("argument");
    QTest::addColumn<QByteArray>("line");
    using namespace Qt::StringLiterals;
    QTest::newRow("event") << u"event"_s << "listening on port 4000"_ba
                           << "listening on port 4000"_ba;
    QTest::newRow("plain text") << u"escaped"_s << "hello"_ba
                                << "bytes: hello"_ba;
    QTest::newRow("nothing") << u"escaped"_s << QByteArray() << "bytes: "_ba;
    // Every byte is kept, also those after a zero byte, which the window does not show.
    QTest::newRow("line ends, zero byte, tab, backslash")
        << u"escaped"_s << QByteArray("a\0b\r\n\tc\\", 8) << R"(bytes: a\0b\r\n\tc\\)"_ba;
    QTest::newRow("invalid UTF-8, control bytes, DEL") << u"escaped"_s << "\xff\xc3(\x01\x1b\x7f"_ba
                                                       << R"(bytes: \xff\xc3(\x01\x1b\x7f)"_ba;
    QTest::newRow("non-ASCII UTF-8 is kept as bytes") << u"escaped"_s << "caf\xc3\xa9"_ba
                                                      << R"(bytes: caf\xc3\xa9)"_ba;
    QTest::newRow("error") << u"error shown"_s << "'4x00' is not a valid integer value."_ba
                           << "error: '4x00' is not a valid integer value."_ba;
    QTest::newRow("error on two lines") << u"error shown"_s << "first\nsecond"_ba
                                        << R"(error: first\nsecond)"_ba;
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
    writeEvent(event, argument);
    const QDateTime after = QDateTime::currentDateTimeUtc();
    const QByteArrayList lines = capture.Lines();
    QCOMPARE(lines.size(), 1);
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
    boxes.SetHoldOpen(true);
    QObject context;
    const int failures = ErrorDisplay::kMaxOpenBoxes + 2;
    int raised = 0;
    ScheduleFailures(&context, failures, raised);
    // The boxes' loops nest on this stack: they are let go from inside the newest one.
    QTimer probe;
    connect(&probe, &QTimer::timeout, &context, [&] {
        if (raised == failures)
            boxes.SetHoldOpen(false);
    });
    probe.start(5);
    QTRY_COMPARE(raised, failures);
    QTRY_COMPARE(ErrorDisplay::OpenBoxes(), 0);

    QByteArrayList expected;
    for (int i = 0; i < failures; ++i)
        expected.append((i < ErrorDisplay::kMaxOpenBoxes
                             ? QByteArray("error: ")
                             : QByteArray("error, not shown (too many boxes open): "))
                        + "failure " + QByteArray::number(i) + '.');
    QByteArrayList logged;
    for (const QByteArray& line : capture.Lines())
        if (const auto match = kStampedLine.match(QString::fromLatin1(line)); match.hasMatch())
            logged.append(match.captured(2).toLatin1());
    QCOMPARE(logged, expected);
    QCOMPARE(boxes.Seen().size(), ErrorDisplay::kMaxOpenBoxes);
}

VORNEL_TEST_MAIN(TestEventLog)
#include "TestEventLog.moc"

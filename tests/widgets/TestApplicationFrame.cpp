// The application frame: the guard around every event, the error display, the show command,
// form creation failures and the end of the event loop.

#include "runtime/Exceptions.h"
#include "support/ErrorBoxWatcher.h"
#include "support/TestMain.h"
#include "widgets/ErrorDisplay.h"
#include "widgets/PosixSignals.h"
#include "widgets/ShowCommand.h"
#include "widgets/TApplication.h"

#include <QMessageBox>
#include <QSignalSpy>
#include <QTimer>
#include <csignal>
#include <stdexcept>

// A form class that has no description among the program's resources.
class TFormWithoutDescription : public TForm {
    Q_OBJECT

public:
    using TForm::TForm;
};

class TestApplicationFrame : public QObject {
    Q_OBJECT

private slots:
    void showCommandMapping_data();
    void showCommandMapping();

    void failureInAnEventIsShownInABox_data();
    void failureInAnEventIsShownInABox();
    void abortShowsNothing();
    void failuresWhileABoxIsOpenStackUpToTheCap();
    void withBoxesOffNoFailureOpensOne();

    void missingDescriptionFailsCreationAndResetsTheReference();
    void sessionSignalsRequestTermination_data();
    void sessionSignalsRequestTermination();
    // Declared last because Qt Test runs the slots in declaration order and this one leaves
    // Application terminated, while sessionSignalsRequestTermination checks that it is not.
    void terminateEndsTheLoopFromInsideABox();
};

void TestApplicationFrame::showCommandMapping_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<int>("state");
    const int normal = int(WindowShowState::Normal);
    QTest::newRow("normal") << 1 << normal;
    QTest::newRow("maximised") << 3 << int(WindowShowState::Maximized);
    QTest::newRow("minimised without activation")
        << 7 << int(WindowShowState::MinimizedWithoutActivation);
    // From here on the commands have no state of their own and map to Normal, even hide (0) and
    // the two other minimising commands (2 and 6).
    QTest::newRow("hide") << 0 << normal;
    QTest::newRow("minimised") << 2 << normal;
    QTest::newRow("show") << 5 << normal;
    QTest::newRow("minimised, not active") << 6 << normal;
    QTest::newRow("default") << 10 << normal;
    QTest::newRow("negative") << -1 << normal;
}

void TestApplicationFrame::showCommandMapping()
{
    QFETCH(int, command);
    QFETCH(int, state);
    QCOMPARE(int(ShowStateFor(command)), state);
}

void TestApplicationFrame::failureInAnEventIsShownInABox_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("expectedText");
    // The number selects the exception thrown in the test. The expected text is the message plus a
    // full stop, except where the message ends in an apostrophe, as the socket row does.
    QTest::newRow("conversion") << 0 << "'4x00' is not a valid integer value.";
    QTest::newRow("socket form ends in apostrophe")
        << 1 << "Windows socket error: Address already in use (98), on API 'bind'";
    QTest::newRow("not of the family") << 2 << "plain failure.";
}

void TestApplicationFrame::failureInAnEventIsShownInABox()
{
    QFETCH(int, kind);
    QFETCH(QString, expectedText);
    ErrorBoxWatcher boxes;
    QObject context;
    bool resumed = false;
    // The exception leaves a timer callback, so it reaches the guard around event delivery and not
    // this function. A throw made directly here would test nothing of the frame.
    QTimer::singleShot(0, &context, [kind] {
        switch (kind) {
        case 0:
            throw EConvertError(QStringLiteral("'4x00' is not a valid integer value"));
        case 1:
            throw Exception(
                QStringLiteral("Windows socket error: Address already in use (98), on API 'bind'"));
        // This type is outside the Exception family, yet its what() text must be shown in the same
        // kind of box.
        default:
            throw std::runtime_error("plain failure");
        }
    });
    QTimer::singleShot(0, &context, [&resumed] { resumed = true; });
    QTRY_COMPARE(boxes.Seen().size(), 1);
    const ErrorBoxWatcher::Box box = boxes.Seen().first();
    QCOMPARE(box.text, expectedText);
    QCOMPARE(box.caption, Application->Title());
    // The comparison with Title() would hold for any title, so the literal pins the value as well.
    QCOMPARE(box.caption, QStringLiteral("Testapplicationframe"));
    QVERIFY(box.critical);
    QVERIFY(box.singleOkButton);
    // The event loop goes on after the box.
    QTRY_VERIFY(resumed);
    // Wait for the box's own loop to unwind, so that the next row starts with no box counted as
    // open.
    QTRY_COMPARE(ErrorDisplay::OpenBoxes(), 0);
}

// EAbort must pass silently. The second failure proves that the watcher was recording: a list
// holding just "second." shows that the first one gave no box, not that boxes went unnoticed.
void TestApplicationFrame::abortShowsNothing()
{
    ErrorBoxWatcher boxes;
    QObject context;
    bool after = false;
    QTimer::singleShot(0, &context, [] { throw EAbort(); });
    QTimer::singleShot(0, &context, [] { throw Exception(QStringLiteral("second")); });
    QTimer::singleShot(0, &context, [&after] { after = true; });
    QTRY_VERIFY(after);
    QTRY_COMPARE(boxes.Texts(), QStringList {QStringLiteral("second.")});
}

void TestApplicationFrame::failuresWhileABoxIsOpenStackUpToTheCap()
{
    ErrorBoxWatcher boxes;
    // Held boxes keep their nested loops running, and those loops deliver the remaining failures
    // while the earlier boxes are still up.
    boxes.SetHoldOpen(true);
    QObject context;
    // Four failures more than the cap, so that the last four must go by without a box.
    const int failures = ErrorDisplay::kMaxOpenBoxes + 4;
    int raised = 0;
    ScheduleFailures(&context, failures, raised);
    // The boxes' loops nest on this stack, so the count is taken from inside the newest one.
    int openOnceAllRaised = -1;
    // Copied while the boxes are up, since the active modal widget is gone by the time the checks
    // below run.
    QString topmost;
    QTimer probe;
    connect(&probe, &QTimer::timeout, &context, [&] {
        // The count is taken once, after the last failure: -1 marks it as not yet taken. Measuring
        // earlier could see fewer boxes than the cap and miss one opened beyond it.
        if (raised == failures && openOnceAllRaised < 0) {
            openOnceAllRaised = boxes.OpenCount();
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
                topmost = box->text();
            // Releasing the boxes lets the nested loops finish and control return to the test
            // function.
            boxes.SetHoldOpen(false);
        }
    });
    probe.start(5);
    QTRY_COMPARE(openOnceAllRaised, ErrorDisplay::kMaxOpenBoxes);
    QTRY_COMPARE(ErrorDisplay::OpenBoxes(), 0);
    QCOMPARE(boxes.Seen().size(), ErrorDisplay::kMaxOpenBoxes);
    QStringList shown = boxes.Texts();
    // Both lists are sorted so that the order of recording does not matter. The sort is by text,
    // which would put "failure 10." before "failure 2.", so the expected list must go through the
    // same sort.
    shown.sort();
    QStringList expected;
    for (int i = 0; i < ErrorDisplay::kMaxOpenBoxes; ++i)
        expected.append(QStringLiteral("failure %1.").arg(i));
    expected.sort();
    QCOMPARE(shown, expected);
    // The newest box sits on top of the older ones.
    QCOMPARE(topmost, QStringLiteral("failure %1.").arg(ErrorDisplay::kMaxOpenBoxes - 1));
}

// As without a display: more failures than boxes could stack, none of them a box, and the loop
// goes on past each.
void TestApplicationFrame::withBoxesOffNoFailureOpensOne()
{
    ErrorBoxWatcher boxes;
    boxes.SetHoldOpen(true);
    ErrorDisplay::SetShowBoxes(false);
    QObject context;
    const int failures = ErrorDisplay::kMaxOpenBoxes + 4;
    int raised = 0;
    bool after = false;
    ScheduleFailures(&context, failures, raised);
    QTimer::singleShot(0, &context, [&after] { after = true; });
    QTRY_VERIFY(after);
    ErrorDisplay::SetShowBoxes(true);
    QCOMPARE(raised, failures);
    QCOMPARE(boxes.Seen().size(), 0);
    QCOMPARE(ErrorDisplay::OpenBoxes(), 0);
}

void TestApplicationFrame::missingDescriptionFailsCreationAndResetsTheReference()
{
    TFormWithoutDescription placeholder(nullptr);
    // The reference starts at a real object, so that finding it null afterwards proves CreateForm
    // reset it.
    TFormWithoutDescription* reference = &placeholder;
    try {
        Application->CreateForm(reference);
        QFAIL("creating a form without a description succeeded");
    } catch (const EResNotFound& failure) {
        QCOMPARE(failure.Message(), QStringLiteral("Resource TFormWithoutDescription not found"));
    }
    QCOMPARE(reference, nullptr);
    // The failed form must not have been kept as the main form either.
    QCOMPARE(Application->MainForm(), nullptr);
}

void TestApplicationFrame::sessionSignalsRequestTermination_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGHUP") << SIGHUP;
    QTest::newRow("SIGINT") << SIGINT;
}

// Each signal arrives as a request on the GUI thread. The request is taken off the
// application here, so that this process goes on running the other tests; the whole road, a
// SIGTERM ending the real program with exit status 0, is driven by test_window_xvfb.sh.
void TestApplicationFrame::sessionSignalsRequestTermination()
{
    QFETCH(int, signalNumber);
    auto* watcher = Application->findChild<PosixSignals*>();
    QVERIFY(watcher);
    QVERIFY(QObject::disconnect(watcher, &PosixSignals::Arrived, Application,
                                &TApplication::Terminate));
    QSignalSpy requests(watcher, &PosixSignals::Arrived);
    QCOMPARE(::raise(signalNumber), 0);
    QTRY_COMPARE(requests.count(), 1);
    QCOMPARE(requests.first().first().toInt(), signalNumber);
    QVERIFY(!Application->Terminated());
    QObject::connect(watcher, &PosixSignals::Arrived, Application, &TApplication::Terminate);
}

void TestApplicationFrame::terminateEndsTheLoopFromInsideABox()
{
    ErrorBoxWatcher boxes;
    boxes.SetHoldOpen(true);
    QObject context;
    bool ranAfterTerminate = false;
    // Terminate is called while the box is held open, that is, from inside its nested loop. The
    // timer set right after it would run if either loop went on handling events.
    connect(&boxes, &ErrorBoxWatcher::Appeared, &context, [&] {
        Application->Terminate();
        QTimer::singleShot(0, &context, [&ranAfterTerminate] { ranAfterTerminate = true; });
    });
    QTimer::singleShot(0, &context, [] { throw Exception(QStringLiteral("open")); });
    // The outer loop stands for the main one: terminating ends it and the box's loop alike.
    Application->exec();
    QVERIFY(Application->Terminated());
    QCOMPARE(boxes.Seen().size(), 1);
    QVERIFY(!ranAfterTerminate);
}

VORNEL_TEST_MAIN(TestApplicationFrame)
#include "TestApplicationFrame.moc"

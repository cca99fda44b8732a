// POSIX signals as a Qt signal on the GUI thread: a later watcher of a signal takes it over
// from an earlier one (as --headless takes SIGHUP from the signals that end the program) and
// gives it back when it is gone, with the handling there was before. SIGUSR2 and SIGUSR1 here,
// which QtTest's crash handler leaves alone.
#include "support/TestMain.h"
#include "widgets/PosixSignals.h"

#include <QSignalSpy>
#include <QtTest>

#include <csignal>

class TestPosixSignals : public QObject {
    Q_OBJECT

private slots:
    void laterWatcherTakesTheSignalUntilItIsGone();
    void repeatsWaitingArriveOnce();
    void handlingBeforeComesBack();
};

void TestPosixSignals::laterWatcherTakesTheSignalUntilItIsGone()
{
    PosixSignals first {SIGUSR2};
    QSignalSpy earlier(&first, &PosixSignals::Arrived);
    {
        PosixSignals later {SIGUSR2};
        QSignalSpy taken(&later, &PosixSignals::Arrived);
        QCOMPARE(::raise(SIGUSR2), 0);
        QTRY_COMPARE(taken.count(), 1);
        QCOMPARE(taken.first().first().toInt(), SIGUSR2);
        QCoreApplication::processEvents();
        QCOMPARE(earlier.count(), 0);
    }
    QCOMPARE(::raise(SIGUSR2), 0);
    QTRY_COMPARE(earlier.count(), 1);
    QCOMPARE(earlier.first().first().toInt(), SIGUSR2);
}

void TestPosixSignals::repeatsWaitingArriveOnce()
{
    PosixSignals watcher {SIGUSR1, SIGUSR2};
    QSignalSpy arrived(&watcher, &PosixSignals::Arrived);
    QCOMPARE(::raise(SIGUSR2), 0);
    QCOMPARE(::raise(SIGUSR1), 0);
    QCOMPARE(::raise(SIGUSR2), 0);
    QTRY_COMPARE(arrived.count(), 2);
    QCoreApplication::processEvents();
    QCOMPARE(arrived.count(), 2);
    QCOMPARE(arrived.at(0).first().toInt(), SIGUSR1);
    QCOMPARE(arrived.at(1).first().toInt(), SIGUSR2);
}

void TestPosixSignals::handlingBeforeComesBack()
{
    struct sigaction ignoring = {};
    ignoring.sa_handler = SIG_IGN;
    sigemptyset(&ignoring.sa_mask);
    struct sigaction kept = {};
    QCOMPARE(::sigaction(SIGUSR2, &ignoring, &kept), 0);
    {
        PosixSignals first {SIGUSR2};
        PosixSignals second {SIGUSR2};
    }
    struct sigaction now = {};
    QCOMPARE(::sigaction(SIGUSR2, &kept, &now), 0);
    QVERIFY(now.sa_handler == SIG_IGN);
}

VORNEL_TEST_MAIN(TestPosixSignals)
#include "TestPosixSignals.moc"

// The threads that share out a batch's writes: every call made once, on the caller and the
// pool's threads, each round over before Run returns, and back to back without losing a round.
#include "network/internal/IoThreadPool.h"

#include <QDir>
#include <QFile>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

namespace {

QStringList ThreadIds()
{
    return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
}

// A thread's state letter and its context switches, from /proc.
struct ThreadState {
    QByteArray State;
    long long Switches = 0;
};

ThreadState StateOf(const QString& id)
{
    QFile status(QStringLiteral("/proc/self/task/%1/status").arg(id));
    ThreadState state;
    if (!status.open(QIODevice::ReadOnly))
        return state;
    for (const QByteArray& line : status.readAll().split('\n')) {
        const QList<QByteArray> words = line.simplified().split(' ');
        if (words.size() < 2)
            continue;
        if (words[0] == "State:")
            state.State = words[1];
        else if (words[0].endsWith("ctxt_switches:"))
            state.Switches += words[1].toLongLong();
    }
    return state;
}

} // namespace

class TestIoThreadPool : public QObject {
    Q_OBJECT

private slots:
    void everyIndexIsCalledOnceBeforeRunReturns_data()
    {
        QTest::addColumn<int>("threads");
        QTest::addColumn<int>("count");
        QTest::newRow("alone, a thousand") << 1 << 1000;
        QTest::newRow("two, none") << 2 << 0;
        QTest::newRow("two, one") << 2 << 1;
        QTest::newRow("eight, fewer than threads") << 8 << 5;
        QTest::newRow("eight, a thousand") << 8 << 1000;
        QTest::newRow("sixteen, not a multiple of the share") << 16 << 1001;
    }

    void everyIndexIsCalledOnceBeforeRunReturns()
    {
        QFETCH(int, threads);
        QFETCH(int, count);
        IoThreadPool pool(threads);
        QCOMPARE(pool.Threads(), threads);
        // Each index is written by the one thread that takes it: plain ints, which
        // ThreadSanitizer would report if two threads shared one.
        std::vector<int> calls(std::size_t(count), 0);
        for (int round = 1; round <= 3; ++round) {
            pool.Run(calls.size(), [&](std::size_t i) { ++calls[i]; });
            for (int i = 0; i < count; ++i)
                QCOMPARE(calls[std::size_t(i)], round);
        }
    }

    void theCallerAndThePoolShareTheCalls()
    {
        // Calls that wait for each other can only finish when every thread takes some.
        constexpr int kThreads = 4;
        constexpr std::size_t kShare = IoThreadPool::kShare;
        IoThreadPool pool(kThreads);
        std::mutex mutex;
        std::set<std::thread::id> callers;
        std::atomic<int> arrived {0};
        pool.Run(kThreads * kShare, [&](std::size_t i) {
            if (i % kShare == 0) {
                // The first call of each share waits until as many shares have begun as there
                // are threads, for at most a few seconds.
                ++arrived;
                for (int wait = 0; wait < 5000 && arrived.load() < kThreads; ++wait)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            const std::lock_guard lock(mutex);
            callers.insert(std::this_thread::get_id());
        });
        QCOMPARE(int(callers.size()), kThreads);
        QVERIFY(callers.count(std::this_thread::get_id()) == 1);
    }

    void betweenRoundsTheThreadsSleep()
    {
        // Asleep without a timeout: in the S state, and not one context switch over a while
        // (a thread that polled or spun would switch, however fast the machine).
        const QStringList before = ThreadIds();
        IoThreadPool pool(4);
        std::vector<int> calls(100, 0);
        pool.Run(calls.size(), [&](std::size_t i) { ++calls[i]; });
        QStringList started;
        for (const QString& id : ThreadIds())
            if (!before.contains(id))
                started << id;
        QCOMPARE(started.size(), 3);
        auto allAsleep = [&] {
            return std::all_of(started.begin(), started.end(),
                               [](const QString& id) { return StateOf(id).State == "S"; });
        };
        for (int wait = 0; wait < 500 && !allAsleep(); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        QVERIFY(allAsleep());
        std::vector<long long> switches;
        for (const QString& id : started)
            switches.push_back(StateOf(id).Switches);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (std::size_t i = 0; i < switches.size(); ++i)
            QCOMPARE(StateOf(started[int(i)]).Switches, switches[i]);
    }

    // A thread the system refuses ends the starting; the calls are shared among those that
    // started, the caller's thread among them, and none is lost.
    void aRefusedThreadLeavesTheOthersAllTheCalls_data()
    {
        QTest::addColumn<int>("asked");
        QTest::addColumn<int>("refused");
        QTest::addColumn<int>("threads");
        QTest::newRow("the first of three") << 4 << 1 << 1;
        QTest::newRow("the second of three") << 4 << 2 << 2;
        QTest::newRow("the last of seven") << 8 << 7 << 7;
    }

    void aRefusedThreadLeavesTheOthersAllTheCalls()
    {
        QFETCH(int, asked);
        QFETCH(int, refused);
        QFETCH(int, threads);
        const QStringList before = ThreadIds();
        std::vector<int> starts;
        IoThreadPool::SetStarter([&](int index, std::function<void()> body) {
            starts.push_back(index);
            if (index == refused)
                throw std::system_error(
                    std::make_error_code(std::errc::resource_unavailable_try_again));
            return std::thread(std::move(body));
        });
        std::unique_ptr<IoThreadPool> pool;
        try {
            pool = std::make_unique<IoThreadPool>(asked);
        } catch (...) { }
        IoThreadPool::SetStarter(nullptr);
        QVERIFY2(pool, "the pool was not made");
        QCOMPARE(pool->Threads(), threads);
        QCOMPARE(pool->Asked(), asked);
        QCOMPARE(pool->StartFailure(), QStringLiteral("Resource temporarily unavailable"));
        QCOMPARE(ThreadIds().size(), before.size() + threads - 1);
        QCOMPARE(int(starts.size()), refused); // no thread tried after the refused one
        std::vector<int> calls(1000, 0);
        for (int round = 1; round <= 3; ++round) {
            pool->Run(calls.size(), [&](std::size_t i) { ++calls[i]; });
            QVERIFY(std::all_of(calls.begin(), calls.end(), [&](int n) { return n == round; }));
        }
    }

    void everyThreadStartedLeavesNoStartFailure()
    {
        const IoThreadPool pool(4);
        QCOMPARE(pool.Threads(), 4);
        QVERIFY(pool.StartFailure().isEmpty());
    }

    void roundsBackToBackLoseNothing()
    {
        IoThreadPool pool(8);
        std::vector<long> sums(64, 0);
        for (int round = 0; round < 2000; ++round)
            pool.Run(sums.size(), [&](std::size_t i) { sums[i] += long(i) + round; });
        for (std::size_t i = 0; i < sums.size(); ++i)
            QCOMPARE(sums[i], long(i) * 2000 + 1999L * 2000 / 2);
    }

    // A thread busy with a posted job is left out of the rounds that begin meanwhile: they are
    // over without it, every call made by the others.
    void aRoundDoesNotWaitForAPostedJob_data()
    {
        QTest::addColumn<int>("threads");
        QTest::newRow("the caller and one busy thread") << 2;
        QTest::newRow("eight") << 8;
    }

    void aRoundDoesNotWaitForAPostedJob()
    {
        QFETCH(int, threads);
        IoThreadPool pool(threads);
        std::mutex mutex;
        std::condition_variable changed;
        bool started = false, release = false, finished = false;
        std::thread::id busy;
        pool.Post([&] {
            std::unique_lock lock(mutex);
            started = true;
            busy = std::this_thread::get_id();
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
            finished = true;
        });
        {
            std::unique_lock lock(mutex);
            QVERIFY(changed.wait_for(lock, std::chrono::seconds(10), [&] { return started; }));
        }
        std::vector<std::thread::id> callers(100);
        for (int round = 0; round < 20; ++round)
            pool.Run(callers.size(),
                     [&](std::size_t i) { callers[i] = std::this_thread::get_id(); });
        {
            const std::lock_guard lock(mutex);
            QVERIFY(!finished); // every round ended while the job still ran
            release = true;
        }
        changed.notify_all();
        for (const std::thread::id& caller : callers)
            QVERIFY(caller != busy);
    }

    // Jobs still posted when the pool ends run before its threads do, each once.
    void postedJobsAllRunBeforeThePoolEnds()
    {
        std::atomic<int> runs {0};
        std::atomic<bool> offCaller {true};
        const std::thread::id caller = std::this_thread::get_id();
        {
            IoThreadPool pool(4);
            for (int i = 0; i < 500; ++i)
                pool.Post([&] {
                    offCaller = offCaller && std::this_thread::get_id() != caller;
                    ++runs;
                });
        }
        QCOMPARE(runs.load(), 500);
        QVERIFY(offCaller);
    }
};

QTEST_APPLESS_MAIN(TestIoThreadPool)
#include "TestIoThreadPool.moc"

/*
 * Shares the indexes of one round between the thread in Run() and the pool's own threads, which
 * loop in Serve(). Run() sets the round up under FMutex, raises FRound and wakes them; all then
 * claim indexes from FNext in TakeShares() until none are left. The last pool thread to finish
 * wakes Run(). The job, count and counter are shared, so rounds must not overlap.
 */
#include "network/internal/WriterPool.h"

#include <algorithm>
#include <csignal>
#include <pthread.h>

namespace {

// Signals go to the program's own threads, never to a writer.
class SignalsBlocked {
public:
    SignalsBlocked()
    {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &FSaved);
    }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &FSaved, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t FSaved;
};

} // namespace

WriterPool::WriterPool(int threads)
{
    const SignalsBlocked blocked; // the new threads inherit the mask
    for (int i = 1; i < threads; ++i)
        FThreads.emplace_back([this] { Serve(); });
}

WriterPool::~WriterPool()
{
    {
        const std::lock_guard lock(FMutex);
        FStopping = true;
    }
    FRoundStarted.notify_all();
    for (std::thread& thread : FThreads)
        thread.join();
}

void WriterPool::Run(std::size_t count, const Job& job)
{
    {
        const std::lock_guard lock(FMutex);
        FJob = &job;
        FCount = count;
        FNext.store(0, std::memory_order_relaxed);
        // Every pool thread must check out, even one that wakes too late to get a share, so none
        // still reads FJob when Run() returns.
        FBusy = int(FThreads.size());
        ++FRound;
    }
    FRoundStarted.notify_all();
    TakeShares();
    std::unique_lock lock(FMutex);
    FRoundDone.wait(lock, [this] { return FBusy == 0; });
    FJob = nullptr;
}

void WriterPool::Serve()
{
    std::uint64_t seen = 0;
    std::unique_lock lock(FMutex);
    for (;;) {
        // Comparing round numbers rejects spurious wake-ups, and a thread not yet waiting when the
        // round was announced still sees it.
        FRoundStarted.wait(lock, [&] { return FStopping || FRound != seen; });
        if (FStopping)
            return;
        seen = FRound;
        lock.unlock();
        TakeShares();
        lock.lock();
        if (--FBusy == 0)
            FRoundDone.notify_one();
    }
}

void WriterPool::TakeShares()
{
    // FJob and FCount were set under the mutex before this round was announced.
    for (;;) {
        // With count 20 the claims are 0 to 7, 8 to 15 and 16 to 19; the next one gets 24 and
        // ends.
        const std::size_t from = FNext.fetch_add(kShare, std::memory_order_relaxed);
        if (from >= FCount)
            return;
        const std::size_t to = std::min(FCount, from + kShare);
        for (std::size_t i = from; i < to; ++i)
            (*FJob)(i);
    }
}

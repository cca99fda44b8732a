#include "network/internal/IoThreadPool.h"

#include <algorithm>
#include <csignal>
#include <new>
#include <pthread.h>
#include <system_error>

namespace {

// Signals go to the program's own threads, never to an io thread.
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

IoThreadPool::Starter& InstalledStarter()
{
    static IoThreadPool::Starter starter;
    return starter;
}

std::thread StartThread(int index, std::function<void()> body)
{
    if (const IoThreadPool::Starter& starter = InstalledStarter())
        return starter(index, std::move(body));
    return std::thread(std::move(body));
}

} // namespace

void IoThreadPool::SetStarter(Starter starter)
{
    InstalledStarter() = std::move(starter);
}

IoThreadPool::IoThreadPool(int threads)
    : FAsked(std::max(threads, 1))
{
    const SignalsBlocked blocked; // the new threads inherit the mask
    try {
        // Room for all first: a started thread is never dropped by a vector that cannot grow.
        FThreads.reserve(std::size_t(FAsked - 1));
        for (int i = 1; i < FAsked; ++i)
            FThreads.push_back(StartThread(i, [this] { Serve(); }));
    } catch (const std::system_error& failed) {
        FStartFailure = QString::fromStdString(failed.code().message());
    } catch (const std::bad_alloc&) {
        FStartFailure
            = QString::fromStdString(std::make_error_code(std::errc::not_enough_memory).message());
    }
}

IoThreadPool::~IoThreadPool()
{
    {
        const std::lock_guard lock(FMutex);
        FStopping = true;
    }
    FRoundStarted.notify_all();
    for (std::thread& thread : FThreads)
        thread.join();
}

void IoThreadPool::Run(std::size_t count, const Job& job)
{
    {
        const std::lock_guard lock(FMutex);
        FJob = &job;
        FCount = count;
        FNext.store(0, std::memory_order_relaxed);
        FBusy = int(FThreads.size()) - FInPosted;
        ++FRound;
    }
    FRoundStarted.notify_all();
    TakeShares();
    std::unique_lock lock(FMutex);
    FRoundDone.wait(lock, [this] { return FBusy == 0; });
    FJob = nullptr;
}

void IoThreadPool::Post(std::function<void()> work)
{
    {
        const std::lock_guard lock(FMutex);
        FPosted.push_back(std::move(work));
    }
    FRoundStarted.notify_one();
}

void IoThreadPool::Serve()
{
    std::uint64_t seen = 0;
    std::unique_lock lock(FMutex);
    for (;;) {
        FRoundStarted.wait(lock, [&] { return FStopping || FRound != seen || !FPosted.empty(); });
        // A round first: this thread was idle when it began, so the round counts on it.
        if (FRound != seen) {
            seen = FRound;
            lock.unlock();
            TakeShares();
            lock.lock();
            if (--FBusy == 0)
                FRoundDone.notify_one();
            continue;
        }
        if (FPosted.empty())
            return; // stopping, and every posted job has run
        std::function<void()> work = std::move(FPosted.front());
        FPosted.pop_front();
        ++FInPosted;
        lock.unlock();
        work();
        work = nullptr;
        lock.lock();
        --FInPosted;
        // The rounds that began meanwhile did not count on this thread.
        seen = FRound;
    }
}

void IoThreadPool::TakeShares()
{
    // FJob and FCount were set under the mutex before this round was announced.
    for (;;) {
        const std::size_t from = FNext.fetch_add(kShare, std::memory_order_relaxed);
        if (from >= FCount)
            return;
        const std::size_t to = std::min(FCount, from + kShare);
        for (std::size_t i = from; i < to; ++i)
            (*FJob)(i);
    }
}

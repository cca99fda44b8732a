#pragma once

#include "network/internal/LayerOnly.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Threads that share out one round of independent calls with the thread that asks for the
// round. The caller takes calls too and returns once every call has returned, so that what the
// calls touch is its own again. Between rounds the threads sleep on a condition variable:
// without rounds they never wake.
class WriterPool {
public:
    using Job = std::function<void(std::size_t index)>;
    // Indexes a thread claims at once: few enough to even out the shares, enough to keep
    // claims rare.
    static constexpr std::size_t kShare = 8;

    // threads counts the caller of Run: threads - 1 threads of the pool's own start now.
    explicit WriterPool(int threads);
    ~WriterPool();
    WriterPool(const WriterPool&) = delete;
    WriterPool& operator=(const WriterPool&) = delete;

    int Threads() const { return int(FThreads.size()) + 1; }
    // Calls job once for every index below count, each on exactly one thread, the caller's
    // among them; returns when all have returned. job must not throw.
    void Run(std::size_t count, const Job& job);

private:
    void Serve();
    // Claims a share at a time, so that a thread the system keeps waiting holds up few.
    void TakeShares();

    std::mutex FMutex;
    std::condition_variable FRoundStarted;
    std::condition_variable FRoundDone;
    const Job* FJob = nullptr;
    std::size_t FCount = 0;
    std::atomic<std::size_t> FNext {0};
    std::uint64_t FRound = 0;
    int FBusy = 0; // threads of the pool still in this round
    bool FStopping = false;
    std::vector<std::thread> FThreads;
};

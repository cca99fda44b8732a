#pragma once

#include "network/internal/LayerOnly.h"

#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Threads that share out one round of independent calls with the thread that asks for the
// round. The caller takes calls too and returns once every call has returned, so that what the
// calls touch is its own again. Between rounds the threads sleep on a condition variable:
// without rounds they never wake.
//
// Beside the rounds they take jobs that the caller does not wait for (Post). A thread busy with
// a job when a round begins is left out of that round, so that a round never waits for a job:
// the threads that were idle, and the caller, share it.
//
// The threads start in the constructor, never in a round. One that fails to start ends the
// starting: the pool goes on with those that did start (the caller at least) and says why in
// StartFailure(), so that a round never meets a failure to start.
class IoThreadPool {
public:
    using Job = std::function<void(std::size_t index)>;
    // Starts one thread of the pool running body: the seam through which a test makes the
    // system fail to start the Nth thread (index counts from 1). Raises std::system_error when the
    // thread cannot start, as std::thread does.
    using Starter = std::function<std::thread(int index, std::function<void()> body)>;
    // Indexes a thread claims at once: few enough to even out the shares, enough to keep
    // claims rare.
    static constexpr std::size_t kShare = 8;

    // threads counts the caller of Run: threads - 1 threads of the pool's own start now, as
    // many of them as the system allows.
    explicit IoThreadPool(int threads);
    ~IoThreadPool();
    IoThreadPool(const IoThreadPool&) = delete;
    IoThreadPool& operator=(const IoThreadPool&) = delete;

    // The threads that take calls, the caller among them, and those that were asked for.
    int Threads() const { return int(FThreads.size()) + 1; }
    int Asked() const { return FAsked; }
    // Why a thread did not start, empty when every one did.
    const QString& StartFailure() const { return FStartFailure; }
    // How pools made from now on start their threads; an empty one brings back std::thread.
    static void SetStarter(Starter starter);
    // Calls job once for every index below count, each on exactly one thread, the caller's
    // among them; returns when all have returned. job must not throw.
    void Run(std::size_t count, const Job& job);
    // Runs work once on one of the pool's own threads, never the caller's, between rounds; those
    // still waiting when the pool is destroyed run before its threads end. Only with Threads() > 1.
    // work must not throw.
    void Post(std::function<void()> work);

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
    int FInPosted = 0; // threads of the pool running a posted job: left out of new rounds
    std::deque<std::function<void()>> FPosted;
    bool FStopping = false;
    int FAsked;
    QString FStartFailure;
    std::vector<std::thread> FThreads;
};

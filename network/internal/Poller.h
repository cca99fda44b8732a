#pragma once

#include "network/internal/LayerOnly.h"

#include "network/ServerCounters.h"
#include "network/internal/Channel.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

class QSocketNotifier;

// One epoll instance, level-triggered, watched on the GUI thread by a single QSocketNotifier.
// Each time it wakes it takes a bounded batch of ready descriptors and hands each to its channel on
// its own inside guarded(), so one failing notification never stops the others and the window stays
// responsive under load. Its cost depends on the ready descriptors, not on the watched ones.
//
// After each batch, nested ones included, the poller runs its end-of-batch work once if anyone
// asked for it: that is where the writes gathered during the batch go out. Asked for outside a
// batch, the work runs on the next turn of the event loop; so it does when asked for from a
// nested event loop inside a batch (an error box's), whose batch does not end while it runs.
//
// Dispatch is re-entrant: a handler (or the error display inside guarded()) may run a nested
// event loop that wakes this poller again and adds or removes channels while the outer batch
// is still iterating. Reports therefore carry tokens, looked up at dispatch; a token is never
// reused, so a report for a channel that was removed meanwhile finds nothing.
class Poller {
public:
    static constexpr int kBatch = 256;

    // Raises ESocketError "Can't create new socket" when no epoll instance can be made.
    Poller();
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // Start watching channel.Fd for channel.Interest; returns 0 or the errno of epoll_ctl.
    int Add(Channel& channel);
    // Apply a changed channel.Interest; returns 0 or the errno.
    int Update(Channel& channel);
    // Stop watching; a report already taken for this channel will find nothing.
    void Remove(Channel& channel) noexcept;

    // The work run once at the end of a batch in which RequestBatchEnd() was called.
    void SetBatchEnd(std::function<void()> work) { FBatchEnd = std::move(work); }
    void RequestBatchEnd();
    // Where the time of each batch goes, from its wakeup to the end of its end-of-batch work
    // (nested batches are part of the one around them); nowhere unless set.
    void SetBatchTimes(BatchTimes* times) { FTimes = times; }

    // Batches so far, one per wakeup: lets tests and the benchmark see that nothing spins.
    std::uint64_t Batches() const { return FBatches; }

private:
    void Dispatch();
    void RunBatchEnd();
    // Whether the innermost batch on the stack is the caller's own, not one it runs nested in.
    bool InsideBatch() const;

    int FEpoll = -1;
    std::unique_ptr<QSocketNotifier> FNotifier;
    std::unordered_map<std::uint64_t, Channel*> FChannels;
    std::uint64_t FNextToken = 1;
    std::uint64_t FBatches = 0;
    int FDispatching = 0; // batches on the stack
    int FDispatchLoopLevel = 0; // the event loop level of the innermost one
    bool FBatchEndRequested = false;
    bool FBatchEndPosted = false;
    std::function<void()> FBatchEnd;
    BatchTimes* FTimes = nullptr;
};

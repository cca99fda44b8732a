#pragma once

#include "Channel.h"

#include <cstdint>
#include <memory>
#include <unordered_map>

class QSocketNotifier;

// One epoll instance, level-triggered, watched on the GUI thread by a single QSocketNotifier.
// A wakeup takes a bounded batch of ready descriptors and hands each to its channel on its own
// inside guarded(), so one failing notification never stops the others and the window stays
// responsive under load. Its cost depends on the ready descriptors, not on the watched ones.
//
// Dispatch is re-entrant: a handler (or the error display inside guarded()) may run a nested
// event loop that wakes this poller again and adds, removes or releases channels while the
// outer batch is still iterating. That is why events carry tokens, looked up at dispatch.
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

    // Wakeups so far: lets tests and the benchmark see that nothing spins.
    std::uint64_t Wakeups() const { return FWakeups; }

private:
    void Dispatch();

    int FEpoll = -1;
    std::unique_ptr<QSocketNotifier> FNotifier;
    std::unordered_map<std::uint64_t, Channel*> FChannels;
    std::uint64_t FNextToken = 1;
    std::uint64_t FWakeups = 0;
    // Expires with the poller, so a batch can tell that a nested loop destroyed it.
    std::shared_ptr<char> FLife = std::make_shared<char>();
};

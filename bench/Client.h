#pragma once

// One client of the load, with its two sides: the main thread owns its descriptor, its connecting
// and its sending; the receiving thread that reads it owns the check of what arrives. Only the
// flags between are shared. Descriptors stay open until every receiving thread has ended.

#include "StreamCheck.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace loadgen {

enum class ClientState : uint8_t { Pending, Connecting, Open, Closed };

struct Client {
    // The main thread's.
    int fd = -1;
    ClientState state = ClientState::Pending;
    bool wantWrite = false;
    std::string out;
    size_t outOffset = 0;
    // Shared.
    std::atomic<bool> ended {false}; // the relay closed it, or reading or writing it failed
    std::atomic<bool> whole {false}; // PrefixedToAll: every sender's stream arrived complete
    // The reading thread's.
    std::unique_ptr<StreamCheck> check;

    // On the main thread: closed by it, or ended by either side.
    bool gone() const
    {
        return state == ClientState::Closed || ended.load(std::memory_order_acquire);
    }
    bool settled() const { return gone() || whole.load(); }
};

} // namespace loadgen

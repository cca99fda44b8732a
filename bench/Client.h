#pragma once

// One client of the load, with its two sides: the main thread owns its descriptor, its connecting
// and its sending; the receiving thread that reads it owns the check of what arrives. Only the
// flags between are shared. Descriptors stay open until every receiving thread has ended.

#include "StreamCheck.h"
#include "Transport.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace loadgen {

// Left: closed by the load itself once its handshake was done (a load of handshakes alone).
enum class ClientState : uint8_t { Pending, Connecting, Open, Closed, Left };

struct Client {
    // The main thread's.
    int fd = -1;
    ClientState state = ClientState::Pending;
    bool tcpConnected = false; // connecting: the transport's handshake has begun
    bool wantWrite = false;
    std::string out;
    size_t outOffset = 0;
    // Shared: the main thread writes and, from the probe on, a receiving thread reads through it.
    std::unique_ptr<ClientTransport> transport;
    // Shared.
    std::atomic<bool> ended {false}; // the relay closed it, or reading or writing it failed
    std::atomic<bool> whole {false}; // PrefixedToAll: every sender's stream arrived complete
    // The reading thread's.
    std::unique_ptr<StreamCheck> check;

    // On the main thread: closed by it, or ended by either side.
    bool gone() const
    {
        return state == ClientState::Closed || state == ClientState::Left
            || ended.load(std::memory_order_acquire);
    }
    // Closed or ended by a failure, not by the load's own plan.
    bool failed() const { return gone() && state != ClientState::Left; }
    bool settled() const { return gone() || whole.load(); }
};

} // namespace loadgen

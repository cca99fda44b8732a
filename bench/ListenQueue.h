#pragma once

#include <cstdint>

namespace loadgen {

// The accept queue of the relay's listener, read through the kernel's socket diagnostics: how
// many connections wait to be accepted and how many may wait. Connects are held back while the
// queue is full, so no handshake is dropped (a dropped SYN costs a second; a dropped final ACK
// leaves a client that believes itself connected but is never accepted until it sends).
class ListenQueue {
public:
    ListenQueue();
    ~ListenQueue();
    ListenQueue(const ListenQueue&) = delete;
    ListenQueue& operator=(const ListenQueue&) = delete;

    // False when the listener cannot be seen; otherwise its queue length and limit.
    bool read(uint16_t port, uint32_t& length, uint32_t& limit);

private:
    int FFd = -1;
};

} // namespace loadgen

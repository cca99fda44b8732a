#pragma once

#include "network/internal/LayerOnly.h"

#include <cstdint>

class Transport;

// What one readiness report asks of an open connection, decoded from the poller's bits and
// what its transport waits for: a write may wait for the socket to be readable and a read for
// it to be writable, so neither bit alone says which of the two can go on.
struct ReadyEvents {
    bool Failed = false; // an error is reported: its pending error is taken, once
    bool Writable = false; // the kernel takes bytes again
    bool Write = false; // the write that waits can go on
    bool Read = false; // there is input, the peer's end, or what a waiting read wanted

    static ReadyEvents Decode(std::uint32_t events, const Transport& transport);
};

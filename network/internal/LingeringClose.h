#pragma once

#include "network/internal/LayerOnly.h"

#include <cstddef>
#include <cstdint>

class ConnectionWatch;
class Poller;
class Transport;

// The end of a connection whose disconnect event has run while lines still wait for it: it is
// watched for writability alone until they are written or its time is up. However a connection
// ends, its transport ends in order unless the client would take part of a line for a whole one.
class LingeringClose {
public:
    // What a readiness report asks of a lingering connection.
    enum class Ready { Nothing, Write, Gone };

    // Watches for writability alone; returns 0 or the errno. The connection keeps its deadline.
    static int Start(ConnectionWatch& watch, Poller& poller);
    static Ready Decode(std::uint32_t events);
    // Ends the transport with a reset while the kernel has only part of a line (restOfSentLine
    // bytes are missing) or the transport holds bytes, in order otherwise.
    static void End(Transport& transport, std::size_t restOfSentLine,
                    std::size_t transportHeld) noexcept;
};

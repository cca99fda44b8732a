#pragma once

#include "network/internal/LayerOnly.h"

#include "network/internal/Transport.h"

#include <QString>
#include <chrono>

class ConnectionWatch;
class Poller;

// A connection's handshake (its transport's, TLS) before it becomes a client: the step, which
// may run on an io thread while the connection is not watched, what the step gave on the
// connection's own thread, and the time it may take.
class ConnectionHandshake {
public:
    // What a step comes to once the connection is watched again.
    struct Result {
        Transport::Step Step;
        QString Failure; // the log's line, when it failed
    };

    ConnectionHandshake(Transport& transport, ConnectionWatch& watch);

    void Begin(std::chrono::milliseconds time);
    bool Expired(std::chrono::steady_clock::time_point now) const { return now >= FDeadline; }
    // One step of the transport's handshake. Touches nothing but the transport, so that it may
    // run on an io thread while the connection is not watched.
    Transport::Step Step() noexcept;
    // What step gave, on the connection's own thread: watched again (or still) for what the
    // handshake waits for, for reads once it is done.
    Result Stepped(Poller& poller, Transport::Step step);

    // A step is away on an io thread; its time ran out meanwhile (logged already, closed once
    // the step is back).
    bool Away = false;
    bool TimedOut = false;

private:
    int WatchFor(Poller& poller, std::uint32_t interest);

    Transport& FTransport;
    ConnectionWatch& FWatch;
    std::chrono::steady_clock::time_point FDeadline;
};

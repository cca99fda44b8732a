#pragma once

#include "network/internal/LayerOnly.h"

#include "network/internal/Transport.h"

#include <cstdint>

class ConnectionHost;
class ConnectionWatch;
class TServerClientWinSocket;

// A connection's handshake (its transport's, TLS) before it becomes a client: the step, which
// may run on an io thread while the connection is not watched, and what the step gave on the
// connection's own thread. The host hears how it ends. It is made for each use from the
// connection's parts, of which it keeps only Kept, so that a connection pays for no reference.
class ConnectionHandshake {
public:
    // What the handshake keeps of one connection from one call to the next.
    struct Kept {
        // A step is away on an io thread; its time ran out meanwhile (logged already, closed
        // once the step is back).
        bool Away = false;
        bool TimedOut = false;
    };

    ConnectionHandshake(ConnectionHost& host, TServerClientWinSocket& client, Transport& transport,
                        ConnectionWatch& watch, Kept& kept);

    // One step of the transport's handshake. Touches nothing but the transport, so that it may
    // run on an io thread while the connection is not watched.
    Transport::Step Step() noexcept;
    // The connection is ready: a step here, or one on an io thread while it is unwatched.
    void Continue();
    // What step gave, on the connection's own thread: watched again (or still) for what the
    // handshake waits for; the host told once it failed or is done, and once done the
    // connection reads what came with it.
    void Stepped(Transport::Step step);
    // The transport's own timer, if it is due: it is told, and the handshake goes on as on
    // readiness. A step away on an io thread has the transport to itself: then the next sweep.
    void TimerDue(Transport::Clock::time_point now);

    // The connection's Kept, through this handshake.
    bool& Away;
    bool& TimedOut;

private:
    int WatchFor(std::uint32_t interest);

    ConnectionHost& FHost;
    TServerClientWinSocket& FClient;
    Transport& FTransport;
    ConnectionWatch& FWatch;
};

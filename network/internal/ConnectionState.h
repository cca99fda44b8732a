#pragma once

#include "network/internal/LayerOnly.h"

#include <cstdint>

// Where an accepted connection is in its life. Each connection has exactly one of these; what it
// may do follows from it, and every change goes through one place (the connection's Enter),
// which checks it against the table below.
//
//              accepted ------ over TLS ----->  Handshaking
//                 |                                   |  (no events; not counted; a failed or
//                 | <------ handshake done -----------+   timed-out handshake closes it)
//                 v
//    +-------->  Open  ------- past its bound, a failed write, shed ------->  Closing
//    |            |                                                            |
//    | handler    | end of stream, a failed read, an error report             | end of the batch
//    | refused    v                                                            |
//    +----- Disconnecting  <--------------------------------------------------+
//                 |        (its disconnect event runs; it is not watched)
//                 |
//                 +---- bytes still to write ---->  Lingering  --+ written, timed out,
//                 |     (end of stream, or the rest  (writes only)   | peer gone, shed
//                 |      of a line the kernel has                    |
//                 v      only part of)                               v
//               Closed  <----------------------------------------------+
//
//    Any state goes to Closed at once when the server closes or refuses the connection.
//
// Open and Closing count as open (the connections field counts them). Once Lingering or Closed
// the connection is no longer a client to anyone: its release is posted, and it leaves the list
// when that release is processed. Closed is final.
enum class ConnectionState : std::uint8_t {
    Handshaking, // its TLS handshake is under way: not yet a client of anyone
    Open, // reads and takes lines to send
    Closing, // its close is decided and runs at the end of the batch; takes no more lines
    Disconnecting, // its disconnect event is running
    Lingering, // closed to handlers, still writing what it must before its descriptor closes
    Closed, // descriptor closed
};

constexpr bool CountsAsOpen(ConnectionState state)
{
    return state == ConnectionState::Open || state == ConnectionState::Closing;
}

constexpr bool TransitionAllowed(ConnectionState from, ConnectionState to)
{
    using S = ConnectionState;
    if (to == S::Closed)
        return from != S::Closed;
    switch (from) {
    case S::Handshaking:
        return to == S::Open;
    case S::Open:
        return to == S::Closing || to == S::Disconnecting;
    case S::Closing:
        return to == S::Disconnecting;
    case S::Disconnecting:
        return to == S::Open || to == S::Lingering;
    case S::Lingering:
    case S::Closed:
        return false;
    }
    return false;
}

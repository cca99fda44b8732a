#pragma once

#include "network/AccessPolicy.h"

#include <QByteArrayView>
#include <QString>

class PeerAddress;
class TCustomWinSocket;

// What a server reports of its life to whoever keeps a record of it, such as the program's event
// log. Each call comes on the GUI thread just before the matching client event, or on its own
// where there is none (listening, stopped). An observer only records: it must not call back into
// the server or run an event loop.
class ServerObserver {
public:
    // Listening on port (the bound one: the system's choice for port 0).
    virtual void Listening(int port) = 0;
    // The listener and every connection are closed.
    virtual void Stopped() = 0;
    virtual void Connected(const TCustomWinSocket& client) = 0;
    // One read of client: every byte received, zero bytes included.
    virtual void Received(const TCustomWinSocket& client, QByteArrayView bytes) = 0;
    virtual void Disconnected(const TCustomWinSocket& client) = 0;
    // A connection from peer was closed as soon as it was accepted, without any client event.
    virtual void Refused(const PeerAddress& peer, Refusal reason) = 0;
    // A TLS connection from peer closed before it became a client, with no event: its
    // handshake failed or did not complete in time, for reason.
    virtual void HandshakeFailed(const PeerAddress& peer, const QString& reason)
    {
        (void)peer;
        (void)reason;
    }

    // The server began to listen, and an io thread failed to start: started threads
    // write, the GUI thread among them, of the asked ones; reason is the system's word.
    virtual void IoThreadsStarted(int started, int asked, const QString& reason)
    {
        (void)started;
        (void)asked;
        (void)reason;
    }

protected:
    ~ServerObserver() = default;
};

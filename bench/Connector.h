#pragma once

// Connects the clients, client i from the source address 127.0.0.2 + i, as many at a time as the
// connect concurrency and the relay's accept queue allow; a client is connected once its
// transport's handshake is done too.

#include "ClientSockets.h"
#include "FailureLog.h"
#include "ListenQueue.h"
#include "LoadGenerator.h"

#include <cstdint>
#include <string>

namespace loadgen {

class Connector {
public:
    Connector(const Options& options, const Transports& transports, ClientSockets& sockets,
              FailureLog& failures)
        : FOptions(options)
        , FTransports(transports)
        , FSockets(sockets)
        , FFailures(failures)
    { }

    // Starts what connects there is room for, up to the first upTo clients; false when one could
    // not be started.
    bool connectMore(int64_t now, int upTo);
    // An event on a connecting client; true when it is connected now.
    bool finish(int i, uint32_t events, int64_t now);
    // Whether the relay's accept queue is empty (or cannot be seen).
    bool drained();

    bool heldBack() const { return FHeldBack; }
    int connected() const { return FConnected; }
    int64_t resumed() const { return FResumed; }
    int listenBacklog() const { return FListenBacklog; }
    int64_t lastConnectNs() const { return FLastConnect; }

private:
    bool startConnect(int i, int64_t now);
    bool handshake(int i);
    void connected(int i, int64_t now);
    void leave(int i);
    void close(int i, const std::string& why);

    const Options& FOptions;
    const Transports& FTransports;
    ClientSockets& FSockets;
    FailureLog& FFailures;
    ListenQueue FListenQueue;
    int FNextToConnect = 0;
    int FConnecting = 0;
    int FConnected = 0;
    int64_t FResumed = 0;
    int FListenBacklog = 0;
    bool FHeldBack = false; // the accept queue was full at the last look
    int64_t FLastConnect = 0;
};

} // namespace loadgen

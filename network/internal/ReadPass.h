#pragma once

#include "network/internal/LayerOnly.h"

// Held by value; it declares the connection's other parts too.
#include "network/internal/ConnectionWrites.h"

// One pass of a connection's reads below its life: up to ConnectionReads::kPerBatch reads
// through its transport, each staged and handed to the read event, within the connection's rate
// and while its output keeps up; and the handler's own reads inside that event. Made for each
// use from the connection's parts, so that a connection pays nothing for it; what the peer's end
// or a failed read means for the connection's life it hands back, and the connection carries it
// out.
class ReadPass {
public:
    enum class Ended {
        No, // the pass stopped: nothing more now, past its rate, paused, or nothing taken
        ByPeer, // the peer's end of stream
        Failed, // Error() says why
    };

    ReadPass(ConnectionHost& host, TServerClientWinSocket& client, Transport& transport,
             ConnectionReads& reads, ConnectionWrites writes, const ConnectionWatch& watch,
             const ConnectionState& state);

    Ended Run();
    // The handler's own read inside its event: what the event staged, then the transport. As
    // ReceiveBuf, but a failure only sets Error().
    int Receive(void* buffer, int count);
    int Error() const { return FError; }
    // What the transport holds is read at the end of this batch: the poller does not report it.
    void AgainIfHeld();
    // Its rate allows another read: watched for input again.
    void Resume();

private:
    // One read and its event; true when the handler took something and the pass goes on.
    bool Once(Ended& ended);

    ConnectionHost& FHost;
    TServerClientWinSocket& FClient;
    Transport& FTransport;
    ConnectionReads& FReads;
    ConnectionWrites FWrites;
    const ConnectionWatch& FWatch;
    const ConnectionState& FState;
    int FError = 0;
};

#pragma once

// Writes the senders' messages from the plan, one send() per message, at most a window of each
// sender's messages unfinished at a time.

#include "ClientSockets.h"
#include "FailureLog.h"
#include "LoadGenerator.h"
#include "MessagePlan.h"
#include "MessageTracks.h"

#include <cstdint>
#include <string>
#include <vector>

namespace loadgen {

class Sender {
public:
    Sender(const Options& options, const MessagePlan& plan, ClientSockets& sockets,
           MessageTracks& tracks, FailureLog& failures)
        : FOptions(options)
        , FPlan(plan)
        , FSockets(sockets)
        , FTracks(tracks)
        , FFailures(failures)
    { }
    // Every sender starts at message 1; the options are valid by now.
    void prepare() { FNextSequence.assign(size_t(FOptions.senders), 1); }

    void send(int k, int sequence, int64_t now);
    // Bytes that are no message of the plan (the knocks before the probe).
    void sendText(int k, const std::string& text);
    // Sends what the window allows; stalled readers never finish a message, so then everything.
    void pump(int64_t now);
    // Writes what waits for client i.
    void flush(int i);

    int64_t messagesSent() const { return FMessagesSent; }
    int64_t closedByRelay() const { return FClosedByRelay; }

private:
    void endSending(int i, const std::string& why);

    const Options& FOptions;
    const MessagePlan& FPlan;
    ClientSockets& FSockets;
    MessageTracks& FTracks;
    FailureLog& FFailures;
    std::vector<int> FNextSequence; // per sender
    int64_t FMessagesSent = 0; // the probe not counted
    int64_t FClosedByRelay = 0;
};

} // namespace loadgen

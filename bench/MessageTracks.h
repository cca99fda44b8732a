#pragma once

// Every message on its way to its receivers: when it was written, how many receivers have all of
// it, when the last of them did. The main thread writes; whichever receiving thread completes a
// message's count finishes it.

#include "LoadGenerator.h"
#include "MessagePlan.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace loadgen {

class MessageTracks {
public:
    MessageTracks(const MessagePlan& plan, int receiversPerMessage);
    // Makes room for every message of the plan.
    void prepare();

    void sent(int k, int sequence, int64_t now);
    // One more receiver has all of the message; true when it was the last.
    bool arrived(int k, int sequence, int64_t now);

    int64_t probeFinishedNs() const { return track(0, 0).finishedNs.load(); }
    uint32_t probeReceivers() const { return track(0, 0).done.load(); }
    // Stream k's messages finished, the probe not counted.
    int finished(int k) const { return FFinished[size_t(k)].load(); }
    int64_t messagesFinished() const { return FMessagesFinished.load(); }
    int64_t lastFinishNs() const { return FLastFinish.load(); }
    void setLastFinish(int64_t now) { FLastFinish.store(now); }
    // From the write of each finished message to its last receiver, the probe left out.
    Latency fanOut() const;

private:
    struct Track {
        int64_t sentNs = 0; // the main thread's, set before the message is written
        std::atomic<int64_t> finishedNs {0};
        std::atomic<uint32_t> done {0};
    };
    Track& track(int k, int sequence)
    {
        return FTracks[size_t(k)][size_t(sequence - FPlan.first(k))];
    }
    const Track& track(int k, int sequence) const
    {
        return FTracks[size_t(k)][size_t(sequence - FPlan.first(k))];
    }

    const MessagePlan& FPlan;
    const uint32_t FReceivers;
    std::vector<std::vector<Track>> FTracks; // per stream, per message from first(k)
    std::vector<std::atomic<int>> FFinished; // per stream
    std::atomic<int64_t> FMessagesFinished {0};
    std::atomic<int64_t> FLastFinish {0};
};

} // namespace loadgen

#pragma once

// Checks what one receiver got from a relay against what every sender wrote, as the bytes arrive
// in whatever pieces TCP delivers them. No sockets and no threads: the caller reads and hands the
// bytes over; the check says which messages arrived whole and what is wrong.

#include "MessagePlan.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace loadgen {

// What a check counts as it reads, added up over every receiver at the end of a load.
struct StreamCounts {
    int64_t fragments = 0; // prefixed: the address prefixes read
    int64_t emptyFragments = 0;
    int longestFragment = 0;
    int64_t corruptLines = 0; // raw: lines that are no sender's message
    int64_t missingMessages = 0;
    int64_t disorderedMessages = 0; // raw: repeated, late, or the receiver's own
};

// Where a check reports while it reads.
class StreamReport {
public:
    // Something arrived that no correct relay sends: one line, without the receiver's name.
    virtual void failed(int receiver, std::string text) = 0;
    // Message sequence of the stream is now complete at the receiver.
    virtual void finished(int stream, int sequence) = 0;
    // Prefixed: every sender's stream is complete at the receiver.
    virtual void whole(int receiver) = 0;

protected:
    ~StreamReport() = default;
};

// One receiver's check; a subclass per way of relaying.
class StreamCheck {
public:
    virtual ~StreamCheck() = default;
    StreamCheck(const StreamCheck&) = delete;
    StreamCheck& operator=(const StreamCheck&) = delete;

    // The next bytes the receiver got, cut anywhere.
    virtual void consume(const char* data, size_t length, StreamReport& report) = 0;
    // Nothing more will arrive: reports what is missing or was cut off. A relay that closes a
    // reader at its bound for unread bytes leaves a correct prefix, so that reader is not ended.
    virtual void end(StreamReport& report) = 0;
    // Bytes of the senders' streams that arrived correct so far.
    virtual int64_t bytesVerified() const = 0;

    int receiver() const { return FReceiver; }
    const StreamCounts& counts() const { return FCounts; }

protected:
    StreamCheck(const MessagePlan& plan, int receiver)
        : FPlan(plan)
        , FReceiver(receiver)
    { }
    void fail(StreamReport& report, std::string text) { report.failed(FReceiver, std::move(text)); }

    const MessagePlan& FPlan; // prepared: every stream written out
    const int FReceiver;
    StreamCounts FCounts;
};

// Bytes for a failure line: line feeds and control bytes escaped, cut after limit bytes.
std::string Printable(const char* data, size_t length, size_t limit = 48);

} // namespace loadgen

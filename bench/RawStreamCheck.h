#pragma once

#include "StreamCheck.h"

#include <vector>

namespace loadgen {

// A relay that sends the bytes as it reads them, without any prefix, to every other client.
// Every message carries its sender and sequence number and ends in '\n', so the stream is split
// into lines and each line must be one whole message, every sender's in sequence. A line that
// mixes two senders' bytes is corrupt, a gap is missing messages, a repeat is out of order.
class RawStreamCheck final : public StreamCheck {
public:
    RawStreamCheck(const MessagePlan& plan, int receiver);

    void consume(const char* data, size_t length, StreamReport& report) override;
    void end(StreamReport& report) override;
    int64_t bytesVerified() const override;

private:
    void checkLine(StreamReport& report);
    // The stream and sequence number of the line when it is a whole message, else false.
    bool identify(int& k, int& sequence) const;
    bool inSequence(int k, int sequence, StreamReport& report);
    void reportMissing(int k, int from, int to, StreamReport& report);

    std::string FLine; // the line being read
    std::vector<uint32_t> FNext; // per stream, the sequence number expected next
};

} // namespace loadgen

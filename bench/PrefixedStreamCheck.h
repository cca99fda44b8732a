#pragma once

#include "StreamCheck.h"

#include <vector>

namespace loadgen {

// A relay that sends every read of at most a fragment limit to every client, the sender
// included, as "<sender address>: <bytes>" with no terminator. No payload carries a digit, so a
// digit is where the next prefix begins; per sender, the fragments joined must be exactly what
// that sender wrote. After the first wrong byte nothing more of the receiver's stream can be
// placed, so the check stops there.
class PrefixedStreamCheck final : public StreamCheck {
public:
    PrefixedStreamCheck(const MessagePlan& plan, int receiver, int fragmentLimit);

    void consume(const char* data, size_t length, StreamReport& report) override;
    void end(StreamReport& report) override;
    int64_t bytesVerified() const override;

private:
    size_t readPrefix(const char* data, size_t at, size_t length, StreamReport& report);
    void startFragment(StreamReport& report);
    size_t readPayload(const char* data, size_t at, size_t length, StreamReport& report);
    void accept(int k, int64_t start, int64_t run, StreamReport& report);
    void endFragment(int k, StreamReport& report);

    const int FFragmentLimit; // 0: any length
    bool FBroken = false;
    bool FInPayload = false;
    int FCurrent = -1; // the stream of the fragment being read
    int FFragmentLength = 0;
    int FPrefixLength = 0;
    char FPrefix[24] = {};
    int FWholeStreams = 0;
    std::vector<uint32_t> FPosition; // per stream, the bytes that arrived correct
};

} // namespace loadgen

/*
 * Collects one receiver's bytes into lines, identifies the message each line claims to be and
 * checks it against the sequence number expected next from that sender. An unfinished line stays
 * in FLine between calls of consume(), so a message may arrive in any number of pieces. A line
 * that passes moves its sender's expectation forward and is reported as finished. end() comes last
 * and turns whatever is still expected into missing messages.
 */
#include "RawStreamCheck.h"

#include "ClientAddresses.h"

#include <cstring>

namespace loadgen {

namespace {

// Beyond this a line is runaway: only its start is kept, for the report.
constexpr size_t kLongestLine = 65536;

} // namespace

RawStreamCheck::RawStreamCheck(const MessagePlan& plan, int receiver)
    : StreamCheck(plan, receiver)
    , FNext(size_t(plan.streams()))
{
    // Client 0 starts at 0 because of the probe, the others at 1.
    for (int k = 0; k < plan.streams(); ++k)
        FNext[size_t(k)] = uint32_t(plan.first(k));
}

void RawStreamCheck::consume(const char* data, size_t length, StreamReport& report)
{
    size_t at = 0;
    while (at < length) {
        // Without a newline the rest of the data joins FLine and the loop ends, leaving the line
        // open for the next call.
        const char* newline = static_cast<const char*>(std::memchr(data + at, '\n', length - at));
        const size_t end = newline ? size_t(newline - data) : length;
        FLine.append(data + at, end - at);
        if (FLine.size() > kLongestLine)
            FLine.erase(64);
        at = end;
        if (newline) {
            checkLine(report);
            FLine.clear();
            ++at;
        }
    }
}

void RawStreamCheck::checkLine(StreamReport& report)
{
    int k = -1;
    int sequence = -1;
    if (!identify(k, sequence)) {
        ++FCounts.corruptLines;
        fail(report,
             "a corrupt line of " + std::to_string(FLine.size() + 1) + " bytes: \""
                 + Printable(FLine.data(), FLine.size()) + "\"");
        return;
    }
    // A repeat or an own message has been reported by now and must not move FNext, which would go
    // backwards after a repeat.
    if (!inSequence(k, sequence, report))
        return;
    FNext[size_t(k)] = uint32_t(sequence + 1);
    report.finished(k, sequence);
}

bool RawStreamCheck::identify(int& k, int& sequence) const
{
    const int size = FPlan.size();
    // The newline is not in FLine, hence one less. Checking the length first also keeps the reads
    // of the header within the line.
    if (int(FLine.size()) != size - 1)
        return false;
    k = MessagePlan::decodeLetters(FLine.data(), kSenderLetters);
    sequence = MessagePlan::decodeLetters(FLine.data() + kSenderLetters, kSequenceLetters);
    // decodeLetters gives -1 for anything but lowercase letters, which the ranges reject. They
    // must be tested before matches(), which uses both numbers to index the plan's bytes. The
    // header needs no comparison, as it was decoded into these very numbers.
    return k >= 0 && k < FPlan.streams() && sequence >= FPlan.first(k) && sequence <= FPlan.last(k)
        && FPlan.matches(k, sequence, kHeaderLength, FLine.data() + kHeaderLength,
                         size - 1 - kHeaderLength);
}

// A message is never the receiver's own, never one already had, and gaps before it are missing.
bool RawStreamCheck::inSequence(int k, int sequence, StreamReport& report)
{
    if (k == FReceiver) {
        ++FCounts.disorderedMessages;
        fail(report, "got its own message " + std::to_string(sequence) + " back");
        return false;
    }
    const int expected = int(FNext[size_t(k)]);
    // The number expected is one past the highest accepted, so a repeat and a message overtaken by
    // a later one both end up here.
    if (sequence < expected) {
        ++FCounts.disorderedMessages;
        fail(report,
             "message " + std::to_string(sequence) + " of " + ClientAddress(k) + " after "
                 + std::to_string(expected - 1));
        return false;
    }
    // If 5 is expected and 8 arrives, 5 to 7 are reported as three missing messages. Message 8
    // itself is still accepted.
    if (sequence > expected)
        reportMissing(k, expected, sequence - 1, report);
    return true;
}

void RawStreamCheck::reportMissing(int k, int from, int to, StreamReport& report)
{
    FCounts.missingMessages += to - from + 1;
    fail(report,
         "messages " + std::to_string(from) + " to " + std::to_string(to) + " of "
             + ClientAddress(k) + " missing");
}

void RawStreamCheck::end(StreamReport& report)
{
    if (!FLine.empty()) {
        ++FCounts.corruptLines;
        fail(report,
             "a line cut off after " + std::to_string(FLine.size()) + " bytes: \""
                 + Printable(FLine.data(), FLine.size()) + "\"");
    }
    // The receiver's own stream is left out, since none of it is due here. A stream that was
    // received in full has its next number one past the last.
    for (int k = 0; k < FPlan.streams(); ++k)
        if (k != FReceiver && int(FNext[size_t(k)]) <= FPlan.last(k))
            reportMissing(k, int(FNext[size_t(k)]), FPlan.last(k), report);
}

int64_t RawStreamCheck::bytesVerified() const
{
    int64_t verified = 0;
    // The receiver's own stream adds nothing, as its next number never moves from the first.
    for (int k = 0; k < FPlan.streams(); ++k)
        verified += int64_t(FNext[size_t(k)] - uint32_t(FPlan.first(k))) * FPlan.size();
    return verified;
}

} // namespace loadgen

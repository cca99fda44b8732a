/*
 * Splits one receiver's stream into address prefixes and payload, and compares each payload with
 * the bytes its sender is due to have sent next. The position reached in every sender's stream and
 * the state inside a prefix or payload are kept between calls of consume(), so the data may be cut
 * anywhere. A prefix selects the stream, the payload advances it, and a digit closes the fragment.
 * end() comes last and reports what is still missing.
 */
#include "PrefixedStreamCheck.h"

#include "ClientAddresses.h"

#include <algorithm>

namespace loadgen {

namespace {

constexpr int kLongestPrefix = 17; // "127.255.255.255: "

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

PrefixedStreamCheck::PrefixedStreamCheck(const MessagePlan& plan, int receiver, int fragmentLimit)
    : StreamCheck(plan, receiver)
    , FFragmentLimit(fragmentLimit)
    , FPosition(size_t(plan.streams()))
{ }

void PrefixedStreamCheck::consume(const char* data, size_t length, StreamReport& report)
{
    size_t at = 0;
    while (at < length && !FBroken)
        at = FInPayload ? readPayload(data, at, length, report)
                        : readPrefix(data, at, length, report);
    // The fragment may go on in the next read or be the last of all, with no digit to close it, so
    // its length so far is counted here.
    if (FInPayload && !FBroken)
        FCounts.longestFragment = std::max(FCounts.longestFragment, FFragmentLength);
}

// "<address>: ", read a byte at a time, as a prefix may be cut anywhere.
size_t PrefixedStreamCheck::readPrefix(const char* data, size_t at, size_t length,
                                       StreamReport& report)
{
    while (at < length) {
        const char c = data[at++];
        FPrefix[FPrefixLength++] = c;
        // Tested before the length limit, so that a prefix of exactly 17 characters still passes.
        if (FPrefixLength >= 2 && c == ' ' && FPrefix[FPrefixLength - 2] == ':') {
            startFragment(report);
            return at;
        }
        const bool plausible = isDigit(c) || c == '.' || (c == ':' && FPrefixLength > 7);
        if (!plausible || FPrefixLength >= kLongestPrefix) {
            fail(report,
                 "no address prefix where one must start, got \""
                     + Printable(FPrefix, size_t(FPrefixLength)) + "\"");
            FBroken = true;
            return at;
        }
    }
    return at;
}

void PrefixedStreamCheck::startFragment(StreamReport& report)
{
    FPrefix[FPrefixLength - 2] = '\0';
    const int64_t k = ClientIndex(FPrefix);
    if (k < 0 || k >= FPlan.streams()) {
        fail(report, "a line from an address that sent nothing: \"" + std::string(FPrefix) + "\"");
        FBroken = true;
        return;
    }
    FPrefixLength = 0;
    FCurrent = int(k);
    FFragmentLength = 0;
    FInPayload = true;
    ++FCounts.fragments;
}

// Payload bytes run until a digit, which begins the next prefix.
size_t PrefixedStreamCheck::readPayload(const char* data, size_t at, size_t length,
                                        StreamReport& report)
{
    // Without a digit, end equals length and the fragment stays open for the next call. A digit at
    // once gives an empty run, which cannot mismatch.
    const size_t end = size_t(std::find_if(data + at, data + length, isDigit) - data);
    const int k = FCurrent;
    const int64_t start = FPosition[size_t(k)];
    const int64_t run = int64_t(end - at);
    const int64_t mismatch = FPlan.firstMismatch(k, start, data + at, run);
    if (mismatch >= 0) {
        // firstMismatch also returns the first index past the stream's end, so the position tells
        // surplus bytes from wrong ones.
        const bool beyond = start + mismatch >= FPlan.streamLength(k);
        fail(report,
             "stream of " + ClientAddress(k) + (beyond ? " longer than what was sent" : " differs")
                 + " at byte " + std::to_string(start + mismatch) + ", got \""
                 + Printable(data + at + size_t(mismatch), size_t(run - mismatch)) + "\"");
        FBroken = true;
        return end;
    }
    accept(k, start, run, report);
    if (end < length)
        endFragment(k, report);
    return end;
}

// Each message whose last byte has just arrived is finished at this receiver.
void PrefixedStreamCheck::accept(int k, int64_t start, int64_t run, StreamReport& report)
{
    FPosition[size_t(k)] = uint32_t(start + run);
    FFragmentLength += int(run);
    // With messages of 64 bytes, a run of 100 bytes from position 100 covers m = 1 and 2, whose
    // last bytes come just before 128 and 192. Message 3 has only begun.
    const int64_t size = FPlan.size();
    for (int64_t m = start / size; m < (start + run) / size; ++m)
        report.finished(k, FPlan.first(k) + int(m));
    // An empty fragment after a stream's end would count that stream a second time, hence run > 0.
    // The receiver is whole when the last sender's stream is complete.
    if (run > 0 && k < FPlan.senders() && start + run == FPlan.streamLength(k)
        && ++FWholeStreams == FPlan.senders())
        report.whole(FReceiver);
}

void PrefixedStreamCheck::endFragment(int k, StreamReport& report)
{
    FCounts.longestFragment = std::max(FCounts.longestFragment, FFragmentLength);
    if (FFragmentLength == 0)
        ++FCounts.emptyFragments;
    // A fragment over the limit is reported without setting FBroken: its bytes were right, so the
    // rest of the stream can still be placed.
    if (FFragmentLimit > 0 && FFragmentLength > FFragmentLimit)
        fail(report,
             "a fragment of " + std::to_string(FFragmentLength) + " bytes from "
                 + ClientAddress(k));
    FInPayload = false;
}

void PrefixedStreamCheck::end(StreamReport& report)
{
    // The failure that broke the stream has been reported; the positions stopped there and would
    // only add failures that follow from it.
    if (FBroken)
        return;
    if (!FInPayload && FPrefixLength > 0)
        fail(report,
             "cut off inside an address prefix: \"" + Printable(FPrefix, size_t(FPrefixLength))
                 + "\"");
    for (int k = 0; k < FPlan.streams(); ++k)
        if (FPosition[size_t(k)] < FPlan.streamLength(k))
            fail(report,
                 "stream of " + ClientAddress(k) + " ends at byte "
                     + std::to_string(FPosition[size_t(k)]) + " of "
                     + std::to_string(FPlan.streamLength(k)));
}

// Every position counts only bytes that compared equal. That of stream 0 includes the probe, if
// client 0 is a sender.
int64_t PrefixedStreamCheck::bytesVerified() const
{
    int64_t verified = 0;
    for (int k = 0; k < FPlan.senders(); ++k)
        verified += FPosition[size_t(k)];
    return verified;
}

} // namespace loadgen

/*
 * Counts receivers per message with atomics, so that several receiving threads can report the same
 * message without a lock, and turns the finished messages into latency figures. prepare() sizes
 * the tables and must come before sent() and arrived(), which index them unchecked. fanOut() then
 * reads the times those two left behind.
 */
#include "MessageTracks.h"

#include <algorithm>

namespace loadgen {

MessageTracks::MessageTracks(const MessagePlan& plan, int receiversPerMessage)
    : FPlan(plan)
    , FReceivers(uint32_t(receiversPerMessage))
{ }

void MessageTracks::prepare()
{
    FTracks.resize(size_t(FPlan.streams()));
    // Track holds atomics and can be neither copied nor moved, so each vector is built at its full
    // size and swapped in.
    for (int k = 0; k < FPlan.streams(); ++k)
        std::vector<Track>(size_t(FPlan.count(k))).swap(FTracks[size_t(k)]);
    std::vector<std::atomic<int>>(size_t(FPlan.streams())).swap(FFinished);
}

void MessageTracks::sent(int k, int sequence, int64_t now)
{
    track(k, sequence).sentNs = now;
}

bool MessageTracks::arrived(int k, int sequence, int64_t now)
{
    Track& t = track(k, sequence);
    // fetch_add returns the old count. With 3 receivers the calls see 1, 2 and 3, and only the
    // thread that sees 3 goes on to finish the message.
    if (t.done.fetch_add(1, std::memory_order_acq_rel) + 1 != FReceivers)
        return false;
    t.finishedNs.store(now, std::memory_order_release);
    if (sequence != 0) {
        FLastFinish.store(now, std::memory_order_relaxed);
        FFinished[size_t(k)].fetch_add(1, std::memory_order_acq_rel);
        FMessagesFinished.fetch_add(1, std::memory_order_acq_rel);
    }
    return true;
}

Latency MessageTracks::fanOut() const
{
    Latency fanOut;
    std::vector<int64_t> latencies;
    latencies.reserve(size_t(FMessagesFinished.load()));
    for (int k = 0; k < FPlan.senders(); ++k)
        for (const Track& t : FTracks[size_t(k)])
            if (t.finishedNs.load() != 0 && &t != &track(0, 0))
                latencies.push_back(t.finishedNs.load() - t.sentNs);
    if (latencies.empty())
        return fanOut;
    std::sort(latencies.begin(), latencies.end());
    // The index is capped at the last element: of 200 sorted latencies 0.99 picks index 198.
    // Dividing by 1e6 turns nanoseconds into milliseconds.
    const auto at = [&](double q) {
        return double(
                   latencies[std::min(latencies.size() - 1, size_t(q * double(latencies.size())))])
            / 1e6;
    };
    fanOut.count = int64_t(latencies.size());
    fanOut.medianMs = at(0.5);
    fanOut.p99Ms = at(0.99);
    fanOut.maxMs = double(latencies.back()) / 1e6;
    return fanOut;
}

} // namespace loadgen

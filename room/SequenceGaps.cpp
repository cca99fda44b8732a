/*
 * Compares each sequence number with the last one recorded for its relay; a relay's first number
 * is fresh with nothing missed, and a stale one leaves the record unchanged.
 */
#include "room/SequenceGaps.h"

SequenceGaps::Verdict SequenceGaps::Note(std::uint64_t relay, std::uint64_t sequence)
{
    const auto found = FLast.find(relay);
    if (found == FLast.end()) {
        if (FLast.size() >= kMostRelays)
            FLast.clear();
        FLast.emplace(relay, sequence);
        return {};
    }
    std::uint64_t& last = found->second;
    if (sequence <= last)
        return {false, 0};
    // Last 5 and sequence 9 give 3 missed: 6, 7 and 8.
    const std::uint64_t missed = sequence - last - 1;
    last = sequence;
    return {true, missed};
}

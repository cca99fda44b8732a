#pragma once

#include <cstdint>
#include <unordered_map>

// What the sequence numbers of the lines that came through the room say: per relay, the last
// number seen. A number past the next one means lines of that relay were missed; one not past
// the last means the line was seen already.
class SequenceGaps {
public:
    struct Verdict {
        bool Fresh = true; // never seen: deliver it
        std::uint64_t Missed = 0; // lines of that relay between the last one seen and this one
    };

    Verdict Note(std::uint64_t relay, std::uint64_t sequence);

private:
    // Relay ids are drawn anew at each start, so old ones pile up over a long run; past this many
    // the record starts over (only a gap across that moment goes unnoticed).
    static constexpr std::size_t kMostRelays = 4096;
    std::unordered_map<std::uint64_t, std::uint64_t> FLast;
};

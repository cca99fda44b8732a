#pragma once

#include <QByteArrayView>
#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>

// What the sequence numbers of the lines that came through the room say, per relay. A number
// a little past the last one means lines of that relay were missed. A line is a repeat only
// when this relay has delivered that very line under that number lately; a number far ahead or
// behind is taken as the relay starting its numbers again, so that no envelope, however it is
// numbered, can make later lines look old or make up a gap larger than a relay could leave.
class SequenceGaps {
public:
    // A relay whose lines all went elsewhere for longer than a room outage lasts still leaves
    // a gap smaller than this; a jump past it is no gap.
    static constexpr std::uint64_t kFarthestJump = 1'000'000;

    struct Verdict {
        bool Fresh = true; // not delivered yet: deliver it
        std::uint64_t Missed = 0; // lines of that relay between the last one seen and this one
        bool Restarted = false; // the numbers start again here; said once per relay
    };

    SequenceGaps();

    Verdict Note(std::uint64_t relay, std::uint64_t sequence, QByteArrayView line);
    // For signed envelopes, whose numbers only relays make: a relay numbers its lines upwards
    // from its start, under an id drawn then, so a number not past its last one is a replay of
    // an envelope already seen, and is not fresh; a jump ahead, however far, is a gap.
    Verdict NoteSigned(std::uint64_t relay, std::uint64_t sequence);

private:
    // The lines last delivered of one relay, by number and a keyed hash of their bytes.
    struct Line {
        std::uint64_t Sequence = 0;
        std::size_t Hash = 0;
    };
    struct Relay {
        std::uint64_t Last = 0;
        std::array<Line, 16> Recent {};
        std::size_t Next = 0; // where the next delivered line is kept in Recent
        bool RestartSaid = false;
    };

    // The record of relay, made when it is new (the first line of a relay is no gap); whether
    // it was.
    std::pair<Relay*, bool> Find(std::uint64_t relay, std::uint64_t sequence);
    static bool WasDelivered(const Relay& relay, const Line& line);
    static void Remember(Relay& relay, const Line& line);

    // Relay ids are drawn anew at each start, so old ones pile up over a long run; past this many
    // the record starts over (only a gap across that moment goes unnoticed).
    static constexpr std::size_t kMostRelays = 4096;
    std::unordered_map<std::uint64_t, Relay> FRelays;
    // Drawn at start, so that nobody on the channel can make up a line that hashes as another.
    std::size_t FSeed;
};

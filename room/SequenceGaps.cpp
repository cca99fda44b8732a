/*
 * Judges a line's number against the record of its relay, and answers whether to deliver the line
 * and how many were missed before it. Note also compares number and hash with the lines last
 * delivered, while NoteSigned goes by the number alone.
 */
#include "room/SequenceGaps.h"

#include <QHashFunctions>
#include <QRandomGenerator>

#include <algorithm>

SequenceGaps::SequenceGaps()
    : FSeed(std::size_t(QRandomGenerator::system()->generate64()))
{ }

bool SequenceGaps::WasDelivered(const Relay& relay, const Line& line)
{
    return std::any_of(relay.Recent.begin(), relay.Recent.end(), [&](const Line& d) {
        return d.Sequence == line.Sequence && d.Hash == line.Hash;
    });
}

void SequenceGaps::Remember(Relay& relay, const Line& line)
{
    // Recent is a ring: the seventeenth line overwrites the first, which is then no longer known
    // as a repeat.
    relay.Recent[relay.Next] = line;
    relay.Next = (relay.Next + 1) % relay.Recent.size();
}

SequenceGaps::Verdict SequenceGaps::Note(std::uint64_t relay, std::uint64_t sequence,
                                         QByteArrayView line)
{
    const Line delivered {sequence, qHash(line, FSeed)};
    const auto [found, isNew] = Find(relay, sequence);
    if (isNew) {
        Remember(*found, delivered);
        return {};
    }
    Relay& known = *found;
    if (WasDelivered(known, delivered))
        return {false, 0, false};
    Verdict verdict;
    // With Last at 10, 14 means 3 missed, while a 7 not delivered lately sets Last back to 7.
    // Testing for greater first keeps the unsigned subtraction from wrapping.
    if (sequence > known.Last && sequence - known.Last <= kFarthestJump) {
        verdict.Missed = sequence - known.Last - 1;
        known.Last = sequence;
    } else if (sequence != known.Last) {
        // Behind the last one, or farther ahead than any relay gets: numbered by a relay that
        // started again, or by someone else on the channel. Counted from here on.
        verdict.Restarted = !std::exchange(known.RestartSaid, true);
        known.Last = sequence;
    }
    Remember(known, delivered);
    return verdict;
}

std::pair<SequenceGaps::Relay*, bool> SequenceGaps::Find(std::uint64_t relay,
                                                         std::uint64_t sequence)
{
    if (auto found = FRelays.find(relay); found != FRelays.end())
        return {&found->second, false};
    // Clearing invalidates the pointers handed out before, so a caller may use its record only
    // until the next Find.
    if (FRelays.size() >= kMostRelays)
        FRelays.clear();
    Relay& added = FRelays.emplace(relay, Relay {}).first->second;
    added.Last = sequence;
    return {&added, true};
}

SequenceGaps::Verdict SequenceGaps::NoteSigned(std::uint64_t relay, std::uint64_t sequence)
{
    const auto [known, isNew] = Find(relay, sequence);
    if (isNew)
        return {};
    // Last stays at the highest number seen: after 5, another 5 is not fresh, and 9 means 3
    // missed.
    if (sequence <= known->Last)
        return {false, 0, false};
    const std::uint64_t missed = sequence - known->Last - 1;
    known->Last = sequence;
    return {true, missed, false};
}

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
    relay.Recent[relay.Next] = line;
    relay.Next = (relay.Next + 1) % relay.Recent.size();
}

SequenceGaps::Verdict SequenceGaps::Note(std::uint64_t relay, std::uint64_t sequence,
                                         QByteArrayView line)
{
    const Line delivered {sequence, qHash(line, FSeed)};
    auto found = FRelays.find(relay);
    if (found == FRelays.end()) {
        if (FRelays.size() >= kMostRelays)
            FRelays.clear();
        found = FRelays.emplace(relay, Relay {}).first;
        found->second.Last = sequence;
        Remember(found->second, delivered);
        return {};
    }
    Relay& known = found->second;
    if (WasDelivered(known, delivered))
        return {false, 0, false};
    Verdict verdict;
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

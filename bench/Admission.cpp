/*
 * Makes the numbered knocks and notes the latest one each client's stream brought whole. nextKnock
 * spells a running count in letters, consume finds knocks in received bytes however they are
 * split, and complete compares each receiver's latest count with the last one sent.
 */
#include "Admission.h"

#include "MessagePlan.h"

#include <algorithm>
#include <cstring>

namespace loadgen {

namespace {

constexpr char kKnock[] = "knock";
constexpr size_t kKnockLetters = sizeof kKnock - 1;
constexpr size_t kCountLetters = 4;
constexpr size_t kKnockLength = kKnockLetters + kCountLetters; // the line feed not counted
// The largest count four letters can spell, 456975; the next would wrap round to "aaaa".
constexpr int kMostKnocks = 26 * 26 * 26 * 26 - 1;

} // namespace

Admission::Admission(int clients, int firstReceiver)
    : FFirstReceiver(firstReceiver)
    , FSeen(size_t(std::max(clients, 0)))
{ }

bool Admission::nextKnock(std::string& text)
{
    if (FSent >= kMostKnocks)
        return false;
    int count = ++FSent;
    std::string letters(kCountLetters, 'a');
    // Base 26, the last letter lowest: 28 leaves 2, then 1, and becomes "aabc".
    for (size_t i = kCountLetters; i-- > 0; count /= 26)
        letters[i] = char('a' + count % 26);
    text = kKnock + letters + "\n";
    return true;
}

// A knock is recognised by the bytes before its line feed, whatever came before them (our
// relay's address prefix, or the knock before it).
void Admission::consume(int i, const char* data, size_t length)
{
    Seen& seen = FSeen[size_t(i)];
    for (size_t at = 0; at < length; ++at) {
        if (data[at] != '\n') {
            seen.tail += data[at];
            // Nine bytes are enough to recognise a knock, so a long line does not grow the tail.
            if (seen.tail.size() > kKnockLength)
                seen.tail.erase(0, seen.tail.size() - kKnockLength);
            continue;
        }
        if (seen.tail.size() == kKnockLength && seen.tail.compare(0, kKnockLetters, kKnock) == 0) {
            const int count
                = MessagePlan::decodeLetters(seen.tail.data() + kKnockLetters, int(kCountLetters));
            seen.knock = std::max(seen.knock, count);
        }
        seen.tail.clear();
    }
}

bool Admission::complete() const
{
    for (size_t i = size_t(FFirstReceiver); i < FSeen.size(); ++i)
        if (FSeen[i].knock != FSent)
            return false;
    // Before the first knock both counts are 0 and would match.
    return FSent > 0;
}

} // namespace loadgen

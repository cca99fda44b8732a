/*
 * Limits a rate using a single stored time, which Take moves on and Ready compares with now.
 */
#include "network/internal/TokenBucket.h"

#include <algorithm>

// With a nanosecond clock, 3 a second gives an interval of 333,333,333 ns and a depth of
// 999,999,999 ns, so rounding still leaves room for exactly 3 tokens.
TokenBucket::TokenBucket(int perSecond, Clock::time_point now)
    : FInterval(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1))
                / std::max(perSecond, 1))
    , FDepth(FInterval * std::max(perSecond, 1))
    , FFullAt(now)
{ }

bool TokenBucket::Ready(Clock::time_point now) const
{
    // Never fuller than full: an idle time beyond that earns nothing.
    return std::max(FFullAt, now) + FInterval - now <= FDepth;
}

bool TokenBucket::Take(Clock::time_point now)
{
    if (!Ready(now))
        return false;
    FFullAt = std::max(FFullAt, now) + FInterval;
    return true;
}

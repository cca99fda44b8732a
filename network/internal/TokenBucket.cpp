#include "network/internal/TokenBucket.h"

#include <algorithm>

TokenBucket::TokenBucket(int perSecond, Clock::time_point now)
    : FInterval(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1))
                / std::max(perSecond, 1))
    , FDepth(FInterval * std::max(perSecond, 1))
    , FFullAt(now)
{ }

bool TokenBucket::Take(Clock::time_point now)
{
    // Never fuller than full: an idle time beyond that earns nothing.
    const Clock::time_point fullAt = std::max(FFullAt, now);
    if (fullAt + FInterval - now > FDepth)
        return false;
    FFullAt = fullAt + FInterval;
    return true;
}

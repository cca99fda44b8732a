#pragma once

#include "network/internal/LayerOnly.h"

#include <chrono>

// A bucket that holds up to perSecond tokens and gains perSecond of them a second, kept as the
// time at which it would be full again (so no fractions and no drift): taking a token moves
// that time on by one interval.
class TokenBucket {
public:
    using Clock = std::chrono::steady_clock;

    // Full at now.
    TokenBucket(int perSecond, Clock::time_point now);

    // Whether there is a token now, taking none.
    bool Ready(Clock::time_point now) const;
    // Takes a token when there is one.
    bool Take(Clock::time_point now);
    // When the next token will be there (now or earlier when there is one).
    Clock::time_point NextToken() const { return FFullAt - FDepth + FInterval; }

private:
    Clock::duration FInterval;
    Clock::duration FDepth; // the whole bucket's worth of intervals
    Clock::time_point FFullAt;
};

/*
 * Counts refusals for each reason in windows of one second. A window opens with a refusal, not on
 * the clock's full second, and the next opens at the first refusal a second or more later. Of 13
 * refusals in one window, ten are admitted and three held.
 */
#include "app/RefusalThrottle.h"

#include <algorithm>

bool RefusalThrottle::Admit(Refusal reason, Clock::time_point now)
{
    Reason& state = FReasons.at(std::size_t(reason));
    if (!state.SecondStart || now - *state.SecondStart >= kSecond) {
        state.SecondStart = now;
        state.Lines = 0;
    }
    if (state.Lines < kLinesPerSecond) {
        ++state.Lines;
        return true;
    }
    ++state.Held;
    return false;
}

std::vector<RefusalThrottle::Held> RefusalThrottle::TakeHeld(Clock::time_point now, bool all)
{
    std::vector<Held> due;
    for (std::size_t index = 0; index < kReasons; ++index) {
        Reason& state = FReasons[index];
        // A held count implies that Admit has set SecondStart, so it can be dereferenced.
        if (state.Held == 0 || (!all && now - *state.SecondStart < kSecond))
            continue;
        due.push_back({Refusal(index), state.Held});
        state.Held = 0;
    }
    return due;
}

std::optional<RefusalThrottle::Clock::time_point> RefusalThrottle::NextDue() const
{
    std::optional<Clock::time_point> next;
    for (const Reason& state : FReasons)
        if (state.Held > 0)
            next = std::min(next.value_or(*state.SecondStart + kSecond),
                            *state.SecondStart + kSecond);
    return next;
}

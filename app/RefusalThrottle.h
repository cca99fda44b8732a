#pragma once

#include "network/AccessPolicy.h"

#include <array>
#include <chrono>
#include <optional>
#include <vector>

// How many refusals get a line of their own: at most kLinesPerSecond in each second for each
// reason, so that a flood of refused connections cannot fill the log or the disk. The ones past
// that are counted, and the count is due once the second has passed.
class RefusalThrottle {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kLinesPerSecond = 10;
    static constexpr std::chrono::seconds kSecond {1};

    struct Held {
        Refusal Reason;
        int Count;
    };

    // Whether the refusal at now gets its line; when not, it is counted as held. The counts due
    // by now are to be taken first, so that each is the count of one second.
    bool Admit(Refusal reason, Clock::time_point now);
    // The held counts whose second has passed by now (every one with all), oldest reason first;
    // they are not held any more.
    std::vector<Held> TakeHeld(Clock::time_point now, bool all = false);
    // When the next held count is due; nullopt when none is held.
    std::optional<Clock::time_point> NextDue() const;

private:
    struct Reason {
        std::optional<Clock::time_point> SecondStart;
        int Lines = 0;
        int Held = 0;
    };
    static constexpr std::size_t kReasons = std::size_t(Refusal::OriginNotAllowed) + 1;
    std::array<Reason, kReasons> FReasons {};
};

#pragma once

#include <chrono>
#include <functional>

// The waits between tries to link: 0.1 s, doubling after each failed try, at most 5 s; each
// wait is drawn between half the step and the whole step, so relays that lost one Redis
// together do not all knock again at the same moment.
class Backoff {
public:
    using Milliseconds = std::chrono::milliseconds;
    static constexpr Milliseconds kFirst {100};
    static constexpr Milliseconds kMost {5000};

    // random gives a number in [0, 1); by default the system's generator.
    explicit Backoff(std::function<double()> random = {});

    // The wait before the next try; the step doubles for the one after.
    Milliseconds Next();
    // A try succeeded: the next failure waits the first step again.
    void Reset() { FStep = kFirst; }

private:
    std::function<double()> FRandom;
    Milliseconds FStep = kFirst;
};

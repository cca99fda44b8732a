/*
 * Draws each wait at random from the upper half of a step that doubles up to a cap.
 */
#include "room/Backoff.h"

#include <QRandomGenerator>

#include <algorithm>

Backoff::Backoff(std::function<double()> random)
    : FRandom(random ? std::move(random) : std::function<double()>([] {
        return QRandomGenerator::global()->generateDouble();
    }))
{ }

Backoff::Milliseconds Backoff::Next()
{
    const Milliseconds step = FStep;
    // The steps run 100, 200, 400, 800, 1600, 3200, then stay at 5000 ms.
    FStep = std::min(FStep * 2, kMost);
    const double share = 0.5 + 0.5 * std::clamp(FRandom(), 0.0, 1.0);
    return std::max(Milliseconds(1),
                    Milliseconds(static_cast<long long>(double(step.count()) * share)));
}

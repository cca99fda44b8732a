/*
 * Keeps two process-wide settings, each answered by a computed default while its variable is 0.
 */
#include "network/internal/WriteThreads.h"

#include <algorithm>
#include <thread>

namespace {

int defaultCount = 0; // 0: not set
std::size_t sharedFrom = 0; // 0: the default

} // namespace

namespace WriteThreads {

int DefaultCount()
{
    if (defaultCount > 0)
        return defaultCount;
    // hardware_concurrency may give 0 when the number is unknown; the clamp then makes it 1.
    const int cores = int(std::thread::hardware_concurrency());
    return std::clamp(cores, 1, kMostByDefault);
}

void SetDefaultCount(int count)
{
    defaultCount = std::max(count, 1);
}

std::size_t SharedFrom(int count)
{
    if (sharedFrom > 0)
        return sharedFrom;
    // A count of 4 gives 8; zero or less gives 2.
    return 2 * std::size_t(std::max(count, 1));
}

void SetSharedFrom(std::size_t connections)
{
    sharedFrom = connections;
}

} // namespace WriteThreads

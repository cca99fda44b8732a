#include "network/internal/IoThreads.h"

#include <algorithm>
#include <thread>

namespace {

// Measured with one sender relaying to few clients: sharing lost below about 12 connections a
// batch whether 2, 4 or 8 threads wrote, and won from 16 on. Past 8 threads each still gets
// two, as Redis deals its clients.
constexpr std::size_t kFewestShared = 16;

int defaultCount = 0; // 0: not set
std::size_t sharedFrom = 0; // 0: the default

} // namespace

namespace IoThreads {

int DefaultCount()
{
    if (defaultCount > 0)
        return defaultCount;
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
    return std::max(kFewestShared, 2 * std::size_t(std::max(count, 1)));
}

void SetSharedFrom(std::size_t connections)
{
    sharedFrom = connections;
}

} // namespace IoThreads

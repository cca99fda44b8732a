#pragma once

// The load's clocks: the steady clock and this process's CPU time, in nanoseconds.

#include <sys/resource.h>

#include <chrono>
#include <cstdint>

namespace loadgen {

inline int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// User and system time of every thread of this process.
inline int64_t CpuNs()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto ns
        = [](const timeval& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_usec * 1000; };
    return ns(usage.ru_utime) + ns(usage.ru_stime);
}

inline double Seconds(int64_t ns)
{
    return double(ns) / 1e9;
}

} // namespace loadgen

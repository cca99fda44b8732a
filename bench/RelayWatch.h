#pragma once

// What a relay's process costs while a load runs, read from /proc at the load's marks: resident
// memory before the first connect and once every client is connected, its peak from there to
// the end, the CPU time it used over that span, and its wakeups while the clients are held idle.

#include "LoadGenerator.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

// One relay's run under the load, as the table and the JSON output show it.
struct RelayRun {
    std::string name;
    loadgen::RelayFormat format = loadgen::RelayFormat::PrefixedToAll;
    bool haveResult = false;
    loadgen::Result result;
    std::vector<std::string> notes; // failures around the load itself
    std::vector<std::pair<std::string, std::string>> extras; // relay-specific figures, as text
    std::map<std::string, double> figures; // the same and more, as numbers, for the JSON output

    bool Passed() const { return haveResult && result.ok && notes.empty(); }
};

class RelayWatch {
public:
    // pollerWakeups, when given, counts the wakeups of the relay's own event loop.
    explicit RelayWatch(pid_t pid, std::function<std::uint64_t()> pollerWakeups = {});

    // One of the load's marks (see loadgen::Options::onMark).
    void Mark(const std::string& name);
    // Once the load has ended, before the relay stops.
    void Ended();
    // Adds what was measured to run's extras and figures; clients is the load's client count,
    // partialClients the count at the mark "partial" (0: none).
    void AddTo(RelayRun& run, int clients, int partialClients = 0) const;

private:
    struct Sample {
        bool taken = false;
        int64_t residentKiB = 0;
        int64_t contextSwitches = 0;
        int64_t cpuTicks = 0; // user and system time of all its threads
        int64_t wallNs = 0;
        std::uint64_t wakeups = 0;
    };
    Sample take() const;

    pid_t FPid;
    std::function<std::uint64_t()> FPollerWakeups;
    bool FPeakReset = false;
    int64_t FPeakKiB = 0;
    std::map<std::string, Sample> FSamples;
};

// The TCP port a process listens on (the first listener found), 0 when it listens on none.
uint16_t ListeningPort(pid_t pid);

#include "RelayWatch.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace {

std::string procPath(pid_t pid, const std::string& rest)
{
    return "/proc/" + std::to_string(pid) + "/" + rest;
}

// A "Name:   value kB" field of a /proc status file, -1 when it is missing.
int64_t statusField(const std::string& path, const std::string& field)
{
    std::ifstream in(path);
    std::string line;
    // The name must start the line and be followed at once by a colon, so a longer name with the
    // same beginning does not match. From "VmRSS:   5120 kB" stoll skips the blanks, stops after
    // the digits and gives 5120. A file that cannot be opened yields no lines and ends in -1.
    while (std::getline(in, line))
        if (line.compare(0, field.size(), field) == 0 && line.size() > field.size()
            && line[field.size()] == ':')
            return std::stoll(line.substr(field.size() + 1));
    return -1;
}

// Voluntary and involuntary context switches of all the process's threads: every time one of
// them went to sleep and woke again, or was preempted.
int64_t contextSwitches(pid_t pid)
{
    int64_t total = 0;
    DIR* tasks = ::opendir(procPath(pid, "task").c_str());
    if (!tasks)
        return -1;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string status = procPath(pid, std::string("task/") + entry->d_name + "/status");
        // A thread can end between the directory read and the opening of its status file; the -1
        // for that counts as 0 instead of lowering the total.
        total += std::max<int64_t>(0, statusField(status, "voluntary_ctxt_switches"));
        total += std::max<int64_t>(0, statusField(status, "nonvoluntary_ctxt_switches"));
    }
    ::closedir(tasks);
    return total;
}

// User and system time of all the process's threads, in clock ticks (/proc/PID/stat, fields 14
// and 15, counted after the parenthesised command name, which may hold blanks).
int64_t cpuTicks(pid_t pid)
{
    std::ifstream in(procPath(pid, "stat"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t name = text.rfind(')');
    if (name == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(name + 1));
    std::string field;
    int64_t user = 0;
    int64_t system = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14)
            user = std::stoll(field);
        else if (index == 15)
            system = std::stoll(field);
    }
    return user + system;
}

std::string fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

} // namespace

RelayWatch::RelayWatch(pid_t pid, std::function<std::uint64_t()> pollerWakeups)
    : FPid(pid)
    , FPollerWakeups(std::move(pollerWakeups))
{ }

RelayWatch::Sample RelayWatch::take() const
{
    Sample sample;
    sample.residentKiB = statusField(procPath(FPid, "status"), "VmRSS");
    sample.contextSwitches = contextSwitches(FPid);
    sample.cpuTicks = cpuTicks(FPid);
    sample.wallNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    sample.wakeups = FPollerWakeups ? FPollerWakeups() : 0;
    sample.taken = sample.residentKiB >= 0;
    return sample;
}

void RelayWatch::Mark(const std::string& name)
{
    // Sampled before the reset below; a second mark of the same name replaces the first.
    FSamples[name] = take();
    // The peak is measured from the moment every client is connected, so it shows what the
    // relaying costs beyond holding the connections.
    if (name == "loaded") {
        // Writing 5 to clear_refs makes Linux set the peak, VmHWM, back to the current resident
        // size. If that is refused, FPeakReset stays false and AddTo leaves the peak out, since it
        // would include the time before.
        std::ofstream clear(procPath(FPid, "clear_refs"));
        clear << "5\n";
        FPeakReset = bool(clear.flush());
    }
}

void RelayWatch::Ended()
{
    FPeakKiB = statusField(procPath(FPid, "status"), "VmHWM");
    FSamples["ended"] = take();
}

void RelayWatch::AddTo(RelayRun& run, int clients, int partialClients) const
{
    const auto sample = [&](const char* name) {
        const auto found = FSamples.find(name);
        return found == FSamples.end() ? Sample() : found->second;
    };
    const Sample start = sample("start");
    const Sample loaded = sample("loaded");
    const Sample partial = sample("partial");
    const Sample held = sample("held");
    const Sample released = sample("released");
    const Sample ended = sample("ended");
    const auto add = [&](const std::string& key, const std::string& label, double value,
                         const std::string& text) {
        run.figures[key] = value;
        run.extras.push_back({label, text});
    };
    if (start.taken)
        add("residentAtStartKiB", "resident memory before the load", double(start.residentKiB),
            std::to_string(start.residentKiB) + " KiB");
    if (start.taken && loaded.taken && clients > 0) {
        const double perConnection
            = double(loaded.residentKiB - start.residentKiB) * 1024 / clients;
        add("residentPerConnectionBytes", "resident memory per connection", perConnection,
            fixed(perConnection, 0) + " B");
    }
    // Growth between two counts of clients, so that what the process holds for its first
    // clients (its pools, its first buffers) is not spread over them all.
    if (partial.taken && loaded.taken && clients > partialClients && partialClients > 0) {
        const double perClient
            = double(loaded.residentKiB - partial.residentKiB) / (clients - partialClients);
        add("residentGrowthPerClientKiB",
            "resident growth per client, " + std::to_string(partialClients) + " to "
                + std::to_string(clients),
            perClient, fixed(perClient, 1) + " KiB");
    }
    if (loaded.taken && ended.taken && ended.wallNs > loaded.wallNs && loaded.cpuTicks >= 0) {
        const double busy = double(ended.cpuTicks - loaded.cpuTicks)
            / double(::sysconf(_SC_CLK_TCK)) / (double(ended.wallNs - loaded.wallNs) / 1e9);
        add("relayBusy", "relay's CPU, all connected to the end", busy,
            fixed(busy * 100, 0) + " %");
    }
    if (loaded.taken && FPeakReset && FPeakKiB > 0) {
        const double above = double(FPeakKiB - loaded.residentKiB) / 1024;
        add("peakAboveLoadedMiB", "peak resident above all connected", above,
            fixed(above, 1) + " MiB");
    }
    // In the benchmark's own process the window's sampling would be counted as well, so there
    // the poller's own count is given instead.
    if (held.taken && released.taken && !FPollerWakeups)
        add("contextSwitchesHeld", "context switches while held idle",
            double(released.contextSwitches - held.contextSwitches),
            std::to_string(released.contextSwitches - held.contextSwitches));
    if (held.taken && released.taken && FPollerWakeups)
        add("pollerWakeupsHeld", "poller wakeups while held idle",
            double(released.wakeups - held.wakeups),
            std::to_string(released.wakeups - held.wakeups));
}

uint16_t ListeningPort(pid_t pid)
{
    std::set<std::string> sockets;
    const std::string fdDirectory = procPath(pid, "fd");
    DIR* fds = ::opendir(fdDirectory.c_str());
    if (!fds)
        return 0;
    while (const dirent* entry = ::readdir(fds)) {
        char target[64] = {};
        const std::string link = fdDirectory + "/" + entry->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        const std::string text(target, n > 0 ? size_t(n) : 0);
        // Keeps the inode number between the brackets: "socket:[12345]" has 14 characters, so 5
        // are taken from position 8.
        if (text.compare(0, 8, "socket:[") == 0)
            sockets.insert(text.substr(8, text.size() - 9));
    }
    ::closedir(fds);
    // /proc/PID/net/tcp: "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...".
    std::ifstream table(procPath(pid, "net/tcp"));
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid
            >> timeout >> inode;
        const size_t colon = local.find(':');
        // The table lists sockets of other processes too, so the inode has to be one of this
        // process's own. State 0A is listening, and the port is hexadecimal: "0100007F:1F90" gives
        // 8080. The first match wins, and only IPv4 sockets are in this table.
        if (state == "0A" && colon != std::string::npos && sockets.count(inode))
            return uint16_t(std::stoul(local.substr(colon + 1), nullptr, 16));
    }
    return 0;
}

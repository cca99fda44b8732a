#pragma once

// The processes the benchmark starts: the load generator in a process of its own (so its
// clients' descriptors don't count against the relay's when the relay runs in the benchmark's
// process), and `ncat --broker` as the relay to compare with. Each one is stopped by its owner's
// destructor at the latest, and dies with the benchmark should the benchmark die first.

#include "LoadGenerator.h"

#include <functional>
#include <string>
#include <sys/types.h>

// The load generator, forked from the benchmark. Start it before any thread exists.
class GeneratorProcess {
public:
    GeneratorProcess() = default;
    GeneratorProcess(const GeneratorProcess&) = delete;
    GeneratorProcess& operator=(const GeneratorProcess&) = delete;
    ~GeneratorProcess() { Stop(); }

    // Forks the process; base holds everything but the port and the format.
    bool Start(const loadgen::Options& base, std::string& error);
    // Runs one load against 127.0.0.1:port. Waits at most timeoutSeconds, then stops the
    // process and fails. onMark, when given, is called at each of the load's marks, and the
    // load waits until it returns.
    bool Run(uint16_t port, loadgen::RelayFormat format, double timeoutSeconds,
             const std::function<void(const std::string&)>& onMark, loadgen::Result& result,
             std::string& error);
    void Stop();

private:
    pid_t FPid = -1;
    int FToChild = -1;
    int FFromChild = -1;
};

// `ncat --broker -l 127.0.0.1 0` on a port of the system's choice, with room for the given number
// of clients.
class NcatBroker {
public:
    NcatBroker() = default;
    NcatBroker(const NcatBroker&) = delete;
    NcatBroker& operator=(const NcatBroker&) = delete;
    ~NcatBroker() { Stop(); }

    // Starts it and waits (at most timeoutSeconds) until it accepts connections.
    bool Start(const std::string& program, int clients, double timeoutSeconds, std::string& error);
    uint16_t Port() const { return FPort; }
    pid_t Pid() const { return FPid; }
    void Stop();

private:
    pid_t FPid = -1;
    uint16_t FPort = 0;
};

// The full path of a program found on PATH (or the name itself when it holds a slash).
std::string FindProgram(const std::string& name);

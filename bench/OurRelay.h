#pragma once

// Our program as the relay under load: the real main window, created in this process on Qt's
// offscreen platform, started on a port of the system's choice by typing 0 into the port field
// and clicking Start, while the load generator process drives its clients.

#include "ChildProcesses.h"
#include "LoadGenerator.h"

#include <string>
#include <utility>
#include <vector>

struct RelayRun {
    std::string name;
    bool haveResult = false;
    loadgen::Result result;
    std::vector<std::string> notes; // failures around the load itself
    std::vector<std::pair<std::string, std::string>> extras; // relay-specific figures
};

// Runs the event loop on this thread until the load has ended (at most timeoutSeconds for the
// load, plus a margin for start and teardown). Call once per process.
RelayRun RunOurRelay(GeneratorProcess& generator, double timeoutSeconds, const char* programPath);

#pragma once

// Our program as the relay under load: the real main window, created in this process on Qt's
// offscreen platform, started on a port of the system's choice by typing 0 into the port field
// and clicking Start, while the load generator process drives its clients.

#include "ChildProcesses.h"
#include "LoadGenerator.h"
#include "RelayWatch.h"

// Runs the event loop on this thread until the load has ended (at most timeoutSeconds for the
// load, plus a margin for start and teardown). ioThreads, unless 0, is what --io-threads
// would set. Call once per process.
RelayRun RunOurRelay(GeneratorProcess& generator, double timeoutSeconds, const char* programPath,
                     int ioThreads = 0);

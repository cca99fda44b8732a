#pragma once

#include "app/SettingsReload.h"
#include "widgets/PosixSignals.h"

#include <QString>
#include <optional>

class CommandLine;
class TServerWinSocket;

// The event log as the command line asks for it: enabled with --log or --headless, in its
// format, with or without what clients send, on standard output or appended to --log-file.
// False, with error as one line, when the file cannot be opened.
bool StartLog(const CommandLine& commandLine, QString* error);

// What an operator may ask of the running program by signal, from the event loop:
// - SIGUSR1 opens the log file again by its name, as logrotate expects;
// - SIGHUP, with --headless, reads the options again and applies what may change
//   (SettingsReload). With a window, SIGHUP ends the program as SIGTERM does.
class OperatorRequests {
public:
    // argv as main had it; server is the one the options configure.
    OperatorRequests(int argc, char** argv, const CommandLine& commandLine,
                     TServerWinSocket* server);

private:
    void Handle(int signalNumber);

    PosixSignals FSignals {SIGUSR1};
    std::optional<SettingsReload> FReload;
};

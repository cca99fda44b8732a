#pragma once

#include "app/CommandLine.h"

class TServerWinSocket;

// What SIGHUP asks of a program running --headless: its options read again, the options file
// and the command line as at start, and what may change while clients stay connected applied
// at once: the access lists and their files, the limits, the read rate, the TLS files (for
// handshakes that start from now on, and only when they are new, so that the session tickets
// given so far stay good otherwise), the log's format and contents. Clients already connected
// stay, also those the new lists would refuse.
// - "reloaded FILE" when it is done;
// - "error: reload: FILE:LINE: REASON" (or the reason alone) for settings that cannot be read
//   or used, and then nothing changes;
// - "reload: --OPTION needs a restart" for each other option whose value changed, which keeps
//   the value it had; so does turning TLS on or off, which is --tls-cert's.
class SettingsReload {
public:
    // argv as main had it, read the same way again; running is what it gave at start.
    SettingsReload(int argc, char** argv, const CommandLine& running, TServerWinSocket* server);

    void Run();

private:
    int FArgc;
    char** FArgv;
    CommandLine FStarted;
    TlsSettings FTls;
    // A digest of the TLS files' names and bytes as last applied.
    QByteArray FTlsFiles;
    TServerWinSocket* FServer;
};

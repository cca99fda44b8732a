#pragma once

#include "app/AccessOptions.h"
#include "app/RoomOptions.h"
#include "network/TlsSettings.h"

#include <QByteArrayList>
#include <QString>
#include <optional>

// What the program was started with: its own options, and Qt's (-platform, -style, -display and
// the rest), which are handed on to the application object. It is read before the window system
// is, so that --help, --version and a mistyped option work where no display can be opened.
class CommandLine {
public:
    // Reads the arguments. --help, --help-all and --version print to standard output and end the
    // process with status 0, or 1 if that output cannot be written; an unknown option, a missing
    // value or an argument print one line and a pointer to --help on standard error and end it
    // with status 1; so do a --redis URL that is not one and a password file that cannot be read,
    // in one line. The options file (--config, or the default one if it exists) is read first;
    // an unknown name or a bad value there or on the command line prints one line naming the
    // file and line, or the option, and ends the process with status 1.
    static CommandLine Read(int argc, char* argv[]);

    // The program's path followed by Qt's own options, each with its value; with --headless,
    // the offscreen platform.
    const QByteArrayList& QtArguments() const { return FQtArguments; }
    // The --port text, to go in the port field in place of its default.
    const std::optional<QString>& PortText() const { return FPortText; }
    // Whether to listen as soon as the event loop runs (--listen, or --headless).
    bool Listen() const { return FListen || FHeadless; }
    // Whether to write the event log (--log, or --headless).
    bool Log() const { return FLog || FHeadless; }
    // No window and no display: the server listens at once, and failing to is fatal.
    bool Headless() const { return FHeadless; }
    // --io-threads: the threads that write to the clients, or none to keep the server's own.
    const std::optional<int>& IoThreads() const { return FIoThreads; }
    // Where the server listens and whom it admits (--bind, --allow, --max-clients and the rest).
    const AccessOptions::Settings& Access() const { return FAccess; }
    // --tls-cert, --tls-key, --tls-client-ca and --tls-no-resumption, checked: files a listener
    // can use, or none.
    // Unusable ones print one line on standard error and end the process with status 1.
    const TlsSettings& Tls() const { return FTls; }
    // The room to join through Redis (--redis), with its password.
    const std::optional<RoomOptions>& Room() const { return FRoom; }

private:
    QByteArrayList FQtArguments;
    std::optional<QString> FPortText;
    std::optional<int> FIoThreads;
    bool FListen = false;
    bool FLog = false;
    bool FHeadless = false;
    AccessOptions::Settings FAccess;
    TlsSettings FTls;
    std::optional<RoomOptions> FRoom;
};

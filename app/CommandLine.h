#pragma once

#include "app/RoomOptions.h"
#include "network/ServerSettings.h"
#include "runtime/EventLog.h"

#include <QByteArrayList>
#include <QHash>
#include <QString>
#include <optional>

// How the program ends before it starts: what --help, --help-all or --version print on standard
// output, or a mistake in one line on standard error (a command line that cannot be read also
// gets a pointer to --help), and the exit status.
struct CommandLineEnd {
    QString Program;
    bool Mistake = false;
    QString Text;
    int Status = 0;
    // A mistake's own line, without the program's name.
    QString Reason {};

    // Writes the text where it goes and gives the status; text that cannot be written, as on a
    // full disk or a closed pipe, is a failure, reported as the GNU tools report it.
    int Finish() const;
};

// What the program was started with: its own options, from the command line and the options
// file as the settings table (app/SettingsTable.h) has them, and Qt's (-platform, -style,
// -display and the rest), which are handed on to the application object. It is read before
// the window system is, so that --help, --version and a mistyped option work where no display
// can be opened.
class CommandLine {
public:
    // How the event log is written (--log-format, --log-contents) and where (--log-file; empty
    // for standard output).
    struct LogOptions {
        EventLog::Format Format = EventLog::Format::Text;
        bool Contents = true;
        QString File;
    };

    // Reads the arguments, and the options file (--config, or the default one if it exists)
    // under them. Gives nullopt with end saying how the program ends instead: with the text
    // --help, --help-all or --version ask for; or with one line for a mistake (an unknown
    // option, a missing value, an argument) and a pointer to --help; or with one line naming
    // the option, or the file and line, for a value that is wrong (a bad number, address or
    // rule, a file that cannot be read, unusable TLS files, a --redis URL that is not one).
    static std::optional<CommandLine> Read(int argc, char* argv[], CommandLineEnd* end);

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
    // Where the server listens, whom it admits (--bind, --allow, --max-clients and the rest),
    // its TLS files (checked: files a listener can use) and its writer threads (--io-threads).
    const ServerSettings& Server() const { return FServer; }
    // The room to join through Redis (--redis), with its password.
    const std::optional<RoomOptions>& Room() const { return FRoom; }
    // Where the metrics are served (--metrics); nowhere unless given.
    const std::optional<PeerAddress>& Metrics() const { return FMetrics; }
    const LogOptions& LogStyle() const { return FLogOptions; }
    // The options file read, or the default one that would have been: what a reload reads.
    const QString& ConfigPath() const { return FConfigPath; }
    // The texts given for the option of that long name, the file's before the command line's
    // (empty texts for a switch that is on): what tells a changed option.
    QStringList Given(const QString& name) const { return FGiven.value(name); }

private:
    QByteArrayList FQtArguments;
    std::optional<QString> FPortText;
    bool FListen = false;
    bool FLog = false;
    bool FHeadless = false;
    ServerSettings FServer;
    std::optional<RoomOptions> FRoom;
    std::optional<PeerAddress> FMetrics;
    LogOptions FLogOptions;
    QString FConfigPath;
    QHash<QString, QStringList> FGiven;
};

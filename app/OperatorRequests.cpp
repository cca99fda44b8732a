#include "app/OperatorRequests.h"

#include "app/CommandLine.h"
#include "runtime/EventLog.h"

#include <csignal>

bool StartLog(const CommandLine& commandLine, QString* error)
{
    const CommandLine::LogOptions& log = commandLine.LogStyle();
    EventLog::SetFormat(log.Format);
    EventLog::SetContents(log.Contents);
    QString reason;
    if (!log.File.isEmpty() && !EventLog::OpenFile(log.File, &reason)) {
        *error = QStringLiteral("--log-file: cannot open '%1': %2").arg(log.File, reason);
        return false;
    }
    if (commandLine.Log())
        EventLog::Enable();
    return true;
}

OperatorRequests::OperatorRequests(int argc, char** argv, const CommandLine& commandLine,
                                   TServerWinSocket* server)
{
    FSignals.Take(SIGUSR1, [] {
        if (QString reason; !EventLog::ReopenFile(&reason))
            EventLog::Line("log_reopen_failed")
                .Say("error: cannot open the log file again: ")
                .Text("file", EventLog::FilePath())
                .Say(": ")
                .Text("reason", reason)
                .Write();
    });
    if (!commandLine.Headless())
        return;
    FReload.emplace(argc, argv, commandLine, server);
    FSignals.Take(SIGHUP, [this] { FReload->Run(); });
}

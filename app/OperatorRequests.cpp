/*
 * Applies the log options at start, then answers signals on the event loop. FReload is filled only
 * when headless, which is also when SIGHUP is watched.
 */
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
    // The file is opened before the log is enabled, so a failure returns without enabling it. An
    // empty name means no file.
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
    QObject::connect(&FSignals, &PosixSignals::Arrived, &FSignals,
                     [this](int signalNumber) { Handle(signalNumber); });
    if (!commandLine.Headless())
        return;
    // Must come before Watch: Handle runs FReload without checking that it is there.
    FReload.emplace(argc, argv, commandLine, server);
    FSignals.Watch(SIGHUP);
}

void OperatorRequests::Handle(int signalNumber)
{
    if (signalNumber == SIGHUP) {
        FReload->Run();
        return;
    }
    // The order of the condition matters: the file is reopened only for SIGUSR1. Success writes
    // nothing.
    if (QString reason; signalNumber == SIGUSR1 && !EventLog::ReopenFile(&reason))
        EventLog::Line("log_reopen_failed")
            .Say("error: cannot open the log file again: ")
            .Text("file", EventLog::FilePath())
            .Say(": ")
            .Text("reason", reason)
            .Write();
}

/*
 * Applies changed settings to a running server. Run reads the options afresh, notes the changes
 * that need a restart, then hands access rules and perhaps TLS files to the server. What can fail
 * comes first: the remembered TLS state and the log's settings change only once the server has
 * accepted.
 */
#include "app/SettingsReload.h"

#include "app/SettingsTable.h"
#include "network/TServerWinSocket.h"
#include "runtime/EventLog.h"
#include "runtime/Exceptions.h"

#include <QCryptographicHash>
#include <QFile>

using EventLog::Line;

namespace {

void logFailure(const QString& reason)
{
    Line("reload_failed").Say("error: reload: ").Text("reason", reason).Write();
}

void logNeedsRestart(const QString& option)
{
    Line("reload_needs_restart")
        .Say("reload: ")
        .Text("option", QStringLiteral("--") + option)
        .Say(" needs a restart")
        .Write();
}

// Tells TLS files apart by their names and their bytes, as a digest: the key itself is not kept.
QByteArray tlsFiles(const TlsSettings& settings)
{
    QCryptographicHash digest(QCryptographicHash::Sha256);
    for (const QString& path :
         {settings.CertificateFile, settings.KeyFile, settings.ClientCaFile}) {
        // The zero byte marks where a name ends, so that "ab" then "c" differs from "a" then "bc".
        // A file that cannot be opened adds its name alone.
        digest.addData(path.toUtf8().append('\0'));
        if (QFile file(path); !path.isEmpty() && file.open(QIODevice::ReadOnly))
            digest.addData(file.readAll().append('\0'));
    }
    return digest.result();
}

} // namespace

SettingsReload::SettingsReload(int argc, char** argv, const CommandLine& running,
                               TServerWinSocket* server)
    : FArgc(argc)
    , FArgv(argv)
    , FStarted(running)
    , FTls(running.Server().Tls)
    , FTlsFiles(tlsFiles(FTls))
    , FServer(server)
{ }

void SettingsReload::Run()
{
    CommandLineEnd end;
    const std::optional<CommandLine> read = CommandLine::Read(FArgc, FArgv, &end);
    if (!read) {
        logFailure(end.Reason);
        return;
    }
    QStringList needRestart;
    // FStarted is never updated, so a changed option is reported at every reload until it is put
    // back or the program restarts.
    for (const SettingsTable::Row& row : SettingsTable::Rows())
        if (!row.Reloadable && read->Given(row.Name) != FStarted.Given(row.Name))
            needRestart.append(row.Name);
    // New files for the TLS the port speaks, never a port that starts or stops speaking it.
    TlsSettings tls = read->Server().Tls;
    tls.Resumption = FTls.Resumption;
    // The tls-cert row is reloadable, so the loop above passes it over. Falling back to FTls still
    // lets renewed files under the running names be picked up.
    if (tls.Enabled() != FTls.Enabled()) {
        needRestart.append(QStringLiteral("tls-cert"));
        tls = FTls;
    }
    const QByteArray files = tlsFiles(tls);
    try {
        // If this throws, the old digest stays, and the next reload tries the same files again.
        FServer->Reconfigure(read->Server().Access,
                             files != FTlsFiles ? std::optional(tls) : std::nullopt);
    } catch (...) {
        logFailure(ExceptionMessage(std::current_exception()));
        return;
    }
    FTls = tls;
    FTlsFiles = files;
    EventLog::SetFormat(read->LogStyle().Format);
    EventLog::SetContents(read->LogStyle().Contents);
    for (const QString& option : needRestart)
        logNeedsRestart(option);
    Line("reloaded").Say("reloaded ").Text("file", read->ConfigPath()).Write();
}

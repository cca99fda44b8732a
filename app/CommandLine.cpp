#include "app/CommandLine.h"

#include "app/AccessOptions.h"
#include "app/ConfigFile.h"
#include "app/ExitStatus.h"
#include "app/MetricsAddress.h"
#include "app/SettingsTable.h"
#include "app/WithoutCredentials.h"
#include "web/WebPage.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QHash>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

using SettingsTable::Row;

// Where the password comes from without a file: never the command line, which others can read.
constexpr auto kRedisPasswordVariable = "VORNEL_REDIS_PASSWORD";
constexpr auto kRedisSentinelPasswordVariable = "VORNEL_REDIS_SENTINEL_PASSWORD";

// The GNU form: the name and version on the first line, the version after its last space.
constexpr auto kVersionText = "vornel-server (Vornel TCP Message Server) " VORNEL_VERSION "\n"
                              "Copyright (C) 2026 The Vornel TCP Message Server developers.\n"
                              "License MIT: <https://opensource.org/license/mit>.\n"
                              "This is free software: you are free to change and redistribute it.\n"
                              "There is NO WARRANTY, to the extent permitted by law.\n";

// The options QApplication and its platform plugins take out of the command line themselves.
// The parser has to know them, and which take a value, to tell them from mistakes.
struct QtOption {
    const char* name;
    const char* valueName; // none for a switch
    const char* description;
};
constexpr QtOption kQtOptions[] = {
    {"platform", "name[:options]", "The platform plugin: xcb, wayland, offscreen (no display)."},
    {"platformpluginpath", "path", "Where to look for platform plugins."},
    {"platformtheme", "name", "The platform theme."},
    {"plugin", "name", "A further plugin to load, such as an input device's."},
    {"display", "display", "The X display to open (xcb)."},
    {"name", "name", "The X resource name (xcb)."},
    {"visual", "id", "The X visual (xcb)."},
    {"nograb", nullptr, "Never grabs the mouse or the keyboard (xcb)."},
    {"dograb", nullptr, "Grabs them even when run under a debugger (xcb)."},
    {"qwindowgeometry", "geometry", "The first window's geometry, such as 300x200+10+10."},
    {"geometry", "geometry", "The same as --qwindowgeometry (xcb)."},
    {"qwindowtitle", "title", "The first window's title."},
    {"title", "title", "The same as --qwindowtitle (xcb)."},
    {"qwindowicon", "file", "The window icon."},
    {"icon", "file", "The same as --qwindowicon (xcb)."},
    {"style", "style", "The widget style, such as Fusion."},
    {"stylesheet", "file", "A style sheet for the widgets."},
    {"reverse", nullptr, "Lays the widgets out from right to left."},
    {"session", "id", "The session to restore, as the session manager passes it."},
    {"widgetcount", nullptr, "Reports at exit how many widgets were left."},
    {"testability", nullptr, "Loads the testability plugin."},
};

// The program's options after --help and --version, Qt's last; those are listed by --help-all
// only, as Qt programs do.
QList<QCommandLineOption> programOptions(bool listQtOptions)
{
    QList<QCommandLineOption> options;
    for (const Row& row : SettingsTable::Rows())
        if (row.Sources & SettingsTable::kCommandLine)
            options.append(QCommandLineOption(row.Name, row.Help, row.ValueName));
    for (const QtOption& qt : kQtOptions) {
        QCommandLineOption option(QString::fromLatin1(qt.name),
                                  QString::fromLatin1(qt.description));
        if (qt.valueName)
            option.setValueName(QString::fromLatin1(qt.valueName));
        if (!listQtOptions)
            option.setFlags(QCommandLineOption::HiddenFromHelp);
        options.append(option);
    }
    return options;
}

void addOptions(QCommandLineParser& parser, bool listQtOptions)
{
    // Qt's options are single words after a single dash, like -platform.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(
        QStringLiteral("Relays short text messages between TCP clients, in a window or, with\n"
                       "--headless, as a service. Qt's own options are taken too, such as\n"
                       "-style Fusion; --help-all lists them."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOptions(programOptions(listQtOptions));
}

QString helpText(const QCommandLineParser& parser, const QString& program)
{
    QString text = parser.helpText();
    // Without an application object the parser does not know the program's name.
    text.replace(0, text.indexOf(u'\n'), QStringLiteral("Usage: %1 [options]").arg(program));
    return text;
}

// The value of an option, a Qt option included, as a switch (true for a switch that is given) or
// with its text, and where it was given: "--name" or "FILE:LINE" of the options file.
using Value = AccessOptions::Value;
// Every option's values, in the order they count: the options file's, then the command line's.
using Values = QHash<QString, std::vector<Value>>;

// How the reading of the settings stops: the end it comes to, and nothing read.
class Reading {
public:
    explicit Reading(QString program, CommandLineEnd* end)
        : FProgram(std::move(program))
        , FEnd(end)
    { }

    const QString& Program() const { return FProgram; }

    // Text asked for, on standard output.
    std::nullopt_t Text(const QString& text)
    {
        *FEnd = {FProgram, false, text, ExitStatus::kNormal};
        return std::nullopt;
    }
    // A command line that cannot be read: the mistake in one line, then where to read what is
    // taken.
    std::nullopt_t Mistake(const QString& message)
    {
        *FEnd = {FProgram, true,
                 QStringLiteral("%1: %2\nTry '%1 --help' for more information.\n")
                     .arg(FProgram, message),
                 ExitStatus::kUsage, message};
        return std::nullopt;
    }
    // A value that is wrong, in one line naming where it was given: the options were taken,
    // their value is not.
    std::nullopt_t BadValue(const QString& message)
    {
        *FEnd = {FProgram, true, QStringLiteral("%1: %2\n").arg(FProgram, message),
                 ExitStatus::kUsage, message};
        return std::nullopt;
    }

private:
    QString FProgram;
    CommandLineEnd* FEnd;
};

// What asks only for text: the parser's mistakes, then --version and the help. False when
// reading comes to its end here.
bool readOnlyText(const QCommandLineParser& parser, Reading& reading)
{
    if (!parser.positionalArguments().isEmpty()) {
        reading.Mistake(
            QStringLiteral("Unexpected argument '%1'.").arg(parser.positionalArguments().first()));
        return false;
    }
    if (parser.isSet(QStringLiteral("headless")) && parser.isSet(QStringLiteral("platform"))) {
        reading.Mistake(QStringLiteral("--headless runs on no platform but its own: "
                                       "leave out -platform."));
        return false;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        reading.Text(QString::fromUtf8(kVersionText));
        return false;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        reading.Text(helpText(parser, reading.Program()));
        return false;
    }
    if (parser.isSet(QStringLiteral("help-all"))) {
        QCommandLineParser withQtOptions;
        addOptions(withQtOptions, true);
        reading.Text(helpText(withQtOptions, reading.Program()));
        return false;
    }
    return true;
}

// Whether an option of that name takes a value, for every option the options file may give;
// nullopt for a name it may not.
std::optional<bool> takesValueInFile(const QString& name)
{
    if (const Row* row = SettingsTable::Find(name))
        return row->Sources & SettingsTable::kConfigFile
            ? std::optional<bool>(row->Type != SettingsTable::Kind::Switch)
            : std::nullopt;
    for (const QtOption& qt : kQtOptions)
        if (name == QLatin1StringView(qt.name))
            return qt.valueName != nullptr;
    return std::nullopt;
}

// A switch in the options file: "listen = true", or false to leave it off, in any case.
std::optional<bool> switchValue(const ConfigFile::Entry& entry, QString* error)
{
    static const QStringList on = {"true", "yes", "on", "1"};
    static const QStringList off = {"false", "no", "off", "0"};
    const QString word = entry.Value.toLower();
    if (on.contains(word))
        return true;
    if (off.contains(word))
        return false;
    *error = QStringLiteral("%1: '%2' is not true or false for %3")
                 .arg(entry.Where, entry.Value, entry.Name);
    return std::nullopt;
}

// The options file named by --config, or the default one.
QString configPath(const QCommandLineParser& commandLine)
{
    const QString config = QStringLiteral("config");
    return commandLine.isSet(config) ? commandLine.value(config) : ConfigFile::DefaultPath();
}

// The options file named by --config, or the default one if there is one: its entries as values,
// except the options the command line gives itself, which replace them.
bool readConfigFile(const QCommandLineParser& commandLine, Values& values, QString* error)
{
    const bool named = commandLine.isSet(QStringLiteral("config"));
    const QString path = configPath(commandLine);
    if (!named && !QFileInfo::exists(path))
        return true;
    const std::optional<ConfigFile> config = ConfigFile::Read(path, error);
    if (!config)
        return false;
    for (const ConfigFile::Entry& entry : config->Entries()) {
        const std::optional<bool> takesValue = takesValueInFile(entry.Name);
        if (!takesValue) {
            *error = QStringLiteral("%1: unknown option '%2'").arg(entry.Where, entry.Name);
            return false;
        }
        if (commandLine.isSet(entry.Name))
            continue;
        if (*takesValue) {
            values[entry.Name].push_back({entry.Value, entry.Where});
            continue;
        }
        const std::optional<bool> on = switchValue(entry, error);
        if (!on)
            return false;
        if (*on)
            values[entry.Name].push_back({QString(), entry.Where});
    }
    return true;
}

// The command line's values, after the file's.
void addCommandLine(const QCommandLineParser& parser, Values& values)
{
    for (const QCommandLineOption& option : programOptions(false)) {
        const QString name = option.names().first();
        const QString where = QStringLiteral("--") + name;
        if (option.valueName().isEmpty()) {
            if (parser.isSet(name))
                values[name].push_back({QString(), where});
            continue;
        }
        for (const QString& text : parser.values(name))
            values[name].push_back({text, where});
    }
}

// The last value given for name, which is the one that counts; nullopt when none was.
std::optional<QString> lastValue(const Values& values, const QString& name)
{
    const auto found = values.constFind(name);
    if (found == values.constEnd() || found->empty())
        return std::nullopt;
    return found->back().Text;
}

// The TLS files, checked now: unusable ones end the program before any window opens, with one
// line that says what is wrong.
bool readTls(const Values& values, TlsSettings& settings, QString* error)
{
    settings = {lastValue(values, QStringLiteral("tls-cert")).value_or(QString()),
                lastValue(values, QStringLiteral("tls-key")).value_or(QString()),
                lastValue(values, QStringLiteral("tls-client-ca")).value_or(QString()),
                !values.contains(QStringLiteral("tls-no-resumption"))};
    if (settings.Enabled())
        *error = TlsSettingsProblem(settings);
    return error->isEmpty();
}

// The web port and the origins it admits besides its own; the page is the program's own.
bool readWeb(const Values& values, WebSettings& web, QString* error)
{
    const QString port = QStringLiteral("web-port");
    if (values.contains(port)) {
        web.Port = 0;
        if (!SettingsTable::ReadInteger(port, values.value(port), *web.Port, error))
            return false;
    }
    for (const Value& origin : values.value(QStringLiteral("web-origin"))) {
        if (const QString problem = WebOriginProblem(origin.Text); !problem.isEmpty()) {
            *error = origin.Where + QStringLiteral(": ") + problem;
            return false;
        }
        web.Origins.append(origin.Text);
    }
    web.PageFolder = WebPageFolder();
    return true;
}

// The room's options, when --redis is given.
bool readRoom(const Values& values, std::optional<RoomOptions>& room, QString* error)
{
    const std::optional<QString> url = lastValue(values, QStringLiteral("redis"));
    if (!url)
        return true;
    const auto variable = [](const char* name) -> std::optional<QByteArray> {
        if (!qEnvironmentVariableIsSet(name))
            return std::nullopt;
        return qgetenv(name);
    };
    room = ReadRoomOptions({*url, lastValue(values, QStringLiteral("redis-password-file")),
                            variable(kRedisPasswordVariable),
                            lastValue(values, QStringLiteral("redis-sentinel-password-file")),
                            variable(kRedisSentinelPasswordVariable),
                            lastValue(values, QStringLiteral("room-key-file"))},
                           error);
    return room.has_value();
}

// The event log's options.
bool readLog(const Values& values, CommandLine::LogOptions& log, QString* error)
{
    QString format = QStringLiteral("text");
    QString contents = QStringLiteral("yes");
    if (!SettingsTable::ReadChoice(QStringLiteral("log-format"),
                                   values.value(QStringLiteral("log-format")), format, error)
        || !SettingsTable::ReadChoice(QStringLiteral("log-contents"),
                                      values.value(QStringLiteral("log-contents")), contents,
                                      error))
        return false;
    log.Format = format == u"json" ? EventLog::Format::Json : EventLog::Format::Text;
    log.Contents = contents == u"yes";
    log.File = lastValue(values, QStringLiteral("log-file")).value_or(QString());
    return true;
}

// Qt's options as Qt reads them, so that a value is never mistaken for an option.
QByteArrayList qtArguments(const Values& values, const QByteArray& programPath, bool headless)
{
    QByteArrayList arguments {programPath};
    for (const QtOption& qt : kQtOptions) {
        const QByteArray option = QByteArray("-") + qt.name;
        const std::vector<Value> given = values.value(QString::fromLatin1(qt.name));
        if (!qt.valueName && !given.empty())
            arguments.append(option);
        else if (qt.valueName)
            for (const Value& value : given)
                arguments << option << value.Text.toLocal8Bit();
    }
    // Chosen by the program, so that no display is looked for.
    if (headless)
        arguments << "-platform"
                  << "offscreen";
    return arguments;
}

} // namespace

int CommandLineEnd::Finish() const
{
    std::FILE* stream = Mistake ? stderr : stdout;
    // A mistake repeats what was typed, but never a secret in a URL.
    const QByteArray bytes = (Mistake ? WithoutCredentials(Text) : Text).toLocal8Bit();
    const size_t written = std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    if (std::fflush(stream) != 0 || written != size_t(bytes.size())) {
        const QByteArray reason = std::strerror(errno);
        std::fprintf(stderr, "%s: write error: %s\n", qPrintable(Program), reason.constData());
        return ExitStatus::kUsage;
    }
    return Status;
}

std::optional<CommandLine> CommandLine::Read(int argc, char* argv[], CommandLineEnd* end)
{
    const QByteArray programPath = argc > 0 ? QByteArray(argv[0]) : QByteArray("vornel-server");
    QStringList arguments(QString::fromLocal8Bit(programPath));
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    Reading reading(QFileInfo(arguments.first()).fileName(), end);

    QCommandLineParser parser;
    addOptions(parser, false);
    if (!parser.parse(arguments))
        return reading.Mistake(parser.errorText());
    if (!readOnlyText(parser, reading))
        return std::nullopt;

    // The options file's values go before the command line's.
    Values values;
    QString error;
    if (!readConfigFile(parser, values, &error))
        return reading.BadValue(error);
    addCommandLine(parser, values);

    CommandLine commandLine;
    const auto access
        = AccessOptions::Read([&](const QString& name) { return values.value(name); }, &error);
    if (!access)
        return reading.BadValue(error);
    ServerSettings& server = commandLine.FServer;
    server.Bind = access->Bind;
    server.Access = access->Policy;
    const QString ioThreads = QStringLiteral("io-threads");
    if (values.contains(ioThreads)) {
        server.IoThreads = 0;
        // Only the value that counts is checked, as --io-threads always had it (the access
        // limits check each one).
        if (!SettingsTable::ReadInteger(ioThreads, {values.value(ioThreads).back()},
                                        *server.IoThreads, &error))
            return reading.BadValue(error);
    }
    if (!readTls(values, server.Tls, &error) || !readWeb(values, server.Web, &error)
        || !readRoom(values, commandLine.FRoom, &error)
        || !readLog(values, commandLine.FLogOptions, &error))
        return reading.BadValue(error);
    if (const auto metrics = values.constFind(QStringLiteral("metrics"));
        metrics != values.constEnd() && !metrics->empty()) {
        commandLine.FMetrics
            = ReadMetricsAddress(metrics->back().Text, metrics->back().Where, &error);
        if (!commandLine.FMetrics)
            return reading.BadValue(error);
    }
    commandLine.FConfigPath = configPath(parser);
    for (auto given = values.cbegin(); given != values.cend(); ++given)
        for (const Value& value : given.value())
            commandLine.FGiven[given.key()].append(value.Text);
    commandLine.FPortText = lastValue(values, QStringLiteral("port"));
    commandLine.FListen = values.contains(QStringLiteral("listen"));
    commandLine.FLog = values.contains(QStringLiteral("log"));
    commandLine.FHeadless = values.contains(QStringLiteral("headless"));
    commandLine.FQtArguments = qtArguments(values, programPath, commandLine.FHeadless);
    return commandLine;
}

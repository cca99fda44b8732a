#include "app/CommandLine.h"

#include "app/AccessOptions.h"
#include "app/ConfigFile.h"
#include "app/ExitStatus.h"
#include "app/WithoutCredentials.h"
#include "network/TServerWinSocket.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const QString kPortOption = QStringLiteral("port");
const QString kListenOption = QStringLiteral("listen");
const QString kLogOption = QStringLiteral("log");
const QString kHeadlessOption = QStringLiteral("headless");
const QString kPlatformOption = QStringLiteral("platform");
const QString kIoThreadsOption = QStringLiteral("io-threads");
// More writers than this would only queue on the same kernel locks.
constexpr int kMostIoThreads = 64;
const QString kConfigOption = QStringLiteral("config");
// The options file names the options of the program, not itself.
const QStringList kNotInConfigFile = {kConfigOption};
const QString kTlsCertOption = QStringLiteral("tls-cert");
const QString kTlsKeyOption = QStringLiteral("tls-key");
const QString kTlsClientCaOption = QStringLiteral("tls-client-ca");
const QString kRedisOption = QStringLiteral("redis");
const QString kRedisPasswordFileOption = QStringLiteral("redis-password-file");
// Where the password comes from without a file: never the command line, which others can read.
constexpr auto kRedisPasswordVariable = "VORNEL_REDIS_PASSWORD";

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
    QList<QCommandLineOption> options {
        {kPortOption, QStringLiteral("Puts TEXT in the port field in place of its default."),
         QStringLiteral("TEXT")},
        {kListenOption, QStringLiteral("Presses Start once the window is shown.")},
        {kLogOption, QStringLiteral("Writes a line per event to standard output.")},
        {kHeadlessOption,
         QStringLiteral("Runs with no window and no display: listens at once, logs as --log "
                        "does, and exits with status 2 if it cannot listen.")},
        {kIoThreadsOption,
         QStringLiteral("Writes to the clients from N threads, 1 to %1 (1: the window's "
                        "thread alone; the default: the number of cores, at most 8).")
             .arg(kMostIoThreads),
         QStringLiteral("N")},
        {kTlsCertOption,
         QStringLiteral("Speaks TLS only, with this PEM certificate (and its chain); needs "
                        "--tls-key."),
         QStringLiteral("FILE")},
        {kTlsKeyOption, QStringLiteral("The PEM private key of the --tls-cert certificate."),
         QStringLiteral("FILE")},
        {kTlsClientCaOption,
         QStringLiteral("Admits only TLS clients whose certificate chains to this PEM CA."),
         QStringLiteral("FILE")},
        {kRedisOption,
         QStringLiteral("Joins the room of relays on that Redis server and channel "
                        "(redis://HOST[:PORT][/CHANNEL]; port 6379, channel vornel)."),
         QStringLiteral("URL")},
        {kRedisPasswordFileOption,
         QStringLiteral("Reads the Redis password from FILE (else from VORNEL_REDIS_PASSWORD)."),
         QStringLiteral("FILE")},
    };
    options += AccessOptions::Options();
    options.append({kConfigOption,
                    QStringLiteral("Reads options from FILE, one 'name = value' a line, in place "
                                   "of ~/.config/vornel-server/vornel-server.conf. The command "
                                   "line wins over the file."),
                    QStringLiteral("FILE")});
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

// Ends the process once text is written to stream; text that cannot be written, as on a full
// disk or a closed pipe, is a failure, reported as the GNU tools report it.
// A message on standard error repeats what was typed, but never a secret in a URL.
[[noreturn]] void finish(std::FILE* stream, const QString& program, const QString& text, int status)
{
    const QByteArray bytes = (stream == stderr ? WithoutCredentials(text) : text).toLocal8Bit();
    const size_t written = std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    if (std::fflush(stream) != 0 || written != size_t(bytes.size())) {
        const QByteArray reason = std::strerror(errno);
        std::fprintf(stderr, "%s: write error: %s\n", qPrintable(program), reason.constData());
        std::exit(ExitStatus::kUsage);
    }
    std::exit(status);
}

// The mistake in one line, then where to read what is taken.
[[noreturn]] void finishWithMistake(const QString& program, const QString& message)
{
    finish(stderr, program,
           QStringLiteral("%1: %2\nTry '%1 --help' for more information.\n").arg(program, message),
           ExitStatus::kUsage);
}

// The room's options, or their mistake in one line, without the pointer to --help: the options
// were taken, their value is wrong.
std::optional<RoomOptions> roomOptions(const QCommandLineParser& parser, const QString& program)
{
    if (!parser.isSet(kRedisOption))
        return std::nullopt;
    std::optional<QString> passwordFile;
    if (parser.isSet(kRedisPasswordFileOption))
        passwordFile = parser.value(kRedisPasswordFileOption);
    std::optional<QByteArray> passwordVariable;
    if (qEnvironmentVariableIsSet(kRedisPasswordVariable))
        passwordVariable = qgetenv(kRedisPasswordVariable);
    std::variant<RoomOptions, QString> options
        = ReadRoomOptions(parser.value(kRedisOption), passwordFile, passwordVariable);
    if (const QString* mistake = std::get_if<QString>(&options))
        finish(stderr, program, QStringLiteral("%1: %2\n").arg(program, *mistake),
               ExitStatus::kUsage);
    return std::get<RoomOptions>(std::move(options));
}

// What asks only for text: the parser's mistakes, then --version and the help.
void finishIfOnlyText(const QCommandLineParser& parser, const QString& program)
{
    if (!parser.positionalArguments().isEmpty())
        finishWithMistake(
            program,
            QStringLiteral("Unexpected argument '%1'.").arg(parser.positionalArguments().first()));
    if (parser.isSet(kHeadlessOption) && parser.isSet(kPlatformOption))
        finishWithMistake(program,
                          QStringLiteral("--headless runs on no platform but its own: "
                                         "leave out -platform."));
    if (parser.isSet(QStringLiteral("version")))
        finish(stdout, program, QString::fromUtf8(kVersionText), ExitStatus::kNormal);
    if (parser.isSet(QStringLiteral("help")))
        finish(stdout, program, helpText(parser, program), ExitStatus::kNormal);
    if (parser.isSet(QStringLiteral("help-all"))) {
        QCommandLineParser withQtOptions;
        addOptions(withQtOptions, true);
        finish(stdout, program, helpText(withQtOptions, program), ExitStatus::kNormal);
    }
}

// Qt's options as Qt reads them, so that a value is never mistaken for an option.
QByteArrayList qtArguments(const QCommandLineParser& parser, const QByteArray& programPath)
{
    QByteArrayList arguments {programPath};
    for (const QtOption& qt : kQtOptions) {
        const QString name = QString::fromLatin1(qt.name);
        if (!parser.isSet(name))
            continue;
        const QByteArray option = QByteArray("-") + qt.name;
        if (!qt.valueName)
            arguments.append(option);
        else
            for (const QString& value : parser.values(name))
                arguments << option << value.toLocal8Bit();
    }
    // Chosen by the program, so that no display is looked for.
    if (parser.isSet(kHeadlessOption))
        arguments << "-platform"
                  << "offscreen";
    return arguments;
}

// A value that is wrong, in one line naming where it was given.
[[noreturn]] void finishWithBadValue(const QString& program, const QString& message)
{
    finish(stderr, program, QStringLiteral("%1: %2\n").arg(program, message), ExitStatus::kUsage);
}

// Where each option's values were given, in the order the parser gives them.
using Origins = QHash<QString, QStringList>;

// The options file named by --config, or the default one if there is one; none otherwise.
std::optional<ConfigFile> readConfigFile(const QCommandLineParser& parser, const QString& program)
{
    const bool named = parser.isSet(kConfigOption);
    const QString path = named ? parser.value(kConfigOption) : ConfigFile::DefaultPath();
    if (!named && !QFileInfo::exists(path))
        return std::nullopt;
    QString error;
    std::optional<ConfigFile> config = ConfigFile::Read(path, &error);
    if (!config)
        finishWithBadValue(program, error);
    return config;
}

// A switch in the options file: "listen = true", or false to leave it off.
bool switchValue(const ConfigFile::Entry& entry, const QString& program)
{
    static const QStringList on = {"true", "yes", "on", "1"};
    static const QStringList off = {"false", "no", "off", "0"};
    if (on.contains(entry.Value.toLower()))
        return true;
    if (!off.contains(entry.Value.toLower()))
        finishWithBadValue(program,
                           QStringLiteral("%1: '%2' is not true or false for %3")
                               .arg(entry.Where, entry.Value, entry.Name));
    return false;
}

// The file's lines as arguments, except the options the command line gives itself, which
// replace them; origins learns where each came from.
QStringList configArguments(const ConfigFile& config, const QCommandLineParser& commandLine,
                            const QString& program, Origins& origins)
{
    QHash<QString, bool> takesValue;
    for (const QCommandLineOption& option : programOptions(false))
        for (const QString& name : option.names())
            takesValue.insert(name, !option.valueName().isEmpty());
    QStringList arguments;
    for (const ConfigFile::Entry& entry : config.Entries()) {
        if (!takesValue.contains(entry.Name) || kNotInConfigFile.contains(entry.Name))
            finishWithBadValue(
                program, QStringLiteral("%1: unknown option '%2'").arg(entry.Where, entry.Name));
        if (commandLine.isSet(entry.Name))
            continue;
        if (takesValue.value(entry.Name))
            arguments << QStringLiteral("--%1=%2").arg(entry.Name, entry.Value);
        else if (switchValue(entry, program))
            arguments << QStringLiteral("--") + entry.Name;
        origins[entry.Name] << entry.Where;
    }
    return arguments;
}

// The access options' values, each with where it was given.
AccessOptions::Settings readAccess(const QCommandLineParser& parser, const Origins& fromFile,
                                   const QString& program)
{
    const auto values = [&](const QString& name) {
        std::vector<AccessOptions::Value> found;
        const QStringList texts = parser.values(name);
        const QStringList where = fromFile.value(name);
        for (qsizetype i = 0; i < texts.size(); ++i)
            found.push_back({texts[i], i < where.size() ? where[i] : QStringLiteral("--") + name});
        return found;
    };
    QString error;
    std::optional<AccessOptions::Settings> settings = AccessOptions::Read(values, &error);
    if (!settings)
        finishWithBadValue(program, error);
    return *settings;
}

// --io-threads as a count; a bad one, named where it was given, ends the process.
std::optional<int> readIoThreads(const QCommandLineParser& parser, const Origins& fromFile,
                                 const QString& program)
{
    if (!parser.isSet(kIoThreadsOption))
        return std::nullopt;
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    bool ok = false;
    const QString text = parser.value(kIoThreadsOption);
    const int count = text.toInt(&ok, 10);
    if (ok && digits.match(text).hasMatch() && count >= 1 && count <= kMostIoThreads)
        return count;
    // The last value counts, as with every option that is given once.
    const QStringList where = fromFile.value(kIoThreadsOption);
    const bool fileValue = parser.values(kIoThreadsOption).size() == where.size();
    finishWithBadValue(program,
                       QStringLiteral("%1: '%2' is not a whole number from 1 to %3")
                           .arg(fileValue ? where.last() : QStringLiteral("--io-threads"), text)
                           .arg(kMostIoThreads));
}

// The TLS files, checked now: unusable ones end the process before any window opens, with one
// line that says what is wrong.
TlsSettings tlsSettings(const QCommandLineParser& parser, const QString& program)
{
    const TlsSettings settings {parser.value(kTlsCertOption), parser.value(kTlsKeyOption),
                                parser.value(kTlsClientCaOption)};
    if (!settings.Enabled())
        return settings;
    const QString problem = TlsSettingsProblem(settings);
    if (!problem.isEmpty())
        finishWithBadValue(program, problem);
    return settings;
}

} // namespace

CommandLine CommandLine::Read(int argc, char* argv[])
{
    const QByteArray programPath = argc > 0 ? QByteArray(argv[0]) : QByteArray("vornel-server");
    QStringList arguments(QString::fromLocal8Bit(programPath));
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    const QString program = QFileInfo(arguments.first()).fileName();

    QCommandLineParser given;
    addOptions(given, false);
    if (!given.parse(arguments))
        finishWithMistake(program, given.errorText());
    finishIfOnlyText(given, program);

    // The options file's lines go before the command line's, which replace them.
    Origins fromFile;
    QStringList withFile = arguments;
    if (const std::optional<ConfigFile> config = readConfigFile(given, program))
        withFile = QStringList {arguments.first()}
            + configArguments(*config, given, program, fromFile) + arguments.mid(1);
    QCommandLineParser parser;
    addOptions(parser, false);
    if (!parser.parse(withFile))
        finishWithMistake(program, parser.errorText());

    CommandLine commandLine;
    commandLine.FAccess = readAccess(parser, fromFile, program);
    if (parser.isSet(kPortOption))
        commandLine.FPortText = parser.value(kPortOption);
    commandLine.FListen = parser.isSet(kListenOption);
    commandLine.FLog = parser.isSet(kLogOption);
    commandLine.FHeadless = parser.isSet(kHeadlessOption);
    commandLine.FIoThreads = readIoThreads(parser, fromFile, program);
    commandLine.FTls = tlsSettings(parser, program);
    commandLine.FRoom = roomOptions(parser, program);
    commandLine.FQtArguments = qtArguments(parser, programPath);
    return commandLine;
}

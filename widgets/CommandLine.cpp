#include "widgets/CommandLine.h"

#include "runtime/Exceptions.h"
#include "widgets/TButton.h"
#include "widgets/TEdit.h"
#include "widgets/TForm.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace {

// The main form's port field and Start button, by their names in its description.
constexpr auto kPortField = "Edit1";
constexpr auto kStartButton = "Button1";

const QString kPortOption = QStringLiteral("port");
const QString kListenOption = QStringLiteral("listen");
const QString kLogOption = QStringLiteral("log");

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

// Qt's options are listed by --help-all only, as Qt programs do.
void addOptions(QCommandLineParser& parser, bool listQtOptions)
{
    // Qt's options are single words after a single dash, like -platform.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(
        QStringLiteral("Relays short text messages between TCP clients.\n"
                       "Qt's own options are taken too, such as -platform offscreen to run\n"
                       "without a display; --help-all lists them."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOptions({
        {kPortOption, QStringLiteral("Puts TEXT in the port field in place of its default."),
         QStringLiteral("TEXT")},
        {kListenOption, QStringLiteral("Presses Start once the window is shown.")},
        {kLogOption, QStringLiteral("Writes a line per event to standard output.")},
    });
    for (const QtOption& qt : kQtOptions) {
        QCommandLineOption option(QString::fromLatin1(qt.name),
                                  QString::fromLatin1(qt.description));
        if (qt.valueName)
            option.setValueName(QString::fromLatin1(qt.valueName));
        if (!listQtOptions)
            option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
}

QString helpText(const QCommandLineParser& parser, const QString& program)
{
    QString text = parser.helpText();
    // Without an application object the parser does not know the program's name.
    text.replace(0, text.indexOf(u'\n'), QStringLiteral("Usage: %1 [options]").arg(program));
    return text;
}

[[noreturn]] void finish(std::FILE* stream, const QString& text, int status)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::exit(status);
}

// The parser's message, then the usage, as a reminder of what is taken.
[[noreturn]] void finishWithMistake(const QCommandLineParser& parser, const QString& program,
                                    const QString& message)
{
    finish(stderr, program + QStringLiteral(": ") + message + u'\n' + helpText(parser, program),
           EXIT_FAILURE);
}

template <class Component> Component* component(TForm* form, const char* name)
{
    auto* found = form->findChild<Component*>(QString::fromLatin1(name));
    if (!found)
        throw Exception(QStringLiteral("%1 has no %2").arg(form->objectName(), name));
    return found;
}

} // namespace

CommandLine CommandLine::Read(int argc, char* argv[])
{
    CommandLine commandLine;
    const QByteArray programPath = argc > 0 ? QByteArray(argv[0]) : QByteArray("vornel-server");
    QStringList arguments(QString::fromLocal8Bit(programPath));
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    const QString program = QFileInfo(arguments.first()).fileName();

    QCommandLineParser parser;
    addOptions(parser, false);
    if (!parser.parse(arguments))
        finishWithMistake(parser, program, parser.errorText());
    if (!parser.positionalArguments().isEmpty())
        finishWithMistake(
            parser, program,
            QStringLiteral("Unexpected argument '%1'.").arg(parser.positionalArguments().first()));
    if (parser.isSet(QStringLiteral("version")))
        finish(stdout, QStringLiteral("Vornel TCP Message Server " VORNEL_VERSION "\n"),
               EXIT_SUCCESS);
    if (parser.isSet(QStringLiteral("help")))
        finish(stdout, helpText(parser, program), EXIT_SUCCESS);
    if (parser.isSet(QStringLiteral("help-all"))) {
        QCommandLineParser withQtOptions;
        addOptions(withQtOptions, true);
        finish(stdout, helpText(withQtOptions, program), EXIT_SUCCESS);
    }

    if (parser.isSet(kPortOption))
        commandLine.FPortText = parser.value(kPortOption);
    commandLine.FListen = parser.isSet(kListenOption);
    commandLine.FLog = parser.isSet(kLogOption);

    // Handed on as Qt reads them, so that a value is never mistaken for an option.
    commandLine.FQtArguments.append(programPath);
    for (const QtOption& qt : kQtOptions) {
        const QString name = QString::fromLatin1(qt.name);
        if (!parser.isSet(name))
            continue;
        const QByteArray option = QByteArray("-") + qt.name;
        if (!qt.valueName)
            commandLine.FQtArguments.append(option);
        else
            for (const QString& value : parser.values(name))
                commandLine.FQtArguments << option << value.toLocal8Bit();
    }
    return commandLine;
}

CommandLine CommandLine::ProgramOnly(const char* programPath)
{
    CommandLine commandLine;
    commandLine.FQtArguments.append(QByteArray(programPath));
    return commandLine;
}

void CommandLine::ApplyTo(TForm* mainForm) const
{
    if (FPortText)
        component<TEdit>(mainForm, kPortField)->SetText(*FPortText);
    if (FListen) {
        TButton* start = component<TButton>(mainForm, kStartButton);
        // Clicked as the operator would: a failure goes from inside the click to the error
        // display, and the window shows what Start leaves.
        QTimer::singleShot(0, start, [start] { start->click(); });
    }
}

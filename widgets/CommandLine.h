#pragma once

#include <QByteArrayList>
#include <QString>
#include <optional>

class TForm;

// What the program was started with: its own options, and Qt's (-platform, -style, -display and
// the rest), which are handed on to QApplication. It is read before the window system is, so
// that --help, --version and a mistyped option work where no display can be opened.
class CommandLine {
public:
    // Reads the arguments. --help and --version print to standard output and end the process
    // with status 0; an unknown option, a missing value or an argument print the parser's
    // message and the usage to standard error and end it with status 1.
    static CommandLine Read(int argc, char* argv[]);
    // No options at all: Qt is handed only the program's path.
    static CommandLine ProgramOnly(const char* programPath);

    // The program's path followed by Qt's own options, each with its value.
    const QByteArrayList& QtArguments() const { return FQtArguments; }
    bool Log() const { return FLog; }

    // Puts the --port text in the main form's port field now and, with --listen, presses its
    // Start button as soon as the event loop runs, which is after the window has been shown.
    void ApplyTo(TForm* mainForm) const;

private:
    QByteArrayList FQtArguments;
    std::optional<QString> FPortText;
    bool FListen = false;
    bool FLog = false;
};

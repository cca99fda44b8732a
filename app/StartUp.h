#pragma once

#include <QString>

class CommandLine;
class TForm1;

// What the command line asks of the main window: the port text before the window is shown, and
// Start once the event loop runs.
namespace StartUp {

// Puts the --port text in the port field, in place of the one the form's description gives.
void FillIn(const CommandLine& commandLine, TForm1* form);

// --listen presses Start as the operator would: what it gives, an error box included, is what
// the window shows. --headless starts listening, and when it cannot, reports why and ends the
// event loop. Returns the exit status this leaves the program.
int Start(const CommandLine& commandLine, TForm1* form);

// Why the program cannot serve without a window, on standard error and in the log. Returns the
// exit status that ends it.
int HeadlessFailure(const QString& message);

} // namespace StartUp

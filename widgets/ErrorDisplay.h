#pragma once

#include <QString>

// The one place failures are shown: a critical message box with one OK button, modal to the whole
// application, captioned with the application title. Boxes opened while one is up stack on top.
namespace ErrorDisplay {

// Each box runs a nested event loop on the GUI thread's stack, and a remote peer can cause one
// failure per connection; past this many open boxes a failure is dropped rather than shown.
constexpr int kMaxOpenBoxes = 16;

// Shows the box for message (the full-stop rule applied) and returns once it is dismissed. The
// box's text goes to the event log as the box opens, and also when the box is not shown.
void Show(const QString& caption, const QString& message);

// Whether Show opens boxes; a program that serves without a window clears it, since no one is
// there to dismiss them: each failure is then its line in the event log and nothing else.
void SetShowBoxes(bool show);

// How many boxes are open right now.
int OpenBoxes();

} // namespace ErrorDisplay

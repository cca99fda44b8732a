#pragma once

#include <QByteArrayView>
#include <QString>

// A line per event on standard output for an operator who runs the program with --log: what
// the window would show, without a window to look at. The program words its own events (app/
// ServerLog, app/RoomLog) and writes them here; the error display's line is this layer's own.
// Every call does nothing until Enable().
// A line is a UTC time stamp, a space and the event; texts are escaped to stay on the line and
// to keep every byte: \\, \n, \r, \t and \0, and \xNN for any other byte outside printable ASCII.
//   2026-12-22T11:30:00.123Z error: '4x00' is not a valid integer value.
namespace EventLog {

void Enable();
bool Enabled();

// A failure on its way to the error display; shown is false when it was not shown.
void Error(const QString& message, bool shown);

// One line for an event that the program names and words itself, stamped and flushed as the
// others are; event is written as it is, so its parts must be Escaped() already.
void Write(const QByteArray& event);
// bytes as the log writes them: on one line, every byte kept.
QByteArray Escaped(QByteArrayView bytes);

} // namespace EventLog

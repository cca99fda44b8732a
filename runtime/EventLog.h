#pragma once

#include <QByteArrayView>
#include <QString>

// A line per event on standard output for an operator who runs the program with --log: what
// the window would show, without a window to look at. Every call does nothing until Enable().
// A line is a UTC time stamp, a space and the event; texts are escaped to stay on the line and
// to keep every byte: \\, \n, \r, \t and \0, and \xNN for any other byte outside printable ASCII.
//   2026-12-22T11:30:00.123Z received 6 bytes from 127.0.0.1: hello\n
namespace EventLog {

void Enable();
bool Enabled();

// The server listens on port (the bound one, the system's choice for port 0).
void Listening(int port);
// The server stopped listening and dropped its connections.
void Stopped();
void Connected(const QString& address);
// One read of a client: every byte received, zero bytes included.
void Received(const QString& address, QByteArrayView bytes);
void Disconnected(const QString& address);
// A connection closed as soon as it was accepted, and why: "refused 10.0.0.7:51000: not allowed".
void Refused(const QString& address, const QString& reason);
// Refusals for one reason left without a line of their own: "refused 42 more connections
// (too many clients)".
void RefusedMore(int count, const QString& reason);
// A TLS connection closed before it became a client, and why.
void HandshakeFailed(const QString& address, const QString& reason);
// Any other line of the server's own, as it is (escaped like every text).
void Note(const QString& text);
// A failure on its way to the error display; shown is false when it was not shown.
void Error(const QString& message, bool shown);
// The state of the relay's link to the room of relays: "room: " and the text.
void Room(const QString& text);
// A line that came through the room from another relay, named by its id.
void RoomLine(const QString& relay, QByteArrayView line);

} // namespace EventLog

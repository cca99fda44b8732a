#pragma once

#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <string>
#include <string_view>

// A line per event for an operator who runs the program with --log: what the window would show,
// without a window to look at. The program words its own events (app/ServerLog, app/RoomLog) as
// Lines; the error display's line is this layer's own. Nothing is written until Enable().
//
// In text, a line is a UTC time stamp, a space and the event's words; texts are escaped to stay
// on the line and to keep every byte: \\, \n, \r, \t and \0, and \xNN for any other byte outside
// printable ASCII.
//   2026-12-22T11:30:00.123Z received 6 bytes from 127.0.0.1:51000: hello\n
// In JSON, a line is one object: "time", "event" and the event's fields, in that order; a text is
// a JSON string of its characters, and bytes are a JSON string of one character per byte, each
// byte outside printable ASCII as \u00XX, so that every byte can be read back.
//   {"time":"2026-12-22T11:30:00.123Z","event":"received","bytes":6,"peer":"127.0.0.1:51000",
//    "text":"hello\u000a"}
// Lines go to standard output, or to the file OpenFile() names. Every call is made on one thread.
namespace EventLog {

enum class Format : std::uint8_t { Text, Json };

void Enable();
bool Enabled();

// How lines are written from now on: text (at first) or JSON, and whether what clients send
// is written (at first it is) or only its size.
void SetFormat(Format format);
Format LineFormat();
void SetContents(bool contents);
bool Contents();

// Appends the lines to path from now on, in place of standard output. False, with error as
// the system's reason, when it cannot be opened; then nothing changes.
bool OpenFile(const QString& path, QString* error);
// Returns once every line so far is written out. Without it, the lines of a batch go to a
// thread of the log's own just before the event loop waits, which writes them in order; the
// process's normal end writes what is left.
void Flush();
// Opens the file by its name again, as after logrotate moved it away; the lines go on to the
// old one if that fails. True, and nothing done, without a file.
bool ReopenFile(QString* error);
// The file the lines are appended to; empty for standard output.
QString FilePath();

// One event's line, built in the format of the log: the words only text has, and the fields
// that both have, in the order of the text. Nothing is built while the log is not enabled.
//   Line("received").Say("received ").Number("bytes", 6).Say(" bytes from ")...Write();
class Line {
public:
    // event is the JSON event name.
    explicit Line(std::string_view event);

    // Words of the text line; JSON has none.
    Line& Say(std::string_view words);
    // A number, as its digits in both.
    Line& Number(std::string_view name, std::int64_t number);
    // A text, as UTF-8: escaped in text, a JSON string of its characters in JSON.
    Line& Text(std::string_view name, QByteArrayView utf8);
    Line& Text(std::string_view name, const QByteArray& utf8)
    {
        return Text(name, QByteArrayView(utf8));
    }
    Line& Text(std::string_view name, const QString& text) { return Text(name, text.toUtf8()); }
    // Bytes from a client or a relay, kept exactly: escaped in text, \u00XX in JSON.
    Line& Bytes(std::string_view name, QByteArrayView bytes);
    // A true or false that only JSON has: the text says it in words.
    Line& Flag(std::string_view name, bool value);

    // Stamps the line and sends it on its way (Flush).
    void Write();

private:
    void Field(std::string_view name);

    bool FOn;
    bool FJson;
    std::string FLine;
};

// A failure on its way to the error display; shown is false when it was not shown.
void Error(const QString& message, bool shown);

} // namespace EventLog

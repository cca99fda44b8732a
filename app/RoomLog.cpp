/*
 * Words each room event as one entry of the event log. The rare events go through write, which
 * puts the whole sentence in a single field. LineFrom builds its own entry, so that size, relay
 * and text are separate fields.
 */
#include "app/RoomLog.h"

#include "runtime/EventLog.h"

namespace {

void write(const QString& text)
{
    EventLog::Line("room").Say("room: ").Text("message", text).Write();
}

} // namespace

void RoomLog::Joined(const QString& relay, const QString& room)
{
    write(QStringLiteral("this relay is %1 in the room at %2").arg(relay, room));
}

void RoomLog::Linked(const QString& room)
{
    write(QStringLiteral("linked to ") + room);
}

// The wait is shown in seconds with two decimals: 1250 ms reads 1.25.
void RoomLog::TryFailed(const QString& room, const QString& reason, std::chrono::milliseconds wait)
{
    // In one pass: a % in the server's reason is never taken for a placeholder.
    write(QStringLiteral("cannot link to %1 (%2), relaying locally; next try in %3 s")
              .arg(room, reason, QString::number(double(wait.count()) / 1000, 'f', 2)));
}

void RoomLog::LinkLost(const QString& reason)
{
    write(QStringLiteral("link lost (%1), relaying locally").arg(reason));
}

void RoomLog::Missed(std::uint64_t lines, const QString& relay)
{
    // The number goes in first and the relay's name last, so a % in the name is not taken for a
    // placeholder.
    write(QStringLiteral("missed %1 lines of relay %2").arg(lines).arg(relay));
}

void RoomLog::Renumbered(const QString& relay, std::uint64_t sequence)
{
    write(QStringLiteral("relay %1 numbers its lines anew from %2").arg(relay).arg(sequence));
}

void RoomLog::TooLong(qsizetype bytes, const QString& relay)
{
    // Its size only: the line is neither relayed nor repeated here.
    write(QStringLiteral("dropped a line of %1 bytes from relay %2, longer than any relay sends")
              .arg(bytes)
              .arg(relay));
}

void RoomLog::Moved(const QString& master, const QString& address)
{
    write(QStringLiteral("%1 moved to %2").arg(master, address));
}

void RoomLog::Rejected(std::uint64_t envelopes)
{
    write(QStringLiteral("dropped %1 envelopes that failed their check").arg(envelopes));
}

void RoomLog::LineFrom(const QString& relay, QByteArrayView line)
{
    // Leaves before an entry is built, so a line from the room costs little while the log is off.
    if (!EventLog::Enabled())
        return;
    EventLog::Line entry("room_line");
    entry.Say("room: ").Number("bytes", line.size()).Say(" bytes from relay ").Text("relay", relay);
    // The text of the line is logged only when contents are asked for; its size and relay are
    // logged either way.
    if (EventLog::Contents())
        entry.Say(": ").Bytes("text", line);
    entry.Write();
}

#pragma once

#include <QByteArrayView>
#include <QString>
#include <chrono>
#include <cstdint>

// What a room reports of its link and of the lines that come through it, to whoever keeps a
// record, such as the program's event log. Relays are named by their ids, the room by its
// HOST:PORT/CHANNEL. Each call comes on the GUI thread; an observer only records.
class RoomObserver {
public:
    // This relay's id in the room, once, as the room is joined.
    virtual void Joined(const QString& relay, const QString& room) = 0;
    virtual void Linked(const QString& room) = 0;
    // A try to link failed for reason; the next one begins after wait.
    virtual void TryFailed(const QString& room, const QString& reason,
                           std::chrono::milliseconds wait)
        = 0;
    // The link was up and is down now; lines go to this relay's clients alone.
    virtual void LinkLost(const QString& reason) = 0;
    // Lines of relay that never came.
    virtual void Missed(std::uint64_t lines, const QString& relay) = 0;
    // relay's lines are numbered anew from sequence; said once per relay.
    virtual void Renumbered(const QString& relay, std::uint64_t sequence) = 0;
    // A line of bytes bytes, longer than any relay sends, was dropped.
    virtual void TooLong(qsizetype bytes, const QString& relay) = 0;
    // The sentinels name another master for the room: master is now at address (HOST:PORT).
    virtual void Moved(const QString& master, const QString& address) = 0;
    // envelopes envelopes that were not signed with the room's key, or were replays, were
    // dropped since the last report; said at most once a second.
    virtual void Rejected(std::uint64_t envelopes) = 0;
    // A line of another relay, on its way to this relay's clients.
    virtual void LineFrom(const QString& relay, QByteArrayView line) = 0;

protected:
    ~RoomObserver() = default;
};

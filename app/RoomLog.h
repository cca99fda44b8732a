/*
 * Passes the room's events on to the event log and keeps no state of its own, so the calls may
 * come in any order.
 */
#pragma once

#include "room/RoomObserver.h"

// The room's events as lines of the event log (--log), each beginning "room: ".
class RoomLog final : public RoomObserver {
public:
    void Joined(const QString& relay, const QString& room) override;
    void Linked(const QString& room) override;
    void TryFailed(const QString& room, const QString& reason,
                   std::chrono::milliseconds wait) override;
    void LinkLost(const QString& reason) override;
    // lines is how many were missed, not their text.
    void Missed(std::uint64_t lines, const QString& relay) override;
    void Renumbered(const QString& relay, std::uint64_t sequence) override;
    void TooLong(qsizetype bytes, const QString& relay) override;
    void Moved(const QString& master, const QString& address) override;
    void Rejected(std::uint64_t envelopes) override;
    // line is a view of the caller's bytes, which must last through the call.
    void LineFrom(const QString& relay, QByteArrayView line) override;
};

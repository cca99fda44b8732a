#pragma once

#include "network/LineOutlet.h"
#include "room/RoomCounters.h"
#include "room/RoomLink.h"
#include "room/RoomObserver.h"
#include "room/RoomSecrets.h"
#include "room/SequenceGaps.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <deque>

class TServerWinSocket;

// This relay's place in a room of relays that share one conversation through Redis.
//
// While the link is up, a line read here is not sent to the clients at once: it is published,
// and every line that comes back on the channel, this relay's own included, goes to all of this
// relay's clients, oldest first. Redis sends every subscriber the channel's messages in one
// order, so every client of every relay gets the room's lines in that order, and a sender gets
// its own line back once. While the link is down, lines go straight to this relay's clients as
// they would without a room; a line published but not back yet when the link goes down is sent
// to them then. A line is never delivered twice; one published while this relay was not
// subscribed is missed, and the sequence numbers tell how many of which relay. A line relayed
// here alone while the link is down takes its number all the same, so that the other relays
// learn of it as missed.
//
// With the room's key every envelope is signed, and one that is not signed with it, or that
// repeats one already taken, is dropped and counted (the count said at most once a second).
//
// The room is the server's way out for lines (TServerWinSocket::SetLines): it takes each line
// the relay reads and hands the room's lines to the server's clients (SendToClients).
class Room final : public QObject, public LineOutlet {
    Q_OBJECT

public:
    // Lines on their way to Redis and back, at most: past this, or past the server's output
    // bound, Redis is not keeping up and the link is dropped.
    static constexpr std::size_t kMostInFlight = 8 * 1024 * 1024;
    // A line published must be back on the channel within this, or Redis is taken as gone:
    // a server that stopped answering keeps its sockets open, so nothing else would tell.
    static constexpr std::chrono::milliseconds kAnswerDeadline {2000};
    // Dropped envelopes are said at most this often.
    static constexpr std::chrono::milliseconds kRejectedReportEvery {1000};

    // observer hears what happens to the link and the lines; not owned.
    Room(TServerWinSocket* server, RoomAddress address, RoomSecrets secrets, RoomObserver& observer,
         QObject* parent = nullptr);
    ~Room() override;

    // One line read from a client of this relay.
    void Send(QByteArrayView line) override;
    // This relay's id in the room, as the log names relays.
    QString Id() const;
    const RoomCounters& Counters() const { return FCounters; }

private:
    struct InFlight {
        std::uint64_t Sequence;
        QByteArray Line;
        std::size_t Held; // taken from the server's output bound
        std::chrono::steady_clock::time_point Sent;
    };

    void Publish(const QByteArray& line);
    void Arrived(const QByteArray& payload);
    void OwnLineBack(std::uint64_t sequence);
    // Relays a line here alone, under a number of its own.
    void RelayAlone(QByteArrayView line);
    void Rejected();
    void ReportRejected();
    void Unlinked(const QString& reason);
    void DeliverInFlight();
    void GiveBack(const InFlight& line);
    // Runs the deadline for the oldest line in flight, or stops it when none is.
    void WatchOldest();
    void DeadlinePassed();

    TServerWinSocket* FServer;
    RoomObserver& FObserver;
    RoomLink FLink;
    QByteArray FKey;
    std::uint64_t FId;
    std::uint64_t FNextSequence = 1;
    std::uint64_t FLastOwnBack = 0; // of this relay's lines, the latest that came back
    std::uint64_t FRejected = 0; // not said yet
    QTimer FRejectedReport;
    std::deque<InFlight> FInFlight; // published, not yet back, oldest first
    std::size_t FInFlightBytes = 0;
    SequenceGaps FGaps;
    QTimer FDeadline;
    RoomCounters FCounters;
};

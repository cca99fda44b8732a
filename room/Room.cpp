#include "room/Room.h"

#include "network/TServerWinSocket.h"
#include "room/Envelope.h"
#include "room/LineRelay.h"
#include "runtime/EventLog.h"

#include <QRandomGenerator>

#include <algorithm>
#include <vector>

namespace {

// One program has one server; a test may build more rooms, each for its own server.
std::vector<Room*>& rooms()
{
    static std::vector<Room*> all;
    return all;
}

QString relayText(std::uint64_t id)
{
    return QStringLiteral("%1").arg(id, 16, 16, QLatin1Char('0'));
}

} // namespace

Room::Room(TServerWinSocket* server, RedisAddress address, QByteArray password, QObject* parent)
    : QObject(parent)
    , FServer(server)
    , FLink(std::move(address), std::move(password))
    , FId(QRandomGenerator::system()->generate64())
{
    rooms().push_back(this);
    FDeadline.setSingleShot(true);
    connect(&FDeadline, &QTimer::timeout, this, &Room::DeadlinePassed);
    connect(&FLink, &RoomLink::Linked, this,
            [this] { EventLog::Room(QStringLiteral("linked to ") + FLink.Address().Text()); });
    connect(&FLink, &RoomLink::LinkLost, this, &Room::Unlinked);
    connect(&FLink, &RoomLink::TryFailed, this,
            [this](const QString& reason, std::chrono::milliseconds wait) {
                // In one pass: a % in the server's reason is never taken for a placeholder.
                EventLog::Room(
                    QStringLiteral("cannot link to %1 (%2), relaying locally; next try in %3 s")
                        .arg(FLink.Address().Text(), reason,
                             QString::number(double(wait.count()) / 1000, 'f', 2)));
            });
    connect(&FLink, &RoomLink::Message, this, &Room::Arrived);
    EventLog::Room(
        QStringLiteral("this relay is %1 in the room at %2").arg(Id(), FLink.Address().Text()));
    FLink.Start();
}

Room::~Room()
{
    std::erase(rooms(), this);
    for (const InFlight& line : FInFlight)
        GiveBack(line);
}

Room* Room::Of(const TServerWinSocket* server)
{
    for (Room* room : rooms())
        if (room->FServer == server)
            return room;
    return nullptr;
}

QString Room::Id() const
{
    return relayText(FId);
}

void Room::Send(const QByteArray& line)
{
    if (!FLink.Up()) {
        LineRelay::SendToAll(FServer, line);
        return;
    }
    Publish(line);
}

void Room::Publish(const QByteArray& line)
{
    const QByteArray payload = Envelope {FId, FNextSequence, line}.Encode();
    // hiredis holds the command until Redis reads it, and this relay the line until it is back.
    const std::size_t held = std::size_t(payload.size()) + std::size_t(line.size());
    if (FInFlightBytes + held > kMostInFlight || !FServer->TakeOutput(held)) {
        FLink.Drop(QStringLiteral("Redis is not keeping up"));
        LineRelay::SendToAll(FServer, line);
        return;
    }
    if (!FLink.Publish(payload)) {
        FServer->GiveOutput(held);
        FLink.Drop(QStringLiteral("the publish was refused"));
        LineRelay::SendToAll(FServer, line);
        return;
    }
    FInFlight.push_back({FNextSequence++, line, held, std::chrono::steady_clock::now()});
    FInFlightBytes += held;
    if (!FDeadline.isActive())
        WatchOldest();
}

void Room::Arrived(const QByteArray& payload)
{
    std::optional<Envelope> envelope = Envelope::Decode(payload);
    if (!envelope)
        return; // not a relay's line
    if (envelope->Line.size() > Envelope::kLongestLine) {
        // Not one of a relay's lines: neither relayed nor repeated into the log.
        EventLog::Room(QStringLiteral("dropped a line of %1 bytes from relay %2, longer than any "
                                      "relay sends")
                           .arg(envelope->Line.size())
                           .arg(relayText(envelope->Relay)));
        return;
    }
    // This relay's own lines are known by what is in flight: those that did not come back were
    // delivered here when the link went down, so they are no gap.
    if (envelope->Relay == FId) {
        OwnLineBack(envelope->Sequence);
        return;
    }
    const SequenceGaps::Verdict verdict
        = FGaps.Note(envelope->Relay, envelope->Sequence, envelope->Line);
    if (verdict.Restarted)
        EventLog::Room(QStringLiteral("relay %1 numbers its lines anew from %2")
                           .arg(relayText(envelope->Relay))
                           .arg(envelope->Sequence));
    if (verdict.Missed > 0)
        EventLog::Room(QStringLiteral("missed %1 lines of relay %2")
                           .arg(verdict.Missed)
                           .arg(relayText(envelope->Relay)));
    if (!verdict.Fresh)
        return;
    EventLog::RoomLine(relayText(envelope->Relay), envelope->Line);
    LineRelay::SendToAll(FServer, envelope->Line);
}

void Room::OwnLineBack(std::uint64_t sequence)
{
    // Lines of this relay come back in the order they were published. One that has not come
    // back before a later one will not: it goes to this relay's clients now, so none is lost.
    while (!FInFlight.empty() && FInFlight.front().Sequence <= sequence) {
        const InFlight line = std::move(FInFlight.front());
        FInFlight.pop_front();
        FInFlightBytes -= line.Held;
        GiveBack(line);
        LineRelay::SendToAll(FServer, line.Line);
    }
    WatchOldest();
}

void Room::Unlinked(const QString& reason)
{
    EventLog::Room(QStringLiteral("link lost (%1), relaying locally").arg(reason));
    DeliverInFlight();
}

void Room::DeliverInFlight()
{
    FDeadline.stop();
    for (const InFlight& line : std::exchange(FInFlight, {})) {
        GiveBack(line);
        LineRelay::SendToAll(FServer, line.Line);
    }
    FInFlightBytes = 0;
}

void Room::GiveBack(const InFlight& line)
{
    FServer->GiveOutput(line.Held);
}

void Room::WatchOldest()
{
    if (FInFlight.empty()) {
        FDeadline.stop();
        return;
    }
    const auto left = FInFlight.front().Sent + kAnswerDeadline - std::chrono::steady_clock::now();
    FDeadline.start(
        std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(left)));
}

void Room::DeadlinePassed()
{
    if (FInFlight.empty())
        return;
    if (std::chrono::steady_clock::now() - FInFlight.front().Sent < kAnswerDeadline) {
        WatchOldest();
        return;
    }
    FLink.Drop(QStringLiteral("Redis did not answer within %1 s")
                   .arg(std::chrono::duration_cast<std::chrono::seconds>(kAnswerDeadline).count()));
}

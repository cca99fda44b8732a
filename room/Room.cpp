#include "room/Room.h"

#include "network/TServerWinSocket.h"
#include "room/Envelope.h"

#include <QRandomGenerator>

#include <algorithm>

namespace {

QString relayText(std::uint64_t id)
{
    return QStringLiteral("%1").arg(id, 16, 16, QLatin1Char('0'));
}

} // namespace

Room::Room(TServerWinSocket* server, RoomAddress address, RoomSecrets secrets,
           RoomObserver& observer, QObject* parent)
    : QObject(parent)
    , FServer(server)
    , FObserver(observer)
    , FLink(std::move(address), std::move(secrets.Password), std::move(secrets.SentinelPassword))
    , FKey(std::move(secrets.Key))
    , FId(QRandomGenerator::system()->generate64())
{
    FRejectedReport.setSingleShot(true);
    connect(&FRejectedReport, &QTimer::timeout, this, &Room::ReportRejected);
    connect(&FLink, &RoomLink::Moved, this,
            [this](const QString& master, const QString& at) { FObserver.Moved(master, at); });
    FDeadline.setSingleShot(true);
    connect(&FDeadline, &QTimer::timeout, this, &Room::DeadlinePassed);
    connect(&FLink, &RoomLink::Linked, this, [this] {
        FCounters.LinkUp();
        FObserver.Linked(FLink.Address().Text());
    });
    connect(&FLink, &RoomLink::LinkLost, this, &Room::Unlinked);
    connect(&FLink, &RoomLink::TryFailed, this,
            [this](const QString& reason, std::chrono::milliseconds wait) {
                FObserver.TryFailed(FLink.TriedText(), reason, wait);
            });
    connect(&FLink, &RoomLink::Message, this, &Room::Arrived);
    FObserver.Joined(Id(), FLink.Room().Text());
    FLink.Start();
}

Room::~Room()
{
    // The server's lines go straight to its clients again, should any come after this.
    if (&FServer->Lines() == this)
        FServer->SetLines(nullptr);
    for (const InFlight& line : FInFlight)
        GiveBack(line);
}

QString Room::Id() const
{
    return relayText(FId);
}

void Room::Send(QByteArrayView line)
{
    if (!FLink.Up()) {
        RelayAlone(line);
        return;
    }
    Publish(line.toByteArray());
}

void Room::RelayAlone(QByteArrayView line)
{
    ++FNextSequence;
    FServer->SendToClients(line);
}

void Room::Publish(const QByteArray& line)
{
    const QByteArray payload = Envelope {FId, FNextSequence, line}.Encode(FKey);
    // hiredis holds the command until Redis reads it, and this relay the line until it is back.
    const std::size_t held = std::size_t(payload.size()) + std::size_t(line.size());
    if (FInFlightBytes + held > kMostInFlight || !FServer->TakeOutput(held)) {
        FLink.Drop(QStringLiteral("Redis is not keeping up"));
        RelayAlone(line);
        return;
    }
    if (!FLink.Publish(payload)) {
        FServer->GiveOutput(held);
        FLink.Drop(QStringLiteral("the publish was refused"));
        RelayAlone(line);
        return;
    }
    FInFlight.push_back({FNextSequence++, line, held, std::chrono::steady_clock::now()});
    FCounters.Published.Add(1);
    FInFlightBytes += held;
    if (!FDeadline.isActive())
        WatchOldest();
}

void Room::Arrived(const QByteArray& payload)
{
    std::optional<Envelope> envelope = Envelope::Decode(payload, FKey);
    if (!envelope) {
        // Without a key, another program's message; with one, anything not signed with it.
        if (!FKey.isEmpty())
            Rejected();
        return;
    }
    FCounters.Received.Add(1);
    if (envelope->Line.size() > Envelope::kLongestLine) {
        // Not one of a relay's lines: neither relayed nor repeated into the log.
        FObserver.TooLong(envelope->Line.size(), relayText(envelope->Relay));
        return;
    }
    // This relay's own lines are known by what is in flight: those that did not come back were
    // delivered here when the link went down, so they are no gap.
    if (envelope->Relay == FId) {
        if (!FKey.isEmpty() && envelope->Sequence <= FLastOwnBack)
            Rejected();
        else
            OwnLineBack(envelope->Sequence);
        return;
    }
    const SequenceGaps::Verdict verdict = FKey.isEmpty()
        ? FGaps.Note(envelope->Relay, envelope->Sequence, envelope->Line)
        : FGaps.NoteSigned(envelope->Relay, envelope->Sequence);
    if (!verdict.Fresh && !FKey.isEmpty()) {
        Rejected();
        return;
    }
    if (verdict.Restarted)
        FObserver.Renumbered(relayText(envelope->Relay), envelope->Sequence);
    FCounters.Missed.Add(std::int64_t(verdict.Missed));
    if (verdict.Missed > 0)
        FObserver.Missed(verdict.Missed, relayText(envelope->Relay));
    if (!verdict.Fresh)
        return;
    FObserver.LineFrom(relayText(envelope->Relay), envelope->Line);
    FServer->SendToClients(envelope->Line);
}

void Room::OwnLineBack(std::uint64_t sequence)
{
    FLastOwnBack = std::max(FLastOwnBack, sequence);
    // Lines of this relay come back in the order they were published. One that has not come
    // back before a later one will not: it goes to this relay's clients now, so none is lost.
    while (!FInFlight.empty() && FInFlight.front().Sequence <= sequence) {
        const InFlight line = std::move(FInFlight.front());
        FInFlight.pop_front();
        FInFlightBytes -= line.Held;
        GiveBack(line);
        FServer->SendToClients(line.Line);
    }
    WatchOldest();
}

void Room::Rejected()
{
    ++FRejected;
    if (!FRejectedReport.isActive())
        ReportRejected();
}

void Room::ReportRejected()
{
    if (FRejected == 0)
        return;
    FObserver.Rejected(std::exchange(FRejected, 0));
    FRejectedReport.start(kRejectedReportEvery);
}

void Room::Unlinked(const QString& reason)
{
    FCounters.LinkDown();
    FObserver.LinkLost(reason);
    DeliverInFlight();
}

void Room::DeliverInFlight()
{
    FDeadline.stop();
    for (const InFlight& line : std::exchange(FInFlight, {})) {
        GiveBack(line);
        FServer->SendToClients(line.Line);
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

#include "app/ServerLog.h"

#include "network/PeerAddress.h"
#include "network/TCustomWinSocket.h"
#include "runtime/EventLog.h"

#include <QTimer>

#include <algorithm>

namespace {

// ADDRESS:PORT, so that two clients from one address are told apart.
QByteArray Peer(const TCustomWinSocket& client)
{
    return EventLog::Escaped(
        PeerAddress::JoinPort(client.RemoteAddress(), client.RemotePort()).toUtf8());
}

QByteArray Text(const QString& text)
{
    return EventLog::Escaped(text.toUtf8());
}

} // namespace

ServerLog::ServerLog() = default;
ServerLog::~ServerLog() = default;

void ServerLog::Listening(int port)
{
    EventLog::Write("listening on port " + QByteArray::number(port));
}

void ServerLog::Stopped()
{
    // What was held before the stop is told before it.
    WriteHeld(true);
    FHeldTimer.reset();
    EventLog::Write("stopped");
}

void ServerLog::Connected(const TCustomWinSocket& client)
{
    EventLog::Write("connected " + Peer(client));
}

void ServerLog::Received(const TCustomWinSocket& client, QByteArrayView bytes)
{
    EventLog::Write("received " + QByteArray::number(bytes.size()) + " bytes from " + Peer(client)
                    + ": " + EventLog::Escaped(bytes));
}

void ServerLog::Disconnected(const TCustomWinSocket& client)
{
    EventLog::Write("disconnected " + Peer(client));
}

void ServerLog::Refused(const PeerAddress& peer, Refusal reason)
{
    WriteHeld(false);
    if (FThrottle.Admit(reason, RefusalThrottle::Clock::now()))
        EventLog::Write("refused " + Text(peer.TextWithPort()) + ": " + Text(RefusalText(reason)));
    else if (!FHeldTimer || !FHeldTimer->isActive())
        WriteHeld(false);
}

void ServerLog::WriteHeld(bool all)
{
    const RefusalThrottle::Clock::time_point now = RefusalThrottle::Clock::now();
    for (const RefusalThrottle::Held& held : FThrottle.TakeHeld(now, all))
        EventLog::Write("refused " + QByteArray::number(held.Count) + " more connections ("
                        + Text(RefusalText(held.Reason)) + ")");
    const std::optional<RefusalThrottle::Clock::time_point> next = FThrottle.NextDue();
    if (!next)
        return;
    if (!FHeldTimer) {
        FHeldTimer = std::make_unique<QTimer>();
        FHeldTimer->setSingleShot(true);
        FHeldTimer->setTimerType(Qt::PreciseTimer);
        QObject::connect(FHeldTimer.get(), &QTimer::timeout, [this] { WriteHeld(false); });
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now);
    FHeldTimer->start(std::max(wait, std::chrono::milliseconds(0)));
}

void ServerLog::HandshakeFailed(const PeerAddress& peer, const QString& reason)
{
    EventLog::Write("TLS handshake failed with " + Text(peer.TextWithPort()) + ": " + Text(reason));
}

void ServerLog::IoThreadsStarted(int started, int asked, const QString& reason)
{
    EventLog::Write(Text(
        QStringLiteral("io threads: started %1 of %2 (%3)").arg(started).arg(asked).arg(reason)));
}

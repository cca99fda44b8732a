#include "app/ServerLog.h"

#include "network/PeerAddress.h"
#include "network/TCustomWinSocket.h"
#include "runtime/EventLog.h"

#include <QTimer>

#include <algorithm>

namespace {

// ADDRESS:PORT, so that two clients from one address are told apart.
QString Peer(const TCustomWinSocket& client)
{
    return PeerAddress::JoinPort(client.RemoteAddress(), client.RemotePort());
}

} // namespace

ServerLog::ServerLog() = default;
ServerLog::~ServerLog() = default;

void ServerLog::Listening(int port)
{
    EventLog::Listening(port);
}

void ServerLog::Stopped()
{
    // What was held before the stop is told before it.
    WriteHeld(true);
    FHeldTimer.reset();
    EventLog::Stopped();
}

void ServerLog::Connected(const TCustomWinSocket& client)
{
    EventLog::Connected(Peer(client));
}

void ServerLog::Received(const TCustomWinSocket& client, QByteArrayView bytes)
{
    EventLog::Received(Peer(client), bytes);
}

void ServerLog::Disconnected(const TCustomWinSocket& client)
{
    EventLog::Disconnected(Peer(client));
}

void ServerLog::Refused(const PeerAddress& peer, Refusal reason)
{
    WriteHeld(false);
    if (FThrottle.Admit(reason, RefusalThrottle::Clock::now()))
        EventLog::Refused(peer.TextWithPort(), RefusalText(reason));
    else if (!FHeldTimer || !FHeldTimer->isActive())
        WriteHeld(false);
}

void ServerLog::WriteHeld(bool all)
{
    const RefusalThrottle::Clock::time_point now = RefusalThrottle::Clock::now();
    for (const RefusalThrottle::Held& held : FThrottle.TakeHeld(now, all))
        EventLog::RefusedMore(held.Count, RefusalText(held.Reason));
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
    EventLog::HandshakeFailed(peer.TextWithPort(), reason);
}

void ServerLog::IoThreadsStarted(int started, int asked, const QString& reason)
{
    EventLog::Note(
        QStringLiteral("io threads: started %1 of %2 (%3)").arg(started).arg(asked).arg(reason));
}

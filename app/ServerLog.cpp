#include "app/ServerLog.h"

#include "network/PeerAddress.h"
#include "network/TCustomWinSocket.h"
#include "runtime/EventLog.h"

#include <QTimer>

#include <algorithm>

using EventLog::Line;

namespace {

// ADDRESS:PORT, so that two clients from one address are told apart.
QByteArray PeerText(const TCustomWinSocket& client)
{
    return PeerAddress::JoinPort(client.RemoteAddress(), client.RemotePort()).toUtf8();
}

} // namespace

ServerLog::ServerLog() = default;
ServerLog::~ServerLog() = default;

QByteArray ServerLog::Peer(const TCustomWinSocket& client) const
{
    const auto found = FPeers.find(&client);
    return found != FPeers.end() ? found->second : PeerText(client);
}

void ServerLog::Listening(int port)
{
    Line("listening").Say("listening on port ").Number("port", port).Write();
}

void ServerLog::Stopped()
{
    // The server drops its connections without their disconnects.
    FPeers.clear();
    if (!EventLog::Enabled())
        return;
    // What was held before the stop is told before it.
    WriteHeld(true);
    FHeldTimer.reset();
    Line("stopped").Say("stopped").Write();
}

void ServerLog::Connected(const TCustomWinSocket& client)
{
    if (!EventLog::Enabled())
        return;
    const QByteArray& peer = FPeers.insert_or_assign(&client, PeerText(client)).first->second;
    Line("connected").Say("connected ").Text("peer", peer).Write();
}

void ServerLog::Received(const TCustomWinSocket& client, QByteArrayView bytes)
{
    if (!EventLog::Enabled())
        return;
    Line line("received");
    line.Say("received ")
        .Number("bytes", bytes.size())
        .Say(" bytes from ")
        .Text("peer", Peer(client));
    if (EventLog::Contents())
        line.Say(": ").Bytes("text", bytes);
    line.Write();
}

void ServerLog::Disconnected(const TCustomWinSocket& client)
{
    if (!EventLog::Enabled())
        return;
    Line("disconnected").Say("disconnected ").Text("peer", Peer(client)).Write();
    FPeers.erase(&client);
}

void ServerLog::Refused(const PeerAddress& peer, Refusal reason)
{
    if (!EventLog::Enabled())
        return;
    WriteHeld(false);
    if (FThrottle.Admit(reason, RefusalThrottle::Clock::now()))
        Line("refused")
            .Say("refused ")
            .Text("peer", peer.TextWithPort())
            .Say(": ")
            .Text("reason", RefusalText(reason))
            .Write();
    else if (!FHeldTimer || !FHeldTimer->isActive())
        WriteHeld(false);
}

void ServerLog::WriteHeld(bool all)
{
    const RefusalThrottle::Clock::time_point now = RefusalThrottle::Clock::now();
    for (const RefusalThrottle::Held& held : FThrottle.TakeHeld(now, all))
        Line("refused_more")
            .Say("refused ")
            .Number("count", held.Count)
            .Say(" more connections (")
            .Text("reason", RefusalText(held.Reason))
            .Say(")")
            .Write();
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
    if (!EventLog::Enabled())
        return;
    Line("tls_handshake_failed")
        .Say("TLS handshake failed with ")
        .Text("peer", peer.TextWithPort())
        .Say(": ")
        .Text("reason", reason)
        .Write();
}

void ServerLog::IoThreadsStarted(int started, int asked, const QString& reason)
{
    Line("io_threads")
        .Say("io threads: started ")
        .Number("started", started)
        .Say(" of ")
        .Number("asked", asked)
        .Say(" (")
        .Text("reason", reason)
        .Say(")")
        .Write();
}

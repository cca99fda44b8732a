#include "app/ServerLog.h"

#include "network/PeerAddress.h"
#include "network/TCustomWinSocket.h"
#include "runtime/EventLog.h"

namespace {

// ADDRESS:PORT, so that two clients from one address are told apart.
QString Peer(const TCustomWinSocket& client)
{
    return PeerAddress::JoinPort(client.RemoteAddress(), client.RemotePort());
}

} // namespace

void ServerLog::Listening(int port)
{
    EventLog::Listening(port);
}

void ServerLog::Stopped()
{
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
    EventLog::Refused(peer.TextWithPort(), RefusalText(reason));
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

#include "app/ServerLog.h"

#include "network/PeerAddress.h"
#include "network/TCustomWinSocket.h"
#include "runtime/EventLog.h"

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

void ServerLog::Listening(int port)
{
    EventLog::Write("listening on port " + QByteArray::number(port));
}

void ServerLog::Stopped()
{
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
    EventLog::Write("refused " + Text(peer.TextWithPort()) + ": " + Text(RefusalText(reason)));
}

void ServerLog::HandshakeFailed(const PeerAddress& peer, const QString& reason)
{
    EventLog::Write("TLS handshake failed with " + Text(peer.TextWithPort()) + ": " + Text(reason));
}

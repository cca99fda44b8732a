#include "app/ServerLog.h"

#include "network/TCustomWinSocket.h"
#include "runtime/EventLog.h"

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
    EventLog::Connected(client.RemoteAddress());
}

void ServerLog::Received(const TCustomWinSocket& client, QByteArrayView bytes)
{
    EventLog::Received(client.RemoteAddress(), bytes);
}

void ServerLog::Disconnected(const TCustomWinSocket& client)
{
    EventLog::Disconnected(client.RemoteAddress());
}

void ServerLog::HandshakeFailed(const QString& peer, const QString& reason)
{
    EventLog::HandshakeFailed(peer, reason);
}

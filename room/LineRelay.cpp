/*
 * Passes a line to the server's room when it has one and otherwise writes it to the clients
 * directly; the room delivers through SendToAll() too, never back through Send().
 */
#include "room/LineRelay.h"

#include "network/TCustomWinSocket.h"
#include "network/TServerWinSocket.h"
#include "room/Room.h"

namespace LineRelay {

void Send(TServerWinSocket* server, const QByteArray& line)
{
    if (Room* room = Room::Of(server))
        room->Send(line);
    else
        SendToAll(server, line);
}

void SendToAll(TServerWinSocket* server, QByteArrayView line)
{
    for (int index = 0; index < server->ActiveConnections(); ++index)
        server->Connections(index)->SendBuf(line.constData(), int(line.size()));
}

} // namespace LineRelay

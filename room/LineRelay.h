#pragma once

#include <QByteArray>
#include <QByteArrayView>

class TServerWinSocket;

// How a line read from one client reaches every client: at once on this relay alone, or by
// way of the room when the server's clients are in one (room/Room.h).
namespace LineRelay {

// Hands line to every client of server, the sender included, oldest first.
void Send(TServerWinSocket* server, const QByteArray& line);
// Sends line to every client of this relay now.
void SendToAll(TServerWinSocket* server, QByteArrayView line);

} // namespace LineRelay

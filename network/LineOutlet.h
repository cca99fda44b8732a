#pragma once

#include <QByteArrayView>

// The relay's way out for a line read from one client: to every client of the server, the
// sender included, oldest first, either at once or by way of something that takes the line
// elsewhere first and hands it back (a room of relays). The server holds one (TServerWinSocket::
// Lines); the program's start-up chooses which.
class LineOutlet {
public:
    virtual void Send(QByteArrayView line) = 0;

protected:
    ~LineOutlet() = default;
};

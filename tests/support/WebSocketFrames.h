#pragma once

#include <QByteArray>
#include <QList>

// WebSocket frames as a test's client writes and reads them.

// One client frame: the first byte as given (FIN, RSV, opcode), masked unless told not to.
QByteArray Frame(quint8 first, const QByteArray& payload, bool masked = true);

struct ServerFrame {
    int Opcode;
    QByteArray Payload;
};

// Reads the server's frames back, checking that each is whole, final and unmasked.
QList<ServerFrame> ServerFrames(QByteArray bytes);

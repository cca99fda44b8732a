#pragma once

#include <QByteArray>
#include <QList>

#include <array>

// WebSocket frames as a test's client writes and reads them.

// The four bytes a client masks a frame's payload with.
using MaskKey = std::array<char, 4>;

// One client frame: the first byte as given (FIN, RSV, opcode), the payload masked with key.
QByteArray Frame(quint8 first, const QByteArray& payload, const MaskKey& key);
// The same with a key of the tests' own, or not masked when told.
QByteArray Frame(quint8 first, const QByteArray& payload, bool masked = true);

struct ServerFrame {
    int Opcode;
    QByteArray Payload;
};

// Reads the server's frames back, checking that each is whole, final, unmasked, without RSV
// bits and of an opcode the protocol defines; a frame that is not ends the process.
QList<ServerFrame> ServerFrames(QByteArray bytes);

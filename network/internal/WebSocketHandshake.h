#pragma once

#include "network/internal/LayerOnly.h"

#include <QByteArray>

// The opening handshake's key exchange: a client's key is 16 random bytes in base64, and the
// server proves it read the request by answering with the SHA-1 of the key and a fixed GUID.
namespace WebSocketHandshake {

// Whether a Sec-WebSocket-Key is one: base64 of exactly 16 bytes.
bool IsValidKey(const QByteArray& key);
// The Sec-WebSocket-Accept for a key.
QByteArray Accept(const QByteArray& key);

} // namespace WebSocketHandshake

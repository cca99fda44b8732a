#pragma once

#include "network/internal/WebSocketSession.h"
#include "support/WebSocketFrames.h"

#include <QByteArray>
#include <QList>

// The two ends of a WebSocket session as the connection drives them, for the layer's tests and
// the fuzz targets; a session that breaks their rules ends the process.

// Everything the session has for the client, taken, as server frames.
QList<ServerFrame> TakeFrames(WebSocketSession& session);

// Every read the relay makes until the session has nothing more: each 1 to 255 bytes, and in
// a bounded number of reads.
QList<QByteArray> ReadAll(WebSocketSession& session);

// The reads one message of the client comes out as: pieces of at most 255 bytes.
QList<QByteArray> Pieces(const QByteArray& message);

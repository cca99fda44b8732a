#pragma once

#include "network/internal/LayerOnly.h"

#include <QByteArray>
#include <QList>
#include <QPair>

// The bytes of the answers the web port gives. Every answer but the upgrade ends its
// connection, so each says so with "Connection: close", and each carries the headers that keep a
// browser from reading it as anything but what it says it is.
namespace HttpResponse {

using Headers = QList<QPair<QByteArray, QByteArray>>;

// The page's own policy: scripts, styles, images and connections from its own origin only (the
// WebSocket back to the same host and port included), no frames, no plugins, no forms elsewhere.
inline constexpr char ContentSecurityPolicy[]
    = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
      "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// A whole answer that closes: status line, the common headers, the extra ones, the body.
QByteArray Closing(int status, const QByteArray& contentType, const QByteArray& body,
                   const Headers& extra = {});
// A short plain-text answer for a status, its body the reason phrase.
QByteArray Plain(int status, const Headers& extra = {});
// The answer that turns the connection into a WebSocket.
QByteArray SwitchingProtocols(const QByteArray& secWebSocketAccept);
// A request head not complete in time.
QByteArray RequestTimeout();
// A request head larger than it may be.
QByteArray HeadTooLarge();
// The reason phrase of a status the web port gives.
QByteArray Reason(int status);

} // namespace HttpResponse

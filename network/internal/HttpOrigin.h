#pragma once

#include "network/internal/LayerOnly.h"

#include <QByteArray>
#include <QList>

#include <optional>

// Which pages may open a WebSocket to the relay. A browser names the page that opens one in the
// handshake's Origin; a page of another site driving a visitor's browser into the relay is
// refused unless the operator allowed that site.
namespace HttpOrigin {

// An origin in one spelling, "scheme://host[:port]": scheme and host in lower case, the port
// left out where it is the scheme's own, IPv6 hosts in brackets; nothing for text that is not an
// http or https origin (a path, user info, "null").
std::optional<QByteArray> Normalised(const QByteArray& origin);
// The origin of the request itself: the scheme it came by and its Host header.
std::optional<QByteArray> OfRequest(bool secure, const QByteArray& host);
// The rule: no Origin (not a browser), the request's own origin, or one of the allowed.
bool Allowed(const std::optional<QByteArray>& origin, bool secure, const QByteArray& host,
             const QList<QByteArray>& allowed);

} // namespace HttpOrigin

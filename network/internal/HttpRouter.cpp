/*
 * Turns a parsed request head into the full bytes of one HTTP answer, keeping no state between
 * calls. Answer settles the head's state, then the method, then the path, and the first check that
 * fails decides the status. A GET of WebSocketPath goes on to the handshake checks; other paths
 * are looked up in the site's page.
 */
#include "network/internal/HttpRouter.h"

#include "network/internal/HttpOrigin.h"
#include "network/internal/HttpResponse.h"
#include "network/internal/WebSocketHandshake.h"

namespace {

HttpAnswer Plain(int status, const HttpResponse::Headers& extra = {})
{
    return {status, HttpResponse::Plain(status, extra), {}};
}

HttpAnswer WebSocket(const HttpRequestHead& head, const HttpSite& site)
{
    if (!head.HeaderHasToken("Upgrade", "websocket"))
        return Plain(404);
    // A client of another version learns which one this server speaks.
    if (head.Header("Sec-WebSocket-Version").trimmed() != "13")
        return Plain(426, {{"Sec-WebSocket-Version", "13"}});
    // The version was checked first, so a client sending version 8 gets 426 even if its key is
    // missing.
    const QByteArray key = head.Header("Sec-WebSocket-Key").trimmed();
    if (!head.HeaderHasToken("Connection", "upgrade") || !WebSocketHandshake::IsValidKey(key))
        return Plain(400);
    // An absent Origin stays nullopt, so Allowed can tell it from one sent empty.
    const std::optional<QByteArray> origin = head.HasHeader("Origin")
        ? std::optional<QByteArray>(head.Header("Origin").trimmed())
        : std::nullopt;
    if (!HttpOrigin::Allowed(origin, site.Secure, head.Header("Host").trimmed(),
                             site.AllowedOrigins))
        return {403, HttpResponse::Plain(403), "origin not allowed"};
    return {101, HttpResponse::SwitchingProtocols(WebSocketHandshake::Accept(key)), {}};
}

} // namespace

namespace HttpRouter {

HttpAnswer Answer(const HttpRequestHead& head, const HttpSite& site)
{
    switch (head.Status()) {
    case HttpRequestHead::State::TooLarge:
        return {431, HttpResponse::HeadTooLarge(), {}};
    case HttpRequestHead::State::Malformed:
    case HttpRequestHead::State::Incomplete:
        return Plain(400);
    case HttpRequestHead::State::Complete:
        break;
    }
    if (head.Method() != "GET")
        return Plain(405, {{"Allow", "GET"}});
    const QByteArray path = head.Path();
    // Compared before the page lookup, so a page file at this path would never be served.
    if (path == WebSocketPath)
        return WebSocket(head, site);
    const auto file = site.Page.constFind(path);
    if (file == site.Page.cend())
        return Plain(404);
    return {200, HttpResponse::Closing(200, file->ContentType, file->Body), {}};
}

} // namespace HttpRouter

/*
 * Builds whole HTTP answers as byte strings, ready to send. Plain and the fixed error answers go
 * through Closing, which adds the common headers, while SwitchingProtocols stands apart because
 * its connection stays open.
 */
#include "network/internal/HttpResponse.h"

namespace HttpResponse {

QByteArray Reason(int status)
{
    switch (status) {
    case 101:
        return "Switching Protocols";
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 426:
        return "Upgrade Required";
    case 431:
        return "Request Header Fields Too Large";
    case 503:
        return "Service Unavailable";
    default:
        // A status not listed still gets a valid status line, with this general phrase.
        return "Error";
    }
}

QByteArray Closing(int status, const QByteArray& contentType, const QByteArray& body,
                   const Headers& extra)
{
    QByteArray bytes = "HTTP/1.1 " + QByteArray::number(status) + ' ' + Reason(status) + "\r\n";
    bytes += "Content-Type: " + contentType + "\r\n";
    // The length counts bytes, not characters, as QByteArray's size does.
    bytes += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    bytes += "Cache-Control: no-cache\r\n";
    bytes += "X-Content-Type-Options: nosniff\r\n";
    bytes += QByteArray("Content-Security-Policy: ") + ContentSecurityPolicy + "\r\n";
    bytes += "Referrer-Policy: no-referrer\r\n";
    // Names and values go out unescaped, so they must hold no line breaks.
    for (const auto& [name, value] : extra)
        bytes += name + ": " + value + "\r\n";
    bytes += "Connection: close\r\n\r\n";
    return bytes + body;
}

QByteArray Plain(int status, const Headers& extra)
{
    // Plain(404) has the body "Not Found" and a newline, so its Content-Length is 10.
    return Closing(status, "text/plain; charset=utf-8", Reason(status) + '\n', extra);
}

QByteArray SwitchingProtocols(const QByteArray& secWebSocketAccept)
{
    // No length and no "Connection: close" here: after the blank line the same connection carries
    // WebSocket frames.
    return "HTTP/1.1 101 Switching Protocols\r\n"
           "Upgrade: websocket\r\n"
           "Connection: Upgrade\r\n"
           "Sec-WebSocket-Accept: "
        + secWebSocketAccept + "\r\n\r\n";
}

QByteArray RequestTimeout()
{
    return Plain(408);
}

QByteArray HeadTooLarge()
{
    return Plain(431);
}

} // namespace HttpResponse

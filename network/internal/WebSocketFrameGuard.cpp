/*
 * Separates a client's byte stream into headers and payloads, however the calls cut it: header
 * bytes gather in FHeader until whole, then payload bytes are copied through while FPayloadLeft
 * counts down. Once FBroken is set, later calls append nothing.
 */
#include "network/internal/WebSocketFrameGuard.h"

#include <algorithm>

void WebSocketFrameGuard::Pass(const char* data, std::size_t size, QByteArray& passed)
{
    std::size_t at = 0;
    while (at < size && !FBroken) {
        if (FPayloadLeft > 0) {
            const std::size_t payload
                = std::size_t(std::min<std::uint64_t>(FPayloadLeft, size - at));
            passed.append(data + at, qsizetype(payload));
            FPayloadLeft -= payload;
            at += payload;
            continue;
        }
        // A header takes at most 2 + 8 + 4 = 14 bytes, which is FHeader's size.
        FHeader[FHeaderBytes++] = std::uint8_t(data[at++]);
        // HeaderSize reads the second byte, which is stale from the previous header until two have
        // come.
        if (FHeaderBytes < 2 || FHeaderBytes < HeaderSize())
            continue;
        FBroken = HeaderBreaksRules();
        if (FBroken)
            return;
        passed.append(reinterpret_cast<const char*>(FHeader), qsizetype(FHeaderBytes));
        FPayloadLeft = PayloadLength();
        FHeaderBytes = 0;
    }
}

std::size_t WebSocketFrameGuard::HeaderSize() const
{
    const std::uint8_t length = FHeader[1] & 0x7f;
    const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
    const std::size_t mask = (FHeader[1] & 0x80) ? 4 : 0;
    return 2 + extended + mask;
}

std::uint64_t WebSocketFrameGuard::PayloadLength() const
{
    const std::uint8_t length = FHeader[1] & 0x7f;
    if (length < 126)
        return length;
    const std::size_t bytes = length == 126 ? 2 : 8;
    std::uint64_t value = 0;
    // Most significant byte first: 0x01 0x00 gives 256.
    for (std::size_t i = 0; i < bytes; ++i)
        value = (value << 8) | FHeader[2 + i];
    return value;
}

bool WebSocketFrameGuard::HeaderBreaksRules() const
{
    const bool final = FHeader[0] & 0x80;
    const bool control = FHeader[0] & 0x08;
    const std::uint8_t length = FHeader[1] & 0x7f;
    const std::uint64_t payload = PayloadLength();
    if (control && (!final || length > 125))
        return true;
    if (length == 126 && payload < 126)
        return true;
    // A payload of 65535 fits the two-byte form, so eight bytes for it are refused.
    return length == 127 && (payload < 65536 || (payload >> 63) != 0);
}

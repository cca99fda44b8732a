#pragma once

#include "network/internal/LayerOnly.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

// Follows the frame headers of a client's byte stream a step ahead of libwslay, for the faults
// its frame layer rejects with an empty close frame and a failure in place of the protocol
// error's close code: a control frame that is fragmented or longer than 125 bytes, and a length
// not written in the fewest bytes (or with its top bit set). A header goes on to the framing only
// once it is whole and keeps the rules, so the framing never sees a broken one; the session hands
// on the bytes before such a frame and closes with 1002 itself.
class WebSocketFrameGuard {
public:
    // Appends to passed what of the bytes may go on to the framing: payloads as they come, each
    // header once whole, nothing from the first header that breaks a rule on.
    void Pass(const char* data, std::size_t size, QByteArray& passed);
    bool Broken() const { return FBroken; }

private:
    // The header's size once its first two bytes are known.
    std::size_t HeaderSize() const;
    bool HeaderBreaksRules() const;
    std::uint64_t PayloadLength() const;

    std::uint8_t FHeader[14] {};
    std::size_t FHeaderBytes = 0;
    std::uint64_t FPayloadLeft = 0;
    bool FBroken = false;
};

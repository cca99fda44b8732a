#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <cstdint>
#include <optional>

// One relay's line as it travels through the room: a mark and version, the relay's id, its
// sequence number for that relay, then the line's bytes as they are (zero bytes, line ends and
// any other byte kept). The numbers are fixed-width big-endian, so no byte of the line is ever
// read as part of the header.
struct Envelope {
    std::uint64_t Relay = 0;
    std::uint64_t Sequence = 0;
    QByteArray Line;

    static constexpr int kHeaderSize = 2 + 8 + 8;
    // The longest line a relay sends: the longest address text (an IPv6 address in its longest
    // form, a % and the longest interface name), ": " and one read of 255 bytes. A longer one
    // comes from no relay.
    static constexpr int kLongestAddress = 45 + 1 + 15;
    static constexpr int kLongestLine = kLongestAddress + 2 + 255;

    QByteArray Encode() const;
    // Nothing when payload is not an envelope of this version (another program on the channel).
    static std::optional<Envelope> Decode(QByteArrayView payload);
};

#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <cstdint>
#include <optional>

// One relay's line as it travels through the room: a mark and version, the relay's id, its
// sequence number for that relay, then the line's bytes as they are (zero bytes, line ends and
// any other byte kept). The numbers are fixed-width big-endian, so no byte of the line is ever
// read as part of the header.
//
// With the room's key, the envelope is signed: its version byte says so, and an HMAC-SHA256
// with the key over the version, the relay's id, the sequence number and the line follows the
// line, as the last 32 bytes. Only who holds the key can then make an envelope that is taken.
struct Envelope {
    std::uint64_t Relay = 0;
    std::uint64_t Sequence = 0;
    QByteArray Line;

    static constexpr int kHeaderSize = 2 + 8 + 8;
    static constexpr int kSignatureSize = 32;
    // The longest line a relay sends: the longest address text (an IPv6 address in its longest
    // form, a % and the longest interface name), ": " and one read of 255 bytes. A longer one
    // comes from no relay.
    static constexpr int kLongestAddress = 45 + 1 + 15;
    static constexpr int kLongestLine = kLongestAddress + 2 + 255;

    // Signed when a key is given.
    QByteArray Encode(QByteArrayView key = {}) const;
    // Nothing when payload is not an envelope of this version (another program on the channel);
    // with a key, nothing also when it is not signed with that key.
    static std::optional<Envelope> Decode(QByteArrayView payload, QByteArrayView key = {});
};

/*
 * Packs a relay's line behind an 18-byte header and unpacks it again, both at the same fixed
 * offsets.
 */
#include "room/Envelope.h"

#include <QtEndian>

namespace {

constexpr char kMark = 'V';
constexpr char kVersion = 1;

} // namespace

QByteArray Envelope::Encode() const
{
    // Left uninitialized because the four writes below fill all 18 bytes.
    QByteArray payload(kHeaderSize, Qt::Uninitialized);
    payload[0] = kMark;
    payload[1] = kVersion;
    qToBigEndian(Relay, payload.data() + 2);
    qToBigEndian(Sequence, payload.data() + 10);
    return payload.append(Line);
}

std::optional<Envelope> Envelope::Decode(QByteArrayView payload)
{
    // The size is checked first, so the reads stay in bounds; exactly 18 bytes give an empty line.
    if (payload.size() < kHeaderSize || payload[0] != kMark || payload[1] != kVersion)
        return std::nullopt;
    Envelope envelope;
    envelope.Relay = qFromBigEndian<std::uint64_t>(payload.data() + 2);
    envelope.Sequence = qFromBigEndian<std::uint64_t>(payload.data() + 10);
    envelope.Line = payload.sliced(kHeaderSize).toByteArray();
    return envelope;
}

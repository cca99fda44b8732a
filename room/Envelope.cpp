/*
 * Turns an envelope into bytes and back at fixed offsets: mark at 0, version at 1, relay at 2,
 * sequence at 10, line from 18. Whether a key is given picks the version on both sides, so a
 * reader with a key refuses unsigned payloads and one without refuses signed ones. Encode and
 * Decode must hand signatureOf the same range of bytes.
 */
#include "room/Envelope.h"

#include <QtEndian>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace {

constexpr char kMark = 'V';
constexpr char kVersion = 1;
constexpr char kSignedVersion = 2;

// The HMAC of everything after the mark: the version, the relay, the number and the line.
QByteArray signatureOf(QByteArrayView signedPart, QByteArrayView key)
{
    QByteArray signature(Envelope::kSignatureSize, Qt::Uninitialized);
    unsigned int size = 0;
    if (!HMAC(EVP_sha256(), key.data(), int(key.size()),
              reinterpret_cast<const unsigned char*>(signedPart.data()), size_t(signedPart.size()),
              reinterpret_cast<unsigned char*>(signature.data()), &size)
        || size != unsigned(Envelope::kSignatureSize))
        return {};
    return signature;
}

} // namespace

QByteArray Envelope::Encode(QByteArrayView key) const
{
    QByteArray payload(kHeaderSize, Qt::Uninitialized);
    payload[0] = kMark;
    payload[1] = key.isEmpty() ? kVersion : kSignedVersion;
    qToBigEndian(Relay, payload.data() + 2);
    qToBigEndian(Sequence, payload.data() + 10);
    payload.append(Line);
    if (!key.isEmpty())
        payload.append(signatureOf(QByteArrayView(payload).sliced(1), key));
    return payload;
}

std::optional<Envelope> Envelope::Decode(QByteArrayView payload, QByteArrayView key)
{
    const bool signedOne = !key.isEmpty();
    const int trailer = signedOne ? kSignatureSize : 0;
    // The size is tested first, so that both bytes exist when read; with a key the least is 18 +
    // 32 = 50.
    if (payload.size() < kHeaderSize + trailer || payload[0] != kMark
        || payload[1] != (signedOne ? kSignedVersion : kVersion))
        return std::nullopt;
    if (signedOne) {
        const QByteArray expected
            = signatureOf(payload.sliced(1, payload.size() - 1 - trailer), key);
        // A failed HMAC comes back empty, so the size is checked before 32 bytes are compared.
        if (expected.size() != kSignatureSize
            || CRYPTO_memcmp(expected.constData(), payload.data() + payload.size() - trailer,
                             size_t(kSignatureSize))
                != 0)
            return std::nullopt;
    }
    Envelope envelope;
    envelope.Relay = qFromBigEndian<std::uint64_t>(payload.data() + 2);
    envelope.Sequence = qFromBigEndian<std::uint64_t>(payload.data() + 10);
    // Of 60 signed bytes, 60 - 18 - 32 = 10 are the line, copied so that it outlives payload.
    envelope.Line
        = payload.sliced(kHeaderSize, payload.size() - kHeaderSize - trailer).toByteArray();
    return envelope;
}

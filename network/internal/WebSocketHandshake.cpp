/*
 * Checks a client's key and computes the server's answer to it, keeping no state between calls.
 */
#include "network/internal/WebSocketHandshake.h"

#include <openssl/evp.h>

namespace WebSocketHandshake {

bool IsValidKey(const QByteArray& key)
{
    const auto decoded
        = QByteArray::fromBase64Encoding(key, QByteArray::AbortOnBase64DecodingErrors);
    // Sixteen bytes make 24 characters of padded base64, so the size test also refuses an unpadded
    // key of 22.
    return key.size() == 24 && decoded && decoded.decoded.size() == 16;
}

QByteArray Accept(const QByteArray& key)
{
    const QByteArray keyed = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(keyed.constData(), std::size_t(keyed.size()), digest, &length, EVP_sha1(), nullptr);
    return QByteArray(reinterpret_cast<const char*>(digest), int(length)).toBase64();
}

} // namespace WebSocketHandshake

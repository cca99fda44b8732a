/*
 * Builds masked or plain frames for a client to send, and takes a server's byte stream apart
 * again. Both directions share the WebSocket length encoding, which Header() writes and
 * ServerFrames() reads. Parsing stops the process at the first broken rule, so the code after each
 * check relies on it.
 */
#include "support/WebSocketFrames.h"

#include <QtGlobal>

namespace {

// The mask argument is the top bit of the second byte, 0x80 or 0, and shares that byte with the
// length. A size of 300 gives 126, then 1 and 44, high byte first.
QByteArray Header(quint8 first, qsizetype size, quint8 mask)
{
    QByteArray header(1, char(first));
    if (size < 126) {
        header += char(mask | size);
    } else if (size < 65536) {
        header += char(mask | 126);
        header += char(size >> 8);
        header += char(size & 0xff);
    } else {
        header += char(mask | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            header += char((quint64(size) >> shift) & 0xff);
    }
    return header;
}

void Expect(bool holds, const char* what)
{
    if (!holds)
        qFatal("not a server frame: %s", what);
}

} // namespace

QByteArray Frame(quint8 first, const QByteArray& payload, const MaskKey& key)
{
    QByteArray frame = Header(first, payload.size(), 0x80);
    frame.append(key.data(), qsizetype(key.size()));
    // The key repeats every four bytes, starting afresh with each frame.
    for (qsizetype i = 0; i < payload.size(); ++i)
        frame += char(payload[i] ^ key[std::size_t(i % 4)]);
    return frame;
}

QByteArray Frame(quint8 first, const QByteArray& payload, bool masked)
{
    if (!masked)
        return Header(first, payload.size(), 0) + payload;
    return Frame(first, payload, MaskKey {'\x12', '\x34', '\x56', '\x78'});
}

QList<ServerFrame> ServerFrames(QByteArray bytes)
{
    QList<ServerFrame> frames;
    while (!bytes.isEmpty()) {
        Expect(bytes.size() >= 2, "a torn frame header");
        Expect((quint8(bytes[0]) & 0xf0) == 0x80, "not final, or with RSV bits");
        Expect(!(quint8(bytes[1]) & 0x80), "masked");
        quint64 size = quint8(bytes[1]) & 0x7f;
        qsizetype header = 2;
        if (size >= 126) {
            // A length code of 126 has two length bytes after it and 127 has eight, so the payload
            // starts at 4 or 10.
            header = size == 126 ? 4 : 10;
            Expect(bytes.size() >= header, "a torn length");
            size = 0;
            for (qsizetype i = 2; i < header; ++i)
                size = (size << 8) | quint8(bytes[i]);
        }
        // Compared unsigned, so a huge 64-bit length fails here before the casts to qsizetype
        // below.
        Expect(quint64(bytes.size() - header) >= size, "a torn frame");
        const int opcode = quint8(bytes[0]) & 0x0f;
        Expect(opcode == 0x1 || opcode == 0x2 || opcode == 0x8 || opcode == 0x9 || opcode == 0xa,
               "an opcode the protocol does not define");
        frames.append({opcode, bytes.mid(header, qsizetype(size))});
        bytes.remove(0, header + qsizetype(size));
    }
    return frames;
}

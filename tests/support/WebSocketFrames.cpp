#include "support/WebSocketFrames.h"

#include <QtGlobal>

QByteArray Frame(quint8 first, const QByteArray& payload, bool masked)
{
    QByteArray frame(1, char(first));
    const quint8 mask = masked ? 0x80 : 0;
    const qsizetype size = payload.size();
    if (size < 126) {
        frame += char(mask | size);
    } else if (size < 65536) {
        frame += char(mask | 126);
        frame += char(size >> 8);
        frame += char(size & 0xff);
    } else {
        frame += char(mask | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += char((quint64(size) >> shift) & 0xff);
    }
    if (!masked)
        return frame + payload;
    const char key[4] = {'\x12', '\x34', '\x56', '\x78'};
    frame.append(key, 4);
    for (qsizetype i = 0; i < size; ++i)
        frame += char(payload[i] ^ key[i % 4]);
    return frame;
}

QList<ServerFrame> ServerFrames(QByteArray bytes)
{
    QList<ServerFrame> frames;
    while (!bytes.isEmpty()) {
        if (bytes.size() < 2 || (quint8(bytes[0]) & 0xf0) != 0x80 || (quint8(bytes[1]) & 0x80))
            qFatal("not a final unmasked server frame");
        qsizetype size = quint8(bytes[1]) & 0x7f;
        qsizetype header = 2;
        if (size == 126) {
            size = (qsizetype(quint8(bytes[2])) << 8) | quint8(bytes[3]);
            header = 4;
        } else if (size == 127) {
            size = 0;
            for (int i = 2; i < 10; ++i)
                size = (size << 8) | quint8(bytes[i]);
            header = 10;
        }
        if (bytes.size() < header + size)
            qFatal("a torn server frame");
        frames.append({quint8(bytes[0]) & 0x0f, bytes.mid(header, size)});
        bytes.remove(0, header + size);
    }
    return frames;
}

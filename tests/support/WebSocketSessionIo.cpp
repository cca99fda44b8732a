/*
 * Drains both ends of a session: the frames waiting for the client, and the reads waiting for the
 * relay.
 */
#include "support/WebSocketSessionIo.h"

#include <QtGlobal>

QList<ServerFrame> TakeFrames(WebSocketSession& session)
{
    const QList<ServerFrame> frames = ServerFrames(session.Output());
    // Reports the whole output as written, once the frames have been parsed from it.
    session.Written(std::size_t(session.Output().size()));
    return frames;
}

QList<QByteArray> ReadAll(WebSocketSession& session)
{
    QList<QByteArray> reads;
    char buffer[256];
    // Far more reads than any input has bytes: a session that never runs dry fails here.
    for (int i = 0; i < 1000000; ++i) {
        const qsizetype size = session.Read(buffer, 255);
        if (size < 0)
            return reads;
        // Only a negative size means nothing is left, so a read of zero bytes is an error.
        if (size < 1 || size > 255)
            qFatal("a read of %lld bytes, not 1 to 255", static_cast<long long>(size));
        reads.append(QByteArray(buffer, size));
    }
    qFatal("reads that never run dry");
}

// A message of 600 bytes gives pieces of 255, 255 and 90; an empty one gives none.
QList<QByteArray> Pieces(const QByteArray& message)
{
    QList<QByteArray> pieces;
    for (qsizetype at = 0; at < message.size(); at += 255)
        pieces.append(message.mid(at, 255));
    return pieces;
}

// The WebSocket read path, on the session alone. The input's first byte chooses one of two
// runs. A raw run feeds the rest as client bytes in pieces of any size: every read must be 1 to
// 255 bytes and the reads no more than was sent, the output whole unmasked server frames with at
// most one close, which comes last, and nothing may change once the session has ended. A
// scripted run reads the rest as records that become valid client frames (messages whole or in
// fragments, pings, pongs, relayed lines sent out, the keep-alive's clock moving on, a close):
// the reads must then be exactly the messages, each cut at 255 bytes, every ping answered with
// its payload, every line one message of the right kind, and only the keep-alive or the close
// may end the session.
#include "network/internal/WebSocketSession.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>

namespace {

using Clock = WebSocketSession::Clock;
using namespace std::chrono_literals;

void Check(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "WebSocket read path differs: %s\n", what);
        std::abort();
    }
}

struct ServerFrame {
    int Opcode;
    QByteArray Payload;
};

// Takes the session's output as whole, final, unmasked server frames.
QList<ServerFrame> TakeFrames(WebSocketSession& session)
{
    QByteArray bytes = session.Output();
    session.Written(std::size_t(bytes.size()));
    QList<ServerFrame> frames;
    while (!bytes.isEmpty()) {
        Check(bytes.size() >= 2, "a torn frame header");
        Check((quint8(bytes[0]) & 0xf0) == 0x80, "a server frame not final or with RSV bits");
        Check(!(quint8(bytes[1]) & 0x80), "a masked server frame");
        qsizetype size = quint8(bytes[1]) & 0x7f;
        qsizetype header = 2;
        if (size >= 126) {
            header = size == 126 ? 4 : 10;
            Check(bytes.size() >= header, "a torn length");
            size = 0;
            for (qsizetype i = 2; i < header; ++i)
                size = (size << 8) | quint8(bytes[i]);
        }
        Check(bytes.size() >= header + size, "a torn frame");
        const int opcode = quint8(bytes[0]) & 0x0f;
        Check(opcode == 1 || opcode == 2 || opcode == 8 || opcode == 9 || opcode == 10,
              "a server frame of an unknown opcode");
        frames.append({opcode, bytes.mid(header, size)});
        bytes.remove(0, header + size);
    }
    return frames;
}

QList<QByteArray> ReadAll(WebSocketSession& session)
{
    QList<QByteArray> reads;
    char buffer[256];
    for (int i = 0; i < 1000000; ++i) {
        const qsizetype size = session.Read(buffer, 255);
        if (size < 0)
            return reads;
        Check(size >= 1 && size <= 255, "a read of no bytes or more than 255");
        reads.append(QByteArray(buffer, size));
    }
    Check(false, "reads that never run dry");
    return reads;
}

QByteArray ClientFrame(std::uint8_t first, const QByteArray& payload, std::uint8_t keySeed)
{
    QByteArray frame(1, char(first));
    const qsizetype size = payload.size();
    if (size < 126) {
        frame += char(0x80 | size);
    } else {
        frame += char(0x80 | 126);
        frame += char(size >> 8);
        frame += char(size & 0xff);
    }
    const char key[4] = {char(keySeed), char(keySeed * 7), char(keySeed * 13), char(~keySeed)};
    frame.append(key, 4);
    for (qsizetype i = 0; i < size; ++i)
        frame += char(payload[i] ^ key[i % 4]);
    return frame;
}

void RawRun(const std::uint8_t* data, std::size_t size)
{
    WebSocketSession session(Clock::time_point {});
    const std::size_t longest = size == 0 ? 1 : std::size_t(data[0] % 64) + 1;
    std::size_t readBytes = 0;
    bool closed = false;
    for (std::size_t at = 0, piece = 1; at < size; piece = piece % longest + 1) {
        const std::size_t length = std::min(piece, size - at);
        const bool endedBefore = session.Ended() != WebSocketSession::End::None;
        session.Receive(reinterpret_cast<const char*>(data) + at, length, Clock::time_point {});
        at += length;
        for (const QByteArray& read : ReadAll(session))
            readBytes += std::size_t(read.size());
        const QList<ServerFrame> frames = TakeFrames(session);
        if (endedBefore)
            Check(frames.isEmpty(), "output after the end");
        for (const ServerFrame& frame : frames) {
            Check(!closed, "a frame after the close");
            closed = frame.Opcode == 8;
        }
    }
    Check(readBytes <= size, "more read than sent");
    Check(closed == session.CloseCodeSent().has_value(), "a close sent but not told");
}

// The records of a scripted run: a kind, a length, that many payload bytes.
enum Kind : std::uint8_t { Whole, Fragmented, Ping, Pong, SendLine, Wait, Close, Kinds };

void ScriptedRun(const std::uint8_t* data, std::size_t size)
{
    Clock::time_point now {};
    WebSocketSession session(now);
    std::deque<QByteArray> expectedPongs;
    QList<QByteArray> expectedReads;
    QList<QByteArray> reads;
    Clock::time_point lastHeard = now;
    std::optional<Clock::time_point> pingSentAt;
    bool clientClosed = false;
    std::size_t at = 0;
    while (at + 2 <= size && !clientClosed && session.Ended() == WebSocketSession::End::None) {
        const std::uint8_t kind = data[at] % Kinds;
        const std::uint8_t key = data[at];
        const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
        QByteArray payload(reinterpret_cast<const char*>(data) + at + 2, qsizetype(length));
        at += 2 + length;
        QByteArray input;
        switch (kind) {
        case Whole:
        case Fragmented: {
            // Text only where it is whole UTF-8; the raw run reaches the rest.
            const bool text = QString::fromUtf8(payload).toUtf8() == payload && (key & 0x10);
            const std::uint8_t opcode = text ? 0x1 : 0x2;
            if (kind == Whole || payload.size() < 2) {
                input = ClientFrame(0x80 | opcode, payload, key);
            } else {
                // Cut between whole characters, a ping between the fragments.
                qsizetype cut = payload.size() / 2;
                while (text && cut > 0 && (quint8(payload[cut]) & 0xc0) == 0x80)
                    --cut;
                input = ClientFrame(opcode, payload.left(cut), key)
                    + ClientFrame(0x89, "between", key) + ClientFrame(0x80, payload.mid(cut), key);
                expectedPongs.push_back("between");
            }
            for (qsizetype piece = 0; piece < payload.size(); piece += 255)
                expectedReads.append(payload.mid(piece, 255));
            break;
        }
        case Ping:
            input = ClientFrame(0x89, payload.left(125), key);
            expectedPongs.push_back(payload.left(125));
            break;
        case Pong:
            input = ClientFrame(0x8a, payload.left(125), key);
            break;
        case SendLine: {
            session.SendLine(payload.constData(), std::size_t(payload.size()));
            const QList<ServerFrame> frames = TakeFrames(session);
            Check(frames.size() == 1, "a line not one message");
            const bool utf8 = QString::fromUtf8(payload).toUtf8() == payload;
            Check(frames[0].Opcode == (utf8 ? 1 : 2), "a line of the wrong kind");
            Check(frames[0].Payload == payload, "a line not as sent");
            continue;
        }
        case Wait: {
            now += std::chrono::seconds(length % 64);
            const bool due = now >= (pingSentAt ? *pingSentAt : lastHeard) + 30s;
            session.OnTimer(now);
            const QList<ServerFrame> frames = TakeFrames(session);
            if (pingSentAt && due) {
                Check(session.Ended() == WebSocketSession::End::TimedOut, "silence not ended");
            } else if (due) {
                Check(frames.size() == 1 && frames[0].Opcode == 9, "silence without a ping");
                pingSentAt = now;
            } else {
                Check(frames.isEmpty() && session.Ended() == WebSocketSession::End::None,
                      "a ping before its time");
            }
            continue;
        }
        case Close:
            input = ClientFrame(0x88, QByteArray("\x03\xe8", 2), key);
            clientClosed = true;
            break;
        }
        // Fed in two pieces, cut where the key says.
        const qsizetype cut = input.isEmpty() ? 0 : qsizetype(key) % input.size();
        session.Receive(input.constData(), std::size_t(cut), now);
        session.Receive(input.constData() + cut, std::size_t(input.size() - cut), now);
        if (!input.isEmpty()) {
            lastHeard = now;
            pingSentAt.reset();
        }
        reads += ReadAll(session);
        for (const ServerFrame& frame : TakeFrames(session)) {
            if (frame.Opcode == 10) {
                Check(!expectedPongs.empty() && frame.Payload == expectedPongs.front(),
                      "a pong that answers no ping");
                expectedPongs.pop_front();
            } else {
                Check(frame.Opcode == 8 && clientClosed, "an unasked frame");
                Check(frame.Payload == "\x03\xe8", "a close not echoed");
            }
        }
        Check(expectedPongs.empty(), "a ping not answered");
    }
    Check(reads == expectedReads, "the reads are not the messages");
    if (clientClosed)
        Check(session.Ended() == WebSocketSession::End::Orderly, "a close that did not end it");
    else if (session.Ended() != WebSocketSession::End::None)
        Check(session.Ended() == WebSocketSession::End::TimedOut, "an end without a cause");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    if (data[0] & 1)
        ScriptedRun(data + 1, size - 1);
    else
        RawRun(data + 1, size - 1);
    return 0;
}

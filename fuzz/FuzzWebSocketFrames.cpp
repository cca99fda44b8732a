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

#include "support/WebSocketFrames.h"
#include "support/WebSocketSessionIo.h"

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

// A masking key of the record's own, so that the masks vary as the payloads do.
MaskKey KeyOf(std::uint8_t seed)
{
    return {char(seed), char(seed * 7), char(seed * 13), char(~seed)};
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
        const MaskKey mask = KeyOf(key);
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
                input = Frame(0x80 | opcode, payload, mask);
            } else {
                // Cut between whole characters, a ping between the fragments.
                qsizetype cut = payload.size() / 2;
                while (text && cut > 0 && (quint8(payload[cut]) & 0xc0) == 0x80)
                    --cut;
                input = Frame(opcode, payload.left(cut), mask) + Frame(0x89, "between", mask)
                    + Frame(0x80, payload.mid(cut), mask);
                expectedPongs.push_back("between");
            }
            expectedReads += Pieces(payload);
            break;
        }
        case Ping:
            input = Frame(0x89, payload.left(125), mask);
            expectedPongs.push_back(payload.left(125));
            break;
        case Pong:
            input = Frame(0x8a, payload.left(125), mask);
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
            input = Frame(0x88, QByteArray("\x03\xe8", 2), mask);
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

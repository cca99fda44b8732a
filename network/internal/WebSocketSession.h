#pragma once

#include "network/internal/LayerOnly.h"
#include "network/internal/WebSocketFrameGuard.h"

#include <QByteArray>

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

struct wslay_event_context;

// The server's side of one WebSocket after the handshake, on libwslay's event API over the
// session's own buffers: bytes from the client go in with Receive, the reads the relay takes come
// out with Read, relayed lines go in with SendLine, and the bytes for the client come out of
// Output. It owns no socket and no timer; time comes in as arguments, so that the keep-alive can
// be driven by any clock.
//
// After every call but the const ones there may be new Output to write.
class WebSocketSession {
public:
    using Clock = std::chrono::steady_clock;

    // A read takes at most this much of a message, as a TCP client's read does.
    static constexpr std::size_t MaxRead = 255;
    // A message may be this long; a longer one closes with 1009.
    static constexpr std::size_t MaxMessage = 64 * 1024;
    // Silence for this long brings a ping; as long again after it without a word ends it.
    static constexpr Clock::duration KeepAlive = std::chrono::seconds(30);

    // How the session ended, if it did.
    enum class End {
        None, // still open
        Orderly, // the closing handshake is done on our side: write the Output, then end
        TimedOut, // the client stopped answering: end at once, without waiting for the Output
        Failed, // out of memory inside the framing: end at once
    };

    explicit WebSocketSession(Clock::time_point now);
    ~WebSocketSession();
    WebSocketSession(const WebSocketSession&) = delete;
    WebSocketSession& operator=(const WebSocketSession&) = delete;

    // Bytes the client sent.
    void Receive(const char* data, std::size_t size, Clock::time_point now);
    // The next piece of a message, at most MaxRead and at most capacity bytes, each call one
    // piece; -1 when none is there. An empty message gives no piece.
    qsizetype Read(char* buffer, std::size_t capacity);
    // Whether a Read would give a piece, or bytes received wait to be framed into pieces.
    bool HoldsReads() const;

    // One relayed line as one message: text when it is valid UTF-8, binary otherwise. Nothing
    // once the session is closing.
    void SendLine(const char* data, std::size_t size);

    // The bytes to write to the client, and how many of them were written.
    const QByteArray& Output() const { return FOutput; }
    void Written(std::size_t count);

    // When OnTimer is due next, and the keep-alive's step at that time (a ping, or the end).
    Clock::time_point NextTimer() const;
    void OnTimer(Clock::time_point now);

    End Ended() const { return FEnd; }
    // The close code this side sent, once it sent one (1000 to answer a close, 1002, 1007,
    // 1009 for the client's faults).
    std::optional<int> CloseCodeSent() const { return FCloseCodeSent; }

private:
    struct Callbacks;
    friend struct Callbacks;

    void Pump();
    void Flush();
    void Fail();

    wslay_event_context* FContext = nullptr;
    WebSocketFrameGuard FGuard;
    QByteArray FInput; // received, not yet taken by the framing
    std::deque<QByteArray> FPieces;
    std::size_t FPieceBytes = 0;
    QByteArray FOutput;
    Clock::time_point FLastHeard;
    std::optional<Clock::time_point> FPingSentAt;
    std::optional<int> FCloseCodeSent;
    End FEnd = End::None;
};

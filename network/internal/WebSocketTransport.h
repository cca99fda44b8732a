#pragma once

#include "network/internal/LayerOnly.h"

#include "network/internal/HttpRequestHead.h"
#include "network/internal/HttpRouter.h"
#include "network/internal/Transport.h"
#include "network/internal/WebSocketSession.h"

#include <QByteArray>
#include <chrono>
#include <memory>
#include <string>

struct wslay_frame_context;

// A browser client of the web port, over plain TCP or TLS (the inner transport). Its handshake
// is the inner one, then one HTTP request: the page and every other answer are written and the
// connection ends quietly (a refused WebSocket reported as a refusal); an upgrade makes it a
// client, its 101 going out with the first write. From then on it reads the pieces of the
// client's messages and writes each relayed line as one message.
//
// Bytes go out in whole frames: a write takes all it is given, and what the socket does not take
// yet stays here, ahead of anything newer, with the frames of the transport's own (a pong, a
// ping, a close) queued behind it, so that they never land inside a line's frame.
class WebSocketTransport final : public Transport {
public:
    // The head must be complete within headTime of now; the site says what is served.
    WebSocketTransport(std::unique_ptr<Transport> inner, int fd,
                       std::shared_ptr<const HttpSite> site, std::chrono::milliseconds headTime,
                       Clock::time_point now);
    ~WebSocketTransport() override;
    WebSocketTransport(const WebSocketTransport&) = delete;
    WebSocketTransport& operator=(const WebSocketTransport&) = delete;

    // Past the time limit an answer (408) is still to be written, and the peer to be let go.
    static constexpr std::chrono::milliseconds kGrace {5000};
    // After an answer that ends the connection, the peer's last bytes are read (and dropped) at
    // most this long, so that closing never resets the answer away.
    static constexpr std::chrono::milliseconds kDrainTime {2000};

    std::size_t Kind() const override { return TransportLabel("ws"); }
    bool HasHandshake() const override { return true; }
    Step Handshake() override;
    QString HandshakeFailure() const override { return FReason; }
    std::optional<Refusal> HandshakeRefusal() const override { return FRefusal; }
    std::chrono::milliseconds HandshakeGrace() const override { return kGrace; }

    // One piece of a message, at most size bytes; 0 once the client closed (in the framing or
    // below it) and every piece before that was read.
    long Read(void* buffer, std::size_t size) override;
    bool HoldsReadBytes() const override;
    // The line as one message: text when it is valid UTF-8, binary otherwise.
    QByteArrayView Frame(QByteArrayView line, std::string& room) const override;
    long Write(const iovec* parts, int count) override;
    std::size_t HeldForWrite() const override;
    bool ReadWantsWrite() const override;
    bool WriteWantsRead() const override { return FInner->WriteWantsRead(); }

    Clock::time_point NextTimer() const override;
    bool OnTimer(Clock::time_point now) override;

    // A close frame first, unless one went out already.
    void End() noexcept override;
    void Abort() noexcept override { FInner->Abort(); }

private:
    enum class Phase { Inner, Head, Answering, Draining, Finished, Open };

    // Reads the socket in chunks while it has bytes, handing each to take until take gives a
    // step; Waiting once the socket has nothing more, Failed when the peer is gone.
    template <class Take> Step ReadRounds(Take&& take);
    Step ReadHead(Clock::time_point now);
    Step Answer(const HttpAnswer& answer, Clock::time_point now);
    Step WriteAnswer(Clock::time_point now);
    Step Drain(Clock::time_point now);
    Step Finish() { return FPhase = Phase::Finished, Step::Failed; }
    // Moves what the framing made (pongs, pings, the close) behind what is pending.
    void TakeSessionOutput();
    // Writes what is pending; false when the connection failed.
    bool FlushPending();
    bool Flushed() const { return FPending.size() == FPendingFrom && FInner->HeldForWrite() == 0; }
    void Keep(const iovec* parts, int count, std::size_t from);
    void ReadAndDrop() noexcept;

    std::unique_ptr<Transport> FInner;
    int FFd;
    std::shared_ptr<const HttpSite> FSite;
    Phase FPhase = Phase::Inner;
    Clock::time_point FDeadline; // the head's, then the drain's
    std::chrono::milliseconds FHeadTime;
    std::unique_ptr<HttpRequestHead> FHead = std::make_unique<HttpRequestHead>();
    std::unique_ptr<WebSocketSession> FSession;
    wslay_frame_context* FFrames = nullptr; // makes the frames of the relayed lines
    mutable std::string* FRoom = nullptr; // where the frame being made goes
    QByteArray FPending; // from FPendingFrom on, whole frames to go out before anything newer
    qsizetype FPendingFrom = 0;
    bool FCloseQueued = false; // nothing goes out after the close frame
    bool FInnerEnded = false; // the client's end of stream below the framing
    QString FReason;
    std::optional<Refusal> FRefusal;
};

#pragma once

#include "network/internal/LayerOnly.h"

#include "network/AccessPolicy.h"
#include "network/ServerCounters.h"

#include <QByteArrayView>
#include <QString>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <sys/uio.h>

// What carries one connection's bytes on its non-blocking descriptor: plain socket calls, TLS
// over them, or a framing of messages over either. The connection keeps its life, its queue,
// its bounds and its events and asks the transport only to move bytes; no call ever waits.
//
// A framing transport holds the transport it frames over and answers every call through it:
// its handshake runs its own (an upgrade request) once the inner one is done, its reads hand
// out the payload of its messages, Frame makes each relayed line one message, End sends its
// closing message, and its wants are the inner transport's.
class Transport {
public:
    enum class Step { Done, Waiting, Failed };
    using Clock = std::chrono::steady_clock;

    virtual ~Transport() = default;

    // Whether the connection begins in a handshake, and becomes a client once it is done.
    virtual bool HasHandshake() const = 0;
    // Its place among the transports the server's figures name (kTransportLabels).
    virtual std::size_t Kind() const = 0;
    // Goes on with the handshake. Failed: HandshakeFailure() says why, as one line for the log.
    // Touches only this connection's own state: it runs on an io thread, while nothing else
    // calls the transport, and what it decides is read on the connection's thread afterwards.
    virtual Step Handshake() = 0;
    virtual QString HandshakeFailure() const = 0;
    // Why a Failed handshake refused the peer, if it did (a page of another origin): reported
    // as a refusal, not as a failure. Failed with neither a reason nor a refusal ends quietly
    // (an HTTP request that was answered).
    virtual std::optional<Refusal> HandshakeRefusal() const { return std::nullopt; }
    // How much longer than the handshake's time limit the connection may stay in it: a
    // transport that answers a late handshake itself (an HTTP 408) writes that answer meanwhile.
    virtual std::chrono::milliseconds HandshakeGrace() const { return {}; }

    // As recv: the bytes read (at most size), 0 at the peer's end of stream, -1 with errno
    // (EAGAIN: nothing yet; anything else: the connection failed).
    virtual long Read(void* buffer, std::size_t size) = 0;
    // Bytes read from the descriptor already and not yet handed out: the poller will not
    // report them.
    virtual bool HoldsReadBytes() const = 0;

    // The bytes of one relayed line as they go out: the line itself, or the line made one
    // message, in room or in a store of the transport's own that holds until the next call.
    virtual QByteArrayView Frame(QByteArrayView line, std::string& room) const = 0;
    // As SendSome, of the gathered parts: the bytes taken, -1 with errno when the connection
    // failed. Touches only this connection's own state: it runs on an io thread.
    virtual long Write(const iovec* parts, int count) = 0;
    // Bytes taken by Write, or of the transport's own (the answer to a ping), that have not
    // gone out yet: they go first on the next Write. The connection writes when this grows
    // after a read or a timer.
    virtual std::size_t HeldForWrite() const = 0;

    // A timer of the transport's own (a keep-alive, its handshake's deadline): when OnTimer is
    // due next, max() for none.
    virtual Clock::time_point NextTimer() const { return Clock::time_point::max(); }
    bool HasTimer() const { return NextTimer() != Clock::time_point::max(); }
    // Its time came. False: the connection ends at once (the peer stopped answering).
    virtual bool OnTimer(Clock::time_point now)
    {
        (void)now;
        return true;
    }

    // The readiness the transport needs next beside what the connection watches for: a read
    // that wants the socket writable, a write that wants it readable.
    virtual bool ReadWantsWrite() const = 0;
    virtual bool WriteWantsRead() const = 0;

    // The orderly end, before the descriptor is closed: tells the peer if the socket takes it
    // now, never waits for an answer.
    virtual void End() noexcept = 0;
    // The abortive end: the peer must not take what it got for the whole stream (a reset).
    virtual void Abort() noexcept = 0;
};

#pragma once

#include "network/internal/LayerOnly.h"

#include "network/internal/Transport.h"

#include <QString>
#include <cstddef>
#include <memory>
#include <sys/uio.h>

class TlsContext;
struct ssl_st;

// One connection's TLS, straight on its non-blocking descriptor: the handshake, reads of
// plaintext, writes of plaintext and the closing alert. No call ever waits. What a call could
// not finish is remembered as a want: a read that wants the socket writable (the peer's key
// update needs an answer) or a write that wants it readable; the connection watches for that
// and calls again.
//
// A write takes all it is given at once: what the socket does not take yet stays here, one
// contiguous copy, and goes out on the next calls before anything newer, as OpenSSL requires
// (the same bytes again, which may then come from the copy).
class TlsTransport final : public Transport {
public:
    // nullptr when OpenSSL cannot make the connection's state (out of memory).
    static std::unique_ptr<TlsTransport> Make(const TlsContext& context, int fd);
    ~TlsTransport() override;
    TlsTransport(const TlsTransport&) = delete;
    TlsTransport& operator=(const TlsTransport&) = delete;

    bool HasHandshake() const override { return true; }
    std::size_t Kind() const override { return TransportLabel("tls"); }
    // Goes on with the server's side of the handshake.
    Step Handshake() override;
    QString HandshakeFailure() const override { return FReason; }

    // As recv: the plaintext bytes read (at most size), 0 at the peer's end of stream
    // (close_notify, or the socket's end without it), -1 with errno (EAGAIN: nothing yet; a
    // bad record or a reset: a failure).
    long Read(void* buffer, std::size_t size) override;
    // Plaintext OpenSSL holds already: the poller will not report it.
    bool HoldsReadBytes() const override;
    QByteArrayView Frame(QByteArrayView line, std::string&) const override { return line; }
    // As SendSome: the bytes taken (all of them, unless an earlier write is still unfinished,
    // then 0), or -1 with errno when the connection failed.
    long Write(const iovec* parts, int count) override;
    // Plaintext taken by Write that has not gone out yet.
    std::size_t HeldForWrite() const override { return FHeldSize; }

    bool ReadWantsWrite() const override { return FReadWantsWrite; }
    bool WriteWantsRead() const override { return FWriteWantsRead; }

    // Sends close_notify if the socket takes it now; never waits for the peer's.
    void End() noexcept override;
    // A reset, with no close_notify before it.
    void Abort() noexcept override;

private:
    TlsTransport(ssl_st* ssl, int fd);
    enum class Attempted { Done, Waiting, Failed };
    // One SSL_write of all of data.
    Attempted Attempt(const char* data, std::size_t size);
    // Keeps a copy of parts for the retries.
    void Hold(const iovec* parts, int count, std::size_t total);
    void Release();
    long Failure(int error);

    ssl_st* FSsl;
    int FFd;
    std::unique_ptr<char[]> FHeld;
    std::size_t FHeldSize = 0;
    QString FReason;
    bool FReadWantsWrite = false;
    bool FWriteWantsRead = false;
    bool FBroken = false; // a fatal error: no close_notify may follow
};

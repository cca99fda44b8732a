#pragma once

// How a client's bytes travel to the relay: plain TCP, TLS over it, or a browser's WebSocket to
// the relay's web port (an opening handshake, then each write one masked client frame and each
// relayed line one server frame, whose payloads the reads hand out as one stream). The
// connecting, the sending and the reading of the load are the same for every transport; each
// client has one transport object, made by Transports, that does its handshake, reads and writes.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

struct ssl_ctx_st;
struct ssl_session_st;

namespace loadgen {

enum class TransportKind { Plain, Tls, WebSocket };

// Where a handshake stands after one step.
enum class HandshakeStep { Done, WantRead, WantWrite, Failed };

class ClientTransport {
public:
    virtual ~ClientTransport() = default;
    // One step of the transport's opening, on a connected socket; Done when bytes may flow.
    virtual HandshakeStep handshake(int fd) = 0;
    // As recv() and send(): the bytes moved, 0 at the peer's end, -1 with errno set (EAGAIN
    // when the transport must wait for the socket).
    virtual ssize_t read(int fd, char* data, size_t size) = 0;
    virtual ssize_t write(int fd, const char* data, size_t size) = 0;
    // The orderly end before the socket is closed (TLS: close_notify).
    virtual void shutdown() { }
    // Whether the handshake resumed an earlier session.
    virtual bool resumed() const { return false; }
};

// Makes every client's transport; for TLS it owns the context and, with resumption, the session
// each client offers.
class Transports {
public:
    Transports(TransportKind kind, bool resume);
    ~Transports();
    Transports(const Transports&) = delete;
    Transports& operator=(const Transports&) = delete;

    // Setup failures (no TLS context), empty when there is none.
    const std::string& problem() const { return FProblem; }
    // With resumption: connects once to 127.0.0.1:port and keeps the session the relay gave,
    // waiting a moment for its session tickets. False (with problem set) when the connection or
    // handshake failed; a relay that gives no ticket leaves nothing to offer, which is no failure.
    bool prime(uint16_t port);
    // Whether a resumable session is kept for the clients to offer.
    bool sessionOffered() const { return FSession != nullptr; }
    std::unique_ptr<ClientTransport> make() const;

private:
    TransportKind FKind;
    bool FResume;
    ssl_ctx_st* FContext = nullptr;
    ssl_session_st* FSession = nullptr;
    std::string FProblem;
};

} // namespace loadgen

#include "Transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <string>

namespace loadgen {

namespace {

class PlainTransport final : public ClientTransport {
public:
    HandshakeStep handshake(int) override { return HandshakeStep::Done; }
    ssize_t read(int fd, char* data, size_t size) override { return ::recv(fd, data, size, 0); }
    ssize_t write(int fd, const char* data, size_t size) override
    {
        return ::send(fd, data, size, MSG_NOSIGNAL);
    }
};

// One client's SSL object. A sender's is written by the main thread and read by a receiving
// thread, so every use of it holds the lock; no other client's lock is ever taken there.
class TlsTransport final : public ClientTransport {
public:
    TlsTransport(ssl_ctx_st* context, ssl_session_st* session)
        : FSsl(SSL_new(context))
    {
        SSL_set_connect_state(FSsl);
        if (session)
            SSL_set_session(FSsl, session);
    }
    ~TlsTransport() override { SSL_free(FSsl); }

    HandshakeStep handshake(int fd) override
    {
        const std::lock_guard<std::mutex> lock(FMutex);
        if (SSL_get_fd(FSsl) != fd)
            SSL_set_fd(FSsl, fd);
        ERR_clear_error();
        const int result = SSL_do_handshake(FSsl);
        if (result == 1)
            return HandshakeStep::Done;
        switch (SSL_get_error(FSsl, result)) {
        case SSL_ERROR_WANT_READ:
            return HandshakeStep::WantRead;
        case SSL_ERROR_WANT_WRITE:
            return HandshakeStep::WantWrite;
        default:
            return HandshakeStep::Failed;
        }
    }
    ssize_t read(int, char* data, size_t size) override
    {
        const std::lock_guard<std::mutex> lock(FMutex);
        ERR_clear_error();
        const int n = SSL_read(FSsl, data, int(size));
        return n > 0 ? n : failed(n);
    }
    // At most one record's worth at a time, so that a write retried after a wait is never
    // shorter than the one that had to wait.
    ssize_t write(int, const char* data, size_t size) override
    {
        const std::lock_guard<std::mutex> lock(FMutex);
        ERR_clear_error();
        const int n = SSL_write(FSsl, data, int(std::min<size_t>(size, 16384)));
        return n > 0 ? n : failed(n);
    }
    void shutdown() override
    {
        const std::lock_guard<std::mutex> lock(FMutex);
        SSL_shutdown(FSsl);
    }
    bool resumed() const override { return SSL_session_reused(FSsl) == 1; }

private:
    ssize_t failed(int result)
    {
        switch (SSL_get_error(FSsl, result)) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            errno = EAGAIN;
            return -1;
        case SSL_ERROR_ZERO_RETURN:
            return 0;
        case SSL_ERROR_SYSCALL:
            if (errno == 0)
                return 0; // the socket ended without close_notify
            return -1;
        default:
            errno = EPROTO;
            return -1;
        }
    }

    std::mutex FMutex;
    ssl_st* FSsl;
};

// A browser's client of the web port. Its reads unframe: the payloads of the relay's frames, one
// relayed line each, are handed out as one stream, the stream a TCP client gets; a ping is
// answered. Each write is one masked frame, one message the relay reads as a TCP client's bytes.
// A sender's object is written by the main thread and read (pings answered) by a receiving
// thread, so both hold the lock.
class WebSocketTransport final : public ClientTransport {
public:
    HandshakeStep handshake(int fd) override
    {
        if (!FAsked) {
            sockaddr_in peer {};
            socklen_t size = sizeof peer;
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size);
            const std::string request = "GET /messages HTTP/1.1\r\nHost: 127.0.0.1:"
                + std::to_string(ntohs(peer.sin_port))
                + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: "
                  "13\r\n\r\n";
            // A fresh connection's buffer takes a request of 150 bytes whole.
            if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
                return HandshakeStep::Failed;
            FAsked = true;
        }
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return HandshakeStep::WantRead;
            if (n <= 0)
                return HandshakeStep::Failed;
            FIn.append(buffer, size_t(n));
            const size_t end = FIn.find("\r\n\r\n");
            if (end == std::string::npos)
                continue;
            if (FIn.compare(0, 13, "HTTP/1.1 101 ") != 0)
                return HandshakeStep::Failed;
            FIn.erase(0, end + 4); // the first frames may have come with the answer
            return HandshakeStep::Done;
        }
    }

    // The socket's bytes unframed as they come: payload bytes go straight to data, a frame's
    // header and a ping's payload are gathered across reads.
    ssize_t read(int fd, char* data, size_t size) override
    {
        const std::lock_guard<std::mutex> lock(FMutex);
        size_t out = 0;
        if (!FIn.empty()) {
            // What came with the handshake's answer.
            const std::string early = std::move(FIn);
            FIn.clear();
            out = unframe(fd, early.data(), early.size(), data);
        }
        // Until the socket gives less than asked for: a receiver reads again only when a read
        // fills its buffer, so one that ends short must have drained the socket.
        while (!FClosed && out < size) {
            const size_t asked = size - out;
            const ssize_t n = ::recv(fd, data + out, asked, 0);
            if (n <= 0) {
                if (out > 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || n == 0)
                    return out > 0 ? ssize_t(out) : n;
                break;
            }
            out += unframe(fd, data + out, size_t(n), data + out);
            if (FBroken) {
                errno = EPROTO;
                return -1;
            }
            if (size_t(n) < asked)
                break;
        }
        if (out == 0 && !FClosed) {
            errno = EAGAIN; // only headers and control frames came
            return -1;
        }
        return ssize_t(out);
    }

    // One frame of at most 16 KiB, all of it or none: the rest of a frame the socket did not
    // take is written before this returns, waiting for the socket if it must, since a frame cut
    // short would end the connection.
    ssize_t write(int fd, const char* data, size_t size) override
    {
        const std::lock_guard<std::mutex> lock(FMutex);
        const size_t taken = std::min<size_t>(size, 16384);
        std::string frame;
        frame.push_back(char(0x82));
        if (taken < 126) {
            frame.push_back(char(0x80 | taken));
        } else {
            frame.push_back(char(0x80 | 126));
            frame.push_back(char(taken >> 8));
            frame.push_back(char(taken & 0xff));
        }
        const uint32_t key = FMaskKeys();
        char mask[4];
        std::memcpy(mask, &key, 4);
        frame.append(mask, 4);
        for (size_t i = 0; i < taken; ++i)
            frame.push_back(char(data[i] ^ mask[i % 4]));
        ssize_t first = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        if (first < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return -1; // none of it: the sender tries again
        if (first < 0 || !sendAll(fd, frame.data() + first, frame.size() - size_t(first)))
            return -1;
        return ssize_t(taken);
    }

private:
    // Walks bytes read, writing the payload of data frames to out (which may be where the bytes
    // are: the payload is never ahead of them); gives how much it wrote.
    size_t unframe(int fd, const char* bytes, size_t size, char* out)
    {
        size_t written = 0;
        for (size_t at = 0; at < size && !FClosed;) {
            if (FPayloadLeft == 0 && !FInPayload) {
                FHeader.push_back(bytes[at++]);
                const size_t need = headerSize();
                if (FHeader.size() < need)
                    continue;
                if (uint8_t(FHeader[1]) & 0x80) {
                    FBroken = true; // a relay never masks
                    return written;
                }
                FOpcode = uint8_t(FHeader[0]) & 0x0f;
                FPayloadLeft = payloadSize();
                FHeader.clear();
                FInPayload = true;
                FControl.clear();
            }
            const size_t taken = std::min(FPayloadLeft, size - at);
            if (FOpcode == 1 || FOpcode == 2 || FOpcode == 0) {
                std::memmove(out + written, bytes + at, taken);
                written += taken;
            } else {
                FControl.append(bytes + at, taken);
            }
            at += taken;
            FPayloadLeft -= taken;
            if (FPayloadLeft > 0)
                continue;
            FInPayload = false;
            if (FOpcode == 9)
                pong(fd, FControl.data(), FControl.size());
            else if (FOpcode == 8)
                FClosed = true;
        }
        return written;
    }

    size_t headerSize() const
    {
        if (FHeader.size() < 2)
            return 2;
        const size_t length = uint8_t(FHeader[1]) & 0x7f;
        return length == 126 ? 4 : length == 127 ? 10 : 2;
    }
    size_t payloadSize() const
    {
        const size_t length = uint8_t(FHeader[1]) & 0x7f;
        if (length < 126)
            return length;
        size_t total = 0;
        for (size_t i = 2; i < FHeader.size(); ++i)
            total = total << 8 | uint8_t(FHeader[i]);
        return total;
    }

    void pong(int fd, const char* payload, size_t length)
    {
        std::string frame {char(0x8A), char(0x80 | length), 0, 0, 0, 0};
        frame.append(payload, length); // masked with a key of zeros
        sendAll(fd, frame.data(), frame.size());
    }

    static bool sendAll(int fd, const char* data, size_t size)
    {
        while (size > 0) {
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n > 0) {
                data += n;
                size -= size_t(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return false;
            pollfd writable {fd, POLLOUT, 0};
            if (::poll(&writable, 1, 5000) <= 0)
                return false;
        }
        return true;
    }

    std::mutex FMutex;
    bool FAsked = false;
    bool FClosed = false;
    bool FBroken = false;
    std::string FIn; // what came with the handshake's answer
    std::string FHeader; // of the frame being read, until it is whole
    bool FInPayload = false;
    size_t FPayloadLeft = 0;
    int FOpcode = 0;
    std::string FControl; // a control frame's payload so far
    std::minstd_rand FMaskKeys {std::random_device {}()};
};

// A ticket the relay gave on the priming connection: the first resumable one is kept.
int keepSession(SSL* ssl, SSL_SESSION* session)
{
    auto*& kept = *static_cast<SSL_SESSION**>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (kept || !SSL_SESSION_is_resumable(session))
        return 0;
    kept = session;
    return 1; // the reference is ours now
}

} // namespace

Transports::Transports(TransportKind kind, bool resume)
    : FKind(kind)
    , FResume(resume)
{
    if (kind != TransportKind::Tls)
        return;
    FContext = SSL_CTX_new(TLS_client_method());
    if (!FContext) {
        FProblem = "no TLS client context";
        return;
    }
    // The relay's certificate is the run's own, made for it: nothing to verify it against.
    SSL_CTX_set_verify(FContext, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_mode(FContext, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

Transports::~Transports()
{
    if (FSession)
        SSL_SESSION_free(FSession);
    if (FContext)
        SSL_CTX_free(FContext);
}

bool Transports::prime(uint16_t port)
{
    if (!FResume || !FContext)
        return true;
    SSL_CTX_set_app_data(FContext, &FSession);
    SSL_CTX_set_session_cache_mode(FContext,
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(FContext, keepSession);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Tickets come after the handshake: read for them, a moment at most.
    const timeval wait {0, 300'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    SSL* ssl = SSL_new(FContext);
    bool connected = fd >= 0
        && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (connected) {
        SSL_set_fd(ssl, fd);
        connected = SSL_connect(ssl) == 1;
        char byte = 0;
        for (int i = 0; connected && !FSession && i < 3; ++i)
            SSL_read(ssl, &byte, 1);
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    if (fd >= 0)
        ::close(fd);
    SSL_CTX_sess_set_new_cb(FContext, nullptr);
    SSL_CTX_set_session_cache_mode(FContext, SSL_SESS_CACHE_OFF);
    if (!connected)
        FProblem = "the connection that fetches a session failed its handshake";
    return connected;
}

std::unique_ptr<ClientTransport> Transports::make() const
{
    if (FKind == TransportKind::Tls)
        return std::make_unique<TlsTransport>(FContext, FSession);
    if (FKind == TransportKind::WebSocket)
        return std::make_unique<WebSocketTransport>();
    return std::make_unique<PlainTransport>();
}

} // namespace loadgen

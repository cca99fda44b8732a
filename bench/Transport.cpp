#include "Transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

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
    return std::make_unique<PlainTransport>();
}

} // namespace loadgen

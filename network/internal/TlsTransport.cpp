#include "network/internal/TlsTransport.h"

#include "network/internal/SocketCalls.h"
#include "network/internal/TlsContext.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

namespace {

int DescriptorOf(BIO* bio)
{
    return int(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE on a vanished peer; this
// one uses the layer's socket calls, which never do.
int BioWrite(BIO* bio, const char* data, int size)
{
    BIO_clear_retry_flags(bio);
    const iovec part {const_cast<char*>(data), std::size_t(size)};
    const long sent = SendSome(DescriptorOf(bio), &part, 1);
    if (sent == 0 && size > 0) {
        BIO_set_retry_write(bio);
        return -1;
    }
    return int(sent);
}

int BioRead(BIO* bio, char* data, int size)
{
    BIO_clear_retry_flags(bio);
    const long received = ReceiveSome(DescriptorOf(bio), data, std::size_t(size));
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        BIO_set_retry_read(bio);
    if (received == 0 && size > 0)
        BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
    return int(received);
}

long BioControl(BIO* bio, int command, long, void*)
{
    // OpenSSL asks whether a read of nothing was the end of the stream, which it then tells
    // apart from a failure as an unexpected end of file.
    if (command == BIO_CTRL_EOF)
        return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD* SocketMethod()
{
    static BIO_METHOD* method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket");
        BIO_meth_set_write(made, BioWrite);
        BIO_meth_set_read(made, BioRead);
        BIO_meth_set_ctrl(made, BioControl);
        return made;
    }();
    return method;
}

QString FailureReason(SSL* ssl, int error)
{
    if (SSL_get_verify_result(ssl) != X509_V_OK)
        return QString::fromLatin1(X509_verify_cert_error_string(SSL_get_verify_result(ssl)));
    const unsigned long code = ERR_peek_last_error();
    if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        return QStringLiteral("closed by the client");
    if (code != 0) {
        const char* reason = ERR_reason_error_string(code);
        return QString::fromLatin1(reason ? reason : "protocol error");
    }
    if (error == SSL_ERROR_SYSCALL && errno != 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    return QStringLiteral("closed by the client");
}

} // namespace

std::unique_ptr<TlsTransport> TlsTransport::Make(const TlsContext& context, int fd)
{
    SSL* ssl = SSL_new(context.Handle());
    BIO* bio = ssl ? BIO_new(SocketMethod()) : nullptr;
    if (!bio) {
        SSL_free(ssl);
        ERR_clear_error();
        return nullptr;
    }
    BIO_set_data(bio, reinterpret_cast<void*>(std::intptr_t(fd)));
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);
    SSL_set_accept_state(ssl);
    return std::unique_ptr<TlsTransport>(new TlsTransport(ssl, fd));
}

TlsTransport::TlsTransport(ssl_st* ssl, int fd)
    : FSsl(ssl)
    , FFd(fd)
{ }

TlsTransport::~TlsTransport()
{
    SSL_free(FSsl);
}

TlsTransport::Step TlsTransport::Handshake()
{
    ERR_clear_error();
    errno = 0;
    const int result = SSL_do_handshake(FSsl);
    if (result == 1)
        return Step::Done;
    const int error = SSL_get_error(FSsl, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        FReadWantsWrite = error == SSL_ERROR_WANT_WRITE;
        return Step::Waiting;
    }
    FReason = FailureReason(FSsl, error);
    FBroken = true;
    ERR_clear_error();
    return Step::Failed;
}

long TlsTransport::Read(void* buffer, std::size_t size)
{
    FReadWantsWrite = false;
    ERR_clear_error();
    errno = 0;
    const int result = SSL_read(FSsl, buffer, int(size));
    if (result > 0)
        return result;
    const int error = SSL_get_error(FSsl, result);
    if (error == SSL_ERROR_ZERO_RETURN)
        return 0;
    if (error == SSL_ERROR_SSL
        && ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        // The peer's end of stream without close_notify: a client that simply left, as with a
        // TCP FIN. The session can send nothing more, close_notify included.
        FBroken = true;
        ERR_clear_error();
        return 0;
    }
    if (error == SSL_ERROR_WANT_WRITE)
        FReadWantsWrite = true;
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        errno = EAGAIN;
        return -1;
    }
    return Failure(error);
}

bool TlsTransport::HoldsReadBytes() const
{
    return SSL_pending(FSsl) > 0;
}

long TlsTransport::Write(const iovec* parts, int count)
{
    if (FHeldSize > 0) {
        if (Attempt(FHeld.get(), FHeldSize) != Attempted::Done)
            return FBroken ? -1 : 0;
        Release();
    }
    std::size_t total = 0;
    for (int i = 0; i < count; ++i)
        total += parts[i].iov_len;
    if (total == 0)
        return 0;
    if (count == 1) {
        // The usual case, one contiguous range: written from where it is, and copied only when
        // the socket does not take all of it, since the retry needs the same bytes again.
        const Attempted attempted = Attempt(static_cast<const char*>(parts[0].iov_base), total);
        if (attempted == Attempted::Waiting)
            Hold(parts, count, total);
        return attempted == Attempted::Failed ? -1 : long(total);
    }
    // Several parts are made one contiguous copy, so that one SSL_write makes records of up to
    // 16 KiB of all of them.
    Hold(parts, count, total);
    if (Attempt(FHeld.get(), FHeldSize) == Attempted::Done)
        Release();
    return FBroken ? -1 : long(total);
}

void TlsTransport::Hold(const iovec* parts, int count, std::size_t total)
{
    FHeld = std::make_unique<char[]>(total);
    std::size_t at = 0;
    for (int i = 0; i < count; at += parts[i].iov_len, ++i)
        std::memcpy(FHeld.get() + at, parts[i].iov_base, parts[i].iov_len);
    FHeldSize = total;
}

void TlsTransport::Release()
{
    FHeld.reset();
    FHeldSize = 0;
}

TlsTransport::Attempted TlsTransport::Attempt(const char* data, std::size_t size)
{
    FWriteWantsRead = false;
    ERR_clear_error();
    errno = 0;
    const int result = SSL_write(FSsl, data, int(size));
    if (result > 0)
        return Attempted::Done;
    const int error = SSL_get_error(FSsl, result);
    if (error == SSL_ERROR_WANT_READ)
        FWriteWantsRead = true;
    else if (error != SSL_ERROR_WANT_WRITE) {
        Failure(error);
        return Attempted::Failed;
    }
    return Attempted::Waiting;
}

long TlsTransport::Failure(int error)
{
    FBroken = true;
    // A protocol error has no errno of its own.
    if (error != SSL_ERROR_SYSCALL || errno == 0)
        errno = EPROTO;
    ERR_clear_error();
    return -1;
}

void TlsTransport::Abort() noexcept
{
    ResetOnClose(FFd);
}

void TlsTransport::End() noexcept
{
    if (FBroken || !SSL_is_init_finished(FSsl))
        return;
    ERR_clear_error();
    SSL_shutdown(FSsl);
    ERR_clear_error();
}

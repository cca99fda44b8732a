/*
 * Runs an OpenSSL client over the socket that FTcp owns. The first handshake step creates FSsl,
 * which stays null until then and marks that TLS has begun. The waiting calls repeat a single step
 * through PumpUntil, where a wish to read or write means "try again". A failed handshake stays in
 * FError and an ended stream in FEnd, so later calls do not retry them.
 */
#include "support/TlsClient.h"

#include "support/TlsFiles.h"

#include <csignal>
#include <openssl/err.h>
#include <openssl/ssl.h>

TlsClient::TlsClient(const char* sourceAddress)
    : FTcp(sourceAddress)
    , FContext(SSL_CTX_new(TLS_client_method()))
{
    // OpenSSL writes to its socket with write(2): a server that has closed must not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    SSL_CTX_load_verify_file(FContext, TlsFiles::Path("ca.pem").toLocal8Bit().constData());
    SSL_CTX_set_verify(FContext, SSL_VERIFY_PEER, nullptr);
    // Each write one record, written whole.
    SSL_CTX_set_mode(FContext, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

TlsClient::~TlsClient()
{
    SSL_free(FSsl);
    SSL_CTX_free(FContext);
}

// Call before the first handshake step: SSL_new takes the certificate and key from the context, so
// a later change does not reach an existing FSsl.
void TlsClient::UseCertificate(const QString& certificate, const QString& key)
{
    SSL_CTX_use_certificate_chain_file(FContext, certificate.toLocal8Bit().constData());
    SSL_CTX_use_PrivateKey_file(FContext, key.toLocal8Bit().constData(), SSL_FILETYPE_PEM);
}

bool TlsClient::Connect(int port, int timeoutMs)
{
    return FTcp.Connect(port, timeoutMs) && Handshake(timeoutMs);
}

bool TlsClient::Handshake(int timeoutMs)
{
    // The pump also ends on a failed handshake, so its result alone does not mean success.
    return PumpUntil([this] { return StepHandshake(); }, timeoutMs) && FError.isEmpty()
        && SSL_is_init_finished(FSsl);
}

bool TlsClient::StepHandshake()
{
    if (!FSsl) {
        FSsl = SSL_new(FContext);
        SSL_set_fd(FSsl, FTcp.Handle());
        SSL_set_connect_state(FSsl);
    }
    if (!FError.isEmpty() || SSL_is_init_finished(FSsl))
        return true;
    // SSL_get_error consults the thread's error queue, where a leftover entry from another
    // connection would turn a plain wait into a failure.
    ERR_clear_error();
    const int result = SSL_do_handshake(FSsl);
    if (result == 1)
        return true;
    const int error = SSL_get_error(FSsl, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
        return false;
    const unsigned long code = ERR_get_error();
    // The text must not be empty, as an empty FError stands for no failure; "closed" covers an
    // empty queue.
    FError = QString::fromLatin1(code ? ERR_reason_error_string(code) : "closed");
    return true;
}

bool TlsClient::Send(QByteArrayView bytes, int timeoutMs)
{
    bool failed = false;
    // Returns true on success and on a fatal error alike, to stop the pump; failed tells the two
    // apart.
    auto write = [&] {
        ERR_clear_error();
        const int result = SSL_write(FSsl, bytes.data(), int(bytes.size()));
        if (result > 0)
            return true;
        const int error = SSL_get_error(FSsl, result);
        failed = error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ;
        return failed;
    };
    return FSsl && PumpUntil(write, timeoutMs) && !failed;
}

void TlsClient::Pull()
{
    // One SSL_read returns data from at most one record, so it repeats until OpenSSL needs more
    // from the socket or the stream ends.
    while (FSsl && !FEnd) {
        char buffer[16384];
        ERR_clear_error();
        const int result = SSL_read(FSsl, buffer, sizeof buffer);
        if (result > 0) {
            FReceived.append(buffer, result);
            continue;
        }
        const int error = SSL_get_error(FSsl, result);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
            return;
        // OpenSSL reports this value only after a close_notify; a bare TCP close ends the stream
        // with the flag false.
        FCloseNotify = error == SSL_ERROR_ZERO_RETURN;
        FEnd = true;
    }
}

const QByteArray& TlsClient::Received()
{
    Pull();
    return FReceived;
}

bool TlsClient::WaitForBytes(qsizetype count, int timeoutMs)
{
    return PumpUntil([&] { return Received().size() >= count; }, timeoutMs);
}

bool TlsClient::WaitForEnd(int timeoutMs)
{
    if (!FSsl) // no handshake yet: the plain socket's end
        return FTcp.WaitForEnd(timeoutMs);
    return PumpUntil(
        [this] {
            Pull();
            return FEnd;
        },
        timeoutMs);
}

void TlsClient::SendCloseNotify()
{
    if (FSsl)
        SSL_shutdown(FSsl);
}

#pragma once

#include "support/LoopbackClient.h"

#include <QByteArray>
#include <QString>

struct ssl_ctx_st;
struct ssl_st;

// A TLS client of the test's own on a LoopbackClient's socket: it trusts the test CA, may
// present a certificate, and writes each Send as one TLS record. Its waits are bounded and
// keep the Qt event loop turning, like the plain client's.
class TlsClient {
public:
    explicit TlsClient(const char* sourceAddress = nullptr);
    ~TlsClient();
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    LoopbackClient& Tcp() { return FTcp; }
    // Presents this certificate and key (paths of PEM files) in the handshake.
    void UseCertificate(const QString& certificate, const QString& key);

    // Connects and completes the handshake; false when either fails (HandshakeError says why).
    bool Connect(int port, int timeoutMs = 5000);
    // The handshake alone, on a socket Tcp() has connected.
    bool Handshake(int timeoutMs = 5000);
    // The handshake without waiting, begun on the first call: true once it is over, done or
    // failed (HandshakeError says why), so that a test can drive many clients' at once.
    bool StepHandshake();
    QString HandshakeError() const { return FError; }
    // One SSL_write of all of bytes (one record up to 16 KiB), waiting while the socket is full.
    bool Send(QByteArrayView bytes, int timeoutMs = 5000);
    // The plaintext received so far, after reading what has arrived without waiting.
    const QByteArray& Received();
    bool WaitForBytes(qsizetype count, int timeoutMs = 5000);
    // True once the server ended the stream; GotCloseNotify tells whether it said so in TLS.
    bool WaitForEnd(int timeoutMs = 5000);
    bool GotCloseNotify() const { return FCloseNotify; }
    // Sends close_notify: the end of this client's stream.
    void SendCloseNotify();

private:
    void Pull();

    LoopbackClient FTcp;
    ssl_ctx_st* FContext = nullptr;
    ssl_st* FSsl = nullptr;
    QByteArray FReceived;
    QString FError;
    bool FEnd = false;
    bool FCloseNotify = false;
};

/*
 * Turns a listener's TLS settings into a configured OpenSSL server context, or into one line of
 * text saying why that failed. The constructor makes the context and Configure fills it in a fixed
 * order: the pairing of the file names, the certificate, the key, then the client CAs. The helpers
 * report trouble by throwing Problem, which the constructor turns into ESocketError once the
 * context is freed. TlsSettingsProblem runs the same path only for its message.
 */
#include "network/internal/TlsContext.h"

#include "network/ESocketError.h"

#include <QFile>
#include <memory>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace {

// Thrown by the helpers below and caught in TlsContext's constructor, so it does not leave this
// layer of helpers.
struct Problem {
    QString Text;
};

// Free is part of the type, so these pointers carry no extra state. It must return void, which is
// why Bio uses BIO_free_all: BIO_free returns an int.
template <class T, void (*Free)(T*)> struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509, X509_free>>;

// The last error OpenSSL queued, as its own short text, and the queue emptied.
QString OpenSslReason()
{
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    const char* reason = code ? ERR_reason_error_string(code) : nullptr;
    return reason ? QString::fromLatin1(reason) : QStringLiteral("unreadable");
}

Bio OpenFile(const QString& path, const char* what)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Problem {QStringLiteral("cannot read the TLS %1 file %2: %3")
                           .arg(QLatin1String(what), path, file.errorString())};
    const QByteArray bytes = file.readAll();
    Bio bio(BIO_new(BIO_s_mem()));
    // The memory BIO copies the bytes, so the array may go when this function returns.
    BIO_write(bio.get(), bytes.constData(), int(bytes.size()));
    return bio;
}

void LoadCertificateChain(SSL_CTX* context, const QString& path)
{
    Bio bio = OpenFile(path, "certificate");
    // Each PEM read goes on where the last one stopped, so the first certificate in the file must
    // be the server's own.
    Certificate leaf(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!leaf || SSL_CTX_use_certificate(context, leaf.get()) != 1)
        throw Problem {
            QStringLiteral("the TLS certificate file %1 holds no usable certificate").arg(path)};
    // The rest of the file is the chain, in order.
    while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        // On success the context owns next; only a refused certificate is still ours to free.
        if (SSL_CTX_add0_chain_cert(context, next) != 1) {
            X509_free(next);
            throw Problem {
                QStringLiteral("the TLS certificate file %1: %2").arg(path, OpenSslReason())};
        }
    }
    // Left queued, it could be reported later as the reason for an unrelated failure.
    ERR_clear_error(); // the end of the file reads as an error
}

void LoadKey(SSL_CTX* context, const QString& path, const QString& certificatePath)
{
    Bio bio = OpenFile(path, "key");
    Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key)
        throw Problem {QStringLiteral("the TLS key file %1 holds no usable private key (%2)")
                           .arg(path, OpenSslReason())};
    // The key is checked against the certificate already in the context, so LoadCertificateChain
    // has to run first.
    if (SSL_CTX_use_PrivateKey(context, key.get()) != 1 || SSL_CTX_check_private_key(context) != 1)
        throw Problem {QStringLiteral("the TLS key %1 does not match the certificate %2")
                           .arg(path, certificatePath)};
}

void RequireClientCertificates(SSL_CTX* context, const QString& path)
{
    Bio bio = OpenFile(path, "client CA");
    // The store stays the context's own and is not freed here.
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    int count = 0;
    while (X509* ca = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, ca);
        // The subject name belongs to ca, which is freed next, so the list needs its own copy. The
        // store holds its own reference to ca.
        sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(ca)));
        X509_free(ca);
        ++count;
    }
    ERR_clear_error();
    // The names a client is told to pick its certificate by.
    SSL_CTX_set_client_CA_list(context, names);
    // Tested only after the list was handed over: the context owns names by now, so throwing does
    // not leak it.
    if (count == 0)
        throw Problem {QStringLiteral("the TLS client CA file %1 holds no certificate").arg(path)};
    // SSL_VERIFY_PEER alone would still admit a client that presents no certificate; the second
    // flag makes that fail the handshake.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
}

void CheckHalves(const TlsSettings& settings)
{
    if (settings.CertificateFile.isEmpty() != settings.KeyFile.isEmpty())
        throw Problem {settings.KeyFile.isEmpty()
                           ? QStringLiteral("a TLS certificate needs its key")
                           : QStringLiteral("a TLS key needs its certificate")};
    // Past the first test both names are set or both are empty, so testing one speaks for the
    // pair.
    if (settings.CertificateFile.isEmpty())
        throw Problem {QStringLiteral("a TLS client CA needs a TLS certificate and key")};
}

void Configure(SSL_CTX* context, const TlsSettings& settings)
{
    CheckHalves(settings);
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // Idle connections give their record buffers back; a pending write may be resumed from
    // the connection's queue after it moved.
    SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A peer's plain end of stream is its end of stream, as over TCP; renegotiation is a way
    // to make the server work for nothing.
    SSL_CTX_set_options(context,
                        SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION
                            | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(context, 0);
    LoadCertificateChain(context, settings.CertificateFile);
    LoadKey(context, settings.KeyFile, settings.CertificateFile);
    if (!settings.ClientCaFile.isEmpty())
        RequireClientCertificates(context, settings.ClientCaFile);
}

} // namespace

TlsContext::TlsContext(const TlsSettings& settings)
    : FContext(SSL_CTX_new(TLS_server_method()))
{
    if (!FContext)
        throw ESocketError(QStringLiteral("cannot set up TLS: %1").arg(OpenSslReason()));
    try {
        Configure(FContext, settings);
    } catch (const Problem& problem) {
        // A constructor that throws gets no destructor call, so the context has to be freed here.
        SSL_CTX_free(std::exchange(FContext, nullptr));
        ERR_clear_error();
        throw ESocketError(problem.Text);
    }
}

TlsContext::~TlsContext()
{
    SSL_CTX_free(FContext);
}

QString TlsSettingsProblem(const TlsSettings& settings)
{
    try {
        // A full trial: the files are read and the key is matched, then the context is discarded.
        // An empty result means the settings worked at this moment.
        TlsContext context(settings);
    } catch (const ESocketError& error) {
        return error.Message();
    }
    return {};
}

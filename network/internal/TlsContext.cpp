#include "network/internal/TlsContext.h"

#include "network/ESocketError.h"

#include <QFile>
#include <cstring>
#include <memory>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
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
    if (settings.CertificateFile.isEmpty())
        throw Problem {
            settings.ClientCaFile.isEmpty()
                ? QStringLiteral("TLS without resumption needs a TLS certificate and key")
                : QStringLiteral("a TLS client CA needs a TLS certificate and key")};
}

// A ticket lives at most this long, whatever its key.
constexpr long kTicketSeconds = 2 * 60 * 60;

// Where an SSL_CTX keeps its ticket keys, deleted with it.
int TicketKeysIndex()
{
    static const int index = SSL_CTX_get_ex_new_index(
        0, nullptr, nullptr, nullptr, [](void*, void* keys, CRYPTO_EX_DATA*, int, long, void*) {
            delete static_cast<TicketKeys*>(keys);
        });
    return index;
}

// Sets cipher and mac up to seal (or open) a ticket with key and iv.
bool UseTicketKey(const TicketKeys::Key& key, const unsigned char* iv, EVP_CIPHER_CTX* cipher,
                  EVP_MAC_CTX* mac, bool seal)
{
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(
            OSSL_MAC_PARAM_KEY, const_cast<unsigned char*>(key.Mac.data()), key.Mac.size()),
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_end(),
    };
    return EVP_CipherInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.Cipher.data(), iv,
                             seal ? 1 : 0)
        == 1
        && EVP_MAC_CTX_set_params(mac, params) == 1;
}

// OpenSSL's ticket callback: 1 sealed or opened, 2 opened with the previous period's key (the
// client is given a new ticket), 0 no ticket (none is sent, or the client's is not taken and the
// handshake is a full one), -1 a failure that ends the handshake.
int SealOrOpenTicket(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                     EVP_MAC_CTX* mac, int seal)
{
    // A TLS 1.2 ticket is sent in the clear and holds the session's own secret, so anyone who
    // recorded the connection and later got the ticket key could read all of it.
    if (SSL_version(ssl) < TLS1_3_VERSION)
        return 0;
    auto* keys
        = static_cast<TicketKeys*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), TicketKeysIndex()));
    if (seal) {
        std::optional<TicketKeys::Key> key = keys->Current();
        const int ivLength = EVP_CIPHER_get_iv_length(EVP_aes_256_cbc());
        if (!key || RAND_bytes(iv, ivLength) != 1)
            return 0;
        std::memcpy(name, key->Name.data(), key->Name.size());
        const bool ready = UseTicketKey(*key, iv, cipher, mac, true);
        OPENSSL_cleanse(&*key, sizeof *key);
        return ready ? 1 : -1;
    }
    std::optional<TicketKeys::Found> found = keys->Find(name);
    if (!found)
        return 0;
    const bool ready = UseTicketKey(found->Value, iv, cipher, mac, false);
    const bool renew = found->Renew;
    OPENSSL_cleanse(&found->Value, sizeof found->Value);
    return !ready ? -1 : renew ? 2 : 1;
}

// Stateless TLS 1.3 tickets under keys that change with clock, or none at all.
void ConfigureResumption(SSL_CTX* context, bool resumption, TicketKeys::Clock clock)
{
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    if (!resumption) {
        SSL_CTX_set_num_tickets(context, 0);
        SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
        return;
    }
    // One ticket a handshake: a relay's client reconnects once at a time, and each resumed
    // handshake brings it a fresh one.
    SSL_CTX_set_num_tickets(context, 1);
    SSL_CTX_set_timeout(context, kTicketSeconds);
    // A resumed session must have been made by this server for the same clients; OpenSSL
    // refuses to resume one with verified clients without this.
    static constexpr unsigned char kSessionContext[] = "vornel-server";
    SSL_CTX_set_session_id_context(context, kSessionContext, sizeof kSessionContext - 1);
    SSL_CTX_set_ex_data(context, TicketKeysIndex(), new TicketKeys(std::move(clock)));
    SSL_CTX_set_tlsext_ticket_key_evp_cb(context, SealOrOpenTicket);
}

void Configure(SSL_CTX* context, const TlsSettings& settings, TicketKeys::Clock clock)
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
    ConfigureResumption(context, settings.Resumption, std::move(clock));
    LoadCertificateChain(context, settings.CertificateFile);
    LoadKey(context, settings.KeyFile, settings.CertificateFile);
    if (!settings.ClientCaFile.isEmpty())
        RequireClientCertificates(context, settings.ClientCaFile);
}

} // namespace

TlsContext::TlsContext(const TlsSettings& settings, TicketKeys::Clock clock)
    : FContext(SSL_CTX_new(TLS_server_method()))
{
    if (!FContext)
        throw ESocketError(QStringLiteral("cannot set up TLS: %1").arg(OpenSslReason()));
    try {
        Configure(FContext, settings, std::move(clock));
    } catch (const Problem& problem) {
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

// The TLS read path: a fuzz input is a script for one client of a TLS listener on loopback. Its
// first byte chooses whether the client completes its handshake. One that does not sends the
// rest of the input as raw bytes where its handshake should be: the server must close it
// without a connect event and without any read. One that does then sends TLS records of any
// size and content, pauses, injects raw bytes into the TLS stream or ends with close_notify.
// Every read the server makes must be 1 to 255 bytes, and the reads together must be exactly
// the plaintext sent before any raw bytes; a connection whose stream was damaged must be closed.
// The certificate and key are made in memory at start-up and written to a temporary folder.
#include "network/TServerSocket.h"
#include "network/TServerWinSocket.h"
#include "runtime/Guard.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kMaxActions = 48;

void Check(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "TLS read path differs: %s\n", what);
        std::abort();
    }
}

// A self-signed certificate and its key, as PEM files in folder.
TlsSettings MakeServerFiles(const QTemporaryDir& folder)
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("fuzz"), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509_sign(certificate, key, EVP_sha256());
    const TlsSettings settings {folder.filePath("server.pem"), folder.filePath("server.key"), {}};
    FILE* file = std::fopen(qPrintable(settings.CertificateFile), "w");
    PEM_write_X509(file, certificate);
    std::fclose(file);
    file = std::fopen(qPrintable(settings.KeyFile), "w");
    PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(file);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return settings;
}

class Harness {
public:
    Harness()
        : FServer(nullptr)
        , FClientContext(SSL_CTX_new(TLS_client_method()))
    {
        ServerSettings settings;
        settings.Tls = MakeServerFiles(FFolder);
        settings.HandshakeTime = std::chrono::milliseconds(200);
        FServer.Socket()->Configure(settings);
        FServer.OnClientConnect = [this](TObject*, TCustomWinSocket*) { ++FConnects; };
        FServer.OnClientDisconnect = [this](TObject*, TCustomWinSocket*) { ++FDisconnects; };
        FServer.OnClientRead = [this](TObject*, TCustomWinSocket* socket) {
            char buffer[512];
            const int got = socket->ReceiveBuf(buffer, sizeof buffer);
            Check(got >= 1 && got <= 255, "a read of 1 to 255 bytes");
            FRead.append(buffer, got);
        };
        FServer.SetActive(true);
        FPort = FServer.Socket()->LocalPort();
        // A protocol error of an admitted client is its box; boxes would block.
        SetExceptionHandler([](std::exception_ptr) {});
    }

    void Run(const std::uint8_t* data, std::size_t size)
    {
        FData = data;
        FEnd = data + size;
        FRead.clear();
        FSent.clear();
        FConnects = FDisconnects = 0;
        FDamaged = false;
        Connect();
        if (Take() & 1)
            RunAdmitted();
        else
            RunRefused();
        Finish();
    }

private:
    std::uint8_t Take() { return FData < FEnd ? *FData++ : 0; }

    void Connect()
    {
        FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(std::uint16_t(FPort));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(FFd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }

    void RunRefused()
    {
        SendRaw(FData, std::size_t(FEnd - FData));
        FData = FEnd;
        Check(WaitFor([&] { return PeerClosed(); }, 3000), "a refused handshake is closed");
        Check(FConnects == 0 && FRead.isEmpty(), "no event for a refused handshake");
    }

    void RunAdmitted()
    {
        FSsl = SSL_new(FClientContext);
        SSL_set_fd(FSsl, FFd);
        SSL_set_connect_state(FSsl);
        Check(WaitFor([&] { return SSL_do_handshake(FSsl) == 1; }, 3000), "handshake done");
        Check(WaitFor([&] { return FConnects == 1; }, 3000), "one connect event");
        for (int action = 0; action < kMaxActions && FData < FEnd && !FDamaged; ++action)
            Act(Take());
        if (FDamaged) {
            // Damage may look like the start of a long record: the end of stream settles it.
            ::shutdown(FFd, SHUT_WR);
            Check(WaitFor([&] { return FDisconnects == 1; }, 3000), "a damaged stream closes");
            Check(FSent.startsWith(FRead), "reads before the damage are what was sent");
            return;
        }
        Check(WaitFor([&] { return FRead.size() >= FSent.size(); }, 3000), "everything read");
        Check(FRead == FSent, "the reads are the plaintext sent");
    }

    void Act(std::uint8_t action)
    {
        switch (action % 4) {
        case 0:
        case 1: {
            // A record of up to 4 KiB, its bytes from the input, repeated as needed.
            const int length = 1 + ((Take() << 8 | Take()) % 4096);
            QByteArray record;
            for (int i = 0; i < length; ++i)
                record += char(FData < FEnd ? FData[i % (FEnd - FData)] : i);
            FData += std::min<std::ptrdiff_t>(Take() % 64, FEnd - FData);
            Check(WaitFor([&] { return SSL_write(FSsl, record.data(), int(record.size())) > 0; },
                          3000),
                  "the client's write goes through");
            FSent += record;
            break;
        }
        case 2:
            for (int i = Take() % 8; i >= 0; --i)
                QCoreApplication::processEvents();
            break;
        default:
            if (Take() & 1) {
                SSL_shutdown(FSsl);
                Check(WaitFor([&] { return FDisconnects == 1; }, 3000), "close_notify ends it");
                Check(FRead == FSent, "everything before close_notify read");
                FData = FEnd;
            } else {
                const std::size_t length = 1 + Take() % 32;
                const std::size_t available = std::min(length, std::size_t(FEnd - FData));
                if (available > 0) {
                    // Whatever is read of a record already in flight is still its plaintext.
                    SendRaw(FData, available);
                    FData += available;
                    FDamaged = true;
                }
            }
        }
    }

    void SendRaw(const std::uint8_t* bytes, std::size_t size)
    {
        std::size_t done = 0;
        WaitFor(
            [&] {
                const long sent = ::send(FFd, bytes + done, size - done, MSG_NOSIGNAL);
                if (sent > 0)
                    done += std::size_t(sent);
                return done == size || (sent < 0 && errno != EAGAIN);
            },
            3000);
    }

    bool PeerClosed()
    {
        char buffer[4096];
        const long got = ::recv(FFd, buffer, sizeof buffer, MSG_DONTWAIT);
        return got == 0 || (got < 0 && errno != EAGAIN);
    }

    template <class Done> bool WaitFor(Done done, int timeoutMs)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < until) {
            ERR_clear_error();
            if (done())
                return true;
            QCoreApplication::processEvents();
            ::usleep(100);
        }
        return done();
    }

    void Finish()
    {
        SSL_free(std::exchange(FSsl, nullptr));
        ::close(std::exchange(FFd, -1));
        ERR_clear_error();
        // The server forgets the connection before the next input.
        Check(WaitFor([&] { return FServer.Socket()->HeldConnections() == 0; }, 3000),
              "the connection is freed");
    }

    QTemporaryDir FFolder;
    TServerSocket FServer;
    SSL_CTX* FClientContext;
    SSL* FSsl = nullptr;
    int FFd = -1;
    int FPort = 0;
    const std::uint8_t* FData = nullptr;
    const std::uint8_t* FEnd = nullptr;
    QByteArray FSent, FRead;
    int FConnects = 0, FDisconnects = 0;
    bool FDamaged = false;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication application(*argc, *argv);
    std::signal(SIGPIPE, SIG_IGN); // the client's writes to a server that closed
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Harness harness;
    harness.Run(data, size);
    return 0;
}

// Session resumption with the listener's TLS settings: a TLS 1.3 client that got a ticket skips
// the full handshake next time, for as long as the ticket's key is kept (its period and the
// next), also when client certificates are required; TLS 1.2 clients and a server without
// resumption give no ticket. The server's clock is the test's own, so that twelve hours pass at
// once. Each handshake runs between two OpenSSL objects joined in memory, so that only the
// server's settings and keys decide.
#include "network/internal/TicketKeys.h"
#include "network/internal/TlsContext.h"
#include "support/TlsFiles.h"

#include <QTest>
#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

struct SessionFree {
    void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using Session = std::unique_ptr<SSL_SESSION, SessionFree>;

// One client's connection to the server, in memory.
class Connection {
public:
    Connection(SSL_CTX* client, SSL_CTX* server, SSL_SESSION* offered)
        : FClient(SSL_new(client))
        , FServer(SSL_new(server))
    {
        BIO* clientEnd = nullptr;
        BIO* serverEnd = nullptr;
        BIO_new_bio_pair(&clientEnd, 0, &serverEnd, 0);
        SSL_set_bio(FClient, clientEnd, clientEnd);
        SSL_set_bio(FServer, serverEnd, serverEnd);
        if (offered)
            SSL_set_session(FClient, offered);
        SSL_set_connect_state(FClient);
        SSL_set_accept_state(FServer);
    }
    ~Connection()
    {
        // As a client that ends its connection in order: OpenSSL marks the session of one that
        // did not as not to be resumed.
        SSL_shutdown(FClient);
        SSL_free(FClient);
        SSL_free(FServer);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Both sides' handshakes, then a read on the client's side that takes what the server sent
    // after its own (the ticket). False when either side failed.
    bool Handshake()
    {
        bool clientDone = false;
        bool serverDone = false;
        for (int turn = 0; turn < 20 && !(clientDone && serverDone); ++turn) {
            if (!clientDone && !Step(FClient, SSL_do_handshake(FClient), clientDone))
                return false;
            if (!serverDone && !Step(FServer, SSL_do_handshake(FServer), serverDone))
                return false;
        }
        char byte = 0;
        bool read = false;
        return clientDone && serverDone && Step(FClient, SSL_read(FClient, &byte, 1), read);
    }
    bool Resumed() const { return SSL_session_reused(FServer) == 1; }
    // The session the client holds, resumable or not.
    Session Held() const { return Session(SSL_get1_session(FClient)); }
    // What the client may offer next time, or nothing when it got no ticket.
    Session Ticket() const
    {
        Session session = Held();
        return session && SSL_SESSION_is_resumable(session.get()) ? std::move(session) : nullptr;
    }

private:
    static bool Step(SSL* ssl, int result, bool& done)
    {
        done = result == 1;
        const int error = done ? SSL_ERROR_NONE : SSL_get_error(ssl, result);
        ERR_clear_error();
        return done || error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
    }

    SSL* FClient;
    SSL* FServer;
};

} // namespace

class TestTlsResumption : public QObject {
    Q_OBJECT

private:
    // The server's clock: the time since it started, moved by the test.
    std::shared_ptr<std::atomic<std::chrono::nanoseconds>> FNow;
    std::unique_ptr<TlsContext> FServer;
    SSL_CTX* FClient = nullptr;

    void StartServer(bool resumption, bool clientCa = false)
    {
        FNow = std::make_shared<std::atomic<std::chrono::nanoseconds>>(std::chrono::nanoseconds(0));
        TlsSettings settings {TlsFiles::Path("server.pem"), TlsFiles::Path("server.key"),
                              clientCa ? TlsFiles::Path("ca.pem") : QString(), resumption};
        FServer = std::make_unique<TlsContext>(settings, [now = FNow] { return now->load(); });
    }
    void MakeClient(int maxVersion = TLS1_3_VERSION, bool certificate = false)
    {
        SSL_CTX_free(FClient);
        FClient = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_max_proto_version(FClient, maxVersion);
        SSL_CTX_load_verify_file(FClient, TlsFiles::Path("ca.pem").toLocal8Bit().constData());
        SSL_CTX_set_verify(FClient, SSL_VERIFY_PEER, nullptr);
        if (certificate) {
            SSL_CTX_use_certificate_chain_file(
                FClient, TlsFiles::Path("client.pem").toLocal8Bit().constData());
            SSL_CTX_use_PrivateKey_file(
                FClient, TlsFiles::Path("client.key").toLocal8Bit().constData(), SSL_FILETYPE_PEM);
        }
    }
    // A full handshake at the server's time at, and the ticket it gave.
    Session TicketAt(std::chrono::nanoseconds at)
    {
        *FNow = at;
        Connection connection(FClient, FServer->Handle(), nullptr);
        if (!connection.Handshake() || connection.Resumed())
            return nullptr;
        return connection.Ticket();
    }
    // Offers ticket at the server's time at: whether it resumed, and the ticket it then gave.
    std::pair<bool, Session> OfferAt(SSL_SESSION* ticket, std::chrono::nanoseconds at)
    {
        *FNow = at;
        Connection connection(FClient, FServer->Handle(), ticket);
        const bool done = connection.Handshake();
        return {done && connection.Resumed(), done ? connection.Ticket() : nullptr};
    }

private slots:
    void initTestCase() { QVERIFY2(TlsFiles::Make(), qPrintable(TlsFiles::Problem())); }
    void cleanup()
    {
        SSL_CTX_free(std::exchange(FClient, nullptr));
        FServer.reset();
    }

    void ticketResumesWhileItsKeyIsKept_data()
    {
        // Minutes since the server started.
        QTest::addColumn<int>("issued");
        QTest::addColumn<int>("offered");
        QTest::addColumn<bool>("resumed");
        constexpr int hour = 60;
        QTest::newRow("at once") << 1 << 2 << true;
        QTest::newRow("later in its period") << 1 << 12 * hour - 1 << true;
        QTest::newRow("in the next period") << 1 << 12 * hour << true;
        QTest::newRow("at the end of the next period") << 11 * hour << 24 * hour - 1 << true;
        QTest::newRow("two periods on") << 12 * hour - 1 << 24 * hour << false;
        QTest::newRow("days later") << 1 << 100 * hour << false;
    }
    void ticketResumesWhileItsKeyIsKept()
    {
        QFETCH(int, issued);
        QFETCH(int, offered);
        QFETCH(bool, resumed);
        StartServer(true);
        MakeClient();
        const Session ticket = TicketAt(std::chrono::minutes(issued));
        QVERIFY(ticket);
        const auto [wasResumed, next] = OfferAt(ticket.get(), std::chrono::minutes(offered));
        QCOMPARE(wasResumed, resumed);
        // Resumed or not, the client leaves with a ticket for next time.
        QVERIFY(next);
    }

    void ticketUnderThePreviousKeyIsRenewedUnderTheCurrentOne()
    {
        StartServer(true);
        MakeClient();
        const Session first = TicketAt(1h);
        QVERIFY(first);
        const auto [resumed, renewed] = OfferAt(first.get(), 13h);
        QVERIFY(resumed);
        QVERIFY(renewed);
        // Two periods after the first ticket's, one after the renewed one's.
        QCOMPARE(OfferAt(first.get(), 25h).first, false);
        QCOMPARE(OfferAt(renewed.get(), 25h).first, true);
    }

    void clientWithACertificateResumes()
    {
        StartServer(true, true);
        MakeClient(TLS1_3_VERSION, true);
        const Session ticket = TicketAt(1min);
        QVERIFY(ticket);
        QVERIFY(OfferAt(ticket.get(), 2min).first);
    }

    void anotherServersTicketIsNotTaken()
    {
        StartServer(true);
        MakeClient();
        const Session ticket = TicketAt(1min);
        QVERIFY(ticket);
        StartServer(true); // the same files, new keys
        QCOMPARE(OfferAt(ticket.get(), 2min).first, false);
    }

    // Handshakes run on writer threads: several threads ask for the keys at once, each of them
    // the first to find that a period has passed, and all of them get the one new key.
    void keysAskedForFromSeveralThreadsAtOnceChangeOnce()
    {
        std::atomic<std::chrono::nanoseconds> now {std::chrono::nanoseconds(0)};
        TicketKeys keys([&now] { return now.load(); });
        const std::optional<TicketKeys::Key> first = keys.Current();
        QVERIFY(first);
        now = 12h;
        constexpr int threads = 8;
        std::latch start(threads);
        std::vector<std::optional<TicketKeys::Key>> current(threads);
        std::vector<std::optional<TicketKeys::Found>> previous(threads);
        std::vector<std::thread> running;
        for (int i = 0; i < threads; ++i)
            running.emplace_back([&, i] {
                start.arrive_and_wait();
                previous[i] = keys.Find(first->Name.data());
                current[i] = keys.Current();
            });
        for (std::thread& thread : running)
            thread.join();
        for (int i = 0; i < threads; ++i) {
            QVERIFY(current[i] && previous[i]);
            QVERIFY(previous[i]->Renew);
            QVERIFY(current[i]->Name == current[0]->Name);
            QVERIFY(current[i]->Name != first->Name);
        }
    }

    void noTicketWithoutResumptionNorForTls12_data()
    {
        QTest::addColumn<bool>("resumption");
        QTest::addColumn<int>("maxVersion");
        QTest::newRow("TLS 1.3, resumption off") << false << TLS1_3_VERSION;
        QTest::newRow("TLS 1.2, resumption off") << false << TLS1_2_VERSION;
        QTest::newRow("TLS 1.2, resumption on") << true << TLS1_2_VERSION;
    }
    void noTicketWithoutResumptionNorForTls12()
    {
        QFETCH(bool, resumption);
        QFETCH(int, maxVersion);
        StartServer(resumption);
        MakeClient(maxVersion);
        *FNow = 1min;
        Connection first(FClient, FServer->Handle(), nullptr);
        QVERIFY(first.Handshake());
        QVERIFY(!first.Ticket());
        // Even the session the client holds from the full handshake is not taken back.
        const Session held = first.Held();
        Connection second(FClient, FServer->Handle(), held.get());
        QVERIFY(second.Handshake());
        QVERIFY(!second.Resumed());
    }
};

QTEST_GUILESS_MAIN(TestTlsResumption)
#include "TestTlsResumption.moc"

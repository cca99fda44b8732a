// The TLS transport on its own, with no connection over it: a handshake that stalls, the
// plaintext it holds either way, what it wants of the socket, close_notify and the ends of
// the client's stream. Against the test's TLS client on a loopback socket.
#include "network/TlsSettings.h"
#include "network/internal/TlsContext.h"
#include "network/internal/TlsTransport.h"
#include "support/RecordingServerTest.h"
#include "support/TlsClient.h"
#include "support/TlsFiles.h"

#include <QTimer>
#include <QtTest>
#include <cerrno>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The server's side of one accepted connection, with the listening socket it came through.
class ServerEnd {
public:
    ServerEnd()
        : FContext(TlsSettings {TlsFiles::Path("server.pem"), TlsFiles::Path("server.key"), {}})
    {
        FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(FListener, reinterpret_cast<sockaddr*>(&address), size) == 0
            && ::listen(FListener, 4) == 0
            && ::getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            FPort = ntohs(address.sin_port);
    }
    ~ServerEnd()
    {
        Transport.reset();
        for (int fd : {Fd, FListener})
            if (fd >= 0)
                ::close(fd);
    }
    ServerEnd(const ServerEnd&) = delete;
    ServerEnd& operator=(const ServerEnd&) = delete;

    int Port() const { return FPort; }
    // Accepts the client that connected, non-blocking, under a TLS transport of its own.
    bool Accept(int sendBuffer = 0)
    {
        if (!WaitForReadiness(FListener, POLLIN))
            return false;
        Fd = ::accept4(FListener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (Fd < 0)
            return false;
        if (sendBuffer > 0)
            ::setsockopt(Fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        Transport = TlsTransport::Make(FContext, Fd);
        return Transport != nullptr;
    }
    // Both sides of the handshake, the server's driven from the event loop the client turns.
    bool Handshake(TlsClient& client)
    {
        Transport::Step step = Transport::Step::Waiting;
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&] {
            if (step == Transport::Step::Waiting)
                step = Transport->Handshake();
        });
        timer.start(0);
        return client.Handshake() && PumpUntil([&] { return step != Transport::Step::Waiting; })
            && step == Transport::Step::Done;
    }
    // The client connected and accepted, and the handshake done on both sides.
    bool Connect(TlsClient& client, int sendBuffer = 0)
    {
        return client.Tcp().Connect(FPort) && Accept(sendBuffer) && Handshake(client);
    }
    // Whether the socket has bytes the kernel could report.
    bool SocketReadable() const
    {
        pollfd watched {Fd, POLLIN, 0};
        return ::poll(&watched, 1, 0) == 1;
    }

    int Fd = -1;
    std::unique_ptr<TlsTransport> Transport;

private:
    TlsContext FContext;
    int FListener = -1;
    int FPort = 0;
};

} // namespace

class TestTlsTransport : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY2(TlsFiles::Make(), qPrintable(TlsFiles::Problem())); }

    // A client that connects and says nothing, or only part of its hello, keeps the handshake
    // waiting, wanting only to read; when it leaves, the handshake fails with one line.
    void aHandshakeThatStallsWaitsThenFailsWhenTheClientLeaves()
    {
        ServerEnd server;
        TlsClient client;
        QVERIFY(client.Tcp().Connect(server.Port()));
        QVERIFY(server.Accept());
        QVERIFY(server.Transport->HasHandshake());
        for (const QByteArray& part : {QByteArray(), QByteArray("\x16\x03\x01\x00\x40", 5)}) {
            if (!part.isEmpty()) {
                QVERIFY(client.Tcp().Send(part));
                QVERIFY(WaitForReadiness(server.Fd, POLLIN));
            }
            for (int i = 0; i < 3; ++i) {
                QCOMPARE(server.Transport->Handshake(), Transport::Step::Waiting);
                QVERIFY(!server.Transport->ReadWantsWrite());
                QVERIFY(!server.Transport->WriteWantsRead());
            }
        }
        client.Tcp().Close();
        QVERIFY(WaitForReadiness(server.Fd, POLLIN));
        QCOMPARE(server.Transport->Handshake(), Transport::Step::Failed);
        QCOMPARE(server.Transport->HandshakeFailure(), QStringLiteral("closed by the client"));
    }

    // One record of 1000 bytes is read 255 bytes at a time: after the first read the rest is
    // plaintext the transport holds, which the socket no longer reports.
    void plaintextOfARecordIsHeldWhereNoReportShowsIt()
    {
        ServerEnd server;
        TlsClient client;
        QVERIFY(server.Connect(client));
        const QByteArray record = Pattern(1, 1000);
        QVERIFY(client.Send(record));
        QVERIFY(WaitForReadiness(server.Fd, POLLIN));
        QByteArray read;
        char buffer[255];
        for (const long expected : {255L, 255L, 255L, 235L}) {
            QCOMPARE(server.Transport->Read(buffer, sizeof buffer), expected);
            read.append(buffer, expected);
            QCOMPARE(server.Transport->HoldsReadBytes(), read.size() < record.size());
            QVERIFY(!server.SocketReadable());
        }
        QCOMPARE(read, record);
        errno = 0;
        QCOMPARE(server.Transport->Read(buffer, sizeof buffer), -1L);
        QCOMPARE(errno, EAGAIN);
    }

    // What the socket does not take is taken all the same and held; a newer write waits
    // behind it (takes nothing), and once the client reads, the held bytes go out first.
    void aWriteTheSocketCannotTakeIsHeldAndGoesFirst()
    {
        ServerEnd server;
        TlsClient client;
        client.Tcp().SetReceiveBuffer(4096);
        QVERIFY(server.Connect(client, 4096));
        QByteArray taken;
        for (int block = 0; block < 200 && server.Transport->HeldForWrite() == 0; ++block) {
            const QByteArray bytes = Pattern(block, 16384);
            const iovec part {const_cast<char*>(bytes.constData()), std::size_t(bytes.size())};
            QCOMPARE(server.Transport->Write(&part, 1), long(bytes.size()));
            taken += bytes;
        }
        QVERIFY(server.Transport->HeldForWrite() > 0);
        QVERIFY(!server.Transport->WriteWantsRead()); // it waits for writability alone
        const QByteArray newer("newer");
        const iovec part {const_cast<char*>(newer.constData()), std::size_t(newer.size())};
        QCOMPARE(server.Transport->Write(&part, 1), 0L);
        const bool drained = PumpUntil([&] {
            client.Received();
            server.Transport->Write(nullptr, 0);
            return server.Transport->HeldForWrite() == 0;
        });
        QVERIFY(drained);
        QCOMPARE(server.Transport->Write(&part, 1), long(newer.size()));
        QVERIFY(client.WaitForBytes(taken.size() + newer.size(), 10000));
        QVERIFY(client.Received() == taken + newer);
    }

    // A handshake whose answer the socket cannot take wants it writable, and only that; once
    // the socket takes it, the handshake goes on and wants it no more.
    void aHandshakeTheSocketCannotAnswerWantsItWritable()
    {
        ServerEnd server;
        TlsClient client;
        client.Tcp().SetReceiveBuffer(4096);
        QVERIFY(client.Tcp().Connect(server.Port()));
        QVERIFY(server.Accept(4096));
        // Bytes past TLS fill the socket before the client's hello comes; the client, finding
        // them where the server's hello should be, gives up (its alert follows its hello).
        const qsizetype filled = FillSocket(server.Fd);
        QVERIFY(filled > 0);
        QVERIFY(!client.Handshake(500));
        QVERIFY(WaitForReadiness(server.Fd, POLLIN));
        QCOMPARE(server.Transport->Handshake(), Transport::Step::Waiting);
        QVERIFY(server.Transport->ReadWantsWrite());
        QVERIFY(!server.Transport->WriteWantsRead());
        QVERIFY(!WaitForReadiness(server.Fd, POLLOUT, 0));
        // The client takes them raw, what its TLS left of them.
        QVERIFY(PumpUntil([&] {
            client.Tcp().Received();
            return WaitForReadiness(server.Fd, POLLOUT, 0);
        }));
        server.Transport->Handshake();
        QVERIFY(!server.Transport->ReadWantsWrite());
    }

    // The orderly end says close_notify; the abortive one resets without it.
    void theOrderlyEndSaysCloseNotifyTheAbortiveOneDoesNot_data()
    {
        QTest::addColumn<bool>("orderly");
        QTest::newRow("orderly") << true;
        QTest::newRow("abortive") << false;
    }

    void theOrderlyEndSaysCloseNotifyTheAbortiveOneDoesNot()
    {
        QFETCH(bool, orderly);
        ServerEnd server;
        TlsClient client;
        QVERIFY(server.Connect(client));
        if (orderly)
            server.Transport->End();
        else
            server.Transport->Abort();
        // The abortive end closes with a reset: no linger, as SO_LINGER {1, 0} makes it.
        linger closing {};
        socklen_t size = sizeof closing;
        QCOMPARE(::getsockopt(server.Fd, SOL_SOCKET, SO_LINGER, &closing, &size), 0);
        QCOMPARE(closing.l_onoff != 0 && closing.l_linger == 0, !orderly);
        ::close(std::exchange(server.Fd, -1));
        QVERIFY(client.WaitForEnd());
        QCOMPARE(client.GotCloseNotify(), orderly);
    }

    // The client's end of stream, with close_notify or without, reads as an end; a reset is a
    // failure.
    void theClientsEndReadsAsAnEndAResetAsAFailure_data()
    {
        QTest::addColumn<QByteArray>("ending");
        QTest::addColumn<long>("result");
        QTest::newRow("close_notify") << QByteArray("close_notify") << 0L;
        QTest::newRow("without close_notify") << QByteArray("fin") << 0L;
        QTest::newRow("reset") << QByteArray("reset") << -1L;
    }

    void theClientsEndReadsAsAnEndAResetAsAFailure()
    {
        QFETCH(QByteArray, ending);
        QFETCH(long, result);
        ServerEnd server;
        TlsClient client;
        QVERIFY(server.Connect(client));
        client.Received(); // the session tickets, so that a plain close sends no reset
        if (ending == "close_notify")
            client.SendCloseNotify();
        if (ending == "reset")
            client.Tcp().Reset();
        else
            client.Tcp().Close();
        QVERIFY(WaitForReadiness(server.Fd, POLLIN));
        char buffer[255];
        long read = -1;
        errno = 0;
        // Session tickets and the like come first when they are still in the socket.
        for (int i = 0; i < 10; ++i) {
            read = server.Transport->Read(buffer, sizeof buffer);
            if (read != -1 || errno != EAGAIN)
                break;
            WaitForReadiness(server.Fd, POLLIN, 100);
        }
        QCOMPARE(read, result);
        if (result < 0)
            QCOMPARE(errno, ECONNRESET);
    }
};

QTEST_MAIN(TestTlsTransport)
#include "TestTlsTransport.moc"

// The web port's transport on one end of a real socket pair, the test the client at the other:
// the request answered and let go (a refusal told apart), a late head answered with 408, the 101
// held back until the first write, and frames written whole when the socket takes only part of
// them, with the transport's own frames (a pong) behind them rather than inside one.
#include "network/internal/HttpResponse.h"
#include "network/internal/PlainTransport.h"
#include "network/internal/WebSocketTransport.h"

#include "support/WebSocketFrames.h"

#include <QtTest>

#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

const QByteArray kUpgrade = "GET /messages HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
                            "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\n";

// The transport on one end of a socket pair whose send buffer is small, the client the other.
struct Fixture {
    int Server = -1;
    int Client = -1;
    std::unique_ptr<WebSocketTransport> Transport;

    explicit Fixture(std::chrono::milliseconds headTime = 10s)
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
            qFatal("socketpair");
        Server = fds[0];
        Client = fds[1];
        const int small = 4096;
        ::setsockopt(Server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        auto site = std::make_shared<HttpSite>();
        site->Page.insert("/", {"text/html; charset=utf-8", "<p>page</p>"});
        Transport
            = std::make_unique<WebSocketTransport>(std::make_unique<PlainTransport>(Server), Server,
                                                   site, headTime, Transport::Clock::now());
    }
    ~Fixture()
    {
        Transport.reset();
        ::close(Server);
        ::close(Client);
    }

    void Send(const QByteArray& bytes) const
    {
        QCOMPARE(::send(Client, bytes.constData(), std::size_t(bytes.size()), 0),
                 ssize_t(bytes.size()));
    }
    QByteArray Receive() const
    {
        QByteArray bytes;
        char buffer[65536];
        for (long got; (got = ::recv(Client, buffer, sizeof buffer, 0)) > 0;)
            bytes.append(buffer, got);
        return bytes;
    }
    // The handshake's step once the request is sent.
    Transport::Step Request(const QByteArray& head) const
    {
        Send(head);
        return Transport->Handshake();
    }
};

} // namespace

class TestWebSocketTransport : public QObject {
    Q_OBJECT

private slots:
    void answeredRequestsEndQuietly_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("status");
        QTest::addColumn<bool>("refused");
        QTest::newRow("the page") << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                                  << QByteArray("200") << false;
        QTest::newRow("another path")
            << QByteArray("GET /x HTTP/1.1\r\nHost: x\r\n\r\n") << QByteArray("404") << false;
        QTest::newRow("a foreign origin") << kUpgrade + "Origin: https://evil.example\r\n\r\n"
                                          << QByteArray("403") << true;
    }
    void answeredRequestsEndQuietly()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, status);
        QFETCH(bool, refused);
        Fixture fixture;
        QCOMPARE(fixture.Request(request), Transport::Step::Waiting);
        const QByteArray answer = fixture.Receive();
        QVERIFY2(answer.startsWith("HTTP/1.1 " + status + " "), answer.constData());
        // The client reads it and goes: the connection ends, a failure with no reason to log.
        ::shutdown(fixture.Client, SHUT_WR);
        QCOMPARE(fixture.Transport->Handshake(), Transport::Step::Failed);
        QCOMPARE(fixture.Transport->HandshakeFailure(), QString());
        QCOMPARE(fixture.Transport->HandshakeRefusal().has_value(), refused);
        if (refused)
            QCOMPARE(*fixture.Transport->HandshakeRefusal(), Refusal::OriginNotAllowed);
    }

    void lateHeadGets408()
    {
        Fixture fixture(1ms);
        fixture.Send("GET / HTTP/1.1\r\n");
        std::this_thread::sleep_for(5ms);
        QCOMPARE(fixture.Transport->Handshake(), Transport::Step::Waiting);
        QCOMPARE(fixture.Receive(), HttpResponse::RequestTimeout());
    }

    void upgradeWaitsForTheFirstWrite()
    {
        Fixture fixture;
        QCOMPARE(fixture.Request(kUpgrade + "\r\n"), Transport::Step::Done);
        // Refused by the limits now, the client never sees a 101.
        QCOMPARE(fixture.Receive(), QByteArray());
        QVERIFY(fixture.Transport->HeldForWrite() > 0);
        QCOMPARE(fixture.Transport->Write(nullptr, 0), 0);
        QVERIFY(fixture.Receive().startsWith("HTTP/1.1 101 "));
        QCOMPARE(fixture.Transport->HeldForWrite(), std::size_t(0));
    }

    void framesStayWholeWhenTheSocketTakesPart()
    {
        Fixture fixture;
        QCOMPARE(fixture.Request(kUpgrade + "\r\n"), Transport::Step::Done);
        // Far more than the socket takes at once, in one write of many frames.
        QList<QByteArray> lines;
        std::string queued;
        for (int i = 0; i < 400; ++i) {
            lines.append("127.0.0.1: " + QByteArray::number(i) + " " + QByteArray(200, 'x'));
            std::string room;
            const QByteArrayView framed = fixture.Transport->Frame(lines.last(), room);
            queued.append(framed.data(), std::size_t(framed.size()));
        }
        const iovec all {queued.data(), queued.size()};
        QCOMPARE(fixture.Transport->Write(&all, 1), long(queued.size()));
        QVERIFY(fixture.Transport->HeldForWrite() > 0);
        // A ping arrives meanwhile: its pong waits behind what is held.
        fixture.Send(Frame(0x89, "are you there"));
        char piece[255];
        QCOMPARE(fixture.Transport->Read(piece, sizeof piece), -1L);
        QCOMPARE(errno, EAGAIN);
        QByteArray received;
        for (int turn = 0; turn < 10000 && fixture.Transport->HeldForWrite() > 0; ++turn) {
            received += fixture.Receive();
            QVERIFY(fixture.Transport->Write(nullptr, 0) >= 0);
        }
        received += fixture.Receive();
        QVERIFY(received.startsWith("HTTP/1.1 101 "));
        const QList<ServerFrame> frames
            = ServerFrames(received.mid(received.indexOf("\r\n\r\n") + 4));
        QCOMPARE(frames.size(), lines.size() + 1);
        for (qsizetype i = 0; i < lines.size(); ++i) {
            QCOMPARE(frames[i].Opcode, 1);
            QCOMPARE(frames[i].Payload, lines[i]);
        }
        QCOMPARE(frames.last().Opcode, 0xA);
        QCOMPARE(frames.last().Payload, QByteArray("are you there"));
    }
};

QTEST_GUILESS_MAIN(TestWebSocketTransport)
#include "TestWebSocketTransport.moc"

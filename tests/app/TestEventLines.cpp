// The program's events as the event log words them: the server's (ServerLog) and the room's
// (RoomLog), each one stamped line with its texts escaped.
#include "app/RoomLog.h"
#include "app/ServerLog.h"
#include "network/PeerAddress.h"
#include "network/TCustomWinSocket.h"
#include "runtime/EventLog.h"
#include "support/StandardOutputCapture.h"

#include <QRegularExpression>
#include <QTest>
#include <functional>

namespace {

// A client as the log sees it: an address and a port.
class Client final : public TCustomWinSocket {
public:
    Client(QString address, int port)
        : FAddress(std::move(address))
        , FPort(port)
    { }
    QString RemoteAddress() const override { return FAddress; }
    int RemotePort() const override { return FPort; }
    int ReceiveBuf(void*, int) override { return 0; }
    int SendBuf(const void*, int) override { return 0; }
    bool Connected() const override { return true; }
    int SocketHandle() const override { return -1; }
    int PendingOutput() const override { return 0; }

private:
    QString FAddress;
    int FPort;
};

PeerAddress peer(const char* text, int port)
{
    PeerAddress address = *PeerAddress::Parse(QString::fromLatin1(text));
    address.SetPort(port);
    return address;
}

using Event = std::function<void()>;

} // namespace

Q_DECLARE_METATYPE(Event)

class TestEventLines : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { EventLog::Enable(); }

    void eachEventIsItsLine_data()
    {
        QTest::addColumn<Event>("event");
        QTest::addColumn<QByteArray>("line");
        static ServerLog server;
        static RoomLog room;
        static const Client v4(QStringLiteral("127.0.0.5"), 51000);
        static const Client v6(QStringLiteral("::1"), 51001);
        using std::chrono::milliseconds;
        const auto row = [](const char* name, Event event, const char* line) {
            QTest::newRow(name) << event << QByteArray(line);
        };
        row(
            "listening", [] { server.Listening(4000); }, "listening on port 4000");
        row(
            "stopped", [] { server.Stopped(); }, "stopped");
        row(
            "connected", [] { server.Connected(v4); }, "connected 127.0.0.5:51000");
        row(
            "connected ipv6", [] { server.Connected(v6); }, "connected [::1]:51001");
        row(
            "disconnected", [] { server.Disconnected(v4); }, "disconnected 127.0.0.5:51000");
        row(
            "received", [] { server.Received(v4, QByteArrayView("a\0b\r\n", 5)); },
            R"(received 5 bytes from 127.0.0.5:51000: a\0b\r\n)");
        row(
            "received nothing", [] { server.Received(v4, {}); },
            "received 0 bytes from 127.0.0.5:51000: ");
        row(
            "refused", [] { server.Refused(peer("10.0.0.7", 51002), Refusal::NotAllowed); },
            "refused 10.0.0.7:51002: not allowed");
        row(
            "handshake failed",
            [] { server.HandshakeFailed(peer("::1", 51003), QStringLiteral("no TLS\n")); },
            R"(TLS handshake failed with [::1]:51003: no TLS\n)");
        row(
            "joined", [] { room.Joined("5f0c2a9e41d3b786", "127.0.0.1:6379/chat"); },
            "room: this relay is 5f0c2a9e41d3b786 in the room at 127.0.0.1:6379/chat");
        row(
            "linked", [] { room.Linked("127.0.0.1:6379/chat"); },
            "room: linked to 127.0.0.1:6379/chat");
        // A % in the reason is no placeholder.
        row(
            "try failed",
            [] { room.TryFailed("h:6379/vornel", "50% %1 gone", milliseconds(2500)); },
            "room: cannot link to h:6379/vornel (50% %1 gone), relaying locally; next try in "
            "2.50 s");
        row(
            "link lost", [] { room.LinkLost("Redis did not answer within 2 s"); },
            "room: link lost (Redis did not answer within 2 s), relaying locally");
        row(
            "missed", [] { room.Missed(3, "5f0c2a9e41d3b786"); },
            "room: missed 3 lines of relay 5f0c2a9e41d3b786");
        row(
            "renumbered", [] { room.Renumbered("00000000000000aa", ~std::uint64_t(0)); },
            "room: relay 00000000000000aa numbers its lines anew from 18446744073709551615");
        row(
            "too long", [] { room.TooLong(307200, "00000000000000aa"); },
            "room: dropped a line of 307200 bytes from relay 00000000000000aa, longer than any "
            "relay sends");
        row(
            "line from", [] { room.LineFrom("5f0c2a9e41d3b786", "127.0.0.1: hi\n\xff"); },
            R"(room: 15 bytes from relay 5f0c2a9e41d3b786: 127.0.0.1: hi\n\xff)");
    }
    void eachEventIsItsLine()
    {
        QFETCH(Event, event);
        QFETCH(QByteArray, line);
        StandardOutputCapture capture;
        event();
        const QByteArrayList lines = capture.Lines();
        QCOMPARE(lines.size(), 1);
        static const QRegularExpression stamped(
            QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:"
                           "\\d\\d\\.\\d{3}Z (.*)$"));
        const QRegularExpressionMatch match = stamped.match(QString::fromLatin1(lines.first()));
        QVERIFY2(match.hasMatch(), lines.first().constData());
        QCOMPARE(match.captured(1).toLatin1(), line);
    }
};

QTEST_GUILESS_MAIN(TestEventLines)
#include "TestEventLines.moc"

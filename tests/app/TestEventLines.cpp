// The program's events as the event log words them: the server's (ServerLog) and the room's
// (RoomLog), each one stamped line with its texts escaped, or one JSON object of its fields; and
// with the contents left out, no byte of what was sent.
#include "app/RoomLog.h"
#include "app/ServerLog.h"
#include "network/PeerAddress.h"
#include "network/TCustomWinSocket.h"
#include "runtime/EventLog.h"
#include "support/StandardOutputCapture.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>
#include <functional>

namespace {

// A client as the log sees it: an address and a port.
class Client final : public TCustomWinSocket {
public:
    // An IPv6 address is given without brackets; the expected lines show that the log adds them.
    Client(QString address, int port)
        : FAddress(std::move(address))
        , FPort(port)
    { }
    QString RemoteAddress() const override { return FAddress; }
    int RemotePort() const override { return FPort; }
    // No socket is behind this client. The overrides from here on give fixed answers: no bytes
    // moved, connected, no handle, nothing pending.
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
    // The parse result is dereferenced unchecked, so text must be a valid address. The port is set
    // separately because text holds the address alone.
    PeerAddress address = *PeerAddress::Parse(QString::fromLatin1(text));
    address.SetPort(port);
    return address;
}

using Event = std::function<void()>;

// The log in a format, with or without contents, for one test; text with contents after it.
struct LogStyle {
    // Format and contents are settings of the whole log, not of one line, so they must be set
    // before the event runs and put back afterwards.
    LogStyle(EventLog::Format format, bool contents)
    {
        EventLog::SetFormat(format);
        EventLog::SetContents(contents);
    }
    // Runs also when a failed check leaves the test early. It sets the log's initial state, not
    // whatever was set before, so these objects must not be nested. eachEventIsItsLine sets no
    // style of its own and relies on this.
    ~LogStyle()
    {
        EventLog::SetFormat(EventLog::Format::Text);
        EventLog::SetContents(true);
    }
};

// One log shared by the tests, built on first use. It has to outlive the _data functions, because
// the events they store are run after those have returned.
ServerLog& serverLog()
{
    static ServerLog log;
    return log;
}

const Client& clientV4()
{
    static const Client client(QStringLiteral("127.0.0.5"), 51000);
    return client;
}

} // namespace

// Makes std::function<void()> a type that QTest can hold in a column and QFETCH can read back. The
// macro has to stand outside any namespace.
Q_DECLARE_METATYPE(Event)

class TestEventLines : public QObject {
    Q_OBJECT

private slots:
    // Runs once before the tests. While the log is not enabled no line is built, and the captures
    // would stay empty.
    void initTestCase() { EventLog::Enable(); }

    // Each row pairs a call on a log with the words expected after the time stamp.
    void eachEventIsItsLine_data()
    {
        QTest::addColumn<Event>("event");
        QTest::addColumn<QByteArray>("line");
        // These are static so that the lambdas can use them without a capture and still find them
        // when the test function runs the event later.
        static ServerLog& server = serverLog();
        static RoomLog room;
        static const Client& v4 = clientV4();
        static const Client v6(QStringLiteral("::1"), 51001);
        using std::chrono::milliseconds;
        // Taking the event as an Event parameter turns each lambda into the column's exact type,
        // which addColumn and QFETCH must agree on.
        const auto row = [](const char* name, Event event, const QByteArray& line) {
            QTest::newRow(name) << event << line;
        };
        row(
            "listening", [] { server.Listening(4000); }, "listening on port 4000");
        row(
            "stopped", [] { server.Stopped(); }, "stopped");
        row(
            "connected", [] { server.Connected(v4); }, "connected 127.0.0.5:51000");
        // The brackets keep the colons of an IPv6 address apart from the one before the port.
        row(
            "connected ipv6", [] { server.Connected(v6); }, "connected [::1]:51001");
        // A scope's name is kept, also where it is longer than any address or not ASCII.
        static const Client scoped(QStringLiteral("fe80::1%eth0"), 51004);
        // The address has 88 characters; with brackets, colon and a five-digit port the log must
        // write 96 without cutting any.
        static const Client longScope(QStringLiteral("fe80::1%") + QString(80, u'n'), 65535);
        // U+00E9 is the two bytes C3 A9 in UTF-8, so one character becomes two \xNN escapes in the
        // line.
        static const Client wideScope(QStringLiteral("fe80::1%wl") + QChar(0xe9), 51005);
        row(
            "connected scoped", [] { server.Connected(scoped); }, "connected [fe80::1%eth0]:51004");
        row(
            "connected long scope", [] { server.Connected(longScope); },
            "connected [fe80::1%" + QByteArray(80, 'n') + "]:65535");
        row(
            "connected non-ASCII scope", [] { server.Connected(wideScope); },
            R"(connected [fe80::1%wl\xc3\xa9]:51005)");
        row(
            "disconnected", [] { server.Disconnected(v4); }, "disconnected 127.0.0.5:51000");
        // The length is passed because the data holds a NUL byte. The expected line is a raw
        // string, so its backslashes are the characters that the log writes.
        row(
            "received", [] { server.Received(v4, QByteArrayView("a\0b\r\n", 5)); },
            R"(received 5 bytes from 127.0.0.5:51000: a\0b\r\n)");
        // Empty data still makes a line, which keeps the colon and the space before the missing
        // contents.
        row(
            "received nothing", [] { server.Received(v4, {}); },
            "received 0 bytes from 127.0.0.5:51000: ");
        row(
            "refused", [] { server.Refused(peer("10.0.0.7", 51002), Refusal::NotAllowed); },
            "refused 10.0.0.7:51002: not allowed");
        // The reason ends in a newline, which must come out as a backslash and an n, or the event
        // would spread over two lines.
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
        // The largest 64-bit number, 18446744073709551615, does not fit the std::int64_t that
        // Line::Number takes; passed that way it would come out as -1.
        row(
            "renumbered", [] { room.Renumbered("00000000000000aa", ~std::uint64_t(0)); },
            "room: relay 00000000000000aa numbers its lines anew from 18446744073709551615");
        row(
            "too long", [] { room.TooLong(307200, "00000000000000aa"); },
            "room: dropped a line of 307200 bytes from relay 00000000000000aa, longer than any "
            "relay sends");
        // The text is 15 bytes: 9 for the address, 2 for the colon and space, 2 for "hi", the
        // newline and the byte FF. FF is not valid UTF-8 and must still be kept, as \xff.
        row(
            "line from", [] { room.LineFrom("5f0c2a9e41d3b786", "127.0.0.1: hi\n\xff"); },
            R"(room: 15 bytes from relay 5f0c2a9e41d3b786: 127.0.0.1: hi\n\xff)");
    }
    void eachEventIsItsLine()
    {
        QFETCH(Event, event);
        QFETCH(QByteArray, line);
        // The capture has to exist before the event runs, or the line would go to the real
        // standard output.
        StandardOutputCapture capture;
        event();
        const QByteArrayList lines = capture.Lines();
        // The check also guards the calls of lines.first() below, which need a list that is not
        // empty.
        QCOMPARE(lines.size(), 1);
        // The time differs with each run, so only its form is checked; the group holds the words
        // after it. The expression is static so that it is compiled once for all rows.
        static const QRegularExpression stamped(
            QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:"
                           "\\d\\d\\.\\d{3}Z (.*)$"));
        // Latin-1 maps each byte to one character and back, so the comparison below still sees the
        // exact bytes of the line.
        const QRegularExpressionMatch match = stamped.match(QString::fromLatin1(lines.first()));
        QVERIFY2(match.hasMatch(), lines.first().constData());
        QCOMPARE(match.captured(1).toLatin1(), line);
    }

    // The expected objects leave out the time, which the test checks and removes before it
    // compares.
    void eachEventIsItsJsonObject_data()
    {
        QTest::addColumn<Event>("event");
        QTest::addColumn<QByteArray>("object");
        static ServerLog& server = serverLog();
        static RoomLog room;
        static const Client& v4 = clientV4();
        static const Client v6(QStringLiteral("::1"), 51001);
        const auto row = [](const char* name, Event event, const char* object) {
            QTest::newRow(name) << event << QByteArray(object);
        };
        row(
            "listening", [] { server.Listening(4000); }, "{\"event\":\"listening\",\"port\":4000}");
        row(
            "stopped", [] { server.Stopped(); }, "{\"event\":\"stopped\"}");
        row(
            "connected ipv6", [] { server.Connected(v6); },
            "{\"event\":\"connected\",\"peer\":\"[::1]:51001\"}");
        row(
            "received", [] { server.Received(v4, QByteArrayView("a\0\"\r\n\xff", 6)); },
            "{\"event\":\"received\",\"peer\":\"127.0.0.5:51000\",\"bytes\":6,"
            "\"text\":\"a\\u0000\\\"\\u000d\\u000a\\u00ff\"}");
        row(
            "disconnected", [] { server.Disconnected(v6); },
            "{\"event\":\"disconnected\",\"peer\":\"[::1]:51001\"}");
        row(
            "refused", [] { server.Refused(peer("10.0.0.7", 51002), Refusal::TooManyClients); },
            "{\"event\":\"refused\",\"peer\":\"10.0.0.7:51002\",\"reason\":\"too many clients\"}");
        row(
            "handshake failed",
            [] { server.HandshakeFailed(peer("::1", 51003), QStringLiteral("no \"TLS\"\n")); },
            "{\"event\":\"tls_handshake_failed\",\"peer\":\"[::1]:51003\","
            "\"reason\":\"no \\\"TLS\\\"\\n\"}");
        row(
            "io threads", [] { server.IoThreadsStarted(3, 8, QStringLiteral("no memory")); },
            "{\"event\":\"io_threads\",\"started\":3,\"asked\":8,\"reason\":\"no memory\"}");
        // This event has no fields of its own: its words go into "message" under the event name
        // "room". A relayed line, in the next row, has its own event name and fields.
        row(
            "linked", [] { room.Linked("127.0.0.1:6379/chat"); },
            "{\"event\":\"room\",\"message\":\"linked to 127.0.0.1:6379/chat\"}");
        row(
            "line from", [] { room.LineFrom("5f0c2a9e41d3b786", "127.0.0.1: hi\n\xff"); },
            "{\"event\":\"room_line\",\"bytes\":15,\"relay\":\"5f0c2a9e41d3b786\","
            "\"text\":\"127.0.0.1: hi\\u000a\\u00ff\"}");
    }
    void eachEventIsItsJsonObject()
    {
        QFETCH(Event, event);
        QFETCH(QByteArray, object);
        // Declared before the capture and so destroyed after it: the format goes back to text only
        // once the capture has ended.
        const LogStyle json(EventLog::Format::Json, true);
        StandardOutputCapture capture;
        event();
        const QByteArrayList lines = capture.Lines();
        QCOMPARE(lines.size(), 1);
        // A line that is not valid JSON gives an empty object here, and the check of the time
        // below then fails.
        QJsonObject written = QJsonDocument::fromJson(lines.first()).object();
        // Checked on the raw line because a parsed QJsonObject does not keep the order in which
        // the fields were written.
        QVERIFY2(lines.first().startsWith("{\"time\":\""), lines.first().constData());
        // take() removes the time as it reads it, so the comparison below is left with the event's
        // own fields.
        QVERIFY2(
            QDateTime::fromString(written.take(u"time").toString(), Qt::ISODateWithMs).isValid(),
            lines.first().constData());
        // The order of the fields plays no part in this comparison, so a row may list "peer"
        // before "bytes" whichever comes first in the line.
        QCOMPARE(written, QJsonDocument::fromJson(object).object());
    }

    // Who sent what, and how much, but no byte of it, in either format.
    void contentsLeftOutLeaveNoByte_data()
    {
        // The lines stand in the order in which the test raises its two events: first the
        // server's, then the room's.
        QTest::addColumn<bool>("json");
        QTest::addColumn<QByteArrayList>("lines");
        // The size is still told: "s3cret" has 6 bytes. With contents left out, the line ends
        // after the sender, without the colon that would introduce them.
        QTest::newRow("text") << false
                              << QByteArrayList {"received 6 bytes from 127.0.0.5:51000",
                                                 "room: 6 bytes from relay 5f0c2a9e41d3b786"};
        QTest::newRow("json")
            << true
            << QByteArrayList {
                   "{\"event\":\"received\",\"peer\":\"127.0.0.5:51000\",\"bytes\":6}",
                   "{\"event\":\"room_line\",\"bytes\":6,\"relay\":\"5f0c2a9e41d3b786\"}"};
    }
    void contentsLeftOutLeaveNoByte()
    {
        QFETCH(bool, json);
        QFETCH(QByteArrayList, lines);
        // The false leaves the contents out, for both logs at once.
        const LogStyle style(json ? EventLog::Format::Json : EventLog::Format::Text, false);
        RoomLog room;
        StandardOutputCapture capture;
        serverLog().Received(clientV4(), "s3cret");
        room.LineFrom(QStringLiteral("5f0c2a9e41d3b786"), "s3cret");
        QByteArrayList written = capture.Lines();
        // Compared first because the loop below indexes both lists by the same number.
        QCOMPARE(written.size(), lines.size());
        for (qsizetype index = 0; index < written.size(); ++index) {
            // Searches the whole raw line, so the contents would be found in whichever field they
            // turned up.
            QVERIFY2(!written[index].contains("s3cret"), written[index].constData());
            if (json) {
                QJsonObject object = QJsonDocument::fromJson(written[index]).object();
                object.remove(u"time");
                QCOMPARE(object, QJsonDocument::fromJson(lines[index]).object());
            } else {
                // The time stamp has no space in it, so the first space of the line is the one
                // before the event's words.
                QCOMPARE(written[index].mid(written[index].indexOf(' ') + 1), lines[index]);
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestEventLines)
#include "TestEventLines.moc"

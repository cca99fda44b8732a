// The server's side of a WebSocket, byte by byte: client frames in, the relay's reads out in
// pieces of at most 255 bytes, every protocol fault closed with its code, pings answered, lines
// out as one message each, and the keep-alive on a clock of the test's own.
#include "network/internal/WebSocketSession.h"

#include "support/WebSocketFrames.h"
#include "support/WebSocketSessionIo.h"

#include <QtTest>

using namespace std::chrono_literals;

namespace {

using Clock = WebSocketSession::Clock;
// The clock's epoch, used as a fixed origin. Each test passes its times in, so 30 s of silence
// costs no waiting.
const Clock::time_point Start {};

// 0x81 is the final-fragment bit 0x80 with opcode 1, text. Frame masks the payload unless told
// otherwise, as a client must.
QByteArray Text(const QByteArray& payload)
{
    return Frame(0x81, payload);
}
// The code goes first in the payload, high byte first: 1000 is 0x03e8, so the bytes are 03 and e8.
QByteArray CloseFrame(int code)
{
    QByteArray payload;
    payload += char(code >> 8);
    payload += char(code & 0xff);
    return Frame(0x88, payload);
}

// Gives -1 for a payload too short to hold a code. The casts to quint8 matter where char is
// signed: a byte such as 0xe8 would otherwise turn negative and spoil the OR.
int CloseCodeOf(const ServerFrame& frame)
{
    return frame.Payload.size() < 2 ? -1
                                    : (quint8(frame.Payload[0]) << 8) | quint8(frame.Payload[1]);
}

} // namespace

class TestWebSocketSession : public QObject {
    Q_OBJECT

private slots:
    void frames_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QList<QByteArray>>("reads");
        QTest::addColumn<int>("closeCode"); // -1: stays open
        const QByteArray big(300, 'b');
        const QByteArray limit(WebSocketSession::MaxMessage, 'L');
        const QList<QByteArray> none;
        QTest::newRow("a text message") << Text("hello\n") << QList<QByteArray> {"hello\n"} << -1;
        // The length 4 is spelled out because a plain literal would end at its zero byte.
        QTest::newRow("a binary message, zero bytes kept")
            << Frame(0x82, QByteArray("a\0b\xff", 4))
            << QList<QByteArray> {QByteArray("a\0b\xff", 4)} << -1;
        QTest::newRow("300 bytes as two reads") << Frame(0x82, big) << Pieces(big) << -1;
        QTest::newRow("two messages, two reads")
            << Text("one") + Text("two") << QList<QByteArray> {"one", "two"} << -1;
        // 0x01 opens a text message without the final bit, 0x00 continues it and 0x80 continues
        // and ends it. Nothing is read as a separate piece for each fragment.
        QTest::newRow("fragments joined")
            << Frame(0x01, "hel") + Frame(0x00, "l") + Frame(0x80, "o")
            << QList<QByteArray> {"hello"} << -1;
        // A control frame may stand between fragments and must leave the half-built message alone.
        // The pong it causes is passed over below, where only close frames are picked out.
        QTest::newRow("fragments joined across a ping")
            << Frame(0x01, "hel") + Frame(0x89, "p") + Frame(0x80, "lo")
            << QList<QByteArray> {"hello"} << -1;
        // 200 and 100 bytes come out as 255 and 45: the cut follows the joined message, not the
        // fragment borders.
        QTest::newRow("fragments of 200 bytes joined, then cut at 255")
            << Frame(0x02, big.left(200)) + Frame(0x80, big.mid(200)) << Pieces(big) << -1;
        QTest::newRow("an empty message reads nothing") << Text({}) << none << -1;
        // 65536 bytes no longer fit a two-byte length, so this row also covers the eight-byte form
        // used rightly.
        QTest::newRow("64 KiB, the most a message may be")
            << Frame(0x82, limit) << Pieces(limit) << -1;
        QTest::newRow("a message over 64 KiB") << Frame(0x82, limit + 'x') << none << 1009;
        // Each fragment is under the limit by itself, but 40000 + 30000 = 70000 is over 65536, so
        // the sum has to be checked.
        QTest::newRow("fragments over 64 KiB together")
            << Frame(0x02, limit.left(40000)) + Frame(0x80, limit.left(30000)) << none << 1009;
        QTest::newRow("not masked") << Frame(0x81, "hi", false) << none << 1002;
        // The reserved bits are 0x40, 0x20 and 0x10 on top of 0x81. No extension gives them a
        // meaning here, so each one alone is a protocol error.
        QTest::newRow("RSV1 set") << Frame(0xc1, "hi") << none << 1002;
        QTest::newRow("RSV2 set") << Frame(0xa1, "hi") << none << 1002;
        QTest::newRow("RSV3 set") << Frame(0x91, "hi") << none << 1002;
        QTest::newRow("opcode 3, reserved for data") << Frame(0x83, "hi") << none << 1002;
        QTest::newRow("opcode 11, reserved for control") << Frame(0x8b, "hi") << none << 1002;
        // A control frame may carry at most 125 bytes, so 126 is the first size refused.
        QTest::newRow("a ping of 126 bytes") << Frame(0x89, QByteArray(126, 'p')) << none << 1002;
        QTest::newRow("a fragmented ping") << Frame(0x09, "p") << none << 1002;
        QTest::newRow("a fragmented close")
            << Frame(0x08, QByteArray("\x03\xe8", 2)) << none << 1002;
        // 0xfe is the mask bit with 126, which announces a two-byte length; 5 fits the short form,
        // and the shortest form is required. The total is 2 + 2 + 4 + 5 = 13 bytes. The literal is
        // split because "abcde" would otherwise be taken as more hex digits of \x04.
        QTest::newRow("a length of 5 in two bytes") << QByteArray("\x82\xfe\x00\x05\x01\x02\x03\x04"
                                                                  "abcde",
                                                                  13)
                                                    << none << 1002;
        // Here 0xff is the mask bit with 127, for an eight-byte length: 2 + 8 + 4 + 5 = 19 bytes.
        QTest::newRow("a length of 5 in eight bytes")
            << QByteArray("\x82\xff\0\0\0\0\0\0\0\x05\x01\x02\x03\x04"
                          "abcde",
                          19)
            << none << 1002;
        // Only the header and the mask are given, 14 bytes, so the fault must be found without
        // waiting for a payload.
        QTest::newRow("a length with its top bit set")
            << QByteArray("\x82\xff\x80\0\0\0\0\x01\0\0\x01\x02\x03\x04", 14) << none << 1002;
        // A message completed before the fault is still handed to the reader.
        QTest::newRow("a message, then a bad control frame")
            << Text("kept") + Frame(0x89, QByteArray(200, 'p')) << QList<QByteArray> {"kept"}
            << 1002;
        QTest::newRow("a continuation with nothing to continue")
            << Frame(0x80, "hi") << none << 1002;
        QTest::newRow("a new message inside a fragmented one")
            << Frame(0x01, "he") + Frame(0x81, "llo") << none << 1002;
        // 0xe9 opens a three-byte character in UTF-8, but the message ends there.
        QTest::newRow("text that is not UTF-8") << Text("caf\xe9") << none << 1007;
        // These bytes would encode U+D800, a surrogate, which UTF-8 forbids although the bit
        // pattern looks regular.
        QTest::newRow("text with a UTF-16 surrogate") << Text("\xed\xa0\x80") << none << 1007;
        QTest::newRow("text cut inside a character")
            << Frame(0x01, "\xe2\x82") + Frame(0x80, "!") << none << 1007;
        // Neither fragment is valid UTF-8 alone, but together they make one character, so the
        // check has to carry over from one fragment to the next.
        QTest::newRow("UTF-8 split between fragments")
            << Frame(0x01, "\xe2\x82") + Frame(0x80, "\xac") << QList<QByteArray> {"\xe2\x82\xac"}
            << -1;
        // The server's close repeats the code the client gave.
        QTest::newRow("the client closes") << CloseFrame(1000) << none << 1000;
        QTest::newRow("the client closes going away") << CloseFrame(1001) << none << 1001;
        QTest::newRow("lines before the close are still read")
            << Text("last") + CloseFrame(1000) << QList<QByteArray> {"last"} << 1000;
        QTest::newRow("nothing after the close") << CloseFrame(1000) + Text("late") << none << 1000;
    }

    void frames()
    {
        QFETCH(QByteArray, input);
        QFETCH(QList<QByteArray>, reads);
        QFETCH(int, closeCode);
        // Whole, and byte by byte: the framing must not care how the bytes arrive.
        for (qsizetype piece : {input.size(), qsizetype(1)}) {
            // A new session for each pass, so that nothing left from the whole input can help the
            // byte-by-byte one.
            WebSocketSession session(Start);
            QList<QByteArray> got;
            QList<ServerFrame> sent;
            for (qsizetype at = 0; at < input.size(); at += piece) {
                session.Receive(input.constData() + at,
                                std::size_t(std::min(piece, input.size() - at)), Start);
                // Emptied after every Receive, so the second pass also shows that a message still
                // incomplete yields nothing early that would split a read.
                got += ReadAll(session);
                sent += TakeFrames(session);
            }
            QCOMPARE(got, reads);
            QList<ServerFrame> closes;
            for (const ServerFrame& frame : sent) {
                if (frame.Opcode == 0x8)
                    closes.append(frame);
            }
            if (closeCode < 0) {
                QVERIFY(closes.isEmpty());
                QCOMPARE(session.Ended(), WebSocketSession::End::None);
                continue;
            }
            QCOMPARE(closes.size(), 1);
            QCOMPARE(CloseCodeOf(closes.first()), closeCode);
            QCOMPARE(session.CloseCodeSent(), closeCode);
            // A protocol fault ends as Orderly too, just like the client's own close; the two
            // differ only in the code sent.
            QCOMPARE(session.Ended(), WebSocketSession::End::Orderly);
            // The close is the last thing it sends.
            QCOMPARE(sent.last().Opcode, 0x8);
        }
    }

    void pingGetsItsPong()
    {
        WebSocketSession session(Start);
        const QByteArray ping = Frame(0x89, "are you there");
        session.Receive(ping.constData(), std::size_t(ping.size()), Start);
        const QList<ServerFrame> sent = TakeFrames(session);
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent[0].Opcode, 0xa);
        QCOMPARE(sent[0].Payload, "are you there");
        QCOMPARE(session.Ended(), WebSocketSession::End::None);
    }

    void linesGoOutAsOneMessageEach_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<int>("opcode");
        QTest::newRow("ASCII") << QByteArray("127.0.0.1: hello\r\n") << 0x1;
        QTest::newRow("UTF-8") << QByteArray("127.0.0.1: caf\xc3\xa9\n") << 0x1;
        // 0xe9 followed by a newline is not UTF-8, and a text frame must be, so the line goes out
        // unchanged as binary, opcode 2.
        QTest::newRow("Latin-1, not UTF-8") << QByteArray("127.0.0.1: caf\xe9\n") << 0x2;
        QTest::newRow("a zero byte is valid UTF-8") << QByteArray("10.0.0.7: a\0b", 13) << 0x1;
        QTest::newRow("the sender's prefix alone") << QByteArray("10.0.0.7: ") << 0x1;
        // 15 characters of address, 2 of separator and 255 of text make 272, past the 125 bytes
        // that a one-byte length can give.
        QTest::newRow("the longest line, 272 bytes")
            << QByteArray("255.255.255.255: ") + QByteArray(255, 'x') << 0x1;
    }

    void linesGoOutAsOneMessageEach()
    {
        QFETCH(QByteArray, line);
        QFETCH(int, opcode);
        WebSocketSession session(Start);
        session.SendLine(line.constData(), std::size_t(line.size()));
        // Queued before the first is taken, so two equal lines must still come out as two frames,
        // neither merged nor dropped.
        session.SendLine(line.constData(), std::size_t(line.size()));
        const QList<ServerFrame> sent = TakeFrames(session);
        QCOMPARE(sent.size(), 2);
        for (const ServerFrame& frame : sent) {
            QCOMPARE(frame.Opcode, opcode);
            QCOMPARE(frame.Payload, line);
        }
    }

    void nothingGoesOutAfterTheClose()
    {
        WebSocketSession session(Start);
        const QByteArray close = CloseFrame(1000);
        session.Receive(close.constData(), std::size_t(close.size()), Start);
        // Reports the whole close reply as written. Output is then empty, and anything found there
        // later could only come from the late line.
        session.Written(std::size_t(session.Output().size()));
        session.SendLine("late", 4);
        QVERIFY(session.Output().isEmpty());
    }

    // A client that sends much faster than it is read is held back in its input, and every
    // byte still comes out, in order, once read.
    void manyMessagesAllRead()
    {
        WebSocketSession session(Start);
        QByteArray input;
        QList<QByteArray> expected;
        for (int i = 0; i < 400; ++i) {
            // Each message gives four reads, 255 + 255 + 255 + 235, and the number at its end
            // makes a lost or swapped message show up.
            const QByteArray message = QByteArray::number(i).rightJustified(1000, '.');
            input += Frame(0x82, message);
            expected += Pieces(message);
        }
        session.Receive(input.constData(), std::size_t(input.size()), Start);
        QVERIFY(session.HoldsReads());
        QCOMPARE(ReadAll(session), expected);
        QVERIFY(!session.HoldsReads());
    }

    void readGivesNoMoreThanAsked()
    {
        WebSocketSession session(Start);
        const QByteArray frame = Text("abcdef");
        session.Receive(frame.constData(), std::size_t(frame.size()), Start);
        char buffer[4];
        // The two bytes that do not fit stay for the next call. Once all is read the result is -1
        // rather than 0.
        QCOMPARE(session.Read(buffer, 4), 4);
        QCOMPARE(QByteArray(buffer, 4), "abcd");
        QCOMPARE(session.Read(buffer, 4), 2);
        QCOMPARE(QByteArray(buffer, 2), "ef");
        QCOMPARE(session.Read(buffer, 4), -1);
    }

    void keepAlive_data()
    {
        QTest::addColumn<bool>("answers");
        QTest::newRow("a client that answers stays") << true;
        QTest::newRow("a silent client is ended") << false;
    }

    void keepAlive()
    {
        QFETCH(bool, answers);
        WebSocketSession session(Start);
        QCOMPARE(session.NextTimer(), Start + 30s);
        session.OnTimer(Start + 29s);
        QVERIFY(session.Output().isEmpty());
        // The timer is due at exactly 30 s, not just after it.
        session.OnTimer(Start + 30s);
        const QList<ServerFrame> ping = TakeFrames(session);
        QCOMPARE(ping.size(), 1);
        QCOMPARE(ping[0].Opcode, 0x9);
        // With the ping out, the timer becomes the deadline for an answer: 30 s + 30 s.
        QCOMPARE(session.NextTimer(), Start + 60s);
        if (answers) {
            const QByteArray pong = Frame(0x8a, ping[0].Payload);
            session.Receive(pong.constData(), std::size_t(pong.size()), Start + 45s);
            // The answer at 45 s replaces the deadline at 60 s with a next ping at 45 + 30 = 75 s.
            QCOMPARE(session.NextTimer(), Start + 75s);
        }
        // For the silent client this is the deadline. For the one that answered it is 15 s early,
        // and the call must change nothing.
        session.OnTimer(Start + 60s);
        QCOMPARE(session.Ended(),
                 answers ? WebSocketSession::End::None : WebSocketSession::End::TimedOut);
        if (answers) {
            // Silent again: the next ping comes 30 s after the answer.
            session.OnTimer(Start + 75s);
            QCOMPARE(TakeFrames(session).size(), 1);
        }
    }

    // Any message counts as a sign of life, not only a pong.
    void trafficPutsThePingOff()
    {
        WebSocketSession session(Start);
        const QByteArray frame = Text("hi");
        session.Receive(frame.constData(), std::size_t(frame.size()), Start + 20s);
        // The message at 20 s moved the ping to 50 s, so the time first set for it passes without
        // output.
        session.OnTimer(Start + 30s);
        QVERIFY(session.Output().isEmpty());
        QCOMPARE(session.NextTimer(), Start + 50s);
    }
};

QTEST_GUILESS_MAIN(TestWebSocketSession)
#include "TestWebSocketSession.moc"

// The request head of the web port, fed in pieces of any size: the same head whatever the cut,
// nothing taken past its end, the 8 KiB limit at its edge, and a head that is not HTTP.
#include "network/internal/HttpRequestHead.h"

#include <QtTest>

namespace {

// Header names and values differ in case from what the tests ask for, and X-Twice comes twice, so
// a lookup has to ignore case and join repeated lines.
const QByteArray Upgrade = "GET /messages?room=1 HTTP/1.1\r\n"
                           "Host: 127.0.0.1:8080\r\n"
                           "upgrade: WebSocket\r\n"
                           "Connection: keep-alive, Upgrade\r\n"
                           "X-Twice: one\r\n"
                           "X-Twice: two\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                           "\r\n";

// Feeds the bytes in pieces of the given size and gives how many the head took.
std::size_t FeedInPieces(HttpRequestHead& head, const QByteArray& bytes, int piece)
{
    std::size_t taken = 0;
    // The loop moves on by the piece size whatever Feed took, so a decided head is still offered
    // the rest and has to take 0 of it. The last piece is cut to what remains: 10 bytes in pieces
    // of 4 go as 4, 4 and 2.
    for (qsizetype at = 0; at < bytes.size(); at += piece)
        taken += head.Feed(bytes.constData() + at,
                           std::size_t(std::min<qsizetype>(piece, bytes.size() - at)));
    return taken;
}

// A head of exactly the given size: the request line, one header filled out, the empty line.
QByteArray HeadOfSize(qsizetype size)
{
    // The start is 24 bytes and the end 4, so a size of 8192 gets 8164 letters. A size below 28
    // cannot be met.
    const QByteArray start = "GET / HTTP/1.1\r\nX-Fill: ";
    const QByteArray end = "\r\n\r\n";
    return start + QByteArray(size - start.size() - end.size(), 'a') + end;
}

} // namespace

// Each test builds a fresh HttpRequestHead, since a decided one takes no more bytes.
class TestHttpRequestHead : public QObject {
    Q_OBJECT

private slots:
    void readsInPieces_data()
    {
        QTest::addColumn<int>("piece");
        // Pieces of 1 cut at every place, between CR and LF too, while 4096 brings the head and
        // the bytes after it in one call. With 64, the 181-byte head ends 53 bytes into the third
        // piece.
        for (int piece : {1, 2, 3, 7, 64, 4096})
            QTest::addRow("pieces of %d", piece) << piece;
    }

    void readsInPieces()
    {
        QFETCH(int, piece);
        HttpRequestHead head;
        // Bytes after the head (a frame sent too early) are not the head's.
        const std::size_t taken = FeedInPieces(head, Upgrade + "\x81\x85more", piece);
        QCOMPARE(head.Status(), HttpRequestHead::State::Complete);
        QCOMPARE(taken, std::size_t(Upgrade.size()));
        QCOMPARE(head.Method(), "GET");
        QCOMPARE(head.Target(), "/messages?room=1");
        QCOMPARE(head.Path(), "/messages");
        QCOMPARE(head.Header("HOST"), "127.0.0.1:8080");
        QCOMPARE(head.Header("x-twice"), "one, two");
        // A token is found without regard to case, and also as one entry of a comma-separated
        // list, as with "keep-alive, Upgrade" below.
        QVERIFY(head.HeaderHasToken("Upgrade", "websocket"));
        QVERIFY(head.HeaderHasToken("connection", "upgrade"));
        QVERIFY(!head.HeaderHasToken("Connection", "close"));
        QVERIFY(!head.HasHeader("Origin"));
        // An absent header reads as empty, so only HasHeader tells it from one sent without a
        // value.
        QCOMPARE(head.Header("Origin"), QByteArray());
    }

    void sizeLimit_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("piece");
        QTest::addColumn<int>("state");
        const int complete = int(HttpRequestHead::State::Complete);
        const int tooLarge = int(HttpRequestHead::State::TooLarge);
        // The edge is met byte by byte, inside a piece (8192 is 81 pieces of 100 and 92 bytes
        // more), and with everything in one call.
        for (int piece : {1, 100, 100000}) {
            QTest::addRow("8 KiB in pieces of %d", piece) << 8192 << piece << complete;
            QTest::addRow("8 KiB and a byte in pieces of %d", piece) << 8193 << piece << tooLarge;
        }
        QTest::newRow("far beyond") << 100000 << 1000 << tooLarge;
    }

    void sizeLimit()
    {
        QFETCH(int, size);
        QFETCH(int, piece);
        QFETCH(int, state);
        HttpRequestHead head;
        const std::size_t taken = FeedInPieces(head, HeadOfSize(size), piece);
        QCOMPARE(int(head.Status()), state);
        // This is the sum over every call, so a head that is too large must also stop taking bytes
        // at the limit.
        QVERIFY(taken <= HttpRequestHead::MaxBytes);
        // Nothing more is read once decided.
        QCOMPARE(head.Feed("GET", 3), std::size_t(0));
    }

    void malformed_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("not a method") << QByteArray("HELLO / HTTP/1.1\r\n\r\n");
        QTest::newRow("not HTTP") << QByteArray("GET / FTP/1.1\r\n\r\n");
        QTest::newRow("HTTP misspelt") << QByteArray("GET / HTPP/1.1\r\nHost: a\r\n\r\n");
        QTest::newRow("HTTP/2 as text") << QByteArray("GET / HTTP/2.0\r\nHost: a\r\n\r\n");
        // After the CR that opens the empty line only LF may follow.
        QTest::newRow("a head ending at CR and a letter")
            << QByteArray("GET / HTTP/1.1\r\nHost: a\r\n\rX");
        QTest::newRow("a header without a colon") << QByteArray("GET / HTTP/1.1\r\nBroken\r\n\r\n");
        // The length is given because the fifth byte is zero, where a plain C string would end. No
        // line ever ends here, so the refusal cannot wait for a whole request line.
        QTest::newRow("a TLS hello on the plain port") << QByteArray("\x16\x03\x01\x02\x00\x01", 6);
    }

    void malformed()
    {
        QFETCH(QByteArray, bytes);
        HttpRequestHead head;
        // The status is read only after the last byte, so a refusal reached earlier has to hold
        // through the rest.
        FeedInPieces(head, bytes, 1);
        QCOMPARE(head.Status(), HttpRequestHead::State::Malformed);
    }

    void incompleteUntilTheEmptyLine()
    {
        HttpRequestHead head;
        const QByteArray start = "GET / HTTP/1.1\r\nHost: a\r\n";
        QCOMPARE(head.Feed(start.constData(), std::size_t(start.size())),
                 std::size_t(start.size()));
        QCOMPARE(head.Status(), HttpRequestHead::State::Incomplete);
        // The CR is taken but decides nothing until the LF comes.
        QCOMPARE(head.Feed("\r", 1), std::size_t(1));
        QCOMPARE(head.Status(), HttpRequestHead::State::Incomplete);
        // Of these two bytes only the LF belongs to the head; the X is left to the caller.
        QCOMPARE(head.Feed("\nX", 2), std::size_t(1));
        QCOMPARE(head.Status(), HttpRequestHead::State::Complete);
        QCOMPARE(head.Header("host"), "a");
    }
};

QTEST_GUILESS_MAIN(TestHttpRequestHead)
#include "TestHttpRequestHead.moc"

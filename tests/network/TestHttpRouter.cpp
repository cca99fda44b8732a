// The web port's answers to whole request heads: the page with its headers, the WebSocket
// handshake and its accept key, the origin rule, and every refusal with its status, each of
// which closes.
#include "network/internal/HttpResponse.h"
#include "network/internal/HttpRouter.h"
#include "web/WebPage.h"

#include <QtTest>

namespace {

// A status of 0 means that no number could be read from the first line. A header sent twice keeps
// its last value, as insert replaces the earlier one.
struct Response {
    int Status = 0;
    QHash<QByteArray, QByteArray> Headers; // names lower-cased
    QByteArray Body;
};

// Reads an answer back as a client would.
Response Parse(const QByteArray& bytes)
{
    Response response;
    // Parse counts on the empty line being there: it parts the headers from the body, and its 4
    // bytes belong to neither.
    const qsizetype end = bytes.indexOf("\r\n\r\n");
    // Splitting at LF leaves a CR at the end of the lines, which trimmed() takes off below.
    const QList<QByteArray> lines = bytes.left(end).split('\n');
    response.Status = lines.first().split(' ').value(1).toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        // Only the first colon divides name from value, so a value may hold colons of its own.
        const qsizetype colon = line.indexOf(':');
        response.Headers.insert(line.left(colon).toLower(), line.mid(colon + 1).trimmed());
    }
    response.Body = bytes.mid(end + 4);
    return response;
}

HttpAnswer Ask(const QByteArray& head, const HttpSite& site)
{
    HttpRequestHead parsed;
    // The whole head goes in by one call and its status is not looked at here: malformed and
    // oversized heads reach the router too, which has to turn them into 400 and 431.
    parsed.Feed(head.constData(), std::size_t(head.size()));
    return HttpRouter::Answer(parsed, site);
}

// The extra lines go last, each with its own line end, or the empty line that closes the head
// would be lost. The version header is left out on purpose, so that rows can send a wrong one or
// none.
QByteArray Handshake(const QByteArray& extra, const QByteArray& host = "127.0.0.1:8080")
{
    return "GET /messages HTTP/1.1\r\nHost: " + host
        + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        + extra + "\r\n";
}

const QByteArray Version13 = "Sec-WebSocket-Version: 13\r\n";

} // namespace

// All tests share FSite: initTestCase fills it once, and answers() sets Secure anew for each row.
// The tests after it run with what the last row left, so a test that depends on Secure must set it
// itself.
class TestHttpRouter : public QObject {
    Q_OBJECT

    HttpSite FSite;

private slots:
    void initTestCase()
    {
        FSite.Page = LoadHttpPage(WebPageFolder());
        // One origin leaves its default port out and the other is IPv6 with a port; the rows below
        // count on both forms.
        FSite.AllowedOrigins = {"https://chat.example.org", "http://[::1]:9000"};
        // A failure here makes Qt Test skip the whole class, so a page that did not load shows
        // once and not as a 404 in many rows.
        QVERIFY(FSite.Page.contains("/"));
    }

    void answers_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<bool>("secure");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("refusal");
        const QByteArray none;
        // This is compared word for word with the answer's Refusal. Only the 403 rows expect a
        // text; the others expect it empty.
        const QByteArray origin = "origin not allowed";
        auto get = [](const QByteArray& target) {
            return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";
        };
        QTest::newRow("the page") << get("/") << false << 200 << none;
        // The query plays no part in finding the page: "/?from=menu" is answered as "/".
        QTest::newRow("the page with a query") << get("/?from=menu") << false << 200 << none;
        QTest::newRow("the page's script") << get("/page.js") << false << 200 << none;
        QTest::newRow("the page's style") << get("/page.css") << false << 200 << none;
        QTest::newRow("no such file") << get("/favicon.ico") << false << 404 << none;
        QTest::newRow("no way up the tree") << get("/../index.html") << false << 404 << none;
        // A plain GET finds nothing at this path; the same path with a sound handshake gives 101
        // below.
        QTest::newRow("the socket's path without an upgrade")
            << get("/messages") << false << 404 << none;
        QTest::newRow("another method")
            << QByteArray("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n") << false << 405
            << none;
        QTest::newRow("HEAD is another method")
            << QByteArray("HEAD / HTTP/1.1\r\nHost: a\r\n\r\n") << false << 405 << none;
        QTest::newRow("not HTTP") << QByteArray("HELLO\r\n\r\n") << false << 400 << none;
        // The 9000 filler bytes alone pass the limit, so the head is refused before its end is
        // reached.
        QTest::newRow("a head over 8 KiB")
            << "GET / HTTP/1.1\r\nX-Fill: " + QByteArray(9000, 'a') + "\r\n\r\n"
            << false << 431 << none;

        // A request without an Origin header is let in; the origin rule applies only to those that
        // send one.
        QTest::newRow("upgrade, no origin") << Handshake(Version13) << false << 101 << none;
        QTest::newRow("upgrade, version 8")
            << Handshake("Sec-WebSocket-Version: 8\r\n") << false << 426 << none;
        QTest::newRow("upgrade, no version") << Handshake({}) << false << 426 << none;
        QTest::newRow("upgrade, a key of 15 bytes")
            << Handshake(Version13).replace("dGhlIHNhbXBsZSBub25jZQ==", "dGhlIHNhbXBsZSBub25jZQ")
            << false << 400 << none;
        // The Upgrade header is still there, so this is a faulty handshake and gets 400, not the
        // 404 of a plain GET for this path.
        QTest::newRow("upgrade, no Connection: Upgrade")
            << Handshake(Version13).replace("Connection: Upgrade", "Connection: keep-alive")
            << false << 400 << none;
        QTest::newRow("upgrade, another method")
            << Handshake(Version13).replace("GET", "PUT") << false << 405 << none;

        // The right version is always included, so in these rows only the origin can be the cause
        // of a refusal.
        auto from
            = [&](const QByteArray& value) { return Version13 + "Origin: " + value + "\r\n"; };
        // The own origin is built from the site's scheme, http or https by Secure, and the
        // request's Host header; all of scheme, host and port must agree.
        QTest::newRow("the page's own origin")
            << Handshake(from("http://127.0.0.1:8080")) << false << 101 << none;
        QTest::newRow("own origin, other case")
            << Handshake(from("HTTP://LocalHost:8080"), "localhost:8080") << false << 101 << none;
        QTest::newRow("own origin, its default port spelt out")
            << Handshake(from("http://relay.example"), "relay.example:80") << false << 101 << none;
        QTest::newRow("own origin over TLS")
            << Handshake(from("https://127.0.0.1:8080")) << true << 101 << none;
        // Host and port agree, but the site is secure and the origin says http.
        QTest::newRow("own host by the other scheme")
            << Handshake(from("http://127.0.0.1:8080")) << true << 403 << origin;
        QTest::newRow("own host on another port")
            << Handshake(from("http://127.0.0.1:8081")) << false << 403 << origin;
        // The brackets keep the colons of the address apart from the one before the port.
        QTest::newRow("own IPv6 origin")
            << Handshake(from("http://[::1]:8080"), "[::1]:8080") << false << 101 << none;
        // The allowed list is separate from the own origin: this https origin passes although the
        // site is not secure and Host names another machine.
        QTest::newRow("an allowed origin")
            << Handshake(from("https://chat.example.org")) << false << 101 << none;
        QTest::newRow("an allowed origin, its port spelt out")
            << Handshake(from("https://chat.example.org:443")) << false << 101 << none;
        QTest::newRow("an allowed IPv6 origin")
            << Handshake(from("http://[::1]:9000")) << false << 101 << none;
        QTest::newRow("a foreign origin")
            << Handshake(from("https://evil.example")) << false << 403 << origin;
        // An entry of the list covers exactly its host, not the names below it.
        QTest::newRow("a foreign subdomain")
            << Handshake(from("https://x.chat.example.org")) << false << 403 << origin;
        QTest::newRow("an opaque origin") << Handshake(from("null")) << false << 403 << origin;
        // Scheme, host and port are the page's own, yet anything after them makes the value no
        // origin.
        QTest::newRow("an origin with a path")
            << Handshake(from("http://127.0.0.1:8080/x")) << false << 403 << origin;
        // An Origin that is present but empty is refused, unlike one that is absent.
        QTest::newRow("an empty origin")
            << Handshake(Version13 + "Origin:\r\n") << false << 403 << origin;
        // Without Host there is no own origin to compare with, and this one is not on the allowed
        // list either.
        QTest::newRow("origin but no host") << QByteArray(Handshake(from("http://127.0.0.1:8080")))
                                                   .replace("Host: 127.0.0.1:8080\r\n", "")
                                            << false << 403 << origin;
    }

    void answers()
    {
        QFETCH(QByteArray, head);
        QFETCH(bool, secure);
        QFETCH(int, status);
        QFETCH(QByteArray, refusal);
        // Set for every row, as the site outlives the row and would carry the previous value over.
        FSite.Secure = secure;
        const HttpAnswer answer = Ask(head, FSite);
        const Response response = Parse(answer.Bytes);
        QCOMPARE(answer.Status, status);
        // The status stands twice, in the answer's field and in the bytes sent, and the two must
        // agree.
        QCOMPARE(response.Status, status);
        QCOMPARE(answer.Refusal, refusal);
        QCOMPARE(answer.Upgrades(), status == 101);
        // An upgraded connection stays open and has no body, so the checks for closing answers
        // below do not apply to it.
        if (status == 101) {
            QCOMPARE(response.Headers.value("upgrade"), "websocket");
            QCOMPARE(response.Headers.value("connection"), "Upgrade");
            QVERIFY(response.Body.isEmpty());
            return;
        }
        // Every other answer says it closes, says what it is and how long, and is not sniffed.
        QCOMPARE(response.Headers.value("connection"), "close");
        QCOMPARE(response.Headers.value("x-content-type-options"), "nosniff");
        QCOMPARE(response.Headers.value("cache-control"), "no-cache");
        QCOMPARE(response.Headers.value("content-length").toInt(), response.Body.size());
        QVERIFY(!response.Headers.value("content-type").isEmpty());
        if (status == 405)
            QCOMPARE(response.Headers.value("allow"), "GET");
        if (status == 426)
            QCOMPARE(response.Headers.value("sec-websocket-version"), "13");
    }

    // The example of the protocol's own definition.
    void acceptKey()
    {
        // The expected value belongs to the key written into Handshake; changing one means
        // changing the other.
        const Response response = Parse(Ask(Handshake(Version13), FSite).Bytes);
        QCOMPARE(response.Headers.value("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    }

    void pageAndItsPolicy()
    {
        // The served page is compared byte for byte with the resource built into the program.
        QFile index(":/web/index.html");
        QVERIFY(index.open(QIODevice::ReadOnly));
        const Response response
            = Parse(Ask("GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", FSite).Bytes);
        QCOMPARE(response.Body, index.readAll());
        QCOMPARE(response.Headers.value("content-type"), "text/html; charset=utf-8");
        // If the header is missing this is empty, and the first check below fails.
        const QByteArray policy = response.Headers.value("content-security-policy");
        // Nothing from elsewhere: every kind of fetch is 'self' or 'none', and nothing inline.
        QVERIFY(policy.contains("default-src 'none'"));
        for (const char* kind : {"script-src", "style-src", "connect-src", "img-src"})
            QVERIFY2(policy.contains(QByteArray(kind) + " 'self'"), kind);
        // This shuts out keywords such as 'unsafe-inline' and 'unsafe-eval' in any directive.
        QVERIFY(!policy.contains("unsafe"));
        // No scheme or address may be named; this matches https as well.
        QVERIFY(!policy.contains("http"));
        QVERIFY(!policy.contains('*'));
        const Response script
            = Parse(Ask("GET /page.js HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", FSite).Bytes);
        // The type has to be right because answers carry nosniff, with which browsers refuse a
        // script of another type.
        QCOMPARE(script.Headers.value("content-type"), "text/javascript; charset=utf-8");
    }

    void timeoutAnswer()
    {
        // This answer is made without a request head or the router, so the rows above do not cover
        // it.
        const Response response = Parse(HttpResponse::RequestTimeout());
        QCOMPARE(response.Status, 408);
        QCOMPARE(response.Headers.value("connection"), "close");
    }
};

QTEST_GUILESS_MAIN(TestHttpRouter)
#include "TestHttpRouter.moc"

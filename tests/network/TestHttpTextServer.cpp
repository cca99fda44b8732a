// The metrics port's server on loopback: one answer per connection by the request's head, read
// whatever pieces it comes in; the access list and the bound on connections at the accept.
#include "network/AccessRule.h"
#include "network/HttpTextServer.h"
#include "support/LoopbackClient.h"
#include "support/TestMain.h"

#include <QTest>

namespace {

const QByteArray kGet = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

PeerAddress Loopback()
{
    return *PeerAddress::Parse(QStringLiteral("127.0.0.1"));
}

// The status of the answer's first line, 0 for none.
int StatusOf(const QByteArray& answer)
{
    if (!answer.startsWith("HTTP/1.1 "))
        return 0;
    return answer.mid(9, 3).toInt();
}

QByteArray BodyOf(const QByteArray& answer)
{
    const qsizetype end = answer.indexOf("\r\n\r\n");
    return end < 0 ? QByteArray() : answer.mid(end + 4);
}

} // namespace

class TestHttpTextServer : public QObject {
    Q_OBJECT

private:
    int FScrapes = 0;
    std::unique_ptr<HttpTextServer> FServer;

    // Sends the request in pieces of at most piece bytes, then reads the answer to its end.
    QByteArray Exchange(const QByteArray& request, qsizetype piece)
    {
        LoopbackClient client;
        if (!client.Connect(FServer->LocalPort()))
            return "no connection";
        for (qsizetype at = 0; at < request.size(); at += piece) {
            if (!client.Send(request.mid(at, piece)))
                break;
            PumpTurns(1);
        }
        if (!client.WaitForEnd())
            return "no end";
        return client.Take();
    }

private slots:
    void init()
    {
        FScrapes = 0;
        FServer = std::make_unique<HttpTextServer>("/metrics", "text/plain; version=0.0.4", [this] {
            ++FScrapes;
            return QByteArray("figures ") + QByteArray::number(FScrapes) + '\n';
        });
        FServer->Listen(Loopback());
        QVERIFY(FServer->Listening());
        QVERIFY(FServer->LocalPort() > 0);
    }
    void cleanup() { FServer.reset(); }

    void answersByTheHead_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<qsizetype>("piece");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("scrapes");
        QTest::newRow("GET /metrics") << kGet << qsizetype(kGet.size()) << 200 << 1;
        QTest::newRow("a byte at a time") << kGet << qsizetype(1) << 200 << 1;
        QTest::newRow("with a query")
            << QByteArray("GET /metrics?name=x HTTP/1.0\r\n\r\n") << qsizetype(64) << 200 << 1;
        QTest::newRow("another path")
            << QByteArray("GET / HTTP/1.1\r\n\r\n") << qsizetype(64) << 404 << 0;
        QTest::newRow("below the path")
            << QByteArray("GET /metrics/x HTTP/1.1\r\n\r\n") << qsizetype(64) << 404 << 0;
        QTest::newRow("POST") << QByteArray("POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
                              << qsizetype(64) << 404 << 0;
        QTest::newRow("not HTTP") << QByteArray("hello\r\n\r\n") << qsizetype(64) << 400 << 0;
        QTest::newRow("a head too large")
            << QByteArray("GET /metrics HTTP/1.1\r\nX: " + QByteArray(9000, 'a') + "\r\n\r\n")
            << qsizetype(1024) << 431 << 0;
    }
    void answersByTheHead()
    {
        QFETCH(QByteArray, request);
        QFETCH(qsizetype, piece);
        QFETCH(int, status);
        QFETCH(int, scrapes);
        const QByteArray answer = Exchange(request, piece);
        QCOMPARE(StatusOf(answer), status);
        QCOMPARE(FScrapes, scrapes);
        if (status == 200) {
            QVERIFY(answer.contains("\r\nContent-Type: text/plain; version=0.0.4\r\n"));
            QCOMPARE(BodyOf(answer), QByteArray("figures 1\n"));
        }
    }

    // Each scrape's text is made when it is asked for.
    void makesTheTextAtEachRequest()
    {
        QCOMPARE(BodyOf(Exchange(kGet, 64)), QByteArray("figures 1\n"));
        QCOMPARE(BodyOf(Exchange(kGet, 64)), QByteArray("figures 2\n"));
    }

    // The deny list closes a scraper at once; others are still answered.
    void refusesWhomTheAccessListRefuses()
    {
        FServer->Close();
        AccessList rules;
        rules.Deny(*AccessRule::Parse(QStringLiteral("127.0.0.9")));
        FServer->SetAccess([rules](const PeerAddress& peer) { return rules.Admits(peer); });
        FServer->Listen(Loopback());
        LoopbackClient denied("127.0.0.9");
        QVERIFY(denied.Connect(FServer->LocalPort()));
        QVERIFY(denied.Send(kGet));
        QVERIFY(denied.WaitForEnd());
        QCOMPARE(denied.Take(), QByteArray());
        QCOMPARE(FScrapes, 0);
        QCOMPARE(StatusOf(Exchange(kGet, 64)), 200);
    }

    // Past the bound on connections at a time, one more is closed unanswered; once one ends,
    // a new one is answered again.
    void holdsAtMostItsBoundOfConnections()
    {
        std::vector<std::unique_ptr<LoopbackClient>> holding;
        for (int i = 0; i < HttpTextServer::kMostConnections; ++i) {
            holding.push_back(std::make_unique<LoopbackClient>());
            QVERIFY(holding.back()->Connect(FServer->LocalPort()));
            QVERIFY(holding.back()->Send("GET /metrics"));
        }
        LoopbackClient extra;
        QVERIFY(extra.Connect(FServer->LocalPort()));
        QVERIFY(extra.WaitForEnd());
        QCOMPARE(extra.Take(), QByteArray());
        QVERIFY(holding.front()->Send(" HTTP/1.1\r\n\r\n"));
        QVERIFY(holding.front()->WaitForEnd());
        QCOMPARE(StatusOf(holding.front()->Take()), 200);
        holding.front().reset();
        PumpTurns(5); // its end of stream, which ends the exchange
        QCOMPARE(StatusOf(Exchange(kGet, 64)), 200);
    }
};

VORNEL_TEST_MAIN(TestHttpTextServer)
#include "TestHttpTextServer.moc"

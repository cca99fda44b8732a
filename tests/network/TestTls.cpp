// TLS on the layer's own sockets, against the test's own TLS client on loopback: the handshake
// before a connection becomes a client, refused handshakes, reads of TLS records, the bound of a
// slow reader and close_notify both ways. Certificates are made with openssl for the run.
#include "network/PeerAddress.h"
#include "network/TServerWinSocket.h"
#include "support/ClosedBeforeOpen.h"
#include "support/RecordingServerTest.h"
#include "support/TlsClient.h"
#include "support/TlsFiles.h"

#include <chrono>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

namespace {

// Without clientCa the CA path is a null QString. The rows that expect a refusal over the client's
// certificate pass true, and the tests whose clients bring no certificate leave it false.
TlsSettings ServerFiles(bool clientCa)
{
    return {TlsFiles::Path("server.pem"), TlsFiles::Path("server.key"),
            clientCa ? TlsFiles::Path("ca.pem") : QString()};
}

// The server's end of the connection from the client at clientPort on loopback, -1 if none.
int ServerEndOf(int clientPort)
{
    // Both ends of a loopback connection live in this process, so its descriptors are simply tried
    // in turn, from 3 on, after the standard streams. The client's own end has the server's port
    // as its peer, so only the accepted end matches clientPort. Numbers that are closed, no socket
    // or not connected make getpeername fail and are passed over.
    for (int fd = 3; fd < 4096; ++fd) {
        sockaddr_in peer {};
        socklen_t size = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0
            && peer.sin_family == AF_INET && ntohs(peer.sin_port) == clientPort)
            return fd;
    }
    return -1;
}

// How the second client of refusedHandshakeClosesWithoutAnEvent misbehaves. NoCertificate and
// OtherCa go through a real TLS handshake; the other four work on the bare TCP connection.
enum class Intruder { Plaintext, Garbage, NoCertificate, OtherCa, NeverFinishes, Leaves };

} // namespace

// Lets the enum travel through QTest::addColumn and QFETCH. The macro specialises a Qt template,
// so it has to stand at global scope, after the unnamed namespace is closed.
Q_DECLARE_METATYPE(Intruder)

class TestTls : public RecordingServerTest {
    Q_OBJECT

private:
    // The listener gets a pointer to this in StartTls. A refused handshake raises no server event,
    // so HandshakeFailures is where the tests see it.
    ClosedBeforeOpen FRecord;

    // Listens with TLS and the rest of settings; every read is relayed to every connection, as
    // the program does.
    int StartTls(bool clientCa = false, ServerSettings settings = {})
    {
        // Whatever the caller put in settings.Tls is replaced; the other fields, such as
        // HandshakeTime, Access or Bind, are kept.
        settings.Tls = ServerFiles(clientCa);
        Listener()->Configure(settings);
        Listener()->SetObserver(&FRecord);
        // The record belongs to the test object and is shared by its test functions, so lines left
        // by an earlier one would upset the counts of the next.
        FRecord.HandshakeFailures.clear();
        // The relay includes the sender, so a client sees its own text come back, which is what
        // the tests wait for. A read that yields nothing, or fails, is recorded with empty bytes
        // and relayed to nobody.
        FServer->OnClientRead = [this](TObject* sender, TCustomWinSocket* socket) {
            char buffer[256];
            const int received = socket->ReceiveBuf(buffer, 255);
            Record("read", sender, socket, QByteArray(buffer, std::max(received, 0)));
            for (int i = 0; i < Count() && received > 0; ++i)
                Listener()->Connections(i)->SendBuf(buffer, received);
        };
        // Settings, observer and read handler are all in place before listening starts, so the
        // first connection already meets them.
        return Start();
    }
    // To be called before the client connects, since the certificate is presented during the
    // handshake.
    static void Admit(TlsClient& client)
    {
        client.UseCertificate(TlsFiles::Path("client.pem"), TlsFiles::Path("client.key"));
    }
    // Sizes in the order of the reads, with all connections in one list, so the tests that use it
    // have a single client.
    QList<int> ReadSizes() const
    {
        QList<int> sizes;
        for (const Seen& read : Of("read"))
            sizes << int(read.Bytes.size());
        return sizes;
    }

private slots:
    // Qt Test runs this once before the other slots and runs none of them if it fails, so they can
    // rely on the files being there.
    void initTestCase() { QVERIFY2(TlsFiles::Make(), qPrintable(TlsFiles::Problem())); }

    void connectionBecomesAClientOnlyOnceItsHandshakeIsDone()
    {
        const int port = StartTls();
        LoopbackClient silent;
        QVERIFY(silent.Connect(port));
        PumpUntil([&] { return Listener()->HeldConnections() == 1; });
        // The extra turns give a connect event raised too early the time to show up; without them
        // the checks for its absence could pass too soon.
        PumpTurns(20);
        QCOMPARE(Listener()->HeldConnections(), 1);
        QCOMPARE(Count(), 0);
        QCOMPARE(Listener()->OpenConnections(), 0);
        QCOMPARE(Kinds(), QByteArray());

        TlsClient client;
        QVERIFY2(client.Connect(port), qPrintable(client.HandshakeError()));
        QTRY_COMPARE(Number("connect"), 1);
        QCOMPARE(Of("connect")[0].Text, QStringLiteral("127.0.0.1"));
        // The count noted with the event is 1 although the silent connection came first: a
        // connection in its handshake is not part of it.
        QCOMPARE(Of("connect")[0].Count, 1);
        QVERIFY(client.Send("hello\n"));
        QVERIFY(client.WaitForBytes(6));
        QCOMPARE(client.Received(), QByteArray("hello\n"));
        QCOMPARE(BytesRead(), QByteArray("hello\n"));
    }

    void clientOverIPv6IsAdmittedLikeAnyOther()
    {
        ServerSettings settings;
        settings.Bind = {*PeerAddress::Parse(QStringLiteral("::1"))};
        int port = 0;
        // An ESocketError from StartTls is taken to mean that ::1 cannot be bound on this host,
        // and the test is skipped instead of failed. The port is declared outside the block
        // because the client needs it afterwards.
        try {
            port = StartTls(false, settings);
        } catch (const ESocketError&) {
            QSKIP("no IPv6 on loopback here");
        }
        TlsClient client("::1");
        QVERIFY2(client.Connect(port), qPrintable(client.HandshakeError()));
        QTRY_COMPARE(Number("connect"), 1);
        QCOMPARE(Of("connect")[0].Text, QStringLiteral("::1"));
        QVERIFY(client.Send("six\n"));
        QVERIFY(client.WaitForBytes(4));
        QCOMPARE(client.Received(), QByteArray("six\n"));
    }

    // The handler asks for at most 255 bytes a time, so 1000 bytes take three full reads, 765
    // bytes, and one of the remaining 235. The three later reads find their bytes already
    // decrypted, with nothing new on the socket to announce them.
    void recordOf1000BytesIsReadAs255_255_255_235()
    {
        const int port = StartTls();
        TlsClient client;
        QVERIFY(client.Connect(port));
        QTRY_COMPARE(Count(), 1);
        const QByteArray line = Pattern(1, 1000);
        QVERIFY(client.Send(line));
        QTRY_COMPARE(BytesRead().size(), 1000);
        QCOMPARE(BytesRead(), line);
        QCOMPARE(ReadSizes(), QList<int>({255, 255, 255, 235}));
        QVERIFY(client.WaitForBytes(1000));
        QCOMPARE(client.Received(), line);
    }

    // A 16 KiB record is more reads than one connection gets in a batch: the rest waits inside
    // OpenSSL, where the poller cannot see it, and is still read without another packet.
    void recordsLongerThanABatchOfReadsAreReadWhole()
    {
        // At 255 bytes a read, 16384 bytes need at least 65 reads: 64 full ones make 16320 and
        // leave 64 bytes. Four such blocks are sent, 65536 bytes in all.
        const int port = StartTls();
        TlsClient client;
        QVERIFY(client.Connect(port));
        QTRY_COMPARE(Count(), 1);
        QByteArray sent;
        for (int block = 0; block < 4; ++block) {
            sent += Pattern(block, 16384);
            QVERIFY(client.Send(Pattern(block, 16384)));
        }
        QTRY_COMPARE(BytesRead().size(), sent.size());
        QCOMPARE(BytesRead(), sent);
        // The exact split is left open here, but an empty read would mean that the event was
        // raised with no text to take.
        for (int size : ReadSizes())
            QVERIFY(size > 0 && size <= 255);
        QVERIFY(client.WaitForBytes(sent.size(), 10000));
        QCOMPARE(client.Received(), sent);
        // Nothing more to read: the server is quiet again.
        const std::uint64_t before = Listener()->Batches();
        PumpTurns(50);
        // Guards against the remedy for hidden bytes turning into a busy loop: a poller that kept
        // coming back for them would add batches turn after turn, while a quiet one stays under 5
        // in 50 turns.
        QVERIFY(Listener()->Batches() - before < 5);
    }

    void refusedHandshakeClosesWithoutAnEvent_data()
    {
        QTest::addColumn<Intruder>("intruder");
        QTest::addColumn<bool>("clientCa");
        QTest::addColumn<QString>("reason"); // what the log line says, in part
        QTest::newRow("plaintext client") << Intruder::Plaintext << false << "wrong version";
        QTest::newRow("garbage") << Intruder::Garbage << false << "";
        // This row and the next turn the client CA on, since without one the server has no ground
        // to refuse a client for its certificate.
        QTest::newRow("no client certificate")
            << Intruder::NoCertificate << true << "did not return a certificate";
        QTest::newRow("certificate of another CA") << Intruder::OtherCa << true << "issuer";
        QTest::newRow("handshake never finished")
            << Intruder::NeverFinishes << false << "not completed within 0.4 s";
        QTest::newRow("left in the handshake")
            << Intruder::Leaves << false << "closed by the client";
    }

    // An admitted client is connected before the intruder and must notice nothing: its line is
    // echoed, and every event recorded at the end is its own.
    void refusedHandshakeClosesWithoutAnEvent()
    {
        QFETCH(Intruder, intruder);
        QFETCH(bool, clientCa);
        QFETCH(QString, reason);
        ServerSettings settings;
        // The row for the unfinished handshake expects "0.4 s" in its text, which comes from this
        // value, so the two change together. The admitted client's handshake has to fit into it as
        // well.
        settings.HandshakeTime = std::chrono::milliseconds(400);
        const int port = StartTls(clientCa, settings);
        TlsClient admitted;
        Admit(admitted);
        QVERIFY(admitted.Connect(port));
        QTRY_COMPARE(Count(), 1);

        // A source address of its own, so that the failure line can be tied to the intruder and
        // not to the admitted client on 127.0.0.1.
        TlsClient other("127.0.0.2");
        if (intruder == Intruder::OtherCa)
            other.UseCertificate(TlsFiles::Path("other-client.pem"),
                                 TlsFiles::Path("other-client.key"));
        // These three stay below TLS. NeverFinishes sends nothing after connecting, so only the
        // time limit can end it.
        if (intruder == Intruder::Plaintext || intruder == Intruder::Garbage
            || intruder == Intruder::NeverFinishes) {
            QVERIFY(other.Tcp().Connect(port));
            if (intruder == Intruder::Plaintext)
                QVERIFY(other.Tcp().Send("hello\n"));
            if (intruder == Intruder::Garbage)
                QVERIFY(other.Tcp().Send(QByteArray("\x16\x03\x01\x00\x05") + Pattern(7, 300)));
        } else if (intruder == Intruder::Leaves) {
            QVERIFY(other.Tcp().Connect(port));
            // The start of a handshake record that announces 0x40, or 64, bytes of body, none of
            // which follow. The end of stream then reaches the server in the middle of the
            // handshake. The length 5 is given because the literal holds a zero byte.
            QVERIFY(other.Tcp().Send(QByteArray("\x16\x03\x01\x00\x40", 5)));
            other.Tcp().ShutdownWrite();
        } else {
            other.Connect(port); // a TLS 1.3 client learns of its refusal only afterwards
        }
        QVERIFY(admitted.Send("still here\n"));
        QTRY_COMPARE(FRecord.HandshakeFailures.size(), 1);
        QVERIFY2(FRecord.HandshakeFailures[0].startsWith("127.0.0.2: ")
                     && FRecord.HandshakeFailures[0].size() > 12,
                 qPrintable(FRecord.HandshakeFailures[0]));
        QVERIFY2(FRecord.HandshakeFailures[0].contains(reason),
                 qPrintable(FRecord.HandshakeFailures[0]));
        QVERIFY(other.WaitForEnd());
        QVERIFY(other.Received().isEmpty());
        QVERIFY(admitted.WaitForBytes(11));
        QCOMPARE(admitted.Received(), QByteArray("still here\n"));
        PumpTurns(20);
        // Both events belong to the admitted client. The intruder leaves no connect, and therefore
        // no disconnect or failure either.
        QCOMPARE(Kinds(), QByteArray("connect read"));
        QCOMPARE(Count(), 1);
        QTRY_COMPARE(Listener()->HeldConnections(), 1);
    }

    // A handshake whose answer the socket cannot take waits for writability alone: what else
    // came from the client (an alert behind its hello) wakes nothing meanwhile, and once the
    // socket takes the answer it goes out.
    void aHandshakeWaitsForTheWritabilityItWants()
    {
        const int port = StartTls();
        TlsClient client;
        // Set before connecting, so that the connection starts out with the small window and the
        // server's socket can be filled with little data.
        client.Tcp().SetReceiveBuffer(4096);
        QVERIFY(client.Tcp().Connect(port));
        QTRY_COMPARE(Listener()->HeldConnections(), 1);
        // Connections() lists clients only, and this connection is still in its handshake, so its
        // descriptor is looked up by the client's port.
        const int fd = ServerEndOf(client.Tcp().LocalPort());
        QVERIFY(fd >= 0);
        const int small = 4096;
        QCOMPARE(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
        // Bytes past TLS fill the socket; the client, finding them where the server's hello
        // should be, gives up after sending its own, and an alert follows that.
        QVERIFY(FillSocket(fd) > 0);
        QVERIFY(!client.Handshake(500));
        QVERIFY(client.Tcp().Send(QByteArray("\x15\x03\x03\x00\x02\x02\x28", 7)));
        PumpTurns(5);
        const std::uint64_t before = Listener()->Batches();
        PumpTurns(50);
        // The alert lies unread in the socket all this time. If readability were watched too, it
        // would wake the poller again on every turn and the count would climb with the 50 turns.
        QVERIFY(Listener()->Batches() - before < 5);
        // Still no failure: the server has not taken the alert yet, as it is waiting to write
        // first.
        QVERIFY(FRecord.HandshakeFailures.isEmpty());
        // The client takes the bytes raw: the server's hello follows them.
        QVERIFY(PumpUntil([&] { return client.Tcp().Received().contains("\x16\x03\x03"); }));
        QCOMPARE(Kinds(), QByteArray());
    }

    // Handshakes that never finish hold nothing up: the admitted client's lines come through
    // while they wait, nothing spins meanwhile, and one sweep closes them all at their time.
    void manyStalledHandshakesCostTheClientsNothing()
    {
        // Long enough for 200 connections and 20 echoed lines to be done before the time runs out.
        // With more of either, this has to grow, or the count of 201 held connections may never be
        // reached.
        ServerSettings settings;
        settings.HandshakeTime = std::chrono::milliseconds(1500);
        const int port = StartTls(false, settings);
        TlsClient admitted;
        QVERIFY(admitted.Connect(port));
        QTRY_COMPARE(Count(), 1);
        std::vector<std::unique_ptr<LoopbackClient>> stalled;
        for (int i = 0; i < 200; ++i) {
            stalled.push_back(std::make_unique<LoopbackClient>());
            QVERIFY(stalled.back()->Connect(port));
        }
        QTRY_COMPARE(Listener()->HeldConnections(), 201);
        QByteArray expected;
        for (int i = 0; i < 20; ++i) {
            const QByteArray line = "line " + QByteArray::number(i) + '\n';
            expected += line;
            QVERIFY(admitted.Send(line));
            // Each line must be back before the next one is sent, so twenty full round trips are
            // made while the others stall.
            QVERIFY(admitted.WaitForBytes(expected.size()));
        }
        QCOMPARE(admitted.Received(), expected);
        const std::uint64_t before = Listener()->Batches();
        PumpTurns(50);
        QVERIFY(Listener()->Batches() - before < 5);
        // The wait is longer than the 5 seconds QTRY_COMPARE allows by default. The cast gives
        // both sides the same type, which the comparison requires.
        QTRY_COMPARE_WITH_TIMEOUT(FRecord.HandshakeFailures.size(), qsizetype(200), 10000);
        for (auto& client : stalled)
            QVERIFY(client->WaitForEnd());
        // "disconnect" contains "connect" as well, so a count of 1 also rules out a disconnect
        // event for any of the connections.
        QCOMPARE(Kinds().count("connect"), 1);
        QCOMPARE(Count(), 1);
        QTRY_COMPARE(Listener()->HeldConnections(), 1);
    }

    // The limits count open clients, and a connection in its handshake is none yet: two that
    // were accepted at once under a limit of one are decided again as they finish.
    void limitsAreCheckedAgainOnceTheHandshakeIsDone()
    {
        ServerSettings settings;
        settings.Access.MaxClients = 1;
        const int port = StartTls(false, settings);
        TlsClient first, second("127.0.0.2");
        // Only TCP is connected here, and both connections must be held before either handshake
        // starts. Were the first already a client, the second could be turned away on arrival and
        // the later decision would go untested.
        QVERIFY(first.Tcp().Connect(port));
        QVERIFY(second.Tcp().Connect(port));
        QTRY_COMPARE(Listener()->HeldConnections(), 2);
        QVERIFY(first.Handshake());
        QTRY_COMPARE(Count(), 1);
        second.Handshake(); // TLS 1.3: the client's side is done before the server refuses it
        QVERIFY(second.WaitForEnd());
        QVERIFY(first.Send("one\n"));
        QVERIFY(first.WaitForBytes(4));
        // The second client finished its own side of the handshake, yet it shows up in no event.
        QCOMPARE(Kinds(), QByteArray("connect read"));
        QCOMPARE(Count(), 1);
        QTRY_COMPARE(Listener()->HeldConnections(), 1);
    }

    // Each block from the sender is relayed to both clients. The sender reads its copy and the
    // other one does not, so only the queue of the slow client grows.
    void slowReaderOverTlsIsClosedAtItsBound()
    {
        const int port = StartTls();
        TlsClient sender, slow("127.0.0.2");
        QVERIFY(sender.Connect(port));
        slow.Tcp().SetReceiveBuffer(4096);
        QVERIFY(slow.Connect(port));
        QTRY_COMPARE(Count(), 2);
        const int small = 4096;
        // Index 1 is the slow client, since it connected second. With a small send buffer here and
        // a small receive buffer there, the kernel holds little and the rest waits in the server.
        QVERIFY(::setsockopt(Listener()->Connections(1)->SocketHandle(), SOL_SOCKET, SO_SNDBUF,
                             &small, sizeof small)
                == 0);
        const QByteArray block = Pattern(2, 1000);
        qsizetype sent = 0;
        // The 2000 rounds are only a stop for a bound that never takes effect: they make 2000000
        // bytes, against the 262144 of 256 KiB. The loop normally ends with the disconnect.
        for (int i = 0; i < 2000 && Number("disconnect") == 0; ++i) {
            QVERIFY(sender.Send(block));
            sent += block.size();
            // Waiting for the echo in every round keeps the sender's own queue short, so that it
            // does not run into the bound itself.
            QVERIFY(sender.WaitForBytes(sent));
        }
        QCOMPARE(Number("disconnect"), 1);
        QCOMPARE(Of("disconnect")[0].Text, QStringLiteral("127.0.0.2"));
        // Closed at the bound, not before it: what it was sent is past it.
        QVERIFY(sent > qsizetype(256 * 1024));
        QVERIFY(sender.Send("after\n"));
        QVERIFY(sender.WaitForBytes(sent + 6));
        QCOMPARE(Count(), 1);
    }

    void stopEndsEveryTlsClientWithCloseNotify()
    {
        const int port = StartTls();
        TlsClient first, second("127.0.0.2"), third("127.0.0.3");
        for (TlsClient* client : {&first, &second, &third})
            QVERIFY(client->Connect(port));
        QTRY_COMPARE(Count(), 3);
        FServer->SetActive(false);
        for (TlsClient* client : {&first, &second, &third}) {
            QVERIFY(client->WaitForEnd());
            QVERIFY(client->GotCloseNotify());
        }
        // Stopping raises no disconnect events: the three connects are all that was recorded,
        // although each client got its orderly end.
        QCOMPARE(Kinds(), QByteArray("connect connect connect"));
    }

    // Its close_notify ends the client's stream; what waits for it still reaches it.
    void closeNotifyIsTheClientsEndOfStream()
    {
        const int port = StartTls();
        TlsClient client;
        QVERIFY(client.Connect(port));
        QTRY_COMPARE(Count(), 1);
        QVERIFY(client.Send("bye\n"));
        client.SendCloseNotify();
        QTRY_COMPARE(Number("disconnect"), 1);
        // The text sent ahead of the close_notify is read first, and only then does the end count.
        QCOMPARE(Kinds(), QByteArray("connect read disconnect"));
        QVERIFY(client.WaitForEnd());
        QCOMPARE(client.Received(), QByteArray("bye\n"));
        // The echo has already arrived by now, so the server sent its own close_notify behind it
        // instead of just dropping the connection.
        QVERIFY(client.GotCloseNotify());
        QTRY_COMPARE(Count(), 0);
    }

    // However the client leaves, its end is a disconnect; only a broken stream is a failure.
    void clientsEndIsADisconnectUnlessTheStreamBroke_data()
    {
        QTest::addColumn<QByteArray>("ending");
        QTest::addColumn<bool>("failure");
        QTest::newRow("close_notify") << QByteArray("close_notify") << false;
        QTest::newRow("end of stream without close_notify") << QByteArray("fin") << false;
        QTest::newRow("reset") << QByteArray("reset") << true;
        QTest::newRow("a record that is not one") << QByteArray("garbage") << true;
    }

    // The greeting is echoed before the ending starts, so connect and read are certain to come
    // first in the record. A broken stream then adds a failure after the disconnect and does not
    // replace it.
    void clientsEndIsADisconnectUnlessTheStreamBroke()
    {
        QFETCH(QByteArray, ending);
        QFETCH(bool, failure);
        const int port = StartTls();
        TlsClient client;
        QVERIFY(client.Connect(port));
        QTRY_COMPARE(Count(), 1);
        QVERIFY(client.Send("hi\n"));
        QVERIFY(client.WaitForBytes(3));
        // "fin" closes the TCP connection underneath TLS, so no close_notify is sent. The last
        // case sends a well-formed header for 5 bytes of application data, but "hello" was never
        // encrypted and cannot pass the record's integrity check. The length 10 is the header's 5
        // bytes plus these 5.
        if (ending == "close_notify")
            client.SendCloseNotify();
        else if (ending == "fin")
            client.Tcp().Close();
        else if (ending == "reset")
            client.Tcp().Reset();
        else
            QVERIFY(client.Tcp().Send(QByteArray("\x17\x03\x03\x00\x05hello", 10)));
        QTRY_COMPARE(Number("disconnect"), 1);
        // Compared at once, without waiting: where a failure is due, it has to be recorded by the
        // time the disconnect is seen.
        QCOMPARE(
            Kinds(),
            QByteArray(failure ? "connect read disconnect failure" : "connect read disconnect"));
        QTRY_COMPARE(Count(), 0);
    }

    void unusableSettingsAreRefusedInOneLine_data()
    {
        QTest::addColumn<QString>("certificate");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("clientCa");
        QTest::addColumn<QString>("mentions");
        const QString cert = TlsFiles::Path("server.pem"), key = TlsFiles::Path("server.key");
        const QString missing = TlsFiles::Path("no-such.pem");
        QTest::newRow("certificate without key") << cert << QString() << QString() << "key";
        QTest::newRow("key without certificate") << QString() << key << QString() << "certificate";
        QTest::newRow("client CA alone")
            << QString() << QString() << TlsFiles::Path("ca.pem") << "certificate";
        QTest::newRow("certificate cannot be read") << missing << key << QString() << missing;
        QTest::newRow("key cannot be read") << cert << missing << QString() << missing;
        // The key file can be read but holds no certificate. It is named as the key too, so the
        // path looked for in the message fits either one.
        QTest::newRow("not a certificate") << key << key << QString() << key;
        // Both files are usable on their own; what is wrong shows only when the key is checked
        // against the certificate.
        QTest::newRow("key of another certificate")
            << cert << TlsFiles::Path("client.key") << QString() << "does not match";
        QTest::newRow("client CA without a certificate")
            << cert << key << TlsFiles::Path("empty.pem") << "no certificate";
        QTest::newRow("client CA cannot be read") << cert << key << missing << missing;
    }

    void unusableSettingsAreRefusedInOneLine()
    {
        QFETCH(QString, certificate);
        QFETCH(QString, key);
        QFETCH(QString, clientCa);
        QFETCH(QString, mentions);
        const TlsSettings settings {certificate, key, clientCa};
        QString message;
        // Configure has to throw here. If it did not, message would stay empty and the search for
        // the row's text would fail.
        try {
            ServerSettings server;
            server.Tls = settings;
            // An unusual but acceptable value beside the refused TLS settings. If Configure stored
            // it before checking the TLS part, the comparison with the default further down would
            // catch it.
            server.OutputLimit = 1234;
            Listener()->Configure(server);
        } catch (const ESocketError& error) {
            message = error.Message();
        }
        QVERIFY2(message.contains(mentions), qPrintable(message));
        QVERIFY(!message.contains('\n'));
        // The check that can be made beforehand and the exception must give the same text, so a
        // caller may use either.
        QCOMPARE(TlsSettingsProblem(settings), message);
        // Refused settings change nothing: the listener keeps its bound and still speaks plain
        // TCP.
        QCOMPARE(Listener()->OutputLimit(), ServerSettings::kDefaultOutputLimit);
        // A plain client that sends no TLS at all gets its connect event, which it could not if
        // part of the refused settings had been kept.
        const int port = Start();
        LoopbackClient plain;
        QVERIFY(plain.Connect(port));
        QTRY_COMPARE(Number("connect"), 1);
    }

    void usableSettingsHaveNoProblem()
    {
        QCOMPARE(TlsSettingsProblem(ServerFiles(false)), QString());
        QCOMPARE(TlsSettingsProblem(ServerFiles(true)), QString());
    }
};

QTEST_MAIN(TestTls)
#include "TestTls.moc"

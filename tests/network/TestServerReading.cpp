// Reads, end of stream and failed calls, against real loopback clients.
#include "support/RecordingServerTest.h"

#include "network/PeerAddress.h"
#include "network/ServerSettings.h"

#include <cerrno>
#include <poll.h>

// The tests read the recorded events in FSeen, through helpers such as Kinds, Of and Number. The
// event loop has to turn for the server to act on its own, so waits use QTRY macros or PumpUntil;
// a direct ReceiveBuf call acts at once.
class TestServerReading : public RecordingServerTest {
    Q_OBJECT

private:
    // A client whose reset has reached the server's socket before the server has looked at
    // it. Returns the server's side of it, or nullptr.
    TCustomWinSocket* ResetBeforeTheServerLooks(LoopbackClient& client, int port)
    {
        if (!client.Connect(port) || !PumpUntil([&] { return Count() == 1; }))
            return nullptr;
        TCustomWinSocket* socket = Listener()->Connections(0);
        // Taken while the connection is open, then used to wait on the socket itself, so that the
        // error is pending when the caller makes the first receive.
        const int fd = socket->SocketHandle();
        client.Reset();
        return WaitForReadiness(fd, POLLERR) ? socket : nullptr;
    }

private slots:

    void endOfStreamIsNotARead_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("halfClose");
        QTest::newRow("silent close") << QByteArray() << false;
        QTest::newRow("bytes then close") << QByteArray("hello") << false;
        QTest::newRow("bytes then half close") << QByteArray("hi there") << true;
    }

    void endOfStreamIsNotARead()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, halfClose);
        const int port = Start();
        LoopbackClient client;
        QVERIFY(client.Connect(port));
        QVERIFY(client.Send(bytes));
        // A half close ends only the client's sending side. It can still read, and so can check
        // below that the server closes its end in return.
        if (halfClose)
            client.ShutdownWrite();
        else
            client.Close();
        QTRY_COMPARE(Number("disconnect"), 1);
        if (halfClose)
            QVERIFY(client.WaitForEnd());
        // Extra turns give a repeated disconnect or a late empty read the chance to show up before
        // the events are checked.
        PumpTurns(20);
        QCOMPARE(BytesRead(), bytes);
        // The disconnect comes last, so bytes sent just before the close are delivered first.
        QCOMPARE(FSeen.back().Kind, "disconnect");
        for (const Seen& read : Of("read"))
            QVERIFY(!read.Bytes.isEmpty());
        QCOMPARE(Number("disconnect"), 1);
        QCOMPARE(Count(), 0);
    }

    void longBlockArrivesInReadsOf255()
    {
        const int port = Start();
        LoopbackClient client;
        QVERIFY(client.Connect(port));
        const QByteArray block = Pattern(3, 300);
        QVERIFY(client.Send(block));
        QTRY_COMPARE(BytesRead().size(), 300);
        QCOMPARE(BytesRead(), block);
        // 300 bytes at no more than 255 per read need at least two, such as 255 and 45. TCP may
        // deliver them in smaller pieces, so the exact number is not fixed.
        QVERIFY(Number("read") >= 2);
        for (const Seen& read : Of("read"))
            QVERIFY(read.Bytes.size() <= 255);
    }

    void resetClientIsClosedAndReportedOnce()
    {
        const int port = Start();
        // The two clients use different source addresses, so the last check can tell which
        // connection is left.
        LoopbackClient client, bystander("127.0.0.2");
        QVERIFY(client.Connect(port));
        QVERIFY(bystander.Connect(port));
        QTRY_COMPARE(Count(), 2);
        client.Reset();
        QTRY_COMPARE(Number("failure"), 1);
        QCOMPARE(Of("failure")[0].Text,
                 QStringLiteral("Asynchronous socket error %1").arg(ECONNRESET));
        QCOMPARE(Kinds(), "connect connect disconnect failure");
        QCOMPARE(Of("disconnect")[0].Text, "127.0.0.1");
        // The connection being closed is still counted during its own disconnect event; the count
        // falls to 1 only afterwards.
        QCOMPARE(Of("disconnect")[0].Count, 2);
        QTRY_COMPARE(Count(), 1);
        PumpTurns(20);
        QCOMPARE(Number("failure"), 1);
        QCOMPARE(Number("disconnect"), 1);
        QCOMPARE(Listener()->Connections(0)->RemoteAddress(), "127.0.0.2");
    }

    // The text is the same in every event and for every caller, and none once the connection is
    // closed, for either family.
    void peerTextHoldsUntilTheClose_data()
    {
        QTest::addColumn<QByteArray>("source");
        QTest::newRow("IPv4") << QByteArray("127.0.0.2");
        QTest::newRow("IPv6") << QByteArray("::1");
    }

    void peerTextHoldsUntilTheClose()
    {
        QFETCH(QByteArray, source);
        const QString address = QString::fromLatin1(source);
        if (address.contains(u':')) {
            // A probe: a client that got no local port on ::1 means the machine has no IPv6
            // loopback, and the row is skipped instead of failing.
            if (LoopbackClient("::1").LocalPort() == 0)
                QSKIP("no IPv6 on loopback");
            ServerSettings settings;
            // Binds the server to the IPv6 address before it starts, so the client can reach it
            // over that family.
            settings.Bind = {*PeerAddress::Parse(address)};
            Listener()->Configure(settings);
        }
        const int port = Start();
        LoopbackClient client(source.constData());
        QVERIFY(client.Connect(port));
        QVERIFY(client.Send("hi"));
        QTRY_COMPARE(BytesRead(), "hi");
        TCustomWinSocket* socket = Listener()->Connections(0);
        QCOMPARE(socket->RemoteAddress(), address);
        QCOMPARE(socket->RemoteAddress(), address);
        QCOMPARE(socket->RemotePort(), client.LocalPort());

        // Fetched before the reset because the wait below needs the descriptor while the
        // connection is still open.
        const int fd = socket->SocketHandle();
        client.Reset();
        QVERIFY(WaitForReadiness(fd, POLLERR));
        try {
            char buffer[256];
            // The failed receive closes the connection within this call, so the disconnect is
            // recorded without turning the event loop. The exception itself does not matter here.
            socket->ReceiveBuf(buffer, 255);
        } catch (const ESocketError&) { }
        QCOMPARE(Kinds(), "connect read disconnect");
        // The disconnect event is among these, so the address must be cleared after that event and
        // not before it.
        for (const Seen& seen : FSeen)
            QCOMPARE(seen.Text, address);
        QCOMPARE(Count(), 1); // closed, its release not yet processed
        QCOMPARE(socket->RemoteAddress(), QString());
        QCOMPARE(socket->RemotePort(), 0);
    }

    void failedReceiveClosesFirstThenRaises()
    {
        const int port = Start();
        LoopbackClient client;
        TCustomWinSocket* socket = ResetBeforeTheServerLooks(client, port);
        QVERIFY(socket);

        QString message;
        try {
            char buffer[256];
            socket->ReceiveBuf(buffer, 255);
        } catch (const ESocketError& e) {
            message = e.Message();
        }
        QCOMPARE(message, ESocketError::Failed(ECONNRESET, "recv").Message());
        // No failure event is recorded: the error goes to the caller as an exception, after the
        // disconnect event has run.
        QCOMPARE(Kinds(), "connect disconnect");
        QCOMPARE(Of("disconnect")[0].Text, "127.0.0.1");
        QCOMPARE(Count(), 1); // released only when the request is processed
        QCOMPARE(socket->RemoteAddress(), QString());
        QTRY_COMPARE(Count(), 0);
        PumpTurns(10);
        // Turning the loop releases the connection but must not report its end a second time.
        QCOMPARE(Kinds(), "connect disconnect");
    }

    void throwingDisconnectHandlerKeepsTheConnection()
    {
        const int port = Start();
        LoopbackClient client;
        TCustomWinSocket* socket = ResetBeforeTheServerLooks(client, port);
        QVERIFY(socket);
        FOnDisconnect = [this](TCustomWinSocket*) {
            // Cleared first, so that the later disconnect runs without throwing. Nothing captured
            // may be used after this line, since the assignment can destroy the handler's own
            // captures.
            FOnDisconnect = nullptr;
            throw Exception(QStringLiteral("kept"));
        };

        QString message;
        try {
            char buffer[256];
            socket->ReceiveBuf(buffer, 255);
        } catch (const ESocketError&) {
            // Reached only if the receive's error won over the handler's; this text then makes the
            // comparison below fail with a clear message.
            message = QStringLiteral("the receive's failure instead of the handler's");
        } catch (const Exception& e) {
            message = e.Message();
        }
        QCOMPARE(message, "kept");
        QVERIFY(socket->Connected());
        QCOMPARE(socket->RemoteAddress(), "127.0.0.1");
        QCOMPARE(Count(), 1);

        // Still watched: the end of stream behind the reset closes it later, in order.
        QTRY_COMPARE(Count(), 0);
        // Both attempts count: the one the handler broke off, and the one that closed the
        // connection.
        QCOMPARE(Number("disconnect"), 2);
        // The first receive already took the pending reset from the socket, so the next read sees
        // a plain end of stream and there is no error left to report.
        QCOMPARE(Number("failure"), 0);
    }
};

QTEST_MAIN(TestServerReading)
#include "TestServerReading.moc"

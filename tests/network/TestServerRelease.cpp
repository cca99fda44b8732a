// Disconnect events, the deferred release and nested event loops, against real loopback clients.
#include "support/RecordingServerTest.h"

#include <poll.h>

class TestServerRelease : public RecordingServerTest {
    Q_OBJECT

private slots:

    void disconnectRunsWhileCountedAndReleasesAfter()
    {
        const int port = Start();
        LoopbackClient client;
        QVERIFY(client.Connect(port));
        QTRY_COMPARE(Count(), 1);

        // Posted from inside the handler, so it runs before the release request posted after it.
        struct AfterHandler {
            bool Ran = false;
            int Count = -1;
            QString Address = "unset";
            int Sent = -1, Received = -1;
            bool Connected = true;
        } after;
        bool openInHandler = false;
        FOnDisconnect = [&](TCustomWinSocket* socket) {
            openInHandler = socket->Connected() && Listener()->Connections(0) == socket;
            QMetaObject::invokeMethod(
                FServer.get(),
                [&, socket] {
                    char buffer[16];
                    after = {true,
                             Count(),
                             socket->RemoteAddress(),
                             socket->SendBuf("x", 1),
                             socket->ReceiveBuf(buffer, 15),
                             socket->Connected()};
                },
                Qt::QueuedConnection);
        };
        client.Close();
        QTRY_COMPARE(Count(), 0);

        const auto disconnects = Of("disconnect");
        QCOMPARE(disconnects.size(), 1u);
        QCOMPARE(disconnects[0].Count, 1);
        QCOMPARE(disconnects[0].Text, "127.0.0.1");
        QCOMPARE(disconnects[0].Sender, static_cast<TObject*>(Listener()));
        QVERIFY(openInHandler);
        QVERIFY(after.Ran);
        QCOMPARE(after.Count, 1); // closed but not yet released
        QCOMPARE(after.Address, QString());
        QCOMPARE(after.Sent, 0);
        QCOMPARE(after.Received, 0);
        QVERIFY(!after.Connected);
        QCOMPARE(Number("failure"), 0);
    }

    void twoQuickDisconnectsBothSeeBoth()
    {
        const int port = Start();
        LoopbackClient a("127.0.0.2"), b("127.0.0.3");
        QVERIFY(a.Connect(port));
        QVERIFY(b.Connect(port));
        QTRY_COMPARE(Count(), 2);
        const int fdA = Listener()->Connections(0)->SocketHandle();
        const int fdB = Listener()->Connections(1)->SocketHandle();

        // Both ends of stream wait before the server looks, so it takes them in one wakeup.
        a.Close();
        b.Close();
        QVERIFY(WaitForReadiness(fdA, POLLRDHUP));
        QVERIFY(WaitForReadiness(fdB, POLLRDHUP));
        QTRY_COMPARE(Number("disconnect"), 2);
        for (const Seen& seen : Of("disconnect"))
            QCOMPARE(seen.Count, 2);
        // Open counts what stays: neither the leaving one nor the one whose release is pending.
        QCOMPARE(Of("disconnect")[0].Open, 1);
        QCOMPARE(Of("disconnect")[1].Open, 0);
        QTRY_COMPARE(Count(), 0);
    }

    void connectWhileReleasePendingCountsIt()
    {
        const int port = Start();
        LoopbackClient a("127.0.0.2"), b("127.0.0.3");
        QVERIFY(a.Connect(port));
        QTRY_COMPARE(Count(), 1);
        const int fdA = Listener()->Connections(0)->SocketHandle();

        // a's end of stream is reported before b's connect, in the same wakeup.
        a.Close();
        QVERIFY(WaitForReadiness(fdA, POLLRDHUP));
        QVERIFY(b.Connect(port));
        QVERIFY(WaitForReadiness(Listener()->SocketHandle(), POLLIN));
        QTRY_COMPARE(Number("connect"), 2);
        QCOMPARE(Kinds(), "connect disconnect connect");
        QCOMPARE(Of("disconnect")[0].Count, 1);
        QCOMPARE(Of("connect")[1].Count, 2); // a's release is still pending
        QCOMPARE(Of("connect")[1].Open, 1); // but its close has begun
        QCOMPARE(Of("connect")[1].Text, "127.0.0.3");
        QTRY_COMPARE(Count(), 1);
        QCOMPARE(Listener()->Connections(0)->RemoteAddress(), "127.0.0.3");
    }

    void releaseRequestsSurviveStopAndStart()
    {
        const int port = Start(ChosenPort());
        LoopbackClient a("127.0.0.2"), c("127.0.0.3");
        QVERIFY(a.Connect(port));
        QTRY_COMPARE(Count(), 1);
        bool restarted = false;
        FOnDisconnect = [&](TCustomWinSocket*) {
            // Runs before a's release request: that request then belongs to a closed session.
            QMetaObject::invokeMethod(
                this,
                [&] {
                    FServer->SetActive(false);
                    FServer->SetActive(true);
                    restarted = c.Connect(port) && PumpUntil([&] { return Count() == 1; });
                },
                Qt::QueuedConnection);
        };
        a.Close();
        QTRY_VERIFY(restarted);
        PumpTurns(20);
        QCOMPARE(Count(), 1);
        QCOMPARE(Listener()->Connections(0)->RemoteAddress(), "127.0.0.3");
        QVERIFY(!c.AtEnd());
    }

    void destroyingWithReleasePendingIsQuiet()
    {
        const int port = Start();
        LoopbackClient a("127.0.0.2"), b("127.0.0.3");
        QVERIFY(a.Connect(port));
        QVERIFY(b.Connect(port));
        QTRY_COMPARE(Count(), 2);
        FOnDisconnect = [&](TCustomWinSocket*) {
            QMetaObject::invokeMethod(
                this, [&] { FServer.reset(); }, Qt::QueuedConnection);
        };
        a.Close();
        QTRY_VERIFY(!FServer);
        QVERIFY(b.WaitForEnd());
        PumpTurns(20);
        QCOMPARE(Kinds(), "connect connect disconnect");
    }

    void nestedLoopInTheGuardKeepsServing()
    {
        const int port = Start();
        LoopbackClient a("127.0.0.2"), b("127.0.0.3"), talker("127.0.0.4");
        for (LoopbackClient* client : {&a, &b, &talker})
            QVERIFY(client->Connect(port));
        QTRY_COMPARE(Count(), 3);
        const int fdA = Listener()->Connections(0)->SocketHandle();
        const int fdB = Listener()->Connections(1)->SocketHandle();
        const int fdTalker = Listener()->Connections(2)->SocketHandle();

        // Like an error box: a's failure turns a nested loop inside the outer batch, which also
        // holds talker's and b's reports. The nested loop reads talker and releases b, so the
        // outer batch goes on with two stale reports: neither may reach a handler.
        bool nestedDone = false;
        FOnFailure = [&] {
            nestedDone = PumpUntil(
                [&] { return Number("failure") == 2 && BytesRead() == "ping" && Count() == 1; });
        };
        a.Reset();
        QVERIFY(WaitForReadiness(fdA, POLLERR));
        QVERIFY(talker.Send("ping"));
        QVERIFY(WaitForReadiness(fdTalker, POLLIN));
        b.Reset();
        QVERIFY(WaitForReadiness(fdB, POLLERR));
        QTRY_COMPARE(Number("failure"), 2);
        QVERIFY(nestedDone);
        PumpTurns(20);
        QCOMPARE(Kinds(), "connect connect connect disconnect failure read disconnect failure");
        QCOMPARE(Count(), 1);
        QCOMPARE(Listener()->Connections(0)->RemoteAddress(), "127.0.0.4");
    }

    void nestedLoopInDisconnectHandlerDoesNotRepeatIt()
    {
        const int port = Start();
        LoopbackClient client, talker("127.0.0.2");
        QVERIFY(client.Connect(port));
        QVERIFY(talker.Connect(port));
        QTRY_COMPARE(Count(), 2);
        // A handler that turns a nested loop while its connection's end of stream is still
        // pending: that report must neither come again nor keep the poller awake.
        std::uint64_t nestedWakeups = 0;
        bool heardTalker = false;
        FOnDisconnect = [&](TCustomWinSocket*) {
            FOnDisconnect = nullptr;
            heardTalker = talker.Send("hi") && PumpUntil([&] { return BytesRead() == "hi"; });
            const auto before = Listener()->Batches();
            PumpTurns(50);
            nestedWakeups = Listener()->Batches() - before;
        };
        client.Close();
        QTRY_COMPARE(Count(), 1);
        QVERIFY(heardTalker);
        QVERIFY2(nestedWakeups < 10, qPrintable(QString::number(nestedWakeups)));
        QCOMPARE(Number("disconnect"), 1);
    }
};

QTEST_MAIN(TestServerRelease)
#include "TestServerRelease.moc"

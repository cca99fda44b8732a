// The gathered write path: queues, slow readers and the output bounds, against real loopback
// clients.
#include "network/internal/TServerClientWinSocket.h"
#include "support/RecordingServerTest.h"

#include <QEventLoop>
#include <QTimer>

#include <array>
#include <poll.h>
#include <sys/socket.h>

class TestServerWriting : public RecordingServerTest {
    Q_OBJECT

private:
    // Also while listening: the bound applies at once.
    void ConfigureOutputLimit(std::size_t bytes)
    {
        ServerSettings settings;
        settings.OutputLimit = bytes;
        Listener()->Configure(settings);
    }
    // Clients from 127.0.0.2 on, connected and counted; stalling ones get small buffers on
    // both sides, for clients that will stop reading.
    std::vector<std::unique_ptr<LoopbackClient>> ConnectClients(int port, int count,
                                                                bool stalling = false)
    {
        std::vector<std::unique_ptr<LoopbackClient>> clients;
        for (int i = 0; i < count; ++i) {
            const QByteArray source = "127.0.0." + QByteArray::number(i + 2);
            clients.push_back(std::make_unique<LoopbackClient>(source.constData()));
            const bool connected = stalling
                ? clients.back()->ConnectWithSmallBuffers(*Listener(), port) != nullptr
                : clients.back()->Connect(port);
            if (!connected)
                return {};
        }
        if (!PumpUntil([&] { return Count() == count; }))
            return {};
        return clients;
    }

    // A client that reads nothing yet, with 128 KiB sent to it: most of it waits in the
    // server's queue. Returns its connection, or nullptr.
    TCustomWinSocket* BackedUpClient(LoopbackClient& slow, int port, QByteArray& sent)
    {
        TCustomWinSocket* socket = slow.ConnectWithSmallBuffers(*Listener(), port);
        if (!socket)
            return nullptr;
        for (int block = 0; block < 16; ++block) {
            const QByteArray bytes = Pattern(block, 8192);
            if (socket->SendBuf(bytes.constData(), int(bytes.size())) != 8192)
                return nullptr;
            sent += bytes;
        }
        PumpTurns(5);
        return socket->PendingOutput() > 64 * 1024 ? socket : nullptr;
    }

private slots:
    void linesOfOneWakeupArriveWholeAndInOrder()
    {
        // Shared lines, a line to one client only, and the same bytes twice: every client's
        // stream is exactly what was sent to it, in order.
        const int port = Start();
        auto clients = ConnectClients(port, 3);
        QVERIFY(!clients.empty());
        std::array<QByteArray, 3> expected;
        auto send = [&](int index, const QByteArray& line) {
            TCustomWinSocket* socket = Listener()->Connections(index);
            QCOMPARE(socket->SendBuf(line.constData(), int(line.size())), int(line.size()));
            expected[std::size_t(index)] += line;
        };
        for (int round = 0; round < 200; ++round) {
            const QByteArray line = "line " + QByteArray::number(round) + ";";
            for (int i = 0; i < 3; ++i)
                send(i, line);
            if (round % 7 == 0)
                send(1, "only for the second;");
            if (round % 11 == 0)
                for (int i = 0; i < 3; ++i)
                    send(i, line); // the same bytes again
        }
        QCOMPARE(Listener()->Connections(0)->PendingOutput(), int(expected[0].size()));
        for (std::size_t i = 0; i < 3; ++i) {
            QVERIFY(clients[i]->WaitForBytes(expected[i].size()));
            QCOMPARE(clients[i]->Received(), expected[i]);
        }
        QCOMPARE(Listener()->QueuedOutput(), 0u);
        QCOMPARE(Number("disconnect"), 0);
    }

    void failedWriteClosesThatClientThenRaises()
    {
        const int port = Start();
        auto clients = ConnectClients(port, 2);
        QVERIFY(!clients.empty());
        TCustomWinSocket* failing = Listener()->Connections(0);
        TCustomWinSocket* healthy = Listener()->Connections(1);
        // The server's own side can send no more, so the write fails with EPIPE.
        QCOMPARE(::shutdown(failing->SocketHandle(), SHUT_WR), 0);

        QCOMPARE(failing->SendBuf("a;", 2), 2); // queued: nothing fails yet
        QCOMPARE(healthy->SendBuf("a;", 2), 2);
        QCOMPARE(Kinds(), "connect connect");
        QTRY_COMPARE(Number("failure"), 1);
        QCOMPARE(Kinds(), "connect connect disconnect failure");
        QCOMPARE(Of("disconnect")[0].Text, "127.0.0.2");
        QCOMPARE(Of("failure")[0].Text, ESocketError::Failed(EPIPE, "send").Message());
        QVERIFY(clients[1]->WaitForBytes(2));
        QCOMPARE(clients[1]->Received(), "a;");
        QTRY_COMPARE(Count(), 1);
    }

    // A line sent from outside the poller (a timer, a link to elsewhere) while a failure's box
    // runs its nested event loop inside a batch: that batch does not end while the box is open,
    // so the line goes out on a turn of the box's loop, not when the poller next wakes.
    void sendFromOutsideWhileABoxIsOpenInsideABatch()
    {
        const int port = Start();
        auto clients = ConnectClients(port, 2);
        QVERIFY(!clients.empty());
        TCustomWinSocket* reader = Listener()->Connections(1);
        bool arrived = false;
        FOnFailure = [&] {
            QEventLoop box;
            QTimer::singleShot(0, &box, [reader] { reader->SendBuf("late;", 5); });
            QTimer look;
            connect(&look, &QTimer::timeout, &box, [&] {
                arrived = clients[1]->Received() == "late;";
                if (arrived)
                    box.quit();
            });
            look.start(1);
            QTimer::singleShot(5000, &box, &QEventLoop::quit);
            box.exec();
        };
        clients[0]->Reset();
        QTRY_COMPARE(Number("failure"), 1);
        QVERIFY(arrived);
    }

    void outputBoundShedsTheBiggestQueuesFirst()
    {
        // Four clients that stop reading, at different points, and one that reads: the queues
        // together never pass the bound, the biggest go first, the reader loses nothing.
        const std::size_t bound = 96 * 1024;
        ConfigureOutputLimit(bound);
        const int port = Start();
        auto stalled = ConnectClients(port, 4, true);
        QVERIFY(!stalled.empty());
        LoopbackClient reader("127.0.0.9");
        QVERIFY(reader.Connect(port));
        QTRY_COMPARE(Count(), 5);
        std::vector<TCustomWinSocket*> sockets;
        for (int i = 0; i < 5; ++i)
            sockets.push_back(Listener()->Connections(i));
        auto gone = [this](TCustomWinSocket* socket) {
            const auto disconnects = Of("disconnect");
            return std::any_of(disconnects.begin(), disconnects.end(),
                               [socket](const Seen& seen) { return seen.Socket == socket; });
        };

        QByteArray sentToReader;
        std::size_t highest = 0;
        for (int block = 0; block < 3000 && Number("disconnect") < 4; ++block) {
            const QByteArray line = Pattern(block, 200);
            // Client i joins the sending at block 20 * i, so the earlier ones hold more.
            for (int i = 0; i < 5; ++i) {
                if ((i == 4 || block >= 20 * i) && !gone(sockets[std::size_t(i)]))
                    sockets[std::size_t(i)]->SendBuf(line.constData(), int(line.size()));
                highest = std::max(highest, Listener()->QueuedOutput());
            }
            sentToReader += line;
            if (block % 10 == 9) // let the reader read and the wakeup end
                PumpUntil([&] { return reader.Received().size() == sentToReader.size(); }, 2000);
        }
        QTRY_COMPARE(Number("disconnect"), 4);
        QVERIFY2(highest <= bound, qPrintable(QString::number(highest)));
        QStringList order;
        for (const Seen& seen : Of("disconnect"))
            order << seen.Text;
        QCOMPARE(order, (QStringList {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}));
        QVERIFY(reader.WaitForBytes(sentToReader.size()));
        QVERIFY(reader.Received() == sentToReader);
        QCOMPARE(Number("failure"), 0);
        QTRY_COMPARE(Count(), 1);
    }

    // Queues are held in whole blocks, so many are equally long: then the client whose kernel
    // took nothing for longest, the one that stalled first, goes before one that stalled later.
    void atTheBoundTheClientThatStalledFirstGoesFirst()
    {
        const int port = Start();
        LoopbackClient first("127.0.0.2"), later("127.0.0.3");
        auto* early = static_cast<TServerClientWinSocket*>(
            first.ConnectWithSmallBuffers(*Listener(), port));
        QVERIFY(early);
        // Each fills its kernel in batches of its own: the first stalls batches before the other.
        auto fill = [](TServerClientWinSocket* socket) {
            for (int block = 0; block < 8; ++block) {
                const QByteArray bytes = Pattern(block, 8192);
                socket->SendBuf(bytes.constData(), int(bytes.size()));
                PumpTurns(2);
            }
        };
        fill(early);
        auto* stalledLater = static_cast<TServerClientWinSocket*>(
            later.ConnectWithSmallBuffers(*Listener(), port));
        QVERIFY(stalledLater);
        fill(stalledLater);
        QVERIFY(early->LastProgress() < stalledLater->LastProgress());
        // Evened out a block at a time; a kernel that is full takes none of it.
        for (int i = 0; i < 16 && early->QueuedBytes() != stalledLater->QueuedBytes(); ++i) {
            auto* shorter
                = early->QueuedBytes() < stalledLater->QueuedBytes() ? early : stalledLater;
            const QByteArray bytes = Pattern(i, 4096);
            shorter->SendBuf(bytes.constData(), int(bytes.size()));
            PumpTurns(2);
        }
        QCOMPARE(early->QueuedBytes(), stalledLater->QueuedBytes());
        QVERIFY(early->QueuedBytes() > 0);
        QVERIFY(early->LastProgress() < stalledLater->LastProgress());
        // At the bound, the later one's next line has to make room.
        ConfigureOutputLimit(Listener()->QueuedOutput());
        QCOMPARE(stalledLater->SendBuf("one more\n", 9), 9);
        QTRY_COMPARE(Number("disconnect"), 1);
        QCOMPARE(Of("disconnect")[0].Text, QStringLiteral("127.0.0.2"));
        PumpTurns(10);
        QCOMPARE(Number("disconnect"), 1);
        QCOMPARE(Count(), 1);
    }

    void longQueueAndNewLinesLeaveInOrder()
    {
        // More waits in the queue than one write gathers, and new lines come behind it: when
        // the kernel suddenly takes a lot, the new lines must still follow the whole queue.
        const int port = Start();
        LoopbackClient slow;
        QByteArray sent;
        TCustomWinSocket* socket = BackedUpClient(slow, port, sent);
        QVERIFY(socket);
        const int roomy = 1 << 20;
        QCOMPARE(::setsockopt(socket->SocketHandle(), SOL_SOCKET, SO_SNDBUF, &roomy, sizeof roomy),
                 0);
        const QByteArray line = Pattern(99, 100);
        QCOMPARE(socket->SendBuf(line.constData(), int(line.size())), 100);
        sent += line;
        QTRY_COMPARE(socket->PendingOutput(), 0);
        QVERIFY(slow.WaitForBytes(sent.size(), 20000));
        QCOMPARE(slow.Received().size(), sent.size());
        QVERIFY(slow.Received() == sent);
    }

    void halfClosedClientGetsWhatWaitedForIt()
    {
        const int port = Start();
        LoopbackClient slow;
        QByteArray sent;
        QVERIFY(BackedUpClient(slow, port, sent));

        // Its end of stream ends it as always: event, release, count; only the bytes wait.
        slow.ShutdownWrite();
        QTRY_COMPARE(Number("disconnect"), 1);
        QTRY_COMPARE(Count(), 0);
        QVERIFY(slow.WaitForEnd(20000));
        QCOMPARE(slow.Received().size(), sent.size());
        QVERIFY(slow.Received() == sent);
        QVERIFY(!slow.WasReset());
        QCOMPARE(Listener()->QueuedOutput(), 0u);
    }

    void halfCloseRightAfterSendingStillGetsTheReply_data()
    {
        QTest::addColumn<int>("clients");
        QTest::newRow("one client") << 1;
        QTest::newRow("five in one wakeup") << 5;
    }

    void halfCloseRightAfterSendingStillGetsTheReply()
    {
        // As printf 'hi' | nc does: the text and the end of stream are taken in one wakeup, so
        // the reply is gathered but not yet written when the end of stream closes the client.
        QFETCH(int, clients);
        FServer->OnClientRead = [this](TObject* sender, TCustomWinSocket* socket) {
            char buffer[256];
            const QByteArray text(buffer, std::max(socket->ReceiveBuf(buffer, 255), 0));
            Record("read", sender, socket, text);
            const QByteArray line = socket->RemoteAddress().toLatin1() + ": " + text;
            socket->SendBuf(line.constData(), int(line.size()));
        };
        const int port = Start();
        auto connected = ConnectClients(port, clients);
        QVERIFY(!connected.empty());
        std::vector<int> serverSides;
        for (int i = 0; i < clients; ++i)
            serverSides.push_back(Listener()->Connections(i)->SocketHandle());

        for (auto& client : connected) {
            QCOMPARE(client->SendSome("hi"), 2);
            client->ShutdownWrite();
        }
        for (const int fd : serverSides)
            QVERIFY(WaitForReadiness(fd, POLLRDHUP));
        for (int i = 0; i < clients; ++i) {
            LoopbackClient& client = *connected[std::size_t(i)];
            QVERIFY(client.WaitForEnd());
            QCOMPARE(client.Received(), "127.0.0." + QByteArray::number(i + 2) + ": hi");
            QVERIFY(!client.WasReset());
        }
        QCOMPARE(Number("read"), clients);
        QCOMPARE(Number("disconnect"), clients);
        QTRY_COMPARE(Count(), 0);
        QCOMPARE(Listener()->QueuedOutput(), 0u);
    }

    void stopEndsALingeringCloseAtOnce()
    {
        const int port = Start();
        LoopbackClient slow;
        QByteArray sent;
        QVERIFY(BackedUpClient(slow, port, sent));
        // The client half-closes but does not read: its close lingers until Stop.
        slow.ShutdownWrite();
        QTRY_COMPARE(Count(), 0);
        QVERIFY(Listener()->QueuedOutput() > 0);
        FServer->SetActive(false);
        QCOMPARE(Listener()->QueuedOutput(), 0u);
        QVERIFY(slow.WaitForEnd(5000));
        QVERIFY(slow.Received().size() < sent.size());
        QVERIFY(sent.startsWith(slow.Received()));
    }

    void queuedSendsArriveWholeAndInOrder()
    {
        const int port = Start();
        LoopbackClient client;
        TCustomWinSocket* socket = client.ConnectWithSmallBuffers(*Listener(), port);
        QVERIFY(socket);

        QByteArray sent;
        for (int block = 0; block < 20; ++block) { // 160 KiB: far past the kernel, within the bound
            const QByteArray bytes = Pattern(block, 8192);
            QCOMPARE(socket->SendBuf(bytes.constData(), int(bytes.size())), 8192);
            sent += bytes;
        }
        QVERIFY(socket->PendingOutput() > 0);
        QVERIFY(client.WaitForBytes(sent.size(), 20000));
        QCOMPARE(client.Received().size(), sent.size());
        QVERIFY(client.Received() == sent);
        QTRY_COMPARE(socket->PendingOutput(), 0);

        // Drained: write readiness is no longer watched, so an idle wakeup count stays flat.
        const auto before = Listener()->Batches();
        PumpTurns(50);
        QVERIFY2(Listener()->Batches() - before < 10,
                 qPrintable(QString::number(Listener()->Batches() - before)));
        QCOMPARE(Number("disconnect"), 0);
    }

    void boundIsExactly256KiBWaiting_data()
    {
        QTest::addColumn<int>("past"); // bytes sent beyond the bound
        QTest::addColumn<bool>("kept");
        QTest::newRow("exactly the bound") << 0 << true;
        QTest::newRow("one byte more") << 1 << false;
    }

    void boundIsExactly256KiBWaiting()
    {
        QFETCH(int, past);
        QFETCH(bool, kept);
        const int bound = 256 * 1024;
        const int port = Start();
        LoopbackClient slow;
        TCustomWinSocket* socket = slow.ConnectWithSmallBuffers(*Listener(), port);
        QVERIFY(socket);
        // The kernel's part filled first; then the client reads nothing, so what waits in the
        // server stays as it is until the next send.
        const QByteArray first = Pattern(0, 64 * 1024);
        QCOMPARE(socket->SendBuf(first.constData(), int(first.size())), int(first.size()));
        PumpTurns(5);
        const int waiting = socket->PendingOutput();
        QVERIFY(waiting > 0 && waiting < first.size());

        const QByteArray rest = Pattern(1, bound - waiting + past);
        QCOMPARE(socket->SendBuf(rest.constData(), int(rest.size())), kept ? int(rest.size()) : 0);
        if (kept) {
            QCOMPARE(socket->PendingOutput(), bound);
            PumpTurns(20);
            QCOMPARE(Number("disconnect"), 0);
            QVERIFY(socket->Connected());
            QVERIFY(slow.WaitForBytes(first.size() + rest.size(), 20000));
            QVERIFY(slow.Received() == first + rest);
            QVERIFY(!slow.AtEnd());
        } else {
            QTRY_COMPARE(Number("disconnect"), 1);
            QVERIFY(slow.WaitForEnd(20000));
            QVERIFY(first.startsWith(slow.Received()));
            QTRY_COMPARE(Count(), 0);
        }
        QCOMPARE(Number("failure"), 0);
    }

    void linesOfAWakeupGoOutBeforeItsClosesRun_data()
    {
        QTest::addColumn<bool>("stopInHandler");
        QTest::newRow("the handler looks") << false;
        QTest::newRow("the handler stops the server") << true;
    }

    void linesOfAWakeupGoOutBeforeItsClosesRun()
    {
        // A close decided during a wakeup runs its event at the wakeup's end, once that wakeup's
        // lines are written: the others have them whatever the handler then does.
        QFETCH(bool, stopInHandler);
        const int port = Start();
        auto clients = ConnectClients(port, 2);
        QVERIFY(!clients.empty());
        TCustomWinSocket* overflowing = Listener()->Connections(0);
        TCustomWinSocket* other = Listener()->Connections(1);
        int otherPendingInHandler = -1;
        FOnDisconnect = [&](TCustomWinSocket*) {
            otherPendingInHandler = other->PendingOutput();
            if (stopInHandler)
                FServer->SetActive(false);
        };
        const QByteArray line = "for the other;";
        QCOMPARE(other->SendBuf(line.constData(), int(line.size())), int(line.size()));
        const QByteArray tooMuch = Pattern(0, 256 * 1024 + 1);
        QCOMPARE(overflowing->SendBuf(tooMuch.constData(), int(tooMuch.size())), 0);

        QTRY_COMPARE(Number("disconnect"), 1);
        QCOMPARE(Of("disconnect")[0].Text, "127.0.0.2");
        if (stopInHandler)
            QVERIFY(clients[1]->WaitForEnd());
        else
            QVERIFY(clients[1]->WaitForBytes(line.size()));
        QCOMPARE(clients[1]->Received(), line);
        QCOMPARE(otherPendingInHandler, 0);
        QCOMPARE(Number("failure"), 0);
    }

    void slowReaderIsClosedOthersUnaffected()
    {
        const int port = Start();
        LoopbackClient slow("127.0.0.2"), fast("127.0.0.3");
        TCustomWinSocket* slowSocket = slow.ConnectWithSmallBuffers(*Listener(), port);
        QVERIFY(slowSocket);
        QVERIFY(fast.Connect(port));
        QTRY_COMPARE(Count(), 2);
        TCustomWinSocket* fastSocket = Listener()->Connections(1);

        QByteArray takenBySlow, sentToFast;
        int refusals = 0;
        for (int block = 0; block < 64; ++block) { // 512 KiB for the slow one: past the bound
            const QByteArray bytes = Pattern(block, 8192);
            const int taken = slowSocket->SendBuf(bytes.constData(), int(bytes.size()));
            if (taken == 8192)
                takenBySlow += bytes;
            else
                ++refusals;
            const QByteArray line = QByteArray::number(block).rightJustified(100, '.');
            QCOMPARE(fastSocket->SendBuf(line.constData(), int(line.size())), 100);
            sentToFast += line;
            fast.Received();
        }
        QVERIFY(refusals > 0);
        QCOMPARE(slowSocket->SendBuf("x", 1), 0); // refused from its overflow on
        // Closed at the end of the wakeup, with its event; nothing is raised to the sender.
        QTRY_COMPARE(Number("disconnect"), 1);
        QCOMPARE(Of("disconnect")[0].Text, "127.0.0.2");

        QVERIFY(fast.WaitForBytes(sentToFast.size()));
        QVERIFY(fast.Received() == sentToFast);
        QVERIFY(slow.WaitForEnd(20000));
        QVERIFY(takenBySlow.startsWith(slow.Received()));
        QTRY_COMPARE(Count(), 1);
        QCOMPARE(Number("failure"), 0);
        QVERIFY(!fast.AtEnd());
    }
};

QTEST_MAIN(TestServerWriting)
#include "TestServerWriting.moc"

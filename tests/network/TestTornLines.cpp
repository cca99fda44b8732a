// A client that the server closes itself (past its bound, or when a lingering close runs out)
// must never be left with part of a line followed by a clean end of stream: lines carry no
// terminator, so it could not tell that part from a shorter line. It gets whole lines, or a
// reset.
#include "support/RecordingServerTest.h"

#include <sys/socket.h>

namespace {

constexpr int kBlock = 255;
const QByteArray kPrefix = "127.0.0.1: ";
const int kLine = int(kPrefix.size()) + kBlock;

// Every byte of a stream of whole relayed lines, each "127.0.0.1: " and a block of one letter.
bool WholeLines(const QByteArray& stream)
{
    if (stream.size() % kLine != 0)
        return false;
    for (qsizetype at = 0; at < stream.size(); at += kLine)
        if (!stream.mid(at, kLine).startsWith(kPrefix))
            return false;
    return true;
}

} // namespace

class TestTornLines : public RecordingServerTest {
    Q_OBJECT

    // Made anew by each test: the stalled one stops reading, the sender floods and reads its own
    // lines back.
    std::unique_ptr<LoopbackClient> FStalledClient;
    std::unique_ptr<LoopbackClient> FSenderClient;
    TCustomWinSocket* FStalledSocket = nullptr;

    // The program's relay in small: every read to every client, prefixed with the sender.
    void RelayEveryRead()
    {
        FServer->OnClientRead = [this](TObject*, TCustomWinSocket* socket) {
            char buffer[kBlock];
            const int received = socket->ReceiveBuf(buffer, kBlock);
            if (received <= 0)
                return;
            const QByteArray line
                = socket->RemoteAddress().toLatin1() + ": " + QByteArray(buffer, received);
            for (int i = 0; i < Count(); ++i)
                Listener()->Connections(i)->SendBuf(line.constData(), int(line.size()));
        };
        // Small kernel buffers toward every client, so that the server's own queue fills soon
        // and a write often leaves the kernel with part of a line.
        FOnConnect = [](TCustomWinSocket* socket) {
            const int size = 4096;
            ::setsockopt(socket->SocketHandle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        };
    }

    void ConnectBoth()
    {
        RelayEveryRead();
        const int port = Start();
        FStalledClient = std::make_unique<LoopbackClient>();
        FSenderClient = std::make_unique<LoopbackClient>();
        FStalledClient->SetReceiveBuffer(4096);
        QVERIFY(FStalledClient->Connect(port));
        QTRY_COMPARE(Count(), 1);
        FStalledSocket = Listener()->Connections(0);
        QVERIFY(FSenderClient->Connect(port));
        QTRY_COMPARE(Count(), 2);
    }

    // Sends blocks of one letter each until done() holds; the sender reads all it gets back.
    bool Flood(const std::function<bool()>& done, int maxBlocks)
    {
        for (int block = 0; block < maxBlocks; ++block) {
            if (done())
                return true;
            const QByteArray bytes(kBlock, char('a' + block % 26));
            if (!FSenderClient->Send(bytes))
                return false;
            PumpTurns(2);
            FSenderClient->Take();
        }
        return done();
    }

private slots:
    void closedAtItsBoundTheClientGetsWholeLines()
    {
        ConnectBoth();
        QVERIFY(Flood([&] { return Number("disconnect") == 1; }, 4000));
        QCOMPARE(Of("disconnect")[0].Socket, FStalledSocket);

        QVERIFY(FStalledClient->WaitForEnd(10000));
        const QByteArray stream = FStalledClient->Received();
        QVERIFY2(!FStalledClient->WasReset(), "the rest of its last line was there to be read");
        QVERIFY2(WholeLines(stream),
                 qPrintable(QStringLiteral("%1 bytes, %2 past a line end")
                                .arg(stream.size())
                                .arg(stream.size() % kLine)));
        QVERIFY(stream.size() > 0);
    }

    void lingeringCloseThatRunsOutEndsWithAReset()
    {
        ServerSettings settings;
        settings.LingerTime = std::chrono::milliseconds(100);
        Listener()->Configure(settings);
        ConnectBoth();
        QVERIFY(Flood([&] { return FStalledSocket->PendingOutput() > 16 * 1024; }, 400));
        QCOMPARE(Number("disconnect"), 0);

        // Ends its sending side and never reads: what waits for it can never all be written.
        FStalledClient->ShutdownWrite();
        QTRY_COMPARE(Number("disconnect"), 1);
        QVERIFY(PumpUntil([&] { return Listener()->HeldConnections() == 1; }, 10000));

        QVERIFY(FStalledClient->WaitForEnd(10000));
        const QByteArray stream = FStalledClient->Received();
        QVERIFY2(FStalledClient->WasReset() || WholeLines(stream),
                 qPrintable(QStringLiteral("%1 bytes, %2 past a line end, then end of stream")
                                .arg(stream.size())
                                .arg(stream.size() % kLine)));
    }
};

QTEST_MAIN(TestTornLines)
#include "TestTornLines.moc"

// The end-of-batch writes shared out to io threads, against real loopback clients: every
// client gets every relayed read in the one order the server read them, with many senders at
// once, and the events stay on the GUI thread.
#include "network/internal/IoThreadPool.h"
#include "support/IgnoringObserver.h"
#include "support/RecordingServerTest.h"
#include "support/TlsClient.h"
#include "support/TlsFiles.h"

#include <QDir>
#include <sys/socket.h>
#include <system_error>
#include <thread>

namespace {

// Threads of this process, from /proc.
int ThreadsNow()
{
    return int(QDir(QStringLiteral("/proc/self/task"))
                   .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                   .size());
}

// What a server reported of the io threads it could not start.
class ThreadReports final : public IgnoringObserver {
public:
    void IoThreadsStarted(int started, int asked, const QString& reason) override
    {
        Reports << QStringLiteral("started %1 of %2 (%3)").arg(started).arg(asked).arg(reason);
    }
    QStringList Reports;
};

// Pools made while it lives fail to start their thread number failing.
class FailingThreadStart {
public:
    explicit FailingThreadStart(int failing)
    {
        IoThreadPool::SetStarter([failing](int index, std::function<void()> body) {
            if (index == failing)
                throw std::system_error(
                    std::make_error_code(std::errc::resource_unavailable_try_again));
            return std::thread(std::move(body));
        });
    }
    ~FailingThreadStart() { IoThreadPool::SetStarter(nullptr); }
    FailingThreadStart(const FailingThreadStart&) = delete;
    FailingThreadStart& operator=(const FailingThreadStart&) = delete;
};

} // namespace

class TestIoThreads : public RecordingServerTest {
    Q_OBJECT

private:
    ThreadReports FReports; // outlives each test's server

    void ConfigureIoThreads(int count)
    {
        ServerSettings settings;
        settings.IoThreads = count;
        Listener()->Configure(settings);
    }

    // Every read relayed to every connection, as the program does.
    void RelayEveryRead()
    {
        FServer->OnClientRead = [this](TObject* sender, TCustomWinSocket* socket) {
            char buffer[256];
            const int received = socket->ReceiveBuf(buffer, 255);
            Record("read", sender, socket, QByteArray(buffer, std::max(received, 0)));
            for (int i = 0; i < Listener()->ActiveConnections() && received > 0; ++i)
                Listener()->Connections(i)->SendBuf(buffer, received);
        };
    }

    // Reads every client from now on until the server has read total bytes, then checks that
    // each client got exactly what it read, in that order; returns those bytes. A client far
    // behind is read from again only once it catches up.
    template <typename Client>
    QByteArray ExpectTheOneStream(std::vector<std::unique_ptr<Client>>& clients, qsizetype total)
    {
        const bool allRead = PumpUntil(
            [&] {
                for (auto& client : clients)
                    client->Received();
                return BytesRead().size() == total;
            },
            20000);
        if (!allRead) {
            QTest::qFail("the server did not read every line", __FILE__, __LINE__);
            return {};
        }
        const QByteArray relayed = BytesRead();
        for (std::size_t i = 0; i < clients.size(); ++i) {
            if (!clients[i]->WaitForBytes(relayed.size(), 20000)
                || clients[i]->Received() != relayed) {
                QTest::qFail(qPrintable(QStringLiteral("client %1 got otherwise").arg(i)), __FILE__,
                             __LINE__);
                return {};
            }
        }
        return relayed;
    }

private slots:
    // Before any io thread runs: openssl is started as a child process.
    void initTestCase() { QVERIFY2(TlsFiles::Make(), qPrintable(TlsFiles::Problem())); }

    void manySendersEveryClientGetsTheOneOrder_data()
    {
        QTest::addColumn<int>("threads");
        QTest::addColumn<int>("clients");
        // Every other client with small buffers, reading only at the end: queues form in the
        // server, and what an io thread sends has to come out of them and the batch's lines alike.
        QTest::addColumn<bool>("queues");
        QTest::newRow("eight io threads, 64 clients") << 8 << 64 << false;
        QTest::newRow("eight io threads, 200 clients") << 8 << 200 << false;
        QTest::newRow("eight io threads, 64 clients, queues") << 8 << 64 << true;
        QTest::newRow("three io threads, 50 clients, queues") << 3 << 50 << true;
    }

    void manySendersEveryClientGetsTheOneOrder()
    {
        // Every client sends numbered lines in rounds while all of them read; the handler
        // relays each read to every connection, as the program does. The relayed stream is
        // the reads in the order the server took them, and each client must get exactly it.
        QFETCH(int, threads);
        QFETCH(int, clients);
        QFETCH(bool, queues);
        constexpr int kRounds = 40;
        const std::thread::id guiThread = std::this_thread::get_id();
        bool offThread = false;
        FServer->OnClientRead = [&](TObject* sender, TCustomWinSocket* socket) {
            offThread = offThread || std::this_thread::get_id() != guiThread;
            char buffer[256];
            const int received = socket->ReceiveBuf(buffer, 255);
            Record("read", sender, socket, QByteArray(buffer, std::max(received, 0)));
            for (int i = 0; i < Listener()->ActiveConnections(); ++i)
                Listener()->Connections(i)->SendBuf(buffer, received);
        };
        ConfigureIoThreads(threads);
        QCOMPARE(Listener()->IoThreads(), threads);
        const int threadsBefore = ThreadsNow();
        const int port = Start();
        std::vector<std::unique_ptr<LoopbackClient>> connected;
        for (int i = 0; i < clients; ++i) {
            if (queues && i % 2 == 1) {
                connected.push_back(std::make_unique<LoopbackClient>());
                QVERIFY(connected.back()->ConnectWithSmallBuffers(*Listener(), port));
            } else {
                connected.push_back(LoopbackClient::ConnectAccepted(*Listener(), port));
                QVERIFY(connected.back());
            }
        }
        qsizetype total = 0;
        for (int round = 0; round < kRounds; ++round) {
            for (int i = 0; i < clients; ++i) {
                const QByteArray line = "client " + QByteArray::number(i) + " line "
                    + QByteArray::number(round) + "\n";
                QVERIFY(connected[std::size_t(i)]->Send(line));
                total += line.size();
            }
            PumpTurns(1); // the next round's lines meet this one's writes
        }
        const QByteArray relayed = ExpectTheOneStream(connected, total);
        if (QTest::currentTestFailed())
            return;
        // Each sender's lines, out of the one stream, are whole and in the order it sent them.
        for (int i = 0; i < clients; ++i) {
            const QByteArray prefix = "client " + QByteArray::number(i) + " line ";
            int next = 0;
            for (const QByteArray& line : relayed.split('\n'))
                if (line.startsWith(prefix))
                    QCOMPARE(line.mid(prefix.size()).toInt(), next++);
            QCOMPARE(next, kRounds);
        }
        QVERIFY(!offThread);
        QCOMPARE(Number("disconnect"), 0);
        QCOMPARE(Number("failure"), 0);
        // The io threads were started: the writes were shared out, not all written here.
        QCOMPARE(ThreadsNow(), threadsBefore + threads - 1);
        QCOMPARE(Listener()->QueuedOutput(), 0u);
    }

    void tlsClientsEveryOneGetsTheOneOrder()
    {
        // The same over TLS, where each io thread encrypts the copies of the connections it
        // writes: every client decrypts exactly the relayed stream. Every other client has
        // small buffers on both sides and reads only at the end, so TLS holds records the
        // kernel did not take and the io threads send them on later calls.
        constexpr int kClients = 40;
        constexpr int kSenders = 8;
        constexpr int kLines = 30;
        ServerSettings settings;
        settings.IoThreads = 8;
        settings.Tls = {TlsFiles::Path("server.pem"), TlsFiles::Path("server.key"), {}};
        Listener()->Configure(settings);
        RelayEveryRead();
        const int port = Start();
        std::vector<std::unique_ptr<TlsClient>> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.push_back(std::make_unique<TlsClient>());
            if (i % 2 == 1)
                clients.back()->Tcp().SetReceiveBuffer(2048);
            QVERIFY2(clients.back()->Connect(port), qPrintable(clients.back()->HandshakeError()));
            QVERIFY(PumpUntil([&] { return Count() == i + 1; }));
            if (i % 2 == 1) {
                const int small = 4096;
                const int fd = Listener()->Connections(i)->SocketHandle();
                QCOMPARE(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
            }
        }
        qsizetype total = 0;
        for (int line = 0; line < kLines; ++line) {
            for (int i = 0; i < kSenders; ++i) {
                const QByteArray text = "sender " + QByteArray::number(i) + " line "
                    + QByteArray::number(line) + " " + QByteArray(60, 'x') + "\n";
                QVERIFY(clients[std::size_t(i * 2)]->Send(text));
                total += text.size();
            }
            PumpTurns(1);
        }
        ExpectTheOneStream(clients, total);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(Number("disconnect"), 0);
        QCOMPARE(Number("failure"), 0);
        QCOMPARE(Listener()->QueuedOutput(), 0u);
    }

    // The threads start with listening: one the system refuses is reported once, and the
    // writes of every batch go out on the rest, the GUI thread's among them; listening again
    // starts them all anew.
    void aThreadTheSystemRefusesCostsNoLine()
    {
        ThreadReports& reports = FReports;
        reports.Reports.clear();
        Listener()->SetObserver(&reports);
        ConfigureIoThreads(4);
        RelayEveryRead();
        const int threadsBefore = ThreadsNow();
        int port = 0;
        {
            const FailingThreadStart failing(2);
            port = Start();
        }
        QCOMPARE(reports.Reports,
                 QStringList {"started 2 of 4 (Resource temporarily unavailable)"});
        QCOMPARE(ThreadsNow(), threadsBefore + 1);
        // Enough clients for every batch to be shared out, and several rounds of lines, so that
        // every batch after the first finds its connections as the first left them.
        std::vector<std::unique_ptr<LoopbackClient>> clients;
        for (int i = 0; i < 40; ++i) {
            clients.push_back(LoopbackClient::ConnectAccepted(*Listener(), port));
            QVERIFY(clients.back());
        }
        qsizetype total = 0;
        for (int round = 0; round < 5; ++round) {
            const QByteArray line = QByteArray("line ") + QByteArray::number(round) + '\n';
            QVERIFY(clients[std::size_t(round)]->Send(line));
            total += line.size();
            ExpectTheOneStream(clients, total);
            if (QTest::currentTestFailed())
                return;
        }
        clients.clear();
        QTRY_COMPARE(Listener()->ActiveConnections(), 0);
        FServer->SetActive(false);
        port = Start();
        QCOMPARE(reports.Reports.size(), 1);
        QCOMPARE(ThreadsNow(), threadsBefore + 3);
        auto again = LoopbackClient::ConnectAccepted(*Listener(), port);
        QVERIFY(again);
        QVERIFY(again->Send("again\n"));
        QVERIFY(again->WaitForBytes(6));
        QCOMPARE(Number("failure"), 0);
    }

    void oneIoThreadStartsNoOther()
    {
        ConfigureIoThreads(1);
        const int threadsBefore = ThreadsNow();
        const int port = Start();
        std::vector<std::unique_ptr<LoopbackClient>> connected;
        for (int i = 0; i < 40; ++i) {
            connected.push_back(LoopbackClient::ConnectAccepted(*Listener(), port));
            QVERIFY(connected.back());
        }
        for (int i = 0; i < Listener()->ActiveConnections(); ++i)
            QCOMPARE(Listener()->Connections(i)->SendBuf("hello\n", 6), 6);
        for (auto& client : connected)
            QVERIFY(client->WaitForBytes(6));
        QCOMPARE(ThreadsNow(), threadsBefore);
    }
};

QTEST_MAIN(TestIoThreads)
#include "TestIoThreads.moc"

// TLS handshakes whose steps run on the io threads: many clients at once become clients with
// their events in order, every event on the GUI thread; a step held on its thread past the time
// limit is logged at the limit and closed once it is back; a failed step is logged once. With
// one io thread (TestName_io1) the steps run on the GUI thread and the same holds.
#include "network/ServerSettings.h"
#include "network/TServerWinSocket.h"
#include "network/internal/HandshakeSteps.h"
#include "support/IgnoringObserver.h"
#include "support/RecordingServerTest.h"
#include "support/TlsClient.h"
#include "support/TlsFiles.h"

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

bool OnGuiThread()
{
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

// The server's reports: its failed handshakes' lines, and whether any report came off the GUI
// thread.
class ThreadCheckingObserver final : public IgnoringObserver {
public:
    void Connected(const TCustomWinSocket&) override { Note(); }
    void Received(const TCustomWinSocket&, QByteArrayView) override { Note(); }
    void Disconnected(const TCustomWinSocket&) override { Note(); }
    void HandshakeFailed(const PeerAddress& peer, const QString& reason) override
    {
        Note();
        HandshakeFailures << peer.Text() + QStringLiteral(": ") + reason;
    }

    QStringList HandshakeFailures;
    bool OffGuiThread = false;

private:
    void Note() { OffGuiThread = OffGuiThread || !OnGuiThread(); }
};

// Installed as the steps' hook for one test: notes the thread of every step and can hold
// steps there, each wait bounded, and is always taken out (and its steps let go) at the end.
class StepGate {
public:
    StepGate()
    {
        HandshakeSteps::SetHook([this] { Enter(); });
    }
    ~StepGate()
    {
        Release();
        HandshakeSteps::SetHook(nullptr);
    }
    StepGate(const StepGate&) = delete;
    StepGate& operator=(const StepGate&) = delete;

    // Steps wait until at least this many threads have come in: only steps under way at once
    // on several threads pass.
    void WaitForThreads(std::size_t count)
    {
        const std::lock_guard lock(FMutex);
        FThreadsWanted = count;
    }
    // The next step is held on its thread until Release.
    void HoldNext()
    {
        const std::lock_guard lock(FMutex);
        FHoldNext = true;
    }
    void Release()
    {
        {
            const std::lock_guard lock(FMutex);
            FReleased = true;
        }
        FChanged.notify_all();
    }
    std::set<std::thread::id> Threads()
    {
        const std::lock_guard lock(FMutex);
        return FThreads;
    }
    int Held()
    {
        const std::lock_guard lock(FMutex);
        return FHeld;
    }

private:
    void Enter()
    {
        std::unique_lock lock(FMutex);
        FThreads.insert(std::this_thread::get_id());
        FChanged.notify_all();
        const bool hold = std::exchange(FHoldNext, false);
        FHeld += hold ? 1 : 0;
        FChanged.wait_for(lock, std::chrono::seconds(20), [&] {
            return FReleased || (!hold && FThreads.size() >= FThreadsWanted);
        });
    }

    std::mutex FMutex;
    std::condition_variable FChanged;
    std::set<std::thread::id> FThreads;
    std::size_t FThreadsWanted = 0;
    bool FHoldNext = false;
    int FHeld = 0;
    bool FReleased = false;
};

} // namespace

class TestHandshakeThreads : public RecordingServerTest {
    Q_OBJECT

private:
    ThreadCheckingObserver FObserver;
    std::atomic<bool> FHandlerOffGuiThread {false};

    int StartTls(bool clientCa = false, ServerSettings settings = {})
    {
        settings.Tls = {TlsFiles::Path("server.pem"), TlsFiles::Path("server.key"),
                        clientCa ? TlsFiles::Path("ca.pem") : QString()};
        Listener()->Configure(settings);
        Listener()->SetObserver(&FObserver);
        FObserver.HandshakeFailures.clear();
        FObserver.OffGuiThread = false;
        FHandlerOffGuiThread = false;
        auto read = FServer->OnClientRead;
        FServer->OnClientRead = [this, read](TObject* sender, TCustomWinSocket* socket) {
            FHandlerOffGuiThread = FHandlerOffGuiThread || !OnGuiThread();
            read(sender, socket);
        };
        FOnConnect = FOnDisconnect = [this](TCustomWinSocket*) {
            FHandlerOffGuiThread = FHandlerOffGuiThread || !OnGuiThread();
        };
        return Start();
    }
    bool StepsOnIoThreads() const { return Listener()->IoThreads() > 1; }

private slots:
    void initTestCase() { QVERIFY2(TlsFiles::Make(), qPrintable(TlsFiles::Problem())); }

    void manyHandshakesAtOnceOpenInOrderOnTheGuiThread()
    {
        StepGate gate;
        // Each step waits until a second thread is in a step too: they run side by side.
        gate.WaitForThreads(2);
        const int port = StartTls();
        constexpr int kClients = 32;
        std::vector<std::unique_ptr<TlsClient>> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.push_back(std::make_unique<TlsClient>());
            QVERIFY(clients.back()->Tcp().Connect(port));
        }
        // Every client's handshake driven at once.
        QVERIFY(PumpUntil(
            [&] {
                bool over = true;
                for (auto& client : clients)
                    over = client->StepHandshake() && over;
                return over;
            },
            30000));
        for (auto& client : clients)
            QVERIFY2(client->HandshakeError().isEmpty(), qPrintable(client->HandshakeError()));
        QTRY_COMPARE_WITH_TIMEOUT(Number("connect"), kClients, 10000);
        for (int i = 0; i < kClients; ++i)
            QVERIFY(clients[i]->Send("client " + QByteArray::number(i) + '\n'));
        QTRY_COMPARE_WITH_TIMEOUT(Number("read"), kClients, 10000);
        for (auto& client : clients)
            client->SendCloseNotify();
        QTRY_COMPARE_WITH_TIMEOUT(Number("disconnect"), kClients, 10000);

        std::map<TCustomWinSocket*, QByteArrayList> lives;
        for (const Seen& seen : FSeen)
            lives[seen.Socket] << seen.Kind;
        QVERIFY2(int(lives.size()) == kClients, Kinds().constData());
        for (const auto& [socket, kinds] : lives)
            QCOMPARE(kinds.join(' '), QByteArray("connect read disconnect"));
        QVERIFY(!FHandlerOffGuiThread);
        QVERIFY(!FObserver.OffGuiThread);
        QVERIFY(FObserver.HandshakeFailures.isEmpty());
        const std::set<std::thread::id> threads = gate.Threads();
        if (StepsOnIoThreads()) {
            QVERIFY2(threads.size() >= 2, "the steps ran on one thread");
            QVERIFY(!threads.count(std::this_thread::get_id()));
        } else {
            QVERIFY(threads.empty()); // on the GUI thread, not through the io threads
        }
        QTRY_COMPARE(Listener()->HeldConnections(), 0);
    }

    // A step held on its thread past the limit: its line is logged at the limit, while the
    // step is still away, the admitted client is served meanwhile, and the connection is
    // closed, with no event and no second line, once the step is back, whatever it gave.
    void stepHeldPastTheLimitIsLoggedThenAndClosedOnceBack_data()
    {
        QTest::addColumn<bool>("finishes"); // the step would go on with a real handshake
        QTest::newRow("a TLS client") << true;
        QTest::newRow("a plaintext client") << false;
    }

    void stepHeldPastTheLimitIsLoggedThenAndClosedOnceBack()
    {
        QFETCH(bool, finishes);
        if (!StepsOnIoThreads())
            QSKIP("with one io thread the steps run on the GUI thread");
        StepGate gate;
        ServerSettings settings;
        settings.HandshakeTime = std::chrono::milliseconds(400);
        const int port = StartTls(false, settings);
        TlsClient admitted;
        QVERIFY(admitted.Connect(port));
        QTRY_COMPARE(Count(), 1);

        gate.HoldNext();
        TlsClient held("127.0.0.2");
        QVERIFY(held.Tcp().Connect(port));
        if (finishes)
            QVERIFY(!held.StepHandshake()); // its hello is on its way
        else
            QVERIFY(held.Tcp().Send("hello\n"));
        QTRY_COMPARE(gate.Held(), 1);
        QTRY_COMPARE(FObserver.HandshakeFailures.size(), 1);
        QCOMPARE(FObserver.HandshakeFailures[0],
                 QStringLiteral("127.0.0.2: handshake not completed within 0.4 s"));
        QVERIFY(admitted.Send("while held\n"));
        QTRY_COMPARE(Number("read"), 1);
        // Its descriptor outlives the step on its thread.
        QCOMPARE(Listener()->HeldConnections(), 2);

        gate.Release();
        QTRY_COMPARE(Listener()->HeldConnections(), 1);
        QVERIFY(held.WaitForEnd());
        PumpTurns(20);
        QCOMPARE(FObserver.HandshakeFailures.size(), 1);
        QCOMPARE(Kinds(), QByteArray("connect read"));
        QVERIFY(!FObserver.OffGuiThread);
    }

    void failedStepIsLoggedOnce_data()
    {
        QTest::addColumn<bool>("clientCa");
        QTest::addColumn<QString>("line");
        QTest::newRow("plaintext") << false << "127.0.0.2: wrong version number";
        QTest::newRow("no client certificate")
            << true << "127.0.0.2: peer did not return a certificate";
    }

    void failedStepIsLoggedOnce()
    {
        QFETCH(bool, clientCa);
        QFETCH(QString, line);
        StepGate gate;
        const int port = StartTls(clientCa);
        TlsClient other("127.0.0.2");
        if (clientCa) {
            other.Connect(port); // a TLS 1.3 client learns of its refusal only afterwards
        } else {
            QVERIFY(other.Tcp().Connect(port));
            QVERIFY(other.Tcp().Send("hello\n"));
        }
        QTRY_COMPARE(FObserver.HandshakeFailures.size(), 1);
        QVERIFY(other.WaitForEnd());
        QTRY_COMPARE(Listener()->HeldConnections(), 0);
        PumpTurns(20);
        QCOMPARE(FObserver.HandshakeFailures, QStringList {line});
        QCOMPARE(Kinds(), QByteArray());
        QVERIFY(!FObserver.OffGuiThread);
        QCOMPARE(gate.Threads().empty(), !StepsOnIoThreads());
    }
};

QTEST_MAIN(TestHandshakeThreads)
#include "TestHandshakeThreads.moc"

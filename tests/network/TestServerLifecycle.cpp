// The server-socket layer opening, accepting and closing, against real loopback clients.
#include "support/RecordingServerTest.h"

#include <QDir>
#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Takes the server socket through its life over real loopback connections: opening, failing to
// open, accepting, refusing from the connect handler, stopping, restarting and running out of
// descriptors. The fixture's Start opens the server, LoopbackClient plays the peer, and each event
// is recorded with the counts of that moment; the tests compare these records with the live list
// behind Listener(). Events arrive through the event loop, so the tests wait with QTRY_COMPARE
// before they look. The function here serves the last test, which sets the descriptor limit just
// above the highest number listed in /proc/self/fd.
int OpenDescriptorCeiling()
{
    int highest = 0;
    const QStringList entries = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files);
    for (const QString& entry : entries)
        highest = std::max(highest, entry.toInt());
    return highest;
}

} // namespace

// A form-like receiver: handlers are invokable methods bound by name, as a form description binds
// them.
class BoundHandlers : public QObject {
    Q_OBJECT

public:
    QStringList Calls;
    Q_INVOKABLE void ServerSocket1ClientConnect(TObject* Sender, TCustomWinSocket* Socket)
    {
        Calls << QStringLiteral("%1 %2").arg(Sender ? "sender" : "none", Socket->RemoteAddress());
    }
};

class TestServerLifecycle : public RecordingServerTest {
    Q_OBJECT

private:
    // The next connect handler refuses its client by throwing "refused"; later ones accept.
    void RefuseNextConnect()
    {
        FOnConnect = [this](TCustomWinSocket*) {
            // Cleared before the throw, since nothing after it would run; that way exactly one
            // client is refused.
            FOnConnect = nullptr;
            throw Exception(QStringLiteral("refused"));
        };
    }

private slots:

    void portUsesLow16Bits_data()
    {
        QTest::addColumn<int>("offset");
        QTest::newRow("as is") << 0;
        QTest::newRow("one wrap up") << 65536;
        // If the chosen port is 40000, this asks for 40000 + 458752 = 498752, whose low sixteen
        // bits are 40000 again.
        QTest::newRow("seven wraps up") << 7 * 65536;
        // Port 40000 becomes -25536, and in two's complement its low sixteen bits are still 40000.
        QTest::newRow("one wrap down (negative)") << -65536;
        QTest::newRow("three wraps down") << -3 * 65536;
    }

    void portUsesLow16Bits()
    {
        QFETCH(int, offset);
        const int port = ChosenPort();
        QVERIFY(port > 0);
        QCOMPARE(Start(port + offset), port);
        QVERIFY(FServer->Active());
        LoopbackClient client;
        QVERIFY(client.Connect(port));
        QTRY_COMPARE(Count(), 1);
    }

    void portZeroLetsTheSystemChoose()
    {
        // Start has to return the port the system picked, not the 0 asked for, or the client would
        // have nowhere to connect.
        const int port = Start(0);
        QVERIFY(port > 0);
        LoopbackClient client;
        QVERIFY(client.Connect(port));
        QTRY_COMPARE(Number("connect"), 1);
    }

    void portInUseRaisesBindError()
    {
        PortHolder blocker;
        const int port = blocker.Port();
        QVERIFY(port > 0);

        FServer->SetPort(port);
        QString message;
        try {
            FServer->SetActive(true);
        } catch (const ESocketError& e) {
            message = e.Message();
        }
        QCOMPARE(message, "Windows socket error: Address already in use (98), on API 'bind'");
        // A failed open leaves nothing half done: the server is inactive and holds no descriptor,
        // so the same object can open normally once the port is free.
        QVERIFY(!FServer->Active());
        QCOMPARE(Listener()->SocketHandle(), -1);

        blocker.Release();
        FServer->SetActive(true);
        QCOMPARE(Listener()->LocalPort(), port);
    }

    void portChangeWhileActiveIsRefused()
    {
        const int port = ChosenPort();
        Start(port);
        FServer->SetPort(port); // the same value changes nothing
        QString message;
        try {
            FServer->SetPort(port + 1);
        } catch (const ESocketError& e) {
            message = e.Message();
        }
        QCOMPARE(message, "Can't change value while socket is active");
        // The refusal changes neither the port nor the running server; the same assignment
        // succeeds once the server has been stopped.
        QCOMPARE(FServer->Port(), port);
        QVERIFY(FServer->Active());
        FServer->SetActive(false);
        FServer->SetPort(port + 1);
        QCOMPARE(FServer->Port(), port + 1);
    }

    void startStopStartOnTheSamePort_data()
    {
        QTest::addColumn<bool>("withClient");
        QTest::newRow("idle") << false;
        QTest::newRow("after a client") << true;
    }

    void startStopStartOnTheSamePort()
    {
        QFETCH(bool, withClient);
        const int port = Start(0);
        if (withClient) {
            LoopbackClient client;
            QVERIFY(client.Connect(port));
            QTRY_COMPARE(Count(), 1);
            // The server ends this connection first, and TCP can leave that side in TIME_WAIT on
            // the port. Start(port) below must bind the port all the same.
            FServer->SetActive(false);
            QVERIFY(client.WaitForEnd());
        } else {
            FServer->SetActive(false);
        }
        QVERIFY(!FServer->Active());
        QCOMPARE(Start(port), port);
        LoopbackClient again;
        QVERIFY(again.Connect(port));
        QTRY_COMPARE(Count(), 1);
    }

    void stopClosesClientsWithoutEvents()
    {
        const int port = Start();
        LoopbackClient a("127.0.0.2"), b("127.0.0.3"), c("127.0.0.4");
        for (LoopbackClient* client : {&a, &b, &c})
            QVERIFY(client->Connect(port));
        QTRY_COMPARE(Count(), 3);

        FServer->SetActive(false);
        QVERIFY(!FServer->Active());
        QCOMPARE(Count(), 0);
        QCOMPARE(Listener()->Connections(0), nullptr);
        // Each client must see an orderly end of stream, not a reset, which could cost it bytes it
        // had not read yet.
        for (LoopbackClient* client : {&a, &b, &c}) {
            QVERIFY(client->WaitForEnd());
            QVERIFY(!client->WasReset());
        }
        // Stopping reports no disconnects. The extra turns give a late event time to show up
        // before the kinds are compared.
        PumpTurns(20);
        QCOMPARE(Kinds(), "connect connect connect");
    }

    void acceptsInOrderAndCountsTheNewOne()
    {
        const int port = Start();
        // Each client connects from its own loopback address, so an event can be matched to its
        // client by address alone.
        const char* sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
        std::vector<std::unique_ptr<LoopbackClient>> clients;
        for (const char* source : sources) {
            clients.push_back(std::make_unique<LoopbackClient>(source));
            QVERIFY(clients.back()->Connect(port));
        }
        QTRY_COMPARE(Number("connect"), 3);
        const auto connects = Of("connect");
        for (int i = 0; i < 3; ++i) {
            // Count was recorded while the event ran and includes the client just accepted, so the
            // three events show 1, 2 and 3, not the final 3 each time.
            QCOMPARE(connects[i].Count, i + 1);
            QCOMPARE(connects[i].Text, QString::fromLatin1(sources[i]));
            QCOMPARE(connects[i].Sender, static_cast<TObject*>(Listener()));
            QCOMPARE(connects[i].Socket, Listener()->Connections(i));
            QCOMPARE(Listener()->Connections(i)->RemoteAddress(), QString::fromLatin1(sources[i]));
        }
        // An index past either end gives nullptr, so callers can probe the list without asking for
        // its size first.
        QCOMPARE(Listener()->Connections(3), nullptr);
        QCOMPARE(Listener()->Connections(-1), nullptr);
    }

    void handlersBindByNameThroughTheMetaObject()
    {
        BoundHandlers form;
        const QMetaObject* meta = form.metaObject();
        // indexOfMethod compares text, so the signature has to be in normalised form: no spaces
        // and no parameter names.
        const int index
            = meta->indexOfMethod("ServerSocket1ClientConnect(TObject*,TCustomWinSocket*)");
        QVERIFY(index >= 0);
        // The event is reached as a property holding a TEventBase pointer, so the binding needs
        // only names known at run time.
        auto* slot = FServer->property("OnClientConnect").value<TEventBase*>();
        QVERIFY(slot);
        QVERIFY(slot->Bind(&form, meta->method(index)));
        const int port = Start();
        LoopbackClient client("127.0.0.9");
        QVERIFY(client.Connect(port));
        QTRY_COMPARE(form.Calls, QStringList {"sender 127.0.0.9"});
    }

    void refusedConnectIsDroppedAtOnce()
    {
        const int port = Start();
        RefuseNextConnect();
        LoopbackClient refused("127.0.0.2");
        QVERIFY(refused.Connect(port));
        QTRY_COMPARE(Number("failure"), 1);
        const Seen failure = Of("failure").front();
        QCOMPARE(failure.Text, "refused");
        QCOMPARE(failure.Count, 0); // removed before the guard got the exception
        QVERIFY(refused.WaitForEnd());

        LoopbackClient welcome("127.0.0.3");
        QVERIFY(welcome.Connect(port));
        // The refused client's connect was recorded before its handler threw, so there are two
        // connects although only one client is counted.
        QTRY_COMPARE(Number("connect"), 2);
        QCOMPARE(Count(), 1);
        QCOMPARE(Listener()->Connections(0)->RemoteAddress(), "127.0.0.3");
        // A refused client is reported by the failure alone; no disconnect event follows.
        QCOMPARE(Number("disconnect"), 0);
    }

    void refusedConnectIsNotCountedOpen_data()
    {
        QTest::addColumn<int>("staying"); // clients accepted before the refused one
        QTest::newRow("alone") << 0;
        QTest::newRow("after two others") << 2;
    }

    void refusedConnectIsNotCountedOpen()
    {
        QFETCH(int, staying);
        const int port = Start();
        std::vector<std::unique_ptr<LoopbackClient>> clients;
        for (int i = 0; i < staying; ++i) {
            const QByteArray source = "127.0.0." + QByteArray::number(i + 2);
            clients.push_back(std::make_unique<LoopbackClient>(source.constData()));
            QVERIFY(clients.back()->Connect(port));
            // Waiting for each client in turn makes sure the staying ones are accepted before the
            // refused one arrives.
            QTRY_COMPARE(Count(), i + 1);
        }
        RefuseNextConnect();
        LoopbackClient refused("127.0.0.9");
        QVERIFY(refused.Connect(port));
        QTRY_COMPARE(Number("failure"), 1);
        // With two staying, the refused client is the third open one while its handler runs, and
        // the number is back to 2 when the failure is reported.
        QCOMPARE(Of("connect").back().Open, staying + 1); // open while its handler runs
        QCOMPARE(Of("failure")[0].Open, staying);
        QCOMPARE(Listener()->OpenConnections(), staying);
        QVERIFY(refused.WaitForEnd());

        LoopbackClient welcome("127.0.0.10");
        QVERIFY(welcome.Connect(port));
        // Counts the staying clients, the refused one and this one: 4 when two stay.
        QTRY_COMPARE(Number("connect"), staying + 2);
        QCOMPARE(Of("connect").back().Open, staying + 1);
        QCOMPARE(Listener()->OpenConnections(), staying + 1);
        welcome.Close();
        QTRY_COMPARE(Count(), staying);
        // Open leaves out a connection whose close has begun, so with two staying the leaving
        // client's own disconnect already shows 2.
        QCOMPARE(Of("disconnect").back().Open, staying);
        QCOMPARE(Listener()->OpenConnections(), staying);
    }

    void descriptorExhaustionShedsWithoutSpinning()
    {
        const int port = Start();
        // Their sockets exist before the limit drops; connecting needs no new descriptor.
        LoopbackClient first("127.0.0.2"), second("127.0.0.3"), later("127.0.0.4");
        rlimit saved {};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        rlimit low = saved;
        // The soft limit is one more than the highest number a new descriptor may get. If 20 is
        // the highest in use, the limit becomes 21 and only gaps below 20 can still be filled.
        low.rlim_cur = rlim_t(OpenDescriptorCeiling() + 1);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &low), 0);
        std::vector<int> fillers;
        // Fills those gaps until open fails; the bound of 1000 ends the loop even if the limit
        // does not take hold.
        for (int i = 0; i < 1000; ++i) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                break;
            fillers.push_back(fd);
        }
        // errno is read straight after the failing open. The result is only stored, because a
        // failing QVERIFY returns at once and would leave the process with the lowered limit and
        // the fillers open; the checks come after both are undone.
        const bool exhausted = ::open("/dev/null", O_RDONLY | O_CLOEXEC) < 0 && errno == EMFILE;

        const auto before = Listener()->Batches();
        // The kernel completes the handshake without the server, so Connect can succeed while no
        // descriptor is free. WaitForEnd then shows that the server still got rid of the client.
        const bool firstShed = first.Connect(port) && first.WaitForEnd();
        const bool secondShed = second.Connect(port) && second.WaitForEnd();
        const auto afterShedding = Listener()->Batches();
        PumpTurns(50);
        // A connection left waiting would keep the listening socket readable and wake the poller
        // again and again, so the wakeups of 50 idle turns must stay few.
        const auto idle = Listener()->Batches() - afterShedding;

        for (const int fd : fillers)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved);

        QVERIFY(exhausted);
        QVERIFY(firstShed);
        QVERIFY(secondShed);
        QVERIFY2(idle < 10, qPrintable(QString::number(idle)));
        QVERIFY(afterShedding - before < 50);
        // Clients shed this way reach no handler: no connect, disconnect or failure is recorded.
        QCOMPARE(Kinds(), QByteArray());

        // With descriptors free again, the same listener accepts normally, without a restart.
        QVERIFY(later.Connect(port));
        QTRY_COMPARE(Number("connect"), 1);
        QCOMPARE(Of("connect")[0].Text, "127.0.0.4");
        QCOMPARE(Count(), 1);
    }
};

QTEST_MAIN(TestServerLifecycle)
#include "TestServerLifecycle.moc"

// The server-socket layer against real loopback clients, with handlers set from code.
#include "Guard.h"
#include "LoopbackClient.h"
#include "TServerSocket.h"

#include <QtTest>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// One thing the layer did, as the handlers and the guard saw it.
struct Seen {
    QByteArray Kind; // "connect", "disconnect", "read", "failure"
    // Only compared, never followed: the connection may have been released by the time a test
    // looks at the record.
    TCustomWinSocket* Socket = nullptr;
    TObject* Sender = nullptr;
    int Count = -1; // the active connection count at that moment
    // Copied when the event happens, because a closed socket gives an empty address.
    QString Text; // the peer address, or the failure's message
    QByteArray Bytes;
};

// Fills size bytes with capital letters in runs of 97. The first letter depends on block, so a
// lost or swapped block shows in a comparison: block 0 starts with 97 times 'A', block 1 with 97
// times 'H', since 1 * 7 is 7. The starting letters repeat after 26 blocks.
QByteArray Pattern(int block, int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char('A' + (block * 7 + i / 97) % 26);
    return bytes;
}

// The entries of /proc/self/fd are named by descriptor numbers, so the largest name is the highest
// number listed. Gives 0 when nothing is listed.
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
    // One entry per call: "sender" or "none", depending on whether a sender was passed, then the
    // peer's address.
    QStringList Calls;
    Q_INVOKABLE void ServerSocket1ClientConnect(TObject* Sender, TCustomWinSocket* Socket)
    {
        Calls << QStringLiteral("%1 %2").arg(Sender ? "sender" : "none", Socket->RemoteAddress());
    }
};

// Runs a fresh server for each test and records what it does. The handlers set in init() append to
// FSeen and then call an optional hook, through which a test throws, posts work or turns a nested
// event loop inside the event. Tests act through LoopbackClient, let the event loop run with QTRY_
// checks or PumpTurns(), and then compare kinds, counts, addresses and bytes. The server lives in
// the same thread, so it does nothing while a test blocks without turning the loop.
class TestServerSocket : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TServerSocket> FServer;
    std::vector<Seen> FSeen;
    // The handler found at init(), put back by cleanup().
    ExceptionHandler FPreviousHandler;
    // The connect and disconnect hooks run after the event is recorded, so an event whose hook
    // throws still appears in FSeen.
    std::function<void(TCustomWinSocket*)> FOnConnect;
    std::function<void(TCustomWinSocket*)> FOnDisconnect;
    // Runs for one failure only; it is emptied before it is called.
    std::function<void()> FOnFailure;

    TServerWinSocket* Listener() const { return FServer->Socket(); }
    int Count() const { return Listener()->ActiveConnections(); }

    // Returns the port really bound, which differs from the argument when that is 0 or lies
    // outside 16 bits. The server must be stopped if the port is to change, since an active one
    // refuses it.
    int Start(int port = 0)
    {
        FServer->SetPort(port);
        FServer->SetActive(true);
        return Listener()->LocalPort();
    }

    // Returns copies, which stay valid while later events make FSeen grow.
    std::vector<Seen> Of(const char* kind) const
    {
        std::vector<Seen> found;
        for (const Seen& seen : FSeen)
            if (seen.Kind == kind)
                found.push_back(seen);
        return found;
    }
    int Number(const char* kind) const { return int(Of(kind).size()); }
    // The whole history as one text, such as "connect read disconnect", so one comparison checks
    // both the order and that nothing extra happened.
    QByteArray Kinds() const
    {
        QByteArrayList kinds;
        for (const Seen& seen : FSeen)
            kinds << seen.Kind;
        return kinds.join(' ');
    }
    // Joins the reads of every connection in the order they came. How TCP split the bytes over
    // reads doesn't matter to the result, but a test with several talkers can't tell them apart by
    // it.
    QByteArray BytesRead() const
    {
        QByteArray bytes;
        for (const Seen& seen : Of("read"))
            bytes += seen.Bytes;
        return bytes;
    }
    // Takes the count and the address now, while the handler runs; both can change as soon as it
    // returns.
    void Record(const char* kind, TObject* sender, TCustomWinSocket* socket, QByteArray bytes = {})
    {
        FSeen.push_back({kind, socket, sender, Count(), socket->RemoteAddress(), std::move(bytes)});
    }

private slots:
    // Qt Test runs this before each test function and again before each data row, so no events,
    // hooks or connections carry over.
    void init()
    {
        FSeen.clear();
        FOnConnect = nullptr;
        FOnDisconnect = nullptr;
        FOnFailure = nullptr;
        FServer = std::make_unique<TServerSocket>(nullptr);
        FServer->OnClientConnect = [this](TObject* sender, TCustomWinSocket* socket) {
            Record("connect", sender, socket);
            // A copy: a hook may clear itself while it runs.
            if (const auto hook = FOnConnect)
                hook(socket);
        };
        FServer->OnClientDisconnect = [this](TObject* sender, TCustomWinSocket* socket) {
            Record("disconnect", sender, socket);
            if (const auto hook = FOnDisconnect)
                hook(socket);
        };
        FServer->OnClientRead = [this](TObject* sender, TCustomWinSocket* socket) {
            char buffer[256];
            const int received = socket->ReceiveBuf(buffer, 255);
            // ReceiveBuf may return zero or less. The clamp records that as an empty read, where a
            // negative size would make QByteArray look for a terminating zero in an unfilled
            // buffer.
            Record("read", sender, socket, QByteArray(buffer, std::max(received, 0)));
        };
        // Failures that reach the guard are recorded in the same list as events, which lets a test
        // check their order against disconnects. There may be no server at that moment, as during
        // FServer.reset(), and then the count is -1.
        FPreviousHandler = SetExceptionHandler([this](std::exception_ptr failure) {
            FSeen.push_back({"failure",
                             nullptr,
                             nullptr,
                             FServer ? Count() : -1,
                             ExceptionMessage(failure),
                             {}});
            // The hook is emptied before it runs, so a second failure inside a nested loop is
            // recorded without starting another nested loop.
            if (FOnFailure)
                std::exchange(FOnFailure, nullptr)();
        });
    }

    void cleanup()
    {
        // The server goes first, while the recording handler is still installed. Restoring the
        // handler afterwards leaves no function behind that points to this object.
        FServer.reset();
        SetExceptionHandler(std::move(FPreviousHandler));
    }

    // --- the socket-error form -------------------------------------------------------------

    void errorMessages_data()
    {
        // The expected numbers and descriptions are those of Linux: 98 for EADDRINUSE, 104 for
        // ECONNRESET and 32 for EPIPE.
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("api");
        QTest::addColumn<QString>("expected");
        QTest::newRow("bind") << EADDRINUSE << QByteArray("bind")
                              << "Windows socket error: Address already in use (98), on API 'bind'";
        QTest::newRow("recv")
            << ECONNRESET << QByteArray("recv")
            << "Windows socket error: Connection reset by peer (104), on API 'recv'";
        QTest::newRow("send") << EPIPE << QByteArray("send")
                              << "Windows socket error: Broken pipe (32), on API 'send'";
        // A code the system has no description for still gives a full message; the number then
        // appears twice, once within the system's own text.
        QTest::newRow("unknown code")
            << 99999 << QByteArray("listen")
            << "Windows socket error: Unknown error 99999 (99999), on API "
               "'listen'";
    }

    // Builds the error directly, so the wording is checked without making a real call fail.
    void errorMessages()
    {
        QFETCH(int, code);
        QFETCH(QByteArray, api);
        QFETCH(QString, expected);
        QCOMPARE(ESocketError::Failed(code, api.constData()).Message(), expected);
    }

    // This form carries only the number: no description and no name of a call.
    void asynchronousErrorMessage()
    {
        QCOMPARE(ESocketError::Asynchronous(104).Message(), "Asynchronous socket error 104");
    }

    void trimsDescriptions_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "Broken pipe"
                               << "Broken pipe";
        QTest::newRow("full stop") << "No route to host."
                                   << "No route to host";
        // Stops, spaces and line ends are cut in any mixture until another character ends the run.
        QTest::newRow("mixed tail") << "Reset. \r\n\t.."
                                    << "Reset";
        QTest::newRow("inner stops kept") << "e.g. a.b c."
                                          << "e.g. a.b c";
        // Only the tail is trimmed: the two spaces in front stay and the one behind goes.
        QTest::newRow("leading blanks kept") << "  x "
                                             << "  x";
        // Control characters count as part of the tail too, so a text made only of such characters
        // ends up empty.
        QTest::newRow("nothing left") << ". .\x7f\x01"
                                      << "";
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("other punctuation kept") << "Done!?'"
                                                << "Done!?'";
    }

    void trimsDescriptions()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(TrimErrorDescription(text), expected);
    }

    // --- opening and closing ---------------------------------------------------------------

    void portUsesLow16Bits_data()
    {
        // Each offset is a multiple of 65536 and leaves the low 16 bits alone. With port 40000,
        // one wrap down asks for -25536, whose low 16 bits are 40000 again.
        QTest::addColumn<int>("offset");
        QTest::newRow("as is") << 0;
        QTest::newRow("one wrap up") << 65536;
        QTest::newRow("seven wraps up") << 7 * 65536;
        QTest::newRow("one wrap down (negative)") << -65536;
        QTest::newRow("three wraps down") << -3 * 65536;
    }

    void portUsesLow16Bits()
    {
        QFETCH(int, offset);
        // The port has to be known before the start, because the offset is added to it.
        const int port = FreePort();
        QVERIFY(port > 0);
        QCOMPARE(Start(port + offset), port);
        QVERIFY(FServer->Active());
        // A real connection shows that the wrapped number was used for listening and not only
        // reported.
        LoopbackClient client;
        QVERIFY(client.Connect(port));
        QTRY_COMPARE(Count(), 1);
    }

    void portZeroLetsTheSystemChoose()
    {
        const int port = Start(0);
        QVERIFY(port > 0);
        LoopbackClient client;
        QVERIFY(client.Connect(port));
        QTRY_COMPARE(Number("connect"), 1);
    }

    void portInUseRaisesBindError()
    {
        // Keeps the port occupied until Release(), so the server's bind has to fail.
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
        QVERIFY(!FServer->Active());
        // A failed opening leaves no descriptor behind and the server inactive, which is what
        // allows the next try.
        QCOMPARE(Listener()->SocketHandle(), -1);

        blocker.Release();
        // The same object opens once the port is free, without the port being set again.
        FServer->SetActive(true);
        QCOMPARE(Listener()->LocalPort(), port);
    }

    void portChangeWhileActiveIsRefused()
    {
        const int port = FreePort();
        Start(port);
        FServer->SetPort(port); // the same value changes nothing
        QString message;
        try {
            FServer->SetPort(port + 1);
        } catch (const ESocketError& e) {
            message = e.Message();
        }
        QCOMPARE(message, "Can't change value while socket is active");
        // A refused change leaves both the port and the listening as they were.
        QCOMPARE(FServer->Port(), port);
        QVERIFY(FServer->Active());
        FServer->SetActive(false);
        // Only stored and never opened here, so port + 1 need not be free.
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
        // In the row with a client the server closes first, and the side that closes first can
        // keep a TCP connection in TIME_WAIT on its port. Opening the same port again must succeed
        // all the same.
        QFETCH(bool, withClient);
        const int port = Start(0);
        if (withClient) {
            LoopbackClient client;
            QVERIFY(client.Connect(port));
            QTRY_COMPARE(Count(), 1);
            FServer->SetActive(false);
            // Waits for the client to see the close, so the connection was really ended by the
            // server before the port is opened again.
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
        // Unlike a single disconnect, a stop empties the list at once: the count is 0 before the
        // event loop has turned again.
        QCOMPARE(Count(), 0);
        QCOMPARE(Listener()->Connections(0), nullptr);
        for (LoopbackClient* client : {&a, &b, &c}) {
            QVERIFY(client->WaitForEnd());
            // The clients must see an ordinary end of stream, not a reset, which could cost them
            // bytes they have not read yet.
            QVERIFY(!client->WasReset());
        }
        // Gives a late disconnect event the chance to show up before the history is compared.
        PumpTurns(20);
        QCOMPARE(Kinds(), "connect connect connect");
    }

    // --- accepting -------------------------------------------------------------------------

    void acceptsInOrderAndCountsTheNewOne()
    {
        const int port = Start();
        const char* sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
        std::vector<std::unique_ptr<LoopbackClient>> clients;
        for (const char* source : sources) {
            clients.push_back(std::make_unique<LoopbackClient>(source));
            // The clients connect one after another, so the order in which they wait to be
            // accepted is known.
            QVERIFY(clients.back()->Connect(port));
        }
        QTRY_COMPARE(Number("connect"), 3);
        const auto connects = Of("connect");
        for (int i = 0; i < 3; ++i) {
            // The new connection is already in the list when its handler runs, so the three
            // handlers see 1, 2 and 3.
            QCOMPARE(connects[i].Count, i + 1);
            QCOMPARE(connects[i].Text, QString::fromLatin1(sources[i]));
            QCOMPARE(connects[i].Sender, static_cast<TObject*>(Listener()));
            QCOMPARE(connects[i].Socket, Listener()->Connections(i));
            QCOMPARE(Listener()->Connections(i)->RemoteAddress(), QString::fromLatin1(sources[i]));
        }
        // An index past the end or below zero gives null, so the list can be walked until null.
        QCOMPARE(Listener()->Connections(3), nullptr);
        QCOMPARE(Listener()->Connections(-1), nullptr);
    }

    void handlersBindByNameThroughTheMetaObject()
    {
        BoundHandlers form;
        const QMetaObject* meta = form.metaObject();
        // The lookup compares text, so the types must be spelled as in the declaration: TObject*
        // here, although it is an alias of QObject*.
        const int index
            = meta->indexOfMethod("ServerSocket1ClientConnect(TObject*,TCustomWinSocket*)");
        QVERIFY(index >= 0);
        auto* slot = FServer->property("OnClientConnect").value<TEventBase*>();
        QVERIFY(slot);
        // Binding replaces the function set in init(), so this connect is not recorded in FSeen;
        // the form's own list is checked instead.
        QVERIFY(slot->Bind(&form, meta->method(index)));
        const int port = Start();
        LoopbackClient client("127.0.0.9");
        QVERIFY(client.Connect(port));
        QTRY_COMPARE(form.Calls, QStringList {"sender 127.0.0.9"});
    }

    void refusedConnectIsDroppedAtOnce()
    {
        const int port = Start();
        // The hook clears itself before it throws, so only the first client is refused. It can do
        // so because the caller runs a copy.
        FOnConnect = [this](TCustomWinSocket*) {
            FOnConnect = nullptr;
            throw Exception(QStringLiteral("refused"));
        };
        LoopbackClient refused("127.0.0.2");
        QVERIFY(refused.Connect(port));
        QTRY_COMPARE(Number("failure"), 1);
        const Seen failure = Of("failure").front();
        QCOMPARE(failure.Text, "refused");
        QCOMPARE(failure.Count, 0); // removed before the guard got the exception
        // The refused client sees its connection end, although no handler closed it.
        QVERIFY(refused.WaitForEnd());

        LoopbackClient welcome("127.0.0.3");
        QVERIFY(welcome.Connect(port));
        QTRY_COMPARE(Number("connect"), 2);
        QCOMPARE(Count(), 1);
        QCOMPARE(Listener()->Connections(0)->RemoteAddress(), "127.0.0.3");
        // A connection whose connect handler threw never counts as connected, so no disconnect
        // event follows for it.
        QCOMPARE(Number("disconnect"), 0);
    }

    // --- disconnecting and the deferred release --------------------------------------------

    void disconnectRunsWhileCountedAndReleasesAfter()
    {
        const int port = Start();
        LoopbackClient client;
        QVERIFY(client.Connect(port));
        QTRY_COMPARE(Count(), 1);

        // Posted from inside the handler, so it runs before the release request posted after it.
        struct AfterHandler {
            // The starting values differ from the expected ones, so the checks below can't pass if
            // the posted function never ran.
            bool Ran = false;
            int Count = -1;
            QString Address = "unset";
            int Sent = -1, Received = -1;
            bool Connected = true;
        } after;
        bool openInHandler = false;
        FOnDisconnect = [&](TCustomWinSocket* socket) {
            // During the handler the connection is still open and still in the list, so a handler
            // can use it and find it there.
            openInHandler = socket->Connected() && Listener()->Connections(0) == socket;
            // Captures locals by reference, which holds because the test waits for the release,
            // and that comes after this call.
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
        // Sending and receiving on a closed socket give 0 and raise nothing, so code that still
        // holds the pointer before the release needs no special case.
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
        // Taken while the connections are open, so that readiness can be waited for on the
        // descriptors themselves without letting the server handle anything.
        const int fdA = Listener()->Connections(0)->SocketHandle();
        const int fdB = Listener()->Connections(1)->SocketHandle();

        // Both ends of stream wait before the server looks, so it takes them in one wakeup.
        a.Close();
        b.Close();
        // POLLRDHUP is reported once the peer has closed its sending side. Without both waits, the
        // two ends might be handled in separate wakeups, with a release in between.
        QVERIFY(WaitForReadiness(fdA, POLLRDHUP));
        QVERIFY(WaitForReadiness(fdB, POLLRDHUP));
        QTRY_COMPARE(Number("disconnect"), 2);
        // The releases come after both handlers, so the second one still counts the first
        // connection: 2 and 2, not 2 and 1.
        for (const Seen& seen : Of("disconnect"))
            QCOMPARE(seen.Count, 2);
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
        // A listening socket is readable when a connection waits to be accepted, so b is now
        // pending together with a's end.
        QVERIFY(WaitForReadiness(Listener()->SocketHandle(), POLLIN));
        QTRY_COMPARE(Number("connect"), 2);
        // Adding b must not disturb the pending release: the count goes 1, 2 and back to 1, and b
        // is the one left.
        QCOMPARE(Kinds(), "connect disconnect connect");
        QCOMPARE(Of("disconnect")[0].Count, 1);
        QCOMPARE(Of("connect")[1].Count, 2); // a's release is still pending
        QCOMPARE(Of("connect")[1].Text, "127.0.0.3");
        QTRY_COMPARE(Count(), 1);
        QCOMPARE(Listener()->Connections(0)->RemoteAddress(), "127.0.0.3");
    }

    void releaseRequestsSurviveStopAndStart()
    {
        // A fixed port, so that the second session listens where c can reach it.
        const int port = Start(FreePort());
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
                    // The loop turns here until the new session has c, so a's old request may be
                    // processed during this call or after it.
                    restarted = c.Connect(port) && PumpUntil([&] { return Count() == 1; });
                },
                Qt::QueuedConnection);
        };
        a.Close();
        QTRY_VERIFY(restarted);
        // c now holds index 0, as a did. A leftover request that removed by position would take
        // out c, and these turns give it time to do so.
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
            // Destroys the server from the event loop once the handler has returned, while the
            // release of a is still outstanding.
            QMetaObject::invokeMethod(
                this, [&] { FServer.reset(); }, Qt::QueuedConnection);
        };
        a.Close();
        QTRY_VERIFY(!FServer);
        // Destruction closes the remaining client as a stop does, without a disconnect event: the
        // history below has one for a and none for b.
        QVERIFY(b.WaitForEnd());
        PumpTurns(20);
        QCOMPARE(Kinds(), "connect connect disconnect");
    }

    // --- reading ---------------------------------------------------------------------------

    void endOfStreamIsNotARead_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("halfClose");
        QTest::newRow("silent close") << QByteArray() << false;
        QTest::newRow("bytes then close") << QByteArray("hello") << false;
        // With a half close the client still reads, so it can see whether the server closes its
        // side in answer.
        QTest::newRow("bytes then half close") << QByteArray("hi there") << true;
    }

    void endOfStreamIsNotARead()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, halfClose);
        const int port = Start();
        LoopbackClient client;
        QVERIFY(client.Connect(port));
        // The silent row sends an empty array, so the only thing the server can notice is the end
        // of the stream.
        QVERIFY(client.Send(bytes));
        if (halfClose)
            client.ShutdownWrite();
        else
            client.Close();
        QTRY_COMPARE(Number("disconnect"), 1);
        if (halfClose)
            QVERIFY(client.WaitForEnd());
        PumpTurns(20);
        // Bytes sent just before the close must be delivered in full; the end of the stream may
        // not overtake them.
        QCOMPARE(BytesRead(), bytes);
        QCOMPARE(FSeen.back().Kind, "disconnect");
        // At the end of a stream recv returns 0. That has to lead to a disconnect and not to a
        // read event with nothing in it.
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
        // 300 bytes exceed the 255 that the read handler takes at a time, so what one read leaves
        // behind has to cause another.
        const QByteArray block = Pattern(3, 300);
        QVERIFY(client.Send(block));
        QTRY_COMPARE(BytesRead().size(), 300);
        QCOMPARE(BytesRead(), block);
        // At least two, for example 255 and 45. TCP may deliver the block in more pieces, so the
        // exact number is not fixed.
        QVERIFY(Number("read") >= 2);
        for (const Seen& read : Of("read"))
            QVERIFY(read.Bytes.size() <= 255);
    }

    // --- failures --------------------------------------------------------------------------

    void resetClientIsClosedAndReportedOnce()
    {
        const int port = Start();
        LoopbackClient client, bystander("127.0.0.2");
        QVERIFY(client.Connect(port));
        QVERIFY(bystander.Connect(port));
        QTRY_COMPARE(Count(), 2);
        client.Reset();
        QTRY_COMPARE(Number("failure"), 1);
        QCOMPARE(Of("failure")[0].Text,
                 QStringLiteral("Asynchronous socket error %1").arg(ECONNRESET));
        // The connection is closed and its handler has run before the failure is reported, so an
        // error display that blocks finds that work done.
        QCOMPARE(Kinds(), "connect connect disconnect failure");
        QCOMPARE(Of("disconnect")[0].Text, "127.0.0.1");
        QCOMPARE(Of("disconnect")[0].Count, 2);
        QTRY_COMPARE(Count(), 1);
        PumpTurns(20);
        // The same reset must not be reported again on a later turn, and the other client stays
        // connected.
        QCOMPARE(Number("failure"), 1);
        QCOMPARE(Number("disconnect"), 1);
        QCOMPARE(Listener()->Connections(0)->RemoteAddress(), "127.0.0.2");
    }

    void failedCallClosesFirstThenRaises_data()
    {
        QTest::addColumn<QByteArray>("api");
        QTest::newRow("send") << QByteArray("send");
        QTest::newRow("recv") << QByteArray("recv");
    }

    void failedCallClosesFirstThenRaises()
    {
        QFETCH(QByteArray, api);
        const int port = Start();
        LoopbackClient client;
        QVERIFY(client.Connect(port));
        QTRY_COMPARE(Count(), 1);
        // The pointer stays usable after the close below, because the object is released only when
        // the event loop turns.
        TCustomWinSocket* socket = Listener()->Connections(0);
        const int fd = socket->SocketHandle();
        client.Reset();
        QVERIFY(WaitForReadiness(fd, POLLERR)); // reset arrived; the server has not looked yet

        QString message;
        try {
            char buffer[256];
            // The loop has not turned since the reset, so this call is the first to meet it and
            // the error must name this call.
            if (api == "send")
                socket->SendBuf("x", 1);
            else
                socket->ReceiveBuf(buffer, 255);
        } catch (const ESocketError& e) {
            message = e.Message();
        }
        QCOMPARE(message, ESocketError::Failed(ECONNRESET, api.constData()).Message());
        QCOMPARE(Kinds(), "connect disconnect");
        QCOMPARE(Of("disconnect")[0].Text, "127.0.0.1");
        QCOMPARE(Count(), 1); // released only when the request is processed
        // Already closed when the exception arrives, though the object still counts.
        QCOMPARE(socket->RemoteAddress(), QString());
        QTRY_COMPARE(Count(), 0);
        PumpTurns(10);
        // No failure in the history: the exception went to the caller, and the guard must not get
        // the same error a second time.
        QCOMPARE(Kinds(), "connect disconnect");
    }

    void throwingDisconnectHandlerKeepsTheConnection()
    {
        const int port = Start();
        LoopbackClient client;
        QVERIFY(client.Connect(port));
        QTRY_COMPARE(Count(), 1);
        TCustomWinSocket* socket = Listener()->Connections(0);
        const int fd = socket->SocketHandle();
        client.Reset();
        QVERIFY(WaitForReadiness(fd, POLLERR));
        // Throws only once, so that the later attempt to close can complete.
        FOnDisconnect = [this](TCustomWinSocket*) {
            FOnDisconnect = nullptr;
            throw Exception(QStringLiteral("kept"));
        };

        QString message;
        try {
            socket->SendBuf("x", 1);
        } catch (const ESocketError&) {
            message = QStringLiteral("the send's failure instead of the handler's");
        } catch (const Exception& e) {
            message = e.Message();
        }
        // The handler runs before the send's own error is raised, so its exception is the one that
        // leaves the call.
        QCOMPARE(message, "kept");
        // A handler that throws stops the close: the connection stays open, keeps its address and
        // still counts.
        QVERIFY(socket->Connected());
        QCOMPARE(socket->RemoteAddress(), "127.0.0.1");
        QCOMPARE(Count(), 1);

        // Still watched: the end of stream behind the reset closes it later, in order.
        QTRY_COMPARE(Count(), 0);
        // One event for the attempt that threw and one for the close that completed. No failure is
        // reported, as the failed send already took the pending error from the socket.
        QCOMPARE(Number("disconnect"), 2);
        QCOMPARE(Number("failure"), 0);
    }

    // --- sending ---------------------------------------------------------------------------

    void queuedSendsArriveWholeAndInOrder()
    {
        const int port = Start();
        LoopbackClient client;
        // Set before connecting, because TCP settles the window scale during the handshake.
        // Together with the small send buffer below it makes the kernel take only a part of the
        // data.
        client.SetReceiveBuffer(4096);
        QVERIFY(client.Connect(port));
        QTRY_COMPARE(Count(), 1);
        TCustomWinSocket* socket = Listener()->Connections(0);
        const int small = 4096;
        QCOMPARE(::setsockopt(socket->SocketHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small),
                 0);

        QByteArray sent;
        for (int block = 0; block < 20; ++block) { // 160 KiB: far past the kernel, within the bound
            const QByteArray bytes = Pattern(block, 8192);
            // A send reports the full size even when the kernel takes less; the rest waits in the
            // connection's own queue.
            QCOMPARE(socket->SendBuf(bytes.constData(), int(bytes.size())), 8192);
            sent += bytes;
        }
        // Shows that the queue was really used; otherwise the order check below would test only
        // the kernel.
        QVERIFY(socket->PendingOutput() > 0);
        QVERIFY(client.WaitForBytes(sent.size(), 20000));
        QCOMPARE(client.Received().size(), sent.size());
        QVERIFY(client.Received() == sent);
        QTRY_COMPARE(socket->PendingOutput(), 0);

        // Drained: write readiness is no longer watched, so an idle wakeup count stays flat.
        const auto before = Listener()->Wakeups();
        PumpTurns(50);
        // A socket with room to send is always writable, so watching for that with nothing queued
        // would wake the poller again and again, well past this limit over 50 turns.
        QVERIFY2(Listener()->Wakeups() - before < 10,
                 qPrintable(QString::number(Listener()->Wakeups() - before)));
        QCOMPARE(Number("disconnect"), 0);
    }

    void slowReaderIsClosedOthersUnaffected()
    {
        const int port = Start();
        LoopbackClient slow("127.0.0.2"), fast("127.0.0.3");
        // The small buffers at both ends fill early, so what slow does not read collects in the
        // server's queue.
        slow.SetReceiveBuffer(4096);
        QVERIFY(slow.Connect(port));
        QVERIFY(fast.Connect(port));
        QTRY_COMPARE(Count(), 2);
        TCustomWinSocket* slowSocket = Listener()->Connections(0);
        TCustomWinSocket* fastSocket = Listener()->Connections(1);
        const int small = 4096;
        ::setsockopt(slowSocket->SocketHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

        QByteArray takenBySlow, sentToFast;
        int refusals = 0;
        for (int block = 0; block < 64; ++block) { // 512 KiB for the slow one: past the bound
            const QByteArray bytes = Pattern(block, 8192);
            // A block is taken whole or counted as refused. After the bound is passed the
            // connection is closed, and the sends that follow are refused as well.
            const int taken = slowSocket->SendBuf(bytes.constData(), int(bytes.size()));
            if (taken == 8192)
                takenBySlow += bytes;
            else
                ++refusals;
            // Block 7 gives 99 dots and a 7, so a missing or misplaced line shows in the
            // comparison.
            const QByteArray line = QByteArray::number(block).rightJustified(100, '.');
            QCOMPARE(fastSocket->SendBuf(line.constData(), int(line.size())), 100);
            sentToFast += line;
            fast.Received();
        }
        QVERIFY(refusals > 0);
        // One disconnect although several sends were refused: only the first refusal closes the
        // connection.
        QCOMPARE(Number("disconnect"), 1);
        QCOMPARE(Of("disconnect")[0].Text, "127.0.0.2");
        QVERIFY(!slowSocket->Connected());
        QCOMPARE(slowSocket->SendBuf("x", 1), 0);

        QVERIFY(fast.WaitForBytes(sentToFast.size()));
        QVERIFY(fast.Received() == sentToFast);
        QVERIFY(slow.WaitForEnd(20000));
        // What was still queued at the close may be lost, so slow needs to have received only a
        // beginning of what was taken, with no gap and nothing from a refused block.
        QVERIFY(takenBySlow.startsWith(slow.Received()));
        QTRY_COMPARE(Count(), 1);
        // Closing a client that falls behind raises an event but no failure, so nothing goes to
        // the error display.
        QCOMPARE(Number("failure"), 0);
        QVERIFY(!fast.AtEnd());
    }

    // --- re-entrancy -----------------------------------------------------------------------

    void nestedLoopInTheGuardKeepsServing()
    {
        const int port = Start();
        LoopbackClient a("127.0.0.2"), b("127.0.0.3"), talker("127.0.0.4");
        for (LoopbackClient* client : {&a, &b, &talker})
            QVERIFY(client->Connect(port));
        QTRY_COMPARE(Count(), 3);
        // The descriptors are read in advance, since the loop must not turn between the first
        // reset and the last wait.
        const int fdA = Listener()->Connections(0)->SocketHandle();
        const int fdB = Listener()->Connections(1)->SocketHandle();
        const int fdTalker = Listener()->Connections(2)->SocketHandle();

        // Like an error box: a's failure turns a nested loop inside the outer batch, which also
        // holds talker's and b's reports. The nested loop reads talker and releases b, so the
        // outer batch goes on with two stale reports: neither may reach a handler.
        bool nestedDone = false;
        FOnFailure = [&] {
            // True only if the nested loop itself read from talker, reported b's failure and
            // released a and b, all before the first failure's handler returned.
            nestedDone = PumpUntil(
                [&] { return Number("failure") == 2 && BytesRead() == "ping" && Count() == 1; });
        };
        a.Reset();
        // Waiting for each report in turn makes sure that the three are pending together when the
        // server next looks.
        QVERIFY(WaitForReadiness(fdA, POLLERR));
        QVERIFY(talker.Send("ping"));
        QVERIFY(WaitForReadiness(fdTalker, POLLIN));
        b.Reset();
        QVERIFY(WaitForReadiness(fdB, POLLERR));
        QTRY_COMPARE(Number("failure"), 2);
        QVERIFY(nestedDone);
        PumpTurns(20);
        // The five entries after the connects are a's disconnect and failure, talker's read, then
        // b's disconnect and failure. A stale report that got through would add to them.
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
            // Cleared first, so a repeated event would be recorded without nesting again and would
            // show as a second disconnect.
            FOnDisconnect = nullptr;
            // Shows that the other connection is still served while this handler has not returned.
            heardTalker = talker.Send("hi") && PumpUntil([&] { return BytesRead() == "hi"; });
            const auto before = Listener()->Wakeups();
            PumpTurns(50);
            // A report that stayed pending in the poller would wake it on nearly every turn,
            // giving about 50 instead of a handful.
            nestedWakeups = Listener()->Wakeups() - before;
        };
        client.Close();
        QTRY_COMPARE(Count(), 1);
        QVERIFY(heardTalker);
        QVERIFY2(nestedWakeups < 10, qPrintable(QString::number(nestedWakeups)));
        QCOMPARE(Number("disconnect"), 1);
    }

    // --- running out of descriptors ---------------------------------------------------------

    void descriptorExhaustionShedsWithoutSpinning()
    {
        const int port = Start();
        // Their sockets exist before the limit drops; connecting needs no new descriptor.
        LoopbackClient first("127.0.0.2"), second("127.0.0.3"), later("127.0.0.4");
        rlimit saved {};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        rlimit low = saved;
        // The limit is one past the highest number allowed: with 20 as the highest, 21 permits 0
        // to 20. Numbers that are free below it are used up by the fillers.
        low.rlim_cur = rlim_t(OpenDescriptorCeiling() + 1);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &low), 0);
        std::vector<int> fillers;
        for (int i = 0; i < 1000; ++i) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                break;
            fillers.push_back(fd);
        }
        // Confirms that the failure is the process limit, EMFILE, and not something else about the
        // file.
        const bool exhausted = ::open("/dev/null", O_RDONLY | O_CLOEXEC) < 0 && errno == EMFILE;

        const auto before = Listener()->Wakeups();
        // The results are kept and checked later, because a failed QVERIFY returns at once and
        // would leave the low limit to the tests that follow. Connecting works without a free
        // descriptor in the server, as the kernel completes the handshake before accept.
        const bool firstShed = first.Connect(port) && first.WaitForEnd();
        const bool secondShed = second.Connect(port) && second.WaitForEnd();
        const auto afterShedding = Listener()->Wakeups();
        PumpTurns(50);
        // A waiting connection that can't be accepted keeps the listener readable. If it stayed in
        // the queue, the poller would wake on each of these turns.
        const auto idle = Listener()->Wakeups() - afterShedding;

        // The fillers are closed and the limit is restored before the first check that can leave
        // the function.
        for (const int fd : fillers)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved);

        QVERIFY(exhausted);
        QVERIFY(firstShed);
        QVERIFY(secondShed);
        QVERIFY2(idle < 10, qPrintable(QString::number(idle)));
        QVERIFY(afterShedding - before < 50);
        // A shed client causes neither an event nor a reported failure.
        QCOMPARE(Kinds(), QByteArray());

        // With descriptors available again the same listener accepts as usual, without a restart.
        QVERIFY(later.Connect(port));
        QTRY_COMPARE(Number("connect"), 1);
        QCOMPARE(Of("connect")[0].Text, "127.0.0.4");
        QCOMPARE(Count(), 1);
    }
};

// Supplies main(), which creates the application object whose event loop the tests turn and runs
// the test slots. The include below brings in the meta-object code for the Q_OBJECT classes
// declared in this source; without it they would not link.
QTEST_MAIN(TestServerSocket)
#include "TestServerSocket.moc"

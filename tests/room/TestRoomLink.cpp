// The room's link while its host name is looked up, with a resolver the test controls: an
// address needs no lookup, a name's runs off the event loop and has a deadline of its own, after
// which the link tries again. The link to a real redis-server is tested by tests/scripts/room.py.
#include "room/RoomLink.h"

#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A resolver that answers only when the test lets it (or after half a minute, so that no thread
// outlives the test for long).
struct Gate {
    std::mutex Mutex;
    std::condition_variable Opened;
    bool Open = false;
    std::atomic<int> Asked = 0;
    std::atomic<int> Answered = 0;

    void Release()
    {
        const std::lock_guard lock(Mutex);
        Open = true;
        Opened.notify_all();
    }
};

// Shared with the resolver's threads, which may still wait after a test.
HostLookup::Resolver gated(std::shared_ptr<Gate> gate, std::variant<QByteArray, QString> answer)
{
    return [gate, answer](const QByteArray&) {
        ++gate->Asked;
        std::unique_lock lock(gate->Mutex);
        gate->Opened.wait_for(lock, std::chrono::seconds(30), [&] { return gate->Open; });
        ++gate->Answered;
        return answer;
    };
}

// A loopback port taken for the test but not listened on, so a connect to it is refused.
class RefusingPort {
public:
    RefusingPort()
        : FSocket(::socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(FSocket, reinterpret_cast<sockaddr*>(&address), length) == 0
            && ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            FPort = ntohs(address.sin_port);
    }
    ~RefusingPort() { ::close(FSocket); }
    int Port() const { return FPort; }
    // From now on a connect is taken by the kernel, and never answered.
    void Listen() { ::listen(FSocket, 1); }

private:
    int FSocket;
    int FPort = 0;
};

RoomAddress direct(RedisAddress address)
{
    return {std::move(address), {}, {}};
}

} // namespace

class TestRoomLink : public QObject {
    Q_OBJECT

private slots:
    void addressIsFoundAtOnceAndNameLookedUp_data()
    {
        QTest::addColumn<QByteArray>("host");
        QTest::addColumn<bool>("isAddress");
        QTest::newRow("IPv4") << QByteArray("127.0.0.1") << true;
        QTest::newRow("IPv6") << QByteArray("::1") << true;
        QTest::newRow("name") << QByteArray("room.test") << false;
    }

    void addressIsFoundAtOnceAndNameLookedUp()
    {
        QFETCH(QByteArray, host);
        QFETCH(bool, isAddress);
        auto gate = std::make_shared<Gate>();
        gate->Release();
        HostLookup lookup(gated(gate, QByteArray("127.0.0.2")));
        QSignalSpy found(&lookup, &HostLookup::Found);
        lookup.Resolve(host);
        if (isAddress) {
            // Before Resolve returned, with no thread asked.
            QCOMPARE(found.size(), 1);
            QCOMPARE(found.at(0).at(0).toByteArray(), host);
            QCOMPARE(gate->Asked.load(), 0);
            return;
        }
        QCOMPARE(found.size(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(found.size(), 1, 20000);
        QCOMPARE(found.at(0).at(0).toByteArray(), QByteArray("127.0.0.2"));
        QCOMPARE(gate->Asked.load(), 1);
    }

    void nameThatIsNeverResolvedHoldsNothing()
    {
        auto gate = std::make_shared<Gate>();
        const RefusingPort refusing;
        RoomLink link(direct({"room.test", refusing.Port(), "vornel"}), {}, {},
                      gated(gate, QByteArray("127.0.0.1")));
        QSignalSpy failed(&link, &RoomLink::TryFailed);
        link.Start();
        QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 20000);
        const QString reason = failed.at(0).at(0).toString();
        QVERIFY2(reason == QStringLiteral("the name was not resolved within 5 s"),
                 qPrintable(reason));
        // Given up while the resolver had not answered, and tried again after the wait.
        QCOMPARE(gate->Answered.load(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(gate->Asked.load(), 2, 20000);
        QVERIFY(!link.Up());
        // Once the resolver answers, the try that waits for it connects to that address.
        gate->Release();
        QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 2, 20000);
        const QString refused = failed.at(1).at(0).toString();
        QVERIFY2(refused.contains(QStringLiteral("Connection refused")), qPrintable(refused));
    }

    void failedLookupIsATryThatFailed()
    {
        auto gate = std::make_shared<Gate>();
        gate->Release();
        const RefusingPort refusing;
        RoomLink link(direct({"room.test", refusing.Port(), "vornel"}), {}, {},
                      gated(gate, QStringLiteral("Name or service not known")));
        QSignalSpy failed(&link, &RoomLink::TryFailed);
        link.Start();
        QTRY_VERIFY_WITH_TIMEOUT(!failed.isEmpty(), 20000);
        QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("Name or service not known"));
    }

    // A sentinel's name is looked up first: a failed lookup passes it over with the lookup's
    // reason, and the address found is connected to at the sentinel's port, where a socket
    // listens that never answers.
    void sentinelByNameIsLookedUpFirst_data()
    {
        QTest::addColumn<QByteArray>("address"); // the name's; none where the lookup fails
        QTest::addColumn<QString>("reason");
        QTest::newRow("not resolved")
            << QByteArray() << QStringLiteral("Name or service not known");
        QTest::newRow("resolved") << QByteArray("127.0.0.1")
                                  << QStringLiteral("no answer within 5 s");
    }

    void sentinelByNameIsLookedUpFirst()
    {
        QFETCH(QByteArray, address);
        QFETCH(QString, reason);
        auto gate = std::make_shared<Gate>();
        gate->Release();
        RefusingPort port;
        port.Listen();
        using Answer = std::variant<QByteArray, QString>;
        const Answer resolved = address.isEmpty() ? Answer(reason) : Answer(address);
        SentinelLocator locator({{"sentinel.test", port.Port()}}, "vornel", {},
                                gated(gate, resolved));
        QSignalSpy failed(&locator, &SentinelLocator::Failed);
        locator.Ask();
        QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 20000);
        const QString text = failed.at(0).at(0).toString();
        const QString expected
            = QStringLiteral("no sentinel named vornel: sentinel.test:%1: ").arg(port.Port());
        QVERIFY2(text.startsWith(expected) && text.contains(reason), qPrintable(text));
        QCOMPARE(gate->Asked.load(), 1);
    }
};

QTEST_GUILESS_MAIN(TestRoomLink)
#include "TestRoomLink.moc"

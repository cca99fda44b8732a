// The program's own handlers with real loopback clients: what the window shows as clients come,
// talk and go, and what every client receives.

#include "forms/Unit1.h"
#include "network/TServerWinSocket.h"
#include "support/ErrorBoxWatcher.h"
#include "support/LoopbackClient.h"
#include "support/TestMain.h"

#include <QTest>
#include <chrono>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

namespace {

// Every text the window was given, in order, as "<control>=<text>".
class WindowLog : public QObject {
public:
    explicit WindowLog(TForm1& form)
    {
        for (TEdit* field : {form.Edit2, form.Edit3, form.Edit4})
            connect(field, &TEdit::LatestTextChanged, this, [this, field](const QString& text) {
                FEntries << field->objectName() + '=' + text;
            });
        connect(form.StatusBar1, &TStatusBar::LatestTextChanged, this,
                [this](const QString& text) { FEntries << "status=" + text; });
    }
    QStringList Entries() const { return FEntries; }
    bool Contains(const QString& entry) const { return FEntries.contains(entry); }
    bool AnyStartsWith(const QString& prefix) const
    {
        return std::any_of(FEntries.begin(), FEntries.end(),
                           [&](const QString& entry) { return entry.startsWith(prefix); });
    }

private:
    QStringList FEntries;
};

} // namespace

class TestMessageRelay : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void connectAndDisconnectUpdateTheWindowInTheirOrders();
    void closesInOneWakeupShowTheOpenCount();
    void relayedLineIsExactlyAddressColonText_data();
    void relayedLineIsExactlyAddressColonText();
    void invalidUtf8ShowsReplacementsAndRelaysTheBytes();
    void longBlockIsRelayedInReadsOf255();
    void everyClientGetsEveryLineInTheSendersOrder();
    void failedSendClosesOnlyThatClient();
    void failedSendsCloseInTheOrderOfTheConnections();
    void resetClientIsCountedOutAndShownOnce();
    void slowReaderDoesNotCostTheOthersAnything();
    void senderThatReadsSlowlyIsSlowedNotClosed();
    void stopClosesEveryClientWithoutDisconnectTexts();
    void clientsAreServedWhileAnErrorBoxIsOpen();

private:
    int Start();
    // A client from sourceAddress, connected and counted by the window.
    std::unique_ptr<LoopbackClient> Connect(const char* sourceAddress);
    // The same with small kernel buffers on both sides of its connection, so a queue forms for
    // it after a few kilobytes.
    std::unique_ptr<LoopbackClient> ConnectWithSmallBuffers(const char* sourceAddress);
    // One connected client per address, in that order; empty when any failed.
    std::vector<std::unique_ptr<LoopbackClient>>
    ConnectAll(std::initializer_list<const char*> addresses);
    int Count() const { return FForm->ServerSocket1->Socket()->ActiveConnections(); }

    std::unique_ptr<TForm1> FForm;
    std::unique_ptr<WindowLog> FLog;
    int FPort = 0;
};

void TestMessageRelay::init()
{
    FForm.reset(TForm::Create<TForm1>(nullptr));
    FForm->show();
    FLog = std::make_unique<WindowLog>(*FForm);
    FPort = Start();
    QVERIFY(FPort > 0);
}

void TestMessageRelay::cleanup()
{
    FLog.reset();
    FForm.reset();
}

int TestMessageRelay::Start()
{
    FForm->Edit1->setText(QStringLiteral("0"));
    FForm->Button1->click();
    return FForm->ServerSocket1->Socket()->LocalPort();
}

std::unique_ptr<LoopbackClient> TestMessageRelay::Connect(const char* sourceAddress)
{
    return LoopbackClient::ConnectAccepted(*FForm->ServerSocket1->Socket(), FPort, sourceAddress);
}

std::unique_ptr<LoopbackClient> TestMessageRelay::ConnectWithSmallBuffers(const char* sourceAddress)
{
    auto client = std::make_unique<LoopbackClient>(sourceAddress);
    if (!client->ConnectWithSmallBuffers(*FForm->ServerSocket1->Socket(), FPort))
        return nullptr;
    return client;
}

std::vector<std::unique_ptr<LoopbackClient>>
TestMessageRelay::ConnectAll(std::initializer_list<const char*> addresses)
{
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (const char* address : addresses) {
        clients.push_back(Connect(address));
        if (!clients.back())
            return {};
    }
    return clients;
}

void TestMessageRelay::connectAndDisconnectUpdateTheWindowInTheirOrders()
{
    auto client = Connect("127.0.0.1");
    QVERIFY(client);
    QCOMPARE(FForm->StatusBar1->SimpleText(), QStringLiteral("Connected from 127.0.0.1"));
    QCOMPARE(FForm->Edit4->Text(), QStringLiteral("1"));

    client->Close();
    QVERIFY(PumpUntil([&] { return Count() == 0; }));
    // The connect handler writes the status line first, the disconnect handler the count first.
    const QStringList expected = {
        "status=Server Started! Listening ...",
        "status=Connected from 127.0.0.1",
        "Edit4=1",
        "Edit4=0",
        "status=Disconnected from 127.0.0.1",
    };
    QCOMPARE(FLog->Entries(), expected);
}

void TestMessageRelay::closesInOneWakeupShowTheOpenCount()
{
    auto clients = ConnectAll({"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"});
    QVERIFY(!clients.empty());
    TServerWinSocket* server = FForm->ServerSocket1->Socket();
    std::vector<int> serverSides;
    for (int i = 1; i <= 3; ++i)
        serverSides.push_back(server->Connections(i)->SocketHandle());
    // Three ends of stream wait before the loop turns, so one wakeup takes all three while
    // the earlier ones' releases are still pending.
    for (int i = 1; i <= 3; ++i)
        clients[std::size_t(i)]->Close();
    for (const int fd : serverSides)
        QVERIFY(WaitForReadiness(fd, POLLRDHUP));
    QVERIFY(PumpUntil([&] { return Count() == 2; }));
    QStringList counts;
    for (const QString& entry : FLog->Entries())
        if (entry.startsWith("Edit4="))
            counts << entry;
    QCOMPARE(counts,
             (QStringList {"Edit4=1", "Edit4=2", "Edit4=3", "Edit4=4", "Edit4=5", "Edit4=4",
                           "Edit4=3", "Edit4=2"}));
    QCOMPARE(FForm->Edit4->Text(), QStringLiteral("2"));
    for (const char* address : {"127.0.0.3", "127.0.0.4", "127.0.0.5"})
        QVERIFY(FLog->Contains(QStringLiteral("status=Disconnected from ") + address));
}

void TestMessageRelay::relayedLineIsExactlyAddressColonText_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("plain") << QByteArray("hello") << QByteArray("hello");
    QTest::newRow("zero byte ends the text") << QByteArray("ab\0cd", 5) << QByteArray("ab");
    QTest::newRow("line ends kept") << QByteArray("hi\r\n") << QByteArray("hi\r\n");
    QTest::newRow("full read") << QByteArray(255, 'x') << QByteArray(255, 'x');
    QTest::newRow("leading zero byte") << QByteArray("\0zz", 3) << QByteArray();
}

void TestMessageRelay::relayedLineIsExactlyAddressColonText()
{
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, text);
    auto sender = Connect("127.0.0.1");
    auto other = Connect("127.0.0.9");
    QVERIFY(sender && other);
    QVERIFY(sender->Send(sent));
    const QByteArray line = "127.0.0.1: " + text;
    QVERIFY(other->WaitForBytes(line.size()));
    QVERIFY(sender->WaitForBytes(line.size()));
    PumpTurns(5);
    QCOMPARE(other->Received(), line);
    // The sender gets its own line back.
    QCOMPARE(sender->Received(), line);
    QCOMPARE(FForm->Edit2->Text(), QString::fromLatin1(text));
    QCOMPARE(FForm->Edit3->Text(), QStringLiteral("127.0.0.1"));
    QCOMPARE(FForm->StatusBar1->SimpleText(),
             QStringLiteral("%1 bytes received!").arg(sent.size()));
}

void TestMessageRelay::invalidUtf8ShowsReplacementsAndRelaysTheBytes()
{
    auto client = Connect("127.0.0.1");
    QVERIFY(client);
    const QByteArray sent("caf\xc3\xa9 \xff!");
    QVERIFY(client->Send(sent));
    const QByteArray line = "127.0.0.1: " + sent;
    QVERIFY(client->WaitForBytes(line.size()));
    QCOMPARE(client->Received(), line);
    QCOMPARE(FForm->Edit2->Text(), QString::fromUtf8("caf\xc3\xa9 \xef\xbf\xbd!"));
}

void TestMessageRelay::longBlockIsRelayedInReadsOf255()
{
    auto client = Connect("127.0.0.1");
    QVERIFY(client);
    QByteArray block;
    for (int i = 0; i < 300; ++i)
        block += char('a' + i % 26);
    QVERIFY(client->Send(block));
    const QByteArray prefix = "127.0.0.1: ";
    QVERIFY(PumpUntil([&] {
        return client->Received().size() - client->Received().count(prefix) * prefix.size()
            >= block.size();
    }));
    QByteArray joined;
    int lines = 0;
    // Each line is the prefix followed by at most 255 bytes of the block.
    QByteArray rest = client->Received();
    while (!rest.isEmpty()) {
        QVERIFY(rest.startsWith(prefix));
        rest.remove(0, prefix.size());
        const qsizetype next = rest.indexOf(prefix);
        const QByteArray text = next < 0 ? rest : rest.left(next);
        QVERIFY(text.size() <= 255);
        joined += text;
        rest.remove(0, text.size());
        ++lines;
    }
    QVERIFY(lines >= 2);
    QCOMPARE(joined, block);
}

void TestMessageRelay::everyClientGetsEveryLineInTheSendersOrder()
{
    auto clients = ConnectAll({"127.0.0.2", "127.0.0.3", "127.0.0.4"});
    QVERIFY(!clients.empty());
    QByteArray expected;
    for (int i = 0; i < 20; ++i) {
        LoopbackClient& speaker = *clients[std::size_t(i % 3)];
        const QByteArray text = "message " + QByteArray::number(i) + '\n';
        QVERIFY(speaker.Send(text));
        expected += "127.0.0." + QByteArray::number(2 + i % 3) + ": " + text;
        // One line at a time, so that the relay's reads match the writes.
        for (auto& client : clients)
            QVERIFY(client->WaitForBytes(expected.size()));
    }
    for (auto& client : clients)
        QCOMPARE(client->Received(), expected);
}

// The relay goes oldest first and ends at a connection whose send fails: X gets the line, Y's
// disconnect runs, Z gets nothing, and the box names "send".
void TestMessageRelay::failedSendClosesOnlyThatClient()
{
    auto x = Connect("127.0.0.2");
    auto y = Connect("127.0.0.3");
    auto z = Connect("127.0.0.4");
    QVERIFY(x && y && z);
    TServerWinSocket* server = FForm->ServerSocket1->Socket();
    // The server's own side of Y can send no more, so the relay's write to Y fails.
    QCOMPARE(::shutdown(server->Connections(1)->SocketHandle(), SHUT_WR), 0);
    ErrorBoxWatcher boxes;

    QVERIFY(z->Send("hi"));
    QVERIFY(PumpUntil([&] { return boxes.Seen().size() == 1; }));
    QCOMPARE(boxes.Texts().first(),
             QStringLiteral("Windows socket error: Broken pipe (32), on API 'send'"));
    QVERIFY(FLog->Contains("status=Disconnected from 127.0.0.3"));
    QVERIFY(FLog->Contains("Edit4=2"));
    // Everyone else gets the line, also those after Y in the list.
    for (LoopbackClient* client : {x.get(), z.get()}) {
        QVERIFY(client->WaitForBytes(13));
        QCOMPARE(client->Received(), QByteArray("127.0.0.4: hi"));
    }
    QVERIFY(PumpUntil([&] { return Count() == 2; }));
    QVERIFY(y->WaitForEnd());
    PumpTurns(20);
    QCOMPARE(boxes.Seen().size(), 1);
}

// Two sends of one relay fail: their clients' disconnects come oldest connection first, and
// each failure has its own box.
void TestMessageRelay::failedSendsCloseInTheOrderOfTheConnections()
{
    auto clients = ConnectAll({"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"});
    QVERIFY(!clients.empty());
    TServerWinSocket* server = FForm->ServerSocket1->Socket();
    for (const int broken : {1, 2})
        QCOMPARE(::shutdown(server->Connections(broken)->SocketHandle(), SHUT_WR), 0);
    ErrorBoxWatcher boxes;

    QVERIFY(clients[3]->Send("hi"));
    QVERIFY(PumpUntil([&] { return boxes.Seen().size() == 2; }));
    QStringList disconnects;
    for (const QString& entry : FLog->Entries())
        if (entry.startsWith("status=Disconnected from "))
            disconnects << entry;
    QCOMPARE(
        disconnects,
        (QStringList {"status=Disconnected from 127.0.0.3", "status=Disconnected from 127.0.0.4"}));
    const QString sendFailed
        = QStringLiteral("Windows socket error: Broken pipe (32), on API 'send'");
    QCOMPARE(boxes.Texts(), (QStringList {sendFailed, sendFailed}));
    for (const std::size_t healthy : {0u, 3u}) {
        QVERIFY(clients[healthy]->WaitForBytes(13));
        QCOMPARE(clients[healthy]->Received(), QByteArray("127.0.0.5: hi"));
    }
    QVERIFY(PumpUntil([&] { return Count() == 2; }));
    QCOMPARE(FForm->Edit4->Text(), QStringLiteral("2"));
}

void TestMessageRelay::resetClientIsCountedOutAndShownOnce()
{
    auto staying = Connect("127.0.0.2");
    auto leaving = Connect("127.0.0.3");
    QVERIFY(staying && leaving);
    ErrorBoxWatcher boxes;
    leaving->Reset();
    QVERIFY(PumpUntil([&] { return Count() == 1; }));
    PumpTurns(20);
    QCOMPARE(boxes.Texts(), QStringList {QStringLiteral("Asynchronous socket error 104.")});
    QCOMPARE(FForm->StatusBar1->SimpleText(), QStringLiteral("Disconnected from 127.0.0.3"));
    QCOMPARE(FForm->Edit4->Text(), QStringLiteral("1"));
    // The one left is served as before.
    QVERIFY(staying->Send("still here"));
    QVERIFY(staying->WaitForBytes(21));
    QCOMPARE(staying->Received(), QByteArray("127.0.0.2: still here"));
}

void TestMessageRelay::slowReaderDoesNotCostTheOthersAnything()
{
    auto slow = ConnectWithSmallBuffers("127.0.0.5");
    QVERIFY(slow);
    auto talker = Connect("127.0.0.6");
    auto listener = Connect("127.0.0.7");
    QVERIFY(talker && listener);
    ErrorBoxWatcher boxes;

    // Far more than the slow reader's buffers and queue together can hold.
    const QByteArray text(200, 'm');
    const QByteArray line = "127.0.0.6: " + text;
    const int lines = 3000;
    for (int i = 0; i < lines; ++i) {
        QVERIFY(talker->Send(text));
        QVERIFY(listener->WaitForBytes(qsizetype(i + 1) * line.size()));
        talker->Take();
    }
    QCOMPARE(listener->Received(), line.repeated(lines));
    QVERIFY2(PumpUntil([&] { return Count() == 2; }), "the slow reader was closed");
    QVERIFY(slow->WaitForEnd());
    QVERIFY(FLog->Contains("status=Disconnected from 127.0.0.5"));
    QCOMPARE(boxes.Seen().size(), 0);
    // What the slow reader did get is the lines in order, nothing lost between them; only the
    // last may stop short, where the stream ends.
    const QByteArray got = slow->Received();
    QVERIFY(got.size() >= line.size());
    QCOMPARE(got, line.repeated(lines).left(got.size()));
}

void TestMessageRelay::senderThatReadsSlowlyIsSlowedNotClosed()
{
    // A client pipes 2 MB through the relay and reads its own lines back more slowly than it
    // sends: the relay stops taking its input while it is far behind, so it is never closed.
    auto sender = ConnectWithSmallBuffers("127.0.0.5");
    QVERIFY(sender);

    QByteArray data(2 * 1000 * 1000, '\0');
    for (qsizetype i = 0; i < data.size(); ++i)
        data[i] = char('a' + (i / 251) % 26); // no digit, so the prefixes can be found
    qsizetype sent = 0;
    QByteArray echoed;
    const QByteArray prefix = "127.0.0.5: ";
    auto echoedText = [&] { return echoed.size() - echoed.count(prefix) * prefix.size(); };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until && !sender->AtEnd()
           && (sent < data.size() || echoedText() < data.size())) {
        if (sent < data.size()) {
            const qsizetype chunk = std::min<qsizetype>(65536, data.size() - sent);
            const qsizetype now = sender->SendSome(QByteArrayView(data).sliced(sent, chunk));
            QVERIFY(now >= 0);
            sent += now;
        }
        PumpTurns(1);
        echoed += sender->Take();
    }
    QCOMPARE(sent, data.size());
    QVERIFY(!sender->AtEnd());
    QCOMPARE(Count(), 1);
    // Every read came back, in order, each behind its own prefix.
    QVERIFY(echoed.startsWith(prefix));
    QByteArray joined = echoed;
    joined.replace(prefix, "");
    QVERIFY(joined == data);
}

void TestMessageRelay::stopClosesEveryClientWithoutDisconnectTexts()
{
    auto clients = ConnectAll({"127.0.0.2", "127.0.0.3", "127.0.0.4"});
    QVERIFY(!clients.empty());
    FForm->Button2->click();
    for (auto& client : clients) {
        QVERIFY(client->WaitForEnd());
        QVERIFY(!client->WasReset());
    }
    PumpTurns(20);
    QVERIFY(!FLog->AnyStartsWith("status=Disconnected from "));
    QCOMPARE(FForm->StatusBar1->SimpleText(), QStringLiteral("Server Stopped!"));
    QCOMPARE(FForm->Edit4->Text(), QStringLiteral("0"));
    QCOMPARE(Count(), 0);
}

void TestMessageRelay::clientsAreServedWhileAnErrorBoxIsOpen()
{
    auto talker = Connect("127.0.0.2");
    auto resetting = Connect("127.0.0.3");
    QVERIFY(talker && resetting);
    ErrorBoxWatcher boxes;
    boxes.SetHoldOpen(true);
    bool servedInsideTheBox = false;
    connect(&boxes, &ErrorBoxWatcher::Appeared, this, [&] {
        // Inside the box's own loop: a newcomer is accepted and a line is relayed.
        auto newcomer = Connect("127.0.0.4");
        servedInsideTheBox = newcomer && talker->Send("during the box") && talker->WaitForBytes(25)
            && newcomer->WaitForBytes(25)
            && FForm->StatusBar1->SimpleText() == QStringLiteral("14 bytes received!");
        boxes.SetHoldOpen(false);
    });
    resetting->Reset();
    QVERIFY(PumpUntil([&] { return !boxes.Seen().isEmpty() && boxes.OpenCount() == 0; }));
    QVERIFY(servedInsideTheBox);
    QCOMPARE(boxes.Texts(), QStringList {QStringLiteral("Asynchronous socket error 104.")});
}

VORNEL_TEST_MAIN(TestMessageRelay)
#include "TestMessageRelay.moc"

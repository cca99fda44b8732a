// A connect handler that rejects its client (raises) after a nested event loop, in which that
// client may already have ended its stream, been disconnected and been released: the rejection must
// find what is left of it by looking it up, and count and free nothing twice.
#include "support/RecordingServerTest.h"

#include "runtime/Exceptions.h"

#include <QEventLoop>
#include <QTimer>

namespace {

void RunNestedLoop(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

class TestConnectRejection : public RecordingServerTest {
    Q_OBJECT

private slots:
    void rejectionAfterNestedLoop_data()
    {
        QTest::addColumn<bool>("olderClient");
        QTest::addColumn<bool>("sendToOlder");
        QTest::addColumn<bool>("connectDuringLoop");
        QTest::newRow("alone") << false << false << false;
        QTest::newRow("sending to an older client") << true << true << false;
        QTest::newRow("another connect during the loop") << false << false << true;
    }

    void rejectionAfterNestedLoop()
    {
        QFETCH(bool, olderClient);
        QFETCH(bool, sendToOlder);
        QFETCH(bool, connectDuringLoop);
        const int port = Start();
        LoopbackClient older;
        if (olderClient) {
            QVERIFY(older.Connect(port));
            QTRY_COMPARE(Count(), 1);
        }
        const int rejectedIndex = Count();

        LoopbackClient rejected;
        LoopbackClient late;
        bool rejectedOnce = false;
        FOnConnect = [&](TCustomWinSocket*) {
            if (std::exchange(rejectedOnce, true))
                return; // only the first connect after the set-up is rejected
            if (sendToOlder)
                Listener()->Connections(0)->SendBuf("x", 1);
            if (connectDuringLoop)
                QTimer::singleShot(20, [&] { QVERIFY(late.Connect(port)); });
            // Meanwhile the rejected client's end of stream is read, its disconnect runs and its
            // release is processed.
            RunNestedLoop(200);
            throw Exception(QStringLiteral("rejected"));
        };
        int activeAtFailure = -2;
        int openAtFailure = -2;
        FOnFailure = [&] {
            activeAtFailure = Count();
            openAtFailure = Listener()->OpenConnections();
        };
        QVERIFY(rejected.Connect(port));
        rejected.Close();
        QTRY_COMPARE(Number("failure"), 1);

        const int others = (olderClient ? 1 : 0) + (connectDuringLoop ? 1 : 0);
        QCOMPARE(activeAtFailure, others);
        QCOMPARE(openAtFailure, others);
        QCOMPARE(Of("failure")[0].Text, QStringLiteral("rejected"));
        // Its disconnect ran once, in the nested loop, while it was still listed.
        QCOMPARE(Number("disconnect"), 1);
        QCOMPARE(Of("disconnect")[0].Count, rejectedIndex + 1);
        PumpTurns(20);
        QCOMPARE(Count(), others);
        QCOMPARE(Listener()->OpenConnections(), others);
        if (sendToOlder) {
            QVERIFY(older.WaitForBytes(1));
            QCOMPARE(older.Received(), QByteArray("x"));
        }
        // The server goes on serving whoever is left.
        for (int i = 0; i < Count(); ++i)
            QCOMPARE(Listener()->Connections(i)->SendBuf("y", 1), 1);
        if (connectDuringLoop) {
            QVERIFY(late.WaitForBytes(1));
            QCOMPARE(late.Received(), QByteArray("y"));
        }
    }

    void rejectionWhileStillOpenDropsItAtOnce()
    {
        const int port = Start();
        FOnConnect = [&](TCustomWinSocket*) {
            RunNestedLoop(50);
            throw Exception(QStringLiteral("rejected"));
        };
        LoopbackClient client;
        QVERIFY(client.Connect(port));
        QTRY_COMPARE(Number("failure"), 1);
        QCOMPARE(Count(), 0);
        QCOMPARE(Listener()->OpenConnections(), 0);
        QVERIFY(client.WaitForEnd());
        QCOMPARE(Number("disconnect"), 0);
    }
};

QTEST_MAIN(TestConnectRejection)
#include "TestConnectRejection.moc"

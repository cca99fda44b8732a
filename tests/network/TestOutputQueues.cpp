// The two stores of the write path: a connection's own queue in blocks, and the lines of one
// wakeup shared by every connection they go to.
#include "network/internal/BatchLines.h"
#include "network/internal/OutputBuffer.h"

#include <QRandomGenerator>
#include <QtTest>

namespace {

QByteArray Gathered(const OutputBuffer& buffer)
{
    iovec parts[1024];
    const int count = buffer.Gather(parts, 1024);
    QByteArray bytes;
    for (int i = 0; i < count; ++i)
        bytes.append(static_cast<const char*>(parts[i].iov_base), qsizetype(parts[i].iov_len));
    return bytes;
}

QByteArray Bytes(const BatchLines& lines, const BatchLines::Range& range)
{
    return QByteArray(lines.At(range.From), qsizetype(range.Size()));
}

} // namespace

class TestOutputQueues : public QObject {
    Q_OBJECT

private slots:
    void queueKeepsOrderAndHoldsAtMostOneBlockSpare()
    {
        // Appends and consumes of every size against a plain byte array.
        QRandomGenerator random(7);
        OutputBuffer buffer;
        QByteArray model;
        for (int step = 0; step < 5000; ++step) {
            if (random.bounded(3) != 0) {
                QByteArray bytes(random.bounded(1, 3 * int(OutputBuffer::kBlock)), '\0');
                for (char& byte : bytes)
                    byte = char(random.bounded(256));
                buffer.Append(bytes.constData(), std::size_t(bytes.size()));
                model += bytes;
            } else {
                const auto taken = random.bounded(int(model.size()) + 1);
                buffer.Consume(std::size_t(taken));
                model.remove(0, taken);
            }
            QCOMPARE(buffer.Size(), std::size_t(model.size()));
            QVERIFY(buffer.Capacity() < buffer.Size() + 2 * OutputBuffer::kBlock);
            if (step % 50 == 0)
                QVERIFY(Gathered(buffer) == model);
        }
        buffer.Consume(buffer.Size());
        QVERIFY(buffer.Empty());
        QCOMPARE(buffer.Capacity(), 0u);
    }

    void gatherStopsAtItsLimit()
    {
        OutputBuffer buffer;
        const QByteArray bytes(int(5 * OutputBuffer::kBlock), 'x');
        buffer.Append(bytes.constData(), std::size_t(bytes.size()));
        buffer.Consume(10);
        iovec parts[2];
        QCOMPARE(buffer.Gather(parts, 2), 2);
        QCOMPARE(parts[0].iov_len, OutputBuffer::kBlock - 10);
        QCOMPARE(parts[1].iov_len, OutputBuffer::kBlock);
    }

    void sameLineForEveryConnectionIsStoredOnce()
    {
        BatchLines lines;
        BatchLines::Range a, b, c;
        for (BatchLines::Range* range : {&a, &b, &c})
            QVERIFY(lines.Extend(*range, "one;", 4));
        for (BatchLines::Range* range : {&a, &b, &c})
            QVERIFY(lines.Extend(*range, "two;", 4));
        QCOMPARE(lines.Size(), 8u);
        for (BatchLines::Range* range : {&a, &b, &c})
            QCOMPARE(Bytes(lines, *range), "one;two;");
    }

    void extendingRefusesAGap()
    {
        BatchLines lines;
        BatchLines::Range a, b;
        QVERIFY(lines.Extend(a, "for a;", 6));
        QVERIFY(lines.Extend(b, "for b;", 6));
        // a's next bytes would follow b's line: a must move its range elsewhere first.
        const BatchLines::Range before = a;
        QVERIFY(!lines.Extend(a, "more;", 5));
        QCOMPARE(a.From, before.From);
        QCOMPARE(a.To, before.To);
        a = {};
        QVERIFY(lines.Extend(a, "more;", 5));
        QCOMPARE(Bytes(lines, a), "more;");
        QCOMPARE(Bytes(lines, b), "for b;");
    }

    void sameBytesTwiceAreTwoLines()
    {
        BatchLines lines;
        BatchLines::Range a, b;
        QVERIFY(lines.Extend(a, "x;", 2));
        QVERIFY(lines.Extend(a, "x;", 2)); // a already has this line: it is a new one
        QVERIFY(lines.Extend(b, "x;", 2)); // b shares the latest
        QCOMPARE(Bytes(lines, a), "x;x;");
        QCOMPARE(Bytes(lines, b), "x;");
        lines.Clear();
        QCOMPARE(lines.Size(), 0u);
    }
};

QTEST_MAIN(TestOutputQueues)
#include "TestOutputQueues.moc"

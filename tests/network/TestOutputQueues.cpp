// The two stores of the write path: a connection's own queue in blocks, and the lines of one
// wakeup shared by every connection they go to.
#include "network/internal/BatchLines.h"
#include "network/internal/OutputBuffer.h"

#include <QRandomGenerator>
#include <QtTest>

namespace {

// Joins the parts that Gather reports into one array, so a queue can be compared as plain bytes
// however it is split into blocks. At most 1024 parts are asked for; a queue spread over more
// would come back cut short.
QByteArray Gathered(const OutputBuffer& buffer)
{
    iovec parts[1024];
    const int count = buffer.Gather(parts, 1024);
    QByteArray bytes;
    for (int i = 0; i < count; ++i)
        bytes.append(static_cast<const char*>(parts[i].iov_base), qsizetype(parts[i].iov_len));
    return bytes;
}

// Copies the bytes out of the store, so the result stays valid after a later Extend or Clear.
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
        // The fixed seed above repeats the same sequence of steps on each run, so a failing step
        // can be reproduced.
        OutputBuffer buffer;
        QByteArray model;
        for (int step = 0; step < 5000; ++step) {
            // Two steps in three append, about 1.5 blocks on average, which adds about one block
            // per step. One in three consumes, half the queue on average. The two balance near six
            // blocks, so the queue keeps crossing block boundaries without growing for all 5000
            // steps.
            if (random.bounded(3) != 0) {
                // The upper bound is exclusive: sizes run from 1 byte to one byte short of three
                // blocks, so an append may fit in a block or span several.
                QByteArray bytes(random.bounded(1, 3 * int(OutputBuffer::kBlock)), '\0');
                for (char& byte : bytes)
                    byte = char(random.bounded(256));
                buffer.Append(bytes.constData(), std::size_t(bytes.size()));
                model += bytes;
            } else {
                // The added 1 makes the whole size a possible result, so a step may take nothing,
                // a part, or all of the queue.
                const auto taken = random.bounded(int(model.size()) + 1);
                buffer.Consume(std::size_t(taken));
                model.remove(0, taken);
            }
            QCOMPARE(buffer.Size(), std::size_t(model.size()));
            // The slack covers a front block partly consumed and a last block partly filled, each
            // wasting less than one block.
            QVERIFY(buffer.Capacity() < buffer.Size() + 2 * OutputBuffer::kBlock);
            if (step % 50 == 0)
                QVERIFY(Gathered(buffer) == model);
        }
        buffer.Consume(buffer.Size());
        QVERIFY(buffer.Empty());
        // Stricter than the bound in the loop, which would still accept one whole block held by an
        // empty queue.
        QCOMPARE(buffer.Capacity(), 0u);
    }

    void gatherStopsAtItsLimit()
    {
        OutputBuffer buffer;
        const QByteArray bytes(int(5 * OutputBuffer::kBlock), 'x');
        buffer.Append(bytes.constData(), std::size_t(bytes.size()));
        buffer.Consume(10);
        iovec parts[2];
        // Five blocks are queued but only two parts offered, so the call must fill both and stop.
        // The first part starts behind the 10 consumed bytes and is that much shorter.
        QCOMPARE(buffer.Gather(parts, 2), 2);
        QCOMPARE(parts[0].iov_len, OutputBuffer::kBlock - 10);
        QCOMPARE(parts[1].iov_len, OutputBuffer::kBlock);
    }

    void queueKnowsTheRestOfALineTheKernelHasPartOf_data()
    {
        // Lines of 3, 5000 and 2 bytes queued; then so many bytes taken by the kernel.
        QTest::addColumn<int>("consumed");
        QTest::addColumn<int>("rest");
        QTest::addColumn<int>("sizeAfterKeeping");
        // All 5005 bytes are still queued, yet the rest is 0: a line counts only once some of it
        // has been sent.
        QTest::newRow("nothing sent") << 0 << 0 << 0;
        QTest::newRow("inside the first line") << 1 << 2 << 2;
        QTest::newRow("at the first line's end") << 3 << 0 << 0;
        QTest::newRow("inside a line longer than a block") << 4 << 4999 << 4999;
        // 4100 less the 3 bytes of the first line is 4097 bytes of the long one, which leaves 5000
        // - 4097 = 903.
        QTest::newRow("inside it, past a block") << 4100 << 903 << 903;
        QTest::newRow("inside the last line") << 5004 << 1 << 1;
    }

    void queueKnowsTheRestOfALineTheKernelHasPartOf()
    {
        QFETCH(int, consumed);
        QFETCH(int, rest);
        QFETCH(int, sizeAfterKeeping);
        OutputBuffer buffer;
        const QByteArray lines[] = {"abc", QByteArray(5000, 'x'), "yz"};
        for (const QByteArray& line : lines)
            buffer.Append(line.constData(), std::size_t(line.size()), true);
        buffer.Consume(std::size_t(consumed));
        QCOMPARE(buffer.RestOfSentLine(), std::size_t(rest));
        // Taken before the next call, which drops the lines behind the rest; afterwards there
        // would be nothing independent to compare with.
        const QByteArray front = Gathered(buffer).left(rest);
        buffer.KeepRestOfSentLine();
        QCOMPARE(buffer.Size(), std::size_t(sizeAfterKeeping));
        QCOMPARE(Gathered(buffer), front);
        // What is kept is that rest only, and it ends its line.
        QCOMPARE(buffer.RestOfSentLine(), std::size_t(rest));
    }

    void aLineContinuedFromTheKernelCountsAsBegun()
    {
        OutputBuffer buffer;
        // Tells the empty queue that the start of its first line has already gone out elsewhere.
        // So "rest" counts as the remainder of a begun line although nothing was consumed here,
        // and consuming its 4 bytes ends that line, with "next" not yet begun.
        buffer.ContinueSentLine();
        buffer.Append("rest", 4, true);
        buffer.Append("next", 4, true);
        QCOMPARE(buffer.RestOfSentLine(), 4u);
        buffer.Consume(4);
        QCOMPARE(buffer.RestOfSentLine(), 0u);
    }

    void batchLinesKnowWhereTheirLinesEnd()
    {
        BatchLines lines;
        BatchLines::Range a, b;
        lines.Extend(a, "one", 3);
        lines.Extend(b, "one", 3); // shared: no new line
        // The store now holds "one" at 0 to 3 and "three" at 3 to 8. An offset inside a line, such
        // as 2 or 4, must lead to that line's end, 3 or 8.
        lines.Extend(a, "three", 5);
        QVERIFY(lines.IsLineStart(0));
        QVERIFY(!lines.IsLineStart(1));
        QVERIFY(lines.IsLineStart(3));
        QCOMPARE(lines.LineEnd(0), 3u);
        QCOMPARE(lines.LineEnd(2), 3u);
        QCOMPARE(lines.LineEnd(4), 8u);
    }

    void sameLineForEveryConnectionIsStoredOnce()
    {
        BatchLines lines;
        BatchLines::Range a, b, c;
        for (BatchLines::Range* range : {&a, &b, &c})
            QVERIFY(lines.Extend(*range, "one;", 4));
        for (BatchLines::Range* range : {&a, &b, &c})
            QVERIFY(lines.Extend(*range, "two;", 4));
        // Six calls store 8 bytes, not 24: the first range to get a line adds it, and the others
        // only extend over it.
        QCOMPARE(lines.Size(), 8u);
        for (BatchLines::Range* range : {&a, &b, &c})
            QCOMPARE(Bytes(lines, *range), "one;two;");
    }

    void extendingRefusesAGap()
    {
        BatchLines lines;
        BatchLines::Range a, b;
        QVERIFY(lines.Extend(a, "for a;", 6));
        // Now a covers 0 to 6 and b covers 6 to 12. A range is one unbroken stretch, so a cannot
        // take in bytes stored at 12 without also covering b's line.
        QVERIFY(lines.Extend(b, "for b;", 6));
        // a's next bytes would follow b's line: a must move its range elsewhere first.
        const BatchLines::Range before = a;
        QVERIFY(!lines.Extend(a, "more;", 5));
        QCOMPARE(a.From, before.From);
        QCOMPARE(a.To, before.To);
        // An empty range has no end to join on to, so it may start at the store's current end. It
        // no longer covers "for a;", which the caller must have dealt with before the reset.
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
        // a covers both copies, 0 to 4, while b covers only the second, 2 to 4.
        QCOMPARE(Bytes(lines, a), "x;x;");
        QCOMPARE(Bytes(lines, b), "x;");
        lines.Clear();
        QCOMPARE(lines.Size(), 0u);
    }
};

QTEST_MAIN(TestOutputQueues)
#include "TestOutputQueues.moc"

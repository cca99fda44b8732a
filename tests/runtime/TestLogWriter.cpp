// The event log's writer thread: every line handed over reaches its file, in the order handed
// over, also across a change of file and at the writer's end, whatever the sizes of the hand-overs.

#include "runtime/LogWriter.h"
#include "support/TestMain.h"

#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>

namespace {

// A file of the test's folder, open for appending, closed with its holder.
struct OpenFile {
    explicit OpenFile(const QString& path)
        : Path(path)
        , File(std::fopen(QFile::encodeName(path).constData(), "ae"))
    { }
    ~OpenFile()
    {
        if (File)
            std::fclose(File);
    }
    QByteArray Written() const
    {
        QFile read(Path);
        return read.open(QIODevice::ReadOnly) ? read.readAll() : QByteArray("(unreadable)");
    }

    QString Path;
    std::FILE* File;
};

// Hand-overs of one line to many, the longest past what may wait, numbered in their order.
QByteArray handOverNumbered(LogWriter& writer, std::FILE* file, int count, int first = 0)
{
    QByteArray all;
    std::string lines;
    for (int handOver = first; handOver < first + count; ++handOver) {
        const int lineCount = handOver % 7 == 0 ? 3000 : 1 + handOver % 5;
        for (int line = 0; line < lineCount; ++line)
            lines += "hand-over " + std::to_string(handOver) + " line " + std::to_string(line)
                + (handOver == first + 1 ? std::string(LogWriter::kMostWaiting, 'x') : "") + '\n';
        all.append(lines.data(), qsizetype(lines.size()));
        writer.HandOver(lines, file);
        if (!lines.empty())
            return "(the hand-over left lines behind)";
    }
    return all;
}

} // namespace

class TestLogWriter : public QObject {
    Q_OBJECT

private slots:
    void linesReachTheFileInTheirOrder()
    {
        QTemporaryDir folder;
        const OpenFile file(folder.filePath(QStringLiteral("log")));
        QVERIFY(file.File);
        LogWriter writer;
        const QByteArray expected = handOverNumbered(writer, file.File, 200);
        writer.Drain();
        QCOMPARE(file.Written().size(), expected.size());
        QVERIFY(file.Written() == expected);
    }

    void eachFileGetsTheLinesHandedOverForIt()
    {
        QTemporaryDir folder;
        const OpenFile first(folder.filePath(QStringLiteral("first")));
        const OpenFile second(folder.filePath(QStringLiteral("second")));
        LogWriter writer;
        const QByteArray toFirst = handOverNumbered(writer, first.File, 30);
        const QByteArray toSecond = handOverNumbered(writer, second.File, 30, 30);
        const QByteArray toFirstAgain = handOverNumbered(writer, first.File, 30, 60);
        writer.Drain();
        QVERIFY(first.Written() == toFirst + toFirstAgain);
        QVERIFY(second.Written() == toSecond);
    }

    void itsEndWritesWhatWaits()
    {
        QTemporaryDir folder;
        const OpenFile file(folder.filePath(QStringLiteral("log")));
        QByteArray expected;
        {
            LogWriter writer;
            expected = handOverNumbered(writer, file.File, 50);
        }
        QVERIFY(file.Written() == expected);
    }
};

VORNEL_TEST_MAIN(TestLogWriter)
#include "TestLogWriter.moc"

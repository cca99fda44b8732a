// The files the options name are read only when they are regular files of at most 1 MiB:
// anything else is one reason, given at once, without waiting on the file or reading it whole.
#include "app/OptionFile.h"

#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using namespace Qt::StringLiterals;

class TestOptionFile : public QObject {
    Q_OBJECT

    QTemporaryDir FDir;

    QString WriteFile(const QString& name, const QByteArray& text)
    {
        QFile file(FDir.filePath(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
            qFatal("cannot write %s", qPrintable(file.fileName()));
        return file.fileName();
    }

private slots:
    void readsSmallRegularFiles_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("lines") << QByteArray("port = 4000\nlisten = true\n");
        QTest::newRow("exactly 1 MiB") << QByteArray(OptionFile::kMostBytes, '#');
    }
    void readsSmallRegularFiles()
    {
        QFETCH(QByteArray, text);
        QString reason;
        const std::optional<QByteArray> read
            = OptionFile::Read(WriteFile(u"small"_s, text), &reason);
        QVERIFY2(read, qPrintable(reason));
        QCOMPARE(*read, text);
    }

    void refusesWhatIsNoSmallRegularFile_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("reason");
        QTest::newRow("endless device") << u"/dev/zero"_s << u"not a regular file"_s;
        QTest::newRow("terminal-like device") << u"/dev/null"_s << u"not a regular file"_s;
        const QString fifo = FDir.filePath(u"fifo"_s);
        if (::mkfifo(QFile::encodeName(fifo).constData(), 0600) != 0)
            qFatal("cannot make a FIFO");
        // Opened as a file is, it would wait for a writer that never comes.
        QTest::newRow("FIFO without a writer") << fifo << u"not a regular file"_s;
        QTest::newRow("one byte past 1 MiB")
            << WriteFile(u"large"_s, QByteArray(OptionFile::kMostBytes + 1, '#'))
            << u"larger than 1 MiB"_s;
        QTest::newRow("directory") << FDir.path() << u"file to open is a directory"_s;
        QTest::newRow("missing") << FDir.filePath(u"none"_s) << u"No such file or directory"_s;
    }
    void refusesWhatIsNoSmallRegularFile()
    {
        QFETCH(QString, path);
        QFETCH(QString, reason);
        QString given;
        QVERIFY(!OptionFile::Read(path, &given));
        QCOMPARE(given, reason);
    }
};

QTEST_GUILESS_MAIN(TestOptionFile)
#include "TestOptionFile.moc"

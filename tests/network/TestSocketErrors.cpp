// The socket-error form: the failure messages of the network layer.
#include "network/ESocketError.h"

#include <QtTest>
#include <cerrno>

// Checks the texts that ESocketError gives and the trimming done by TrimErrorDescription. The two
// slots ending in _data fill a table, and QtTest runs the slot of the same name once for each row.
// Whole strings are compared, so a change of wording or punctuation in a message fails here.
class TestSocketErrors : public QObject {
    Q_OBJECT

private slots:

    void errorMessages_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("api");
        QTest::addColumn<QString>("expected");
        // The code goes in by its errno name but the expected text holds a literal number, so
        // these rows hold only where the platform numbers and words its errors this way, as Linux
        // does.
        QTest::newRow("bind") << EADDRINUSE << QByteArray("bind")
                              << "Windows socket error: Address already in use (98), on API 'bind'";
        QTest::newRow("recv")
            << ECONNRESET << QByteArray("recv")
            << "Windows socket error: Connection reset by peer (104), on API 'recv'";
        QTest::newRow("send") << EPIPE << QByteArray("send")
                              << "Windows socket error: Broken pipe (32), on API 'send'";
        // The number shows twice because the description for an unknown code already contains it.
        QTest::newRow("unknown code")
            << 99999 << QByteArray("listen")
            << "Windows socket error: Unknown error 99999 (99999), on API "
               "'listen'";
    }

    void errorMessages()
    {
        QFETCH(int, code);
        QFETCH(QByteArray, api);
        QFETCH(QString, expected);
        QCOMPARE(ESocketError::Failed(code, api.constData()).Message(), expected);
    }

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
        // Stops, blanks and line ends are taken off the tail in whatever order they come, until
        // "Reset" is left.
        QTest::newRow("mixed tail") << "Reset. \r\n\t.."
                                    << "Reset";
        QTest::newRow("inner stops kept") << "e.g. a.b c."
                                          << "e.g. a.b c";
        QTest::newRow("leading blanks kept") << "  x "
                                             << "  x";
        // Control characters count as tail too, so this text is trimmed away completely.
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
};

QTEST_MAIN(TestSocketErrors)
#include "TestSocketErrors.moc"

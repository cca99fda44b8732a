// The program's relay over TLS with the clients a user would pick: openssl s_client, ncat --ssl
// and Python's ssl module, each presenting a client certificate of the test CA, each getting
// every line byte for byte. Certificates are made with openssl for the run.
#include "forms/Unit1.h"
#include "network/TServerWinSocket.h"
#include "support/LoopbackClient.h"
#include "support/TestMain.h"
#include "support/TlsFiles.h"

#include <QProcess>
#include <QTest>
#include <memory>
#include <vector>

namespace {

// Sends its standard input's lines, prints every byte it receives, verifies the server.
const char* const kPythonClient = R"(
import socket, ssl, sys, threading
port, ca, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
context = ssl.create_default_context(cafile=ca)
context.load_cert_chain(cert, key)
tls = context.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=20),
                          server_hostname="127.0.0.1")
def pump():
    while True:
        data = tls.recv(65536)
        if not data:
            return
        sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()
threading.Thread(target=pump, daemon=True).start()
for line in sys.stdin.buffer:
    tls.sendall(line)
)";

struct Tool {
    const char* Name;
    QString Program;
    QStringList Arguments;
};

// The server speaks TLS with the test's own files, asking for client certificates when clientCa
// names a CA.
void ConfigureTls(TServerWinSocket& server, const QString& clientCa)
{
    ServerSettings settings;
    settings.Tls = {TlsFiles::Path("server.pem"), TlsFiles::Path("server.key"), clientCa};
    server.Configure(settings);
}

std::vector<Tool> Tools(int port)
{
    const QString ca = TlsFiles::Path("ca.pem"), cert = TlsFiles::Path("client.pem"),
                  key = TlsFiles::Path("client.key"), address = QStringLiteral("127.0.0.1");
    return {
        {"openssl s_client",
         "openssl",
         {"s_client", "-quiet", "-verify_return_error", "-CAfile", ca, "-cert", cert, "-key", key,
          "-connect", address + ':' + QString::number(port)}},
        {"ncat --ssl",
         "ncat",
         {"--ssl", "--ssl-verify", "--ssl-trustfile", ca, "--ssl-cert", cert, "--ssl-key", key,
          address, QString::number(port)}},
        {"python ssl", "python3", {"-c", kPythonClient, QString::number(port), ca, cert, key}},
    };
}

} // namespace

class TestTlsClients : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY2(TlsFiles::Make(), qPrintable(TlsFiles::Problem())); }

    void everyToolGetsEveryLineByteForByte()
    {
        std::unique_ptr<TForm1> form(TForm::Create<TForm1>(nullptr));
        form->show();
        TServerWinSocket* server = form->ServerSocket1->Socket();
        ConfigureTls(*server, TlsFiles::Path("ca.pem"));
        form->Edit1->setText(QStringLiteral("0"));
        form->Button1->click();
        const int port = server->LocalPort();
        QVERIFY(port > 0);

        std::vector<std::unique_ptr<QProcess>> processes;
        for (const Tool& tool : Tools(port)) {
            processes.push_back(std::make_unique<QProcess>());
            processes.back()->start(tool.Program, tool.Arguments);
            QVERIFY2(processes.back()->waitForStarted(), tool.Name);
            // One at a time, so that each is connected in a known order.
            QVERIFY2(PumpUntil([&] { return server->ActiveConnections() == int(processes.size()); },
                               10000),
                     tool.Name);
        }
        // Each line is written by one tool; all of them get all of them.
        QByteArray expected;
        for (std::size_t i = 0; i < processes.size(); ++i) {
            const QByteArray line = "line " + QByteArray::number(int(i)) + " \xc3\xa9 \x01 end\n";
            expected += "127.0.0.1: " + line;
            processes[i]->write(line);
            QVERIFY(PumpUntil(
                [&] {
                    for (auto& process : processes)
                        if (process->peek(1 << 20).size() < expected.size())
                            return false;
                    return true;
                },
                10000));
        }
        const std::vector<Tool> tools = Tools(port);
        for (std::size_t i = 0; i < processes.size(); ++i)
            QCOMPARE(processes[i]->readAllStandardOutput(), expected);
        QCOMPARE(server->OpenConnections(), 3);
        for (auto& process : processes) {
            process->kill();
            process->waitForFinished(5000);
        }
    }

    // No plaintext on a TLS port: a plain client is closed without becoming a client.
    void plaintextClientIsNotAClientOfATlsPort()
    {
        std::unique_ptr<TForm1> form(TForm::Create<TForm1>(nullptr));
        TServerWinSocket* server = form->ServerSocket1->Socket();
        ConfigureTls(*server, {});
        form->Edit1->setText(QStringLiteral("0"));
        form->Button1->click();
        LoopbackClient plain;
        QVERIFY(plain.Connect(server->LocalPort()));
        QVERIFY(plain.Send("hello\n"));
        QVERIFY(plain.WaitForEnd());
        // At most a TLS alert: nothing of the plain bytes comes back.
        QVERIFY(!plain.Received().contains("hello"));
        QCOMPARE(form->Edit4->Text(), QStringLiteral("0"));
        QVERIFY(!form->Edit2->Text().contains(QStringLiteral("hello")));
    }
};

VORNEL_TEST_MAIN(TestTlsClients)
#include "TestTlsClients.moc"

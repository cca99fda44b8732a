// The read and relay path: a fuzz input is a script of client actions (connect, send bytes of
// any value and length, stop and resume reading, half-close, reset) run against the real
// program, its window on the offscreen platform and its server on loopback. What every client
// receives is checked against a model of the relay built from the events the program saw:
// each read becomes "<sender>: <text up to the first zero byte>" for every client connected
// at that moment, the sender included, in order. A client the server closed (over a bound, a
// failed write) must have a prefix of its lines; every other client must have all of them.
#include "forms/Unit1.h"
#include "network/TServerWinSocket.h"
#include "runtime/Guard.h"

#include <QApplication>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kMaxClients = 6;
constexpr int kMaxActions = 64;

void Check(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "relay model differs: %s\n", what);
        std::abort();
    }
}

// One test client: a plain non-blocking socket from its own source address.
struct Client {
    int Fd = -1;
    QString Address;
    bool Reading = true;
    bool EverPaused = false;
    bool HalfClosed = false;
    bool Reset = false;
    bool Connected = false; // its connect event ran and its disconnect event has not
    bool ClosedByServer = false; // a disconnect event it did not ask for by ending its stream
    bool Ended = false; // end of stream or reset seen
    QByteArray Expected;
    QByteArray Received;

    // Takes what has arrived; true when anything did.
    bool Pull()
    {
        if (Fd < 0 || Ended)
            return false;
        bool progress = false;
        char buffer[65536];
        for (;;) {
            const long got = ::recv(Fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) {
                Received.append(buffer, got);
                progress = true;
                continue;
            }
            if (got == 0 || (errno != EAGAIN && errno != EINTR))
                Ended = progress = true;
            return progress;
        }
    }
};

// The connection as the form's read handler sees it, recording every read it makes.
class RecordingSocket final : public TCustomWinSocket {
public:
    RecordingSocket(TCustomWinSocket& socket, std::vector<QByteArray>& reads)
        : FSocket(socket)
        , FReads(reads)
    { }
    QString RemoteAddress() const override { return FSocket.RemoteAddress(); }
    int RemotePort() const override { return FSocket.RemotePort(); }
    int ReceiveBuf(void* Buf, int Count) override
    {
        const int received = FSocket.ReceiveBuf(Buf, Count);
        if (received > 0)
            FReads.emplace_back(static_cast<const char*>(Buf), received);
        return received;
    }
    int SendBuf(const void* Buf, int Count) override { return FSocket.SendBuf(Buf, Count); }
    bool Connected() const override { return FSocket.Connected(); }
    int SocketHandle() const override { return FSocket.SocketHandle(); }
    int PendingOutput() const override { return FSocket.PendingOutput(); }

private:
    TCustomWinSocket& FSocket;
    std::vector<QByteArray>& FReads;
};

class Harness {
public:
    Harness()
    {
        FForm.reset(TForm::Create<TForm1>(nullptr));
        FForm->Edit1->SetText(QStringLiteral("0"));
        FForm->Button1Click(nullptr);
        FPort = Server()->LocalPort();
        Check(FPort > 0, "the server listens");
        TServerSocket* component = FForm->ServerSocket1;
        TForm1* form = FForm.get();
        component->OnClientConnect = [this, form](TObject* sender, TCustomWinSocket* socket) {
            if (Client* client = Find(socket->RemoteAddress()))
                client->Connected = true;
            form->ServerSocket1ClientConnect(sender, socket);
        };
        component->OnClientDisconnect = [this, form](TObject* sender, TCustomWinSocket* socket) {
            if (Client* client = Find(socket->RemoteAddress())) {
                client->Connected = false;
                client->ClosedByServer = !client->HalfClosed;
            }
            form->ServerSocket1ClientDisconnect(sender, socket);
        };
        component->OnClientRead = [this, form](TObject* sender, TCustomWinSocket* socket) {
            std::vector<QByteArray> reads;
            RecordingSocket recording(*socket, reads);
            const QString address = socket->RemoteAddress();
            form->ServerSocket1ClientRead(sender, &recording);
            for (const QByteArray& read : reads) {
                Check(!read.isEmpty() && read.size() <= 255, "a read is 1 to 255 bytes");
                const qsizetype zero = read.indexOf('\0');
                const QByteArray line
                    = address.toLatin1() + ": " + (zero < 0 ? read : read.left(zero));
                for (Client& client : FClients)
                    if (client.Connected)
                        client.Expected += line;
            }
        };
        // Socket errors the clients cause (resets) are expected; boxes would block.
        SetExceptionHandler([](std::exception_ptr) {});
    }

    void Run(const std::uint8_t* data, std::size_t size)
    {
        FData = data;
        FEnd = data + size;
        const bool lowBound = Take() & 1;
        ServerSettings settings;
        if (lowBound)
            settings.OutputLimit = 8 * 1024;
        Server()->Configure(settings);
        for (int action = 0; action < kMaxActions && FData < FEnd; ++action) {
            Act(Take());
            Settle();
        }
        for (Client& client : FClients)
            client.Reading = true;
        Settle();
        Verify(lowBound);
        Finish();
    }

private:
    TServerWinSocket* Server() const { return FForm->ServerSocket1->Socket(); }

    std::uint8_t Take() { return FData < FEnd ? *FData++ : 0; }

    Client* Find(const QString& address)
    {
        for (Client& client : FClients)
            if (client.Address == address && !client.Ended)
                return &client;
        return nullptr;
    }

    Client* Pick()
    {
        if (FClients.empty())
            return nullptr;
        return &FClients[Take() % FClients.size()];
    }

    void Act(std::uint8_t action)
    {
        switch (action % 8) {
        case 0:
        case 1:
            Connect();
            break;
        case 2:
        case 3:
            Send();
            break;
        case 4:
            if (Client* client = Pick())
                client->Reading = false, client->EverPaused = true;
            break;
        case 5:
            if (Client* client = Pick())
                client->Reading = true;
            break;
        case 6:
            if (Client* client = Pick(); client && !client->Reset && !client->HalfClosed) {
                client->HalfClosed = true;
                ::shutdown(client->Fd, SHUT_WR);
            }
            break;
        case 7:
            if (Client* client = Pick(); client && !client->Reset) {
                const linger abort {1, 0};
                ::setsockopt(client->Fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                ::close(std::exchange(client->Fd, -1));
                client->Reset = client->Ended = true;
            }
            break;
        }
    }

    void Connect()
    {
        if (int(FClients.size()) >= kMaxClients)
            return;
        Client client;
        client.Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        Check(client.Fd >= 0, "a client socket");
        const int small = 4096; // so a client that stops reading soon makes queues form
        ::setsockopt(client.Fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in source {};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl(0x7F000000u + 10u + std::uint32_t(FClients.size()));
        Check(::bind(client.Fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0,
              "bind a loopback source address");
        sockaddr_in target {};
        target.sin_family = AF_INET;
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        target.sin_port = htons(std::uint16_t(FPort));
        Check(::connect(client.Fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0,
              "connect on loopback");
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &source.sin_addr, text, sizeof text);
        client.Address = QString::fromLatin1(text);
        FClients.push_back(std::move(client));
        // Its connect event comes before anything it sends.
        for (int turn = 0; turn < 2000 && !FClients.back().Connected; ++turn)
            QCoreApplication::processEvents();
        Check(FClients.back().Connected, "the connect event");
    }

    void Send()
    {
        Client* client = Pick();
        const std::size_t length = std::size_t(Take()) + 1;
        const bool repeated = Take() & 0x80; // the same bytes many times: far past one read
        if (!client || client->Reset || client->HalfClosed)
            return;
        QByteArray bytes(reinterpret_cast<const char*>(FData),
                         qsizetype(std::min<std::size_t>(length, std::size_t(FEnd - FData))));
        FData += bytes.size();
        if (bytes.isEmpty())
            return;
        if (repeated)
            bytes = bytes.repeated(qsizetype(64 * 1024 / bytes.size()) + 1);
        qsizetype sent = 0;
        for (int turn = 0; turn < 100000 && sent < bytes.size(); ++turn) {
            const long now = ::send(client->Fd, bytes.constData() + sent,
                                    std::size_t(bytes.size() - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (now > 0)
                sent += now;
            else if (now < 0 && errno != EAGAIN && errno != EINTR)
                return; // the server closed it
            PumpOnce();
        }
    }

    bool PumpOnce()
    {
        QCoreApplication::processEvents();
        bool progress = false;
        for (Client& client : FClients)
            if (client.Reading)
                progress |= client.Pull();
        return progress;
    }

    // Turns the loop until nothing moves for a few turns in a row, or two seconds passed.
    void Settle()
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        for (int idle = 0; idle < 4 && std::chrono::steady_clock::now() < until;) {
            if (PumpOnce())
                idle = 0;
            else {
                ++idle;
                ::usleep(200);
            }
        }
    }

    // Only a client the server closed may miss the tail of its lines; one that ended its
    // stream may also have been closed over a bound after it stopped reading.
    static bool MayMissTail(const Client& client, bool lowBound)
    {
        return client.Reset || client.ClosedByServer
            || (client.HalfClosed && (lowBound || client.EverPaused));
    }

    void Verify(bool lowBound)
    {
        // A window that was closed reopens with the kernel's own timers: wait for the lines
        // still on their way, however long that takes within a bound.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        auto complete = [&] {
            for (const Client& client : FClients)
                if (!MayMissTail(client, lowBound) && !client.Ended
                    && client.Received.size() < client.Expected.size())
                    return false;
            return true;
        };
        while (!complete() && std::chrono::steady_clock::now() < until) {
            if (!PumpOnce())
                ::usleep(500);
        }
        for (Client& client : FClients) {
            if (client.Reset)
                continue;
            Check(client.Received.size() <= client.Expected.size(), "no more than was relayed");
            Check(client.Expected.startsWith(client.Received), "every line whole and in order");
            if (!MayMissTail(client, lowBound))
                Check(client.Received.size() == client.Expected.size(), "every line, all of it");
        }
    }

    void Finish()
    {
        for (Client& client : FClients)
            if (client.Fd >= 0)
                ::close(client.Fd);
        FClients.clear();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (Server()->ActiveConnections() > 0 || Server()->QueuedOutput() > 0) {
            Check(std::chrono::steady_clock::now() < until, "closed clients leave the server");
            QCoreApplication::processEvents();
            ::usleep(100);
        }
        Check(Server()->OpenConnections() == 0, "no connection counted open");
    }

    std::unique_ptr<TForm1> FForm;
    int FPort = 0;
    std::vector<Client> FClients;
    const std::uint8_t* FData = nullptr;
    const std::uint8_t* FEnd = nullptr;
};

Harness* harness = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QApplication application(*argc, *argv);
    harness = new Harness; // lives as long as the process, like the program's window
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    harness->Run(data, size);
    return 0;
}

/*
 * Drives plain loopback TCP sockets beside a server that runs on the Qt event loop. A wait such as
 * Connect, Send or WaitForBytes hands PumpUntil a condition that makes one non-blocking attempt on
 * the socket, and Qt events are processed between attempts. Incoming bytes all pass through Pull,
 * which gathers them in FReceived and notes the end of the stream in FEnd and FReset. A descriptor
 * of -1 marks a closed or failed socket. WaitForReadiness and FillSocket, by contrast, block
 * without processing Qt events.
 */
#include "support/LoopbackClient.h"

#include "network/PeerAddress.h"
#include "network/TServerWinSocket.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kMaxTurnsPerSecond = 2000;
// What the kernel holds of a connection set up with small buffers, on each side.
constexpr int kSmallBuffer = 4096;

void Turn()
{
    ::poll(nullptr, 0, 1);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

} // namespace

bool PumpUntil(const std::function<bool()>& done, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    // With the default 5000 ms this allows 5000 * 2000 / 1000 + 1 = 10001 turns. The cap matters
    // when turns end early, since a signal can cut the sleep in poll() short.
    const long turns = long(timeoutMs) * kMaxTurnsPerSecond / 1000 + 1;
    for (long i = 0; i < turns; ++i) {
        if (done())
            return true;
        if (deadline.hasExpired())
            break;
        Turn();
    }
    // The last turn may have fulfilled the condition. With a timeout of 0 the condition is tested
    // twice and no turn is made, so it must bear repeated calls.
    return done();
}

void PumpTurns(int turns)
{
    for (int i = 0; i < turns; ++i)
        Turn();
}

LoopbackClient::LoopbackClient(const char* sourceAddress)
    : FFamily(sourceAddress && std::strchr(sourceAddress, ':') ? AF_INET6 : AF_INET)
    , FFd(::socket(FFamily, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0))
{
    if (FFd < 0 || !sourceAddress)
        return;
    // Set before bind() is tried: if that fails, ConnectTo finds FFd at -1 and fails too, instead
    // of opening an unbound socket of another family.
    FBound = true;
    const std::optional<PeerAddress> address
        = PeerAddress::Parse(QString::fromLatin1(sourceAddress));
    sockaddr_storage source {};
    const socklen_t size = address ? address->ToSocket(source) : 0;
    if (!address || ::bind(FFd, reinterpret_cast<const sockaddr*>(&source), size) != 0)
        Close();
}

LoopbackClient::~LoopbackClient()
{
    Close();
}

void LoopbackClient::SetReceiveBuffer(int bytes)
{
    ::setsockopt(FFd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

bool LoopbackClient::Connect(int port, int timeoutMs)
{
    return ConnectTo(FFamily == AF_INET6 ? "::1" : "127.0.0.1", port, timeoutMs);
}

bool LoopbackClient::ConnectTo(const char* address, int port, int timeoutMs)
{
    std::optional<PeerAddress> server = PeerAddress::Parse(QString::fromLatin1(address));
    if (!server)
        return false;
    const int family = server->IsIPv6() ? AF_INET6 : AF_INET;
    // A socket's family is fixed when it is created, so another one needs a new socket. Options
    // set on the old one, such as the receive buffer, are lost with it.
    if (family != FFamily && !FBound) {
        Close();
        FFamily = family;
        FFd = ::socket(FFamily, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    }
    if (FFd < 0)
        return false;
    server->SetPort(port);
    sockaddr_storage to {};
    const socklen_t toSize = server->ToSocket(to);
    if (::connect(FFd, reinterpret_cast<const sockaddr*>(&to), toSize) == 0)
        return true;
    if (errno != EINPROGRESS)
        return false;
    // The zero timeout makes each check immediate, leaving the waiting to PumpUntil. A refused
    // connection also counts as ready, so SO_ERROR has to tell success from failure.
    if (!PumpUntil([this] { return WaitForReadiness(FFd, POLLOUT, 0); }, timeoutMs))
        return false;
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(FFd, SOL_SOCKET, SO_ERROR, &error, &size);
    return error == 0;
}

std::unique_ptr<LoopbackClient> LoopbackClient::ConnectAccepted(TServerWinSocket& server, int port,
                                                                const char* sourceAddress)
{
    // Counted before connecting, as the server may accept during Connect's own turns. The count
    // must rise by exactly one, so no other client may come or go meanwhile.
    const int before = server.ActiveConnections();
    auto client = std::make_unique<LoopbackClient>(sourceAddress);
    if (!client->Connect(port)
        || !PumpUntil([&] { return server.ActiveConnections() == before + 1; }))
        return nullptr;
    return client;
}

TCustomWinSocket* LoopbackClient::ConnectWithSmallBuffers(TServerWinSocket& server, int port)
{
    // Before the handshake: the window it announces follows the buffer it has then.
    SetReceiveBuffer(kSmallBuffer);
    const int before = server.ActiveConnections();
    if (!Connect(port) || !PumpUntil([&] { return server.ActiveConnections() == before + 1; }))
        return nullptr;
    TCustomWinSocket* accepted = server.Connections(server.ActiveConnections() - 1);
    if (!accepted
        || ::setsockopt(accepted->SocketHandle(), SOL_SOCKET, SO_SNDBUF, &kSmallBuffer,
                        sizeof kSmallBuffer)
            != 0)
        return nullptr;
    return accepted;
}

bool LoopbackClient::Send(QByteArrayView bytes, int timeoutMs)
{
    qsizetype done = 0;
    // True here means there is nothing more to try: all sent, socket closed or a hard error. The
    // comparison of done with the size then tells success from failure. Progress is kept in done,
    // so a retry continues after the last byte taken.
    auto sendMore = [&] {
        while (FFd >= 0 && done < bytes.size()) {
            const long sent
                = ::send(FFd, bytes.data() + done, std::size_t(bytes.size() - done), MSG_NOSIGNAL);
            if (sent < 0)
                return errno != EAGAIN && errno != EINTR;
            done += sent;
        }
        return true;
    };
    return PumpUntil(sendMore, timeoutMs) && done == bytes.size();
}

qsizetype LoopbackClient::SendSome(QByteArrayView bytes)
{
    const long sent = ::send(FFd, bytes.data(), std::size_t(bytes.size()), MSG_NOSIGNAL);
    if (sent >= 0)
        return sent;
    return errno == EAGAIN || errno == EINTR ? 0 : -1;
}

void LoopbackClient::Pull()
{
    while (FFd >= 0 && !FEnd) {
        char buffer[65536];
        const long received = ::recv(FFd, buffer, sizeof buffer, 0);
        if (received > 0) {
            FReceived.append(buffer, received);
        } else if (received == 0) {
            // Zero bytes is the peer's orderly end; FEnd stays set, so later calls no longer read.
            FEnd = true;
        } else if (errno == EAGAIN || errno == EINTR) {
            return;
        } else {
            // Any other error ends the stream as well, but only ECONNRESET counts as a reset.
            FReset = errno == ECONNRESET;
            FEnd = true;
        }
    }
}

const QByteArray& LoopbackClient::Received()
{
    Pull();
    return FReceived;
}

QByteArray LoopbackClient::Take()
{
    Pull();
    return std::exchange(FReceived, {});
}

bool LoopbackClient::WaitForBytes(qsizetype count, int timeoutMs)
{
    return PumpUntil([&] { return Received().size() >= count; }, timeoutMs);
}

bool LoopbackClient::WaitForEnd(int timeoutMs)
{
    return PumpUntil([this] { return AtEnd(); }, timeoutMs);
}

bool LoopbackClient::AtEnd()
{
    Pull();
    return FEnd;
}

int LoopbackClient::LocalPort() const
{
    sockaddr_storage address {};
    socklen_t size = sizeof address;
    if (FFd < 0 || ::getsockname(FFd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return 0;
    return PeerAddress::FromSocket(address).Port();
}

void LoopbackClient::Close()
{
    if (FFd >= 0)
        ::close(FFd);
    // Makes a second Close harmless, such as the destructor's after Reset.
    FFd = -1;
}

void LoopbackClient::ShutdownWrite()
{
    ::shutdown(FFd, SHUT_WR);
}

void LoopbackClient::Reset()
{
    // Lingering switched on with zero seconds makes close() drop unsent data and send a reset
    // instead of an orderly end.
    const linger abortive {1, 0};
    ::setsockopt(FFd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    Close();
}

bool WaitForReadiness(int fd, short events, int timeoutMs)
{
    pollfd watched {fd, events, 0};
    for (;;) {
        const int ready = ::poll(&watched, 1, timeoutMs);
        // poll() reports errors and hang-ups even when not asked for them, and they count as ready
        // here. An invalid descriptor gives POLLNVAL alone, hence false.
        if (ready >= 0)
            return ready > 0 && (watched.revents & (events | POLLERR | POLLHUP));
        if (errno != EINTR)
            return false;
    }
}

qsizetype FillSocket(int fd)
{
    const QByteArray bytes(4096, 'x');
    constexpr qsizetype kMost = 64 * 1024 * 1024;
    qsizetype taken = 0;
    // Down to single bytes, which the last segment may still have room for, and until two
    // pauses longer than a delayed acknowledgement let nothing more in.
    for (int round = 0, still = 0; round < 100 && still < 2 && taken < kMost; ++round) {
        const qsizetype before = taken;
        for (const std::size_t size : {std::size_t(bytes.size()), std::size_t(1)}) {
            long sent = 1;
            while (sent > 0 && taken < kMost) {
                sent = ::send(fd, bytes.constData(), size, MSG_DONTWAIT | MSG_NOSIGNAL);
                taken += std::max(sent, 0L);
            }
        }
        // A single byte taken in a round starts the count of quiet rounds again, so the two must
        // be consecutive.
        still = taken == before ? still + 1 : 0;
        ::poll(nullptr, 0, 60);
    }
    return taken;
}

PortHolder::PortHolder()
    : FFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
{
    // Port 0 in the zeroed address lets the system choose, and getsockname() reads the choice
    // back. If any step fails, FPort stays 0.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t size = sizeof address;
    if (::bind(FFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
        && ::listen(FFd, 1) == 0
        && ::getsockname(FFd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        FPort = ntohs(address.sin_port);
}

PortHolder::~PortHolder()
{
    Release();
}

// FPort is kept, so Port() still gives the number once the port is free.
void PortHolder::Release()
{
    if (FFd >= 0)
        ::close(FFd);
    FFd = -1;
}

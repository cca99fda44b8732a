#include "network/internal/Listener.h"

#include "network/ESocketError.h"
#include "network/ServerObserver.h"
#include "network/TServerWinSocket.h"
#include "network/internal/Poller.h"
#include "network/internal/SocketCalls.h"
#include "runtime/Guard.h"

#include <QTimer>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>

namespace {

// Accepts per listener report, each its own notification: enough to take a burst of connects
// quickly, few enough that other clients are not kept waiting meanwhile.
constexpr int kAcceptBatch = 64;
// When even the spare descriptor is gone, accepting waits this long (or until one of our own
// connections frees a descriptor) instead of spinning on a listener that stays readable.
constexpr int kAcceptRetryMs = 250;

int AcceptDescriptor(int listener, sockaddr_in& peer)
{
    for (;;) {
        socklen_t size = sizeof peer;
        const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &size,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0 || errno != EINTR)
            return fd;
    }
}

int OpenBoundSocket(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw ESocketError(QStringLiteral("Can't create new socket"));
    // Lets Start follow Stop at once; on Linux it never lets two listeners share a port.
    const int reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(std::uint16_t(port & 0xFFFF));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        CloseDescriptor(fd);
        throw ESocketError::Failed(error, "bind");
    }
    return fd;
}

} // namespace

Listener::Listener(TServerWinSocket& server)
    : FServer(server)
    , FList(*this)
{
    FChannel.Handler = this;
}

Listener::~Listener()
{
    FList.CloseAll();
    if (FPoller)
        FPoller->Remove(FChannel);
    CloseDescriptor(std::exchange(FChannel.Fd, -1));
}

int Listener::LocalPort() const
{
    sockaddr_in address {};
    socklen_t size = sizeof address;
    if (!Listening()
        || ::getsockname(FChannel.Fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return 0;
    return ntohs(address.sin_port);
}

std::uint64_t Listener::Batches() const
{
    return FPoller ? FPoller->Batches() : 0;
}

void Listener::Listen(int port)
{
    if (Listening())
        return;
    if (!FPoller) {
        FPoller = std::make_unique<Poller>();
        FPoller->SetBatchEnd([this] { FList.EndBatch(); });
    }
    const int fd = OpenBoundSocket(port);
    FChannel.Fd = fd;
    FChannel.Interest = EPOLLIN; // incoming connections only
    auto fail = [&](int error, const char* api) {
        FPoller->Remove(FChannel);
        CloseDescriptor(std::exchange(FChannel.Fd, -1));
        throw ESocketError::Failed(error, api);
    };
    if (const int error = FPoller->Add(FChannel))
        fail(error, "epoll_ctl");
    // SOMAXCONN rather than a handful: past a small accept queue the kernel's SYN cookies leave
    // the clients of a burst believing they are connected while they are never accepted.
    if (::listen(fd, SOMAXCONN) != 0)
        fail(errno, "listen");
    FSpare.Open();
    if (FObserver)
        FObserver->Listening(LocalPort());
}

void Listener::Close()
{
    if (!Listening())
        return;
    FList.CloseAll();
    FPoller->Remove(FChannel); // a new token at the next open: old accept retries lapse
    FSpare.Close();
    FAcceptPaused = false;
    const int error = CloseDescriptor(std::exchange(FChannel.Fd, -1));
    if (FObserver)
        FObserver->Stopped();
    if (error)
        throw ESocketError::Failed(error, "closesocket");
}

void Listener::ChannelReady(std::uint32_t events)
{
    if (events & EPOLLERR)
        if (const int error = TakePendingError(FChannel.Fd))
            throw ESocketError::Asynchronous(error);
    // A connect handler may run a nested loop that closes the server, or reopens it.
    const std::uint64_t session = FChannel.Token;
    for (int i = 0; i < kAcceptBatch; ++i) {
        bool more = false;
        guarded([&] { more = AcceptOne(); });
        if (FChannel.Token != session || !more || DeliveryStopped())
            return;
    }
}

bool Listener::AcceptOne()
{
    sockaddr_in peer {};
    const int fd = AcceptDescriptor(FChannel.Fd, peer);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) {
            ShedPendingConnection();
            return !FAcceptPaused;
        }
        // Nothing pending, or a handshake the peer gave up: nothing happens, nothing is shown.
        return errno == ECONNABORTED || errno == EPROTO;
    }
    // Writes are gathered per batch already; Nagle would only hold them back further.
    const int noDelay = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    if (FTls)
        return StartHandshake(fd, peer.sin_addr.s_addr);
    TServerClientWinSocket* client = FList.Add(fd, peer.sin_addr.s_addr);
    if (!client)
        return false;
    Welcome(*client);
    return true;
}

void Listener::Welcome(TServerClientWinSocket& client)
{
    if (FObserver)
        FObserver->Connected(client);
    const TServerClientWinSocket::Id id = client.Identity();
    const std::uint64_t session = FChannel.Token;
    try {
        Raise(ClientEvent::Connect, client);
    } catch (...) {
        // Refused by its connect handler: gone at once, without a disconnect event. Looked up
        // again, since a nested loop in the handler may have closed it, or the server.
        if (FChannel.Token == session)
            FList.Refuse(id);
        throw;
    }
}

bool Listener::StartHandshake(int fd, std::uint32_t peerAddress)
{
    std::unique_ptr<TlsSession> tls = TlsSession::Make(*FTls, fd);
    if (!tls) {
        CloseDescriptor(fd); // out of memory: as if it had never been accepted
        return false;
    }
    return FList.AddHandshaking(fd, peerAddress, std::move(tls));
}

void Listener::ShedPendingConnection()
{
    // Out of descriptors: give up the spare for a moment to take the pending connection off
    // the queue and close it at once, so the listener stops reporting it.
    if (FSpare.Held()) {
        FSpare.Close();
        sockaddr_in peer {};
        CloseDescriptor(AcceptDescriptor(FChannel.Fd, peer));
        if (FSpare.Open())
            return;
    }
    PauseAccepting();
}

void Listener::PauseAccepting()
{
    if (FAcceptPaused)
        return;
    FAcceptPaused = true;
    FChannel.Interest = 0;
    FPoller->Update(FChannel);
    QTimer::singleShot(kAcceptRetryMs, &FContext, [this, session = FChannel.Token] {
        if (FChannel.Token == session)
            DescriptorFreed();
    });
}

void Listener::DescriptorFreed()
{
    if (!FAcceptPaused || !Listening())
        return;
    FAcceptPaused = false;
    FSpare.Open();
    FChannel.Interest = EPOLLIN;
    FPoller->Update(FChannel);
}

bool Listener::Raise(ClientEvent event, TServerClientWinSocket& client)
{
    const ConnectionList::Delivery delivering(FList);
    return FServer.RaiseClientEvent(event, client);
}

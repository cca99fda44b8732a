#include "TServerWinSocket.h"

#include "ESocketError.h"
#include "Guard.h"
#include "Poller.h"
#include "TServerSocket.h"

#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

namespace {

// Accepts per listener report, each its own notification: enough to take a burst of connects
// quickly, few enough that other clients are not kept waiting meanwhile.
constexpr int kAcceptBatch = 64;
// When even the spare descriptor is gone, accepting waits this long (or until one of our own
// connections frees a descriptor) instead of spinning on a listener that stays readable.
constexpr int kAcceptRetryMs = 250;
constexpr std::uint32_t kClientInterest = EPOLLIN | EPOLLRDHUP;

// The error a readiness report came with; reading it clears it, so it is reported once.
int TakePendingError(int fd)
{
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        return errno;
    return error;
}

enum class Pending { Bytes, EndOfStream, Nothing, Failed };

// What waits on a readable connection, without taking it: bytes still unread come before the
// end of stream behind them.
Pending PeekPending(int fd, int& error)
{
    for (;;) {
        char byte;
        const long peeked = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked > 0)
            return Pending::Bytes;
        if (peeked == 0)
            return Pending::EndOfStream;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return Pending::Nothing;
        if (errno != EINTR) {
            error = errno;
            return Pending::Failed;
        }
    }
}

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

} // namespace

TServerWinSocket::TServerWinSocket(TServerSocket* component)
    : FComponent(component)
{
    FListener.Handler = this;
}

TServerWinSocket::~TServerWinSocket()
{
    Detach();
    try {
        Close();
    } catch (...) {
        // The listener is closed either way; a destructor has no one to tell.
    }
}

TCustomWinSocket* TServerWinSocket::Connections(int index) const
{
    if (index < 0 || index >= ActiveConnections())
        return nullptr;
    return FConnections[std::size_t(index)].get();
}

int TServerWinSocket::LocalPort() const
{
    sockaddr_in address {};
    socklen_t size = sizeof address;
    if (!Listening()
        || ::getsockname(FListener.Fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return 0;
    return ntohs(address.sin_port);
}

std::uint64_t TServerWinSocket::Wakeups() const
{
    return FPoller ? FPoller->Wakeups() : 0;
}

void TServerWinSocket::Listen(int port)
{
    if (Listening())
        return;
    if (!FPoller)
        FPoller = std::make_unique<Poller>();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw ESocketError(QStringLiteral("Can't create new socket"));
    // Lets Start follow Stop at once; on Linux it never lets two listeners share a port.
    const int reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);

    auto fail = [fd](int error, const char* api) {
        CloseDescriptor(fd);
        throw ESocketError::Failed(error, api);
    };
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(std::uint16_t(port & 0xFFFF));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        fail(errno, "bind");
    FListener.Fd = fd;
    FListener.Interest = EPOLLIN; // incoming connections only
    if (const int error = FPoller->Add(FListener)) {
        FListener.Fd = -1;
        fail(error, "epoll_ctl");
    }
    // SOMAXCONN rather than a handful: past a small accept queue the kernel's SYN cookies leave
    // the clients of a burst believing they are connected while they are never accepted.
    if (::listen(fd, SOMAXCONN) != 0) {
        const int error = errno;
        FPoller->Remove(FListener);
        FListener.Fd = -1;
        fail(error, "listen");
    }
    ++FSession;
    FSpare.Open();
}

void TServerWinSocket::Close()
{
    if (!Listening())
        return;
    ++FSession;
    while (!FConnections.empty()) {
        // Out of the list and the lookup first: its destructor stops watching and closes it,
        // and a release request still queued for it will find nothing.
        std::unique_ptr<TServerClientWinSocket> client = std::move(FConnections.back());
        FConnections.pop_back();
        FBySerial.erase(client->FSerial);
    }
    FPoller->Remove(FListener);
    FSpare.Close();
    FAcceptPaused = false;
    if (const int error = CloseDescriptor(std::exchange(FListener.Fd, -1)))
        throw ESocketError::Failed(error, "closesocket");
}

void TServerWinSocket::ChannelReady(std::uint32_t events)
{
    if (events & EPOLLERR)
        if (const int error = TakePendingError(FListener.Fd))
            throw ESocketError::Asynchronous(error);
    // A connect handler may run a nested loop that closes or destroys the server.
    const QPointer<TServerWinSocket> self(this);
    const std::uint64_t session = FSession;
    for (int i = 0; i < kAcceptBatch; ++i) {
        bool more = false;
        guarded([&] { more = AcceptOne(); });
        if (!self || FSession != session || !more || DeliveryStopped())
            return;
    }
}

bool TServerWinSocket::AcceptOne()
{
    sockaddr_in peer {};
    const int fd = AcceptDescriptor(FListener.Fd, peer);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) {
            ShedPendingConnection();
            return !FAcceptPaused;
        }
        // Nothing pending, or a handshake the peer gave up: nothing happens, nothing is shown.
        return errno == ECONNABORTED || errno == EPROTO;
    }
    const std::uint64_t serial = FNextSerial++;
    FConnections.push_back(
        std::make_unique<TServerClientWinSocket>(*this, fd, peer.sin_addr.s_addr, serial));
    TServerClientWinSocket& client = *FConnections.back();
    FBySerial.emplace(serial, &client);
    if (FPoller->Add(client.FChannel) != 0) {
        // Unwatchable (the kernel is out of memory): as if it had never been accepted.
        FBySerial.erase(serial);
        FConnections.pop_back();
        return false;
    }
    try {
        Raise(&TServerSocket::OnClientConnect, client);
    } catch (...) {
        // Refused by its connect handler: gone at once, without a disconnect event.
        if (TServerClientWinSocket* refused = Find(serial)) {
            FBySerial.erase(serial);
            const auto at = std::find_if(FConnections.begin(), FConnections.end(),
                                         [refused](const auto& c) { return c.get() == refused; });
            FConnections.erase(at);
        }
        throw;
    }
    return true;
}

void TServerWinSocket::ShedPendingConnection()
{
    // Out of descriptors: give up the spare for a moment to take the pending connection off
    // the queue and close it at once, so the listener stops reporting it.
    if (FSpare.Held()) {
        FSpare.Close();
        sockaddr_in peer {};
        const int fd = AcceptDescriptor(FListener.Fd, peer);
        CloseDescriptor(fd);
        if (FSpare.Open())
            return;
    }
    PauseAccepting();
}

void TServerWinSocket::PauseAccepting()
{
    if (FAcceptPaused)
        return;
    FAcceptPaused = true;
    FListener.Interest = 0;
    FPoller->Update(FListener);
    QTimer::singleShot(kAcceptRetryMs, this, [this, session = FSession] {
        if (FSession == session)
            ResumeAccepting();
    });
}

void TServerWinSocket::ResumeAccepting()
{
    if (!FAcceptPaused || !Listening())
        return;
    FAcceptPaused = false;
    FSpare.Open();
    FListener.Interest = EPOLLIN;
    FPoller->Update(FListener);
}

void TServerWinSocket::ClientReady(TServerClientWinSocket& client, std::uint32_t events)
{
    if (events & EPOLLERR) {
        // Reported once: the connection is closed like one whose receive failed.
        if (const int error = TakePendingError(client.SocketHandle())) {
            CloseClient(client);
            throw ESocketError::Asynchronous(error);
        }
    }
    if (events & EPOLLOUT)
        client.SendWaiting();
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        // The report may be stale (a nested loop may have read the bytes), so look again.
        int error = 0;
        switch (PeekPending(client.SocketHandle(), error)) {
        case Pending::Bytes:
            RaiseRead(client);
            break;
        case Pending::EndOfStream:
            // Not a read: an empty read would relay a line nobody sent.
            CloseClient(client);
            break;
        case Pending::Nothing:
            break;
        case Pending::Failed:
            CloseClient(client);
            throw ESocketError::Failed(error, "recv");
        }
    }
}

void TServerWinSocket::RaiseRead(TServerClientWinSocket& client)
{
    if (FComponent && FComponent->OnClientRead) {
        Raise(&TServerSocket::OnClientRead, client);
        return;
    }
    // Nobody reads: drop the bytes, or the level-triggered report would repeat for ever.
    char discarded[4096];
    client.ReceiveBuf(discarded, int(sizeof discarded));
}

void TServerWinSocket::CloseClient(TServerClientWinSocket& client)
{
    if (client.FPhase != Phase::Open)
        return;
    const std::uint64_t serial = client.FSerial;
    client.FPhase = Phase::Disconnecting;
    // Unwatched while its handler runs: a nested loop inside it must not report this
    // connection again, which would close it twice.
    FPoller->Remove(client.FChannel);
    try {
        Raise(&TServerSocket::OnClientDisconnect, client);
    } catch (...) {
        // The close stops here: the connection stays open, counted and watched.
        if (TServerClientWinSocket* kept = Find(serial);
            kept && kept->FPhase == Phase::Disconnecting) {
            kept->FPhase = Phase::Open;
            FPoller->Add(kept->FChannel);
        }
        throw;
    }
    TServerClientWinSocket* closing = Find(serial);
    if (!closing)
        return; // the handler closed the server
    QMetaObject::invokeMethod(
        this, [this, serial] { Release(serial); }, Qt::QueuedConnection);
    closing->FPhase = Phase::Closed;
    StopWatching(closing->FChannel);
    closing->CloseSocket();
    ResumeAccepting();
}

int TServerWinSocket::WatchWrites(TServerClientWinSocket& client, bool writes)
{
    client.FChannel.Interest = kClientInterest | (writes ? std::uint32_t(EPOLLOUT) : 0u);
    // While disconnecting it is unwatched; the interest applies if it is watched again.
    return client.FPhase == Phase::Open ? FPoller->Update(client.FChannel) : 0;
}

void TServerWinSocket::StopWatching(Channel& channel) noexcept
{
    if (FPoller)
        FPoller->Remove(channel);
}

void TServerWinSocket::Release(std::uint64_t serial)
{
    TServerClientWinSocket* released = Find(serial);
    if (!released)
        return; // released by a close of the server meanwhile
    FBySerial.erase(serial);
    const auto at = std::find_if(FConnections.begin(), FConnections.end(),
                                 [released](const auto& c) { return c.get() == released; });
    FConnections.erase(at);
}

TServerClientWinSocket* TServerWinSocket::Find(std::uint64_t serial) const
{
    const auto found = FBySerial.find(serial);
    return found == FBySerial.end() ? nullptr : found->second;
}

void TServerWinSocket::Raise(TSocketNotifyEvent TServerSocket::*event,
                             TServerClientWinSocket& client)
{
    if (FComponent)
        (FComponent->*event)(this, &client);
}

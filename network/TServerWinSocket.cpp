#include "network/TServerWinSocket.h"

#include "network/ESocketError.h"
#include "network/ServerObserver.h"
#include "network/TServerSocket.h"
#include "network/internal/Poller.h"
#include "network/internal/SocketCalls.h"
#include "runtime/Guard.h"

#include <algorithm>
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
// How often lingering closes are checked against their time limit.
constexpr int kLingerCheckMs = 1000;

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

// Counts an event or an end-of-wakeup pass as running while it is on the stack.
class Delivering {
public:
    explicit Delivering(int& depth)
        : FDepth(++depth)
    { }
    ~Delivering() { --FDepth; }
    Delivering(const Delivering&) = delete;
    Delivering& operator=(const Delivering&) = delete;

private:
    int& FDepth;
};

} // namespace

TServerWinSocket::TServerWinSocket(TServerSocket* component)
    : FComponent(component)
{
    FListener.Handler = this;
    FLingerTimer.setInterval(kLingerCheckMs);
    connect(&FLingerTimer, &QTimer::timeout, this, [this] { SweepLingering(); });
}

TServerWinSocket::~TServerWinSocket()
{
    Detach();
    try {
        Close();
    } catch (...) {
        // The listener is closed either way; a destructor has no one to tell.
    }
    FRetired.clear();
}

TCustomWinSocket* TServerWinSocket::Connections(int index)
{
    if (index < 0 || index >= ActiveConnections())
        return nullptr;
    SweepReleased();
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
    if (!FPoller) {
        FPoller = std::make_unique<Poller>();
        FPoller->SetBatchEnd([this] { BatchEnd(); });
    }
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
    FSpare.Open();
    if (FObserver)
        FObserver->Listening(LocalPort());
}

void TServerWinSocket::Close()
{
    if (!Listening())
        return;
    // Newest first; each is closed now and destroyed once no event uses it any more.
    while (!FConnections.empty()) {
        Connection client = std::move(FConnections.back());
        FConnections.pop_back();
        client->CloseQuietly();
        Retire(std::move(client));
    }
    for (Connection& client : FLingering) {
        client->CloseQuietly();
        Retire(std::move(client));
    }
    FLingering.clear();
    FLingerTimer.stop();
    FWrites.clear();
    FCloses.clear();
    FLines.Clear();
    FOpen = 0;
    FReleasedInList = 0;
    FPoller->Remove(FListener); // a new token at the next open: old release requests lapse
    FSpare.Close();
    FAcceptPaused = false;
    DestroyRetiredIfUnused();
    const int error = CloseDescriptor(std::exchange(FListener.Fd, -1));
    if (FObserver)
        FObserver->Stopped();
    if (error)
        throw ESocketError::Failed(error, "closesocket");
}

void TServerWinSocket::ChannelReady(std::uint32_t events)
{
    if (events & EPOLLERR)
        if (const int error = TakePendingError(FListener.Fd))
            throw ESocketError::Asynchronous(error);
    // A connect handler may run a nested loop that closes the server, or reopens it.
    const std::uint64_t session = FListener.Token;
    for (int i = 0; i < kAcceptBatch; ++i) {
        bool more = false;
        guarded([&] { more = AcceptOne(); });
        if (FListener.Token != session || !more || DeliveryStopped())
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
    // Writes are gathered per wakeup already; Nagle would only hold them back further.
    const int noDelay = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    ConnectionHost& host = *this;
    FConnections.push_back(
        std::make_unique<TServerClientWinSocket>(host, fd, peer.sin_addr.s_addr));
    TServerClientWinSocket& client = *FConnections.back();
    if (client.Watch() != 0) {
        // Unwatchable (the kernel is out of memory): as if it had never been accepted.
        FConnections.pop_back();
        return false;
    }
    ++FOpen;
    if (FObserver)
        FObserver->Connected(client);
    const std::uint64_t session = FListener.Token;
    try {
        Raise(ClientEvent::Connect, client);
    } catch (...) {
        // Refused by its connect handler: gone at once, without a disconnect event. Still in
        // the list unless a nested loop closed the server meanwhile.
        if (FListener.Token == session) {
            const auto at = std::find_if(FConnections.rbegin(), FConnections.rend(),
                                         [&](const Connection& c) { return c.get() == &client; });
            if (client.Open())
                --FOpen;
            client.CloseQuietly();
            Connection refused = std::move(*at);
            FConnections.erase(std::next(at).base());
            Retire(std::move(refused));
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
    QTimer::singleShot(kAcceptRetryMs, this, [this, session = FListener.Token] {
        if (FListener.Token == session)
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

void TServerWinSocket::BatchEnd()
{
    {
        const Delivering delivering(FDelivering);
        // Every connection that got bytes is written once. Nothing here raises an event, so
        // the wakeup's lines stay in place until all are written.
        for (TServerClientWinSocket* client : std::exchange(FWrites, {}))
            client->WriteNow();
        FLines.Clear();

        // The closes this wakeup decided, each with its event and each failure its own box.
        // A box runs a nested loop, and with it maybe this pass again: hence the local list.
        for (TServerClientWinSocket* client : std::exchange(FCloses, {}))
            guarded([client] { client->CloseAsDecided(); });
        SweepReleased();
    }
    DestroyRetiredIfUnused();
    // The handlers of those closes may have sent or closed more: that is the next pass's.
    if (!FWrites.empty() || !FCloses.empty())
        FPoller->RequestBatchEnd();
}

void TServerWinSocket::Release(TServerClientWinSocket* client, std::uint64_t session)
{
    // A request from before a close of the server finds its connection gone already.
    if (FListener.Token != session || client->Released())
        return;
    client->MarkReleased();
    ++FReleasedInList;
    FPoller->RequestBatchEnd(); // one sweep of the list for all releases of this turn
}

void TServerWinSocket::SweepReleased()
{
    if (FReleasedInList == 0)
        return;
    auto kept = FConnections.begin();
    for (Connection& client : FConnections) {
        if (!client->Released())
            *kept++ = std::move(client);
        else if (client->Lingering())
            FLingering.push_back(std::move(client));
        else
            Retire(std::move(client));
    }
    FConnections.erase(kept, FConnections.end());
    FReleasedInList = 0;
}

void TServerWinSocket::SweepLingering()
{
    const auto now = std::chrono::steady_clock::now();
    auto kept = FLingering.begin();
    for (Connection& client : FLingering) {
        if (client->LingerExpired(now))
            client->CloseQuietly();
        if (client->Lingering())
            *kept++ = std::move(client);
        else
            Retire(std::move(client));
    }
    FLingering.erase(kept, FLingering.end());
    const bool lingeringInList = std::any_of(FConnections.begin(), FConnections.end(),
                                             [](const Connection& c) { return c->Lingering(); });
    if (FLingering.empty() && !lingeringInList)
        FLingerTimer.stop();
    DestroyRetiredIfUnused();
}

void TServerWinSocket::Retire(Connection connection)
{
    FRetired.push_back(std::move(connection));
}

void TServerWinSocket::DestroyRetiredIfUnused()
{
    if (FDelivering > 0 || FRetired.empty())
        return;
    // One closed while it waited in this wakeup's lists is forgotten there first.
    std::vector<TServerClientWinSocket*> listed;
    for (const Connection& client : FRetired)
        if (client->Listed())
            listed.push_back(client.get());
    if (!listed.empty()) {
        auto named = [&](TServerClientWinSocket* client) {
            return std::find(listed.begin(), listed.end(), client) != listed.end();
        };
        std::erase_if(FWrites, named);
        std::erase_if(FCloses, named);
    }
    FRetired.clear();
}

bool TServerWinSocket::Raise(ClientEvent event, TServerClientWinSocket& client)
{
    if (!FComponent)
        return false;
    const TSocketNotifyEvent& handler = event == ClientEvent::Connect ? FComponent->OnClientConnect
        : event == ClientEvent::Read                                  ? FComponent->OnClientRead
                                     : FComponent->OnClientDisconnect;
    if (!handler)
        return false;
    const Delivering delivering(FDelivering);
    handler(this, &client);
    return true;
}

bool TServerWinSocket::MakeRoom(std::size_t bytes, TServerClientWinSocket& client)
{
    // Most memory held goes first. Queues are held in whole blocks, so many are equal: then the
    // one whose kernel took nothing for longest goes first, a client that stopped reading
    // rather than one that reads but is momentarily behind. The connection whose bytes these
    // are is weighed like any other.
    auto sheddingFirst = [](const TServerClientWinSocket* a, const TServerClientWinSocket* b) {
        if (a->QueuedBytes() != b->QueuedBytes())
            return a->QueuedBytes() > b->QueuedBytes();
        return a->LastProgress() < b->LastProgress();
    };
    while (!FBudget.Fits(bytes)) {
        TServerClientWinSocket* first = &client;
        auto consider = [&](const Connection& c) {
            if (c->QueuedBytes() > 0 && sheddingFirst(c.get(), first))
                first = c.get();
        };
        std::for_each(FConnections.begin(), FConnections.end(), consider);
        std::for_each(FLingering.begin(), FLingering.end(), consider);
        first->Shed();
        if (first == &client)
            return false;
    }
    return true;
}

void TServerWinSocket::WriteAtBatchEnd(TServerClientWinSocket& client)
{
    FWrites.push_back(&client);
    FPoller->RequestBatchEnd();
}

void TServerWinSocket::CloseAtBatchEnd(TServerClientWinSocket& client)
{
    FCloses.push_back(&client);
    FPoller->RequestBatchEnd();
}

void TServerWinSocket::Closed(TServerClientWinSocket& client)
{
    QMetaObject::invokeMethod(
        this, [this, &client, session = FListener.Token] { Release(&client, session); },
        Qt::QueuedConnection);
    ResumeAccepting();
}

void TServerWinSocket::LingerStarted(TServerClientWinSocket&)
{
    if (!FLingerTimer.isActive())
        FLingerTimer.start();
}

#include "network/internal/Listener.h"

#include "network/ESocketError.h"
#include "network/ServerObserver.h"
#include "network/TServerWinSocket.h"
#include "network/internal/PlainTransport.h"
#include "network/internal/Poller.h"
#include "network/internal/SocketCalls.h"
#include "network/internal/TlsTransport.h"
#include "network/internal/WebSocketTransport.h"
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
// Of those, at most this many refused: under a flood of connects that are refused, the clients
// already admitted are still read and written between every few of them, and the flood waits
// in the accept queue, at the kernel's cost, rather than in the relay's time.
constexpr int kRefusalsPerReport = 8;
// When even the spare descriptor is gone, accepting waits this long (or until one of our own
// connections frees a descriptor) instead of spinning on a listener that stays readable.
constexpr int kAcceptRetryMs = 250;
// With port 0 and several addresses the system chooses the port at the first one, and another
// program may hold that port at a further one: the choice is made anew this many times.
constexpr int kPortChoices = 16;

static_assert(std::size_t(Refusal::NotAllowed) == 0 && std::size_t(Refusal::TooManyClients) == 1
              && std::size_t(Refusal::TooManyFromAddress) == 2
              && std::size_t(Refusal::OriginNotAllowed) == 3
              && std::size_t(RefusalCount::TlsHandshake) == 4);

// The port the system chose is taken at a further address.
struct ChosenPortTaken { };

int AcceptDescriptor(int listener, sockaddr_storage& peer)
{
    for (;;) {
        socklen_t size = sizeof peer;
        const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &size,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0 || errno != EINTR)
            return fd;
    }
}

int OpenBoundSocket(const PeerAddress& address, bool portWasChosen)
{
    const int fd = BindSocket(address);
    if (fd >= 0)
        return fd;
    if (portWasChosen && errno == EADDRINUSE)
        throw ChosenPortTaken {};
    throw ESocketError::Failed(errno, "bind");
}

int BoundPort(int fd)
{
    sockaddr_storage address {};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return 0;
    return PeerAddress::FromSocket(address).Port();
}

} // namespace

Listener::Listener(TServerWinSocket& server)
    : FServer(server)
    , FList(*this)
{ }

Listener::~Listener()
{
    FList.CloseAll();
    CloseSockets();
}

int Listener::Handle() const
{
    return Listening() ? FSockets.front()->Watch.Fd : -1;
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
        FPoller->SetBatchTimes(&FList.Counters().Batches);
    }
    ++FSession;
    FAdmission.SetPolicy(FPolicy);
    FRefused = 0;
    std::vector<PeerAddress> addresses = FBind;
    if (addresses.empty())
        addresses.emplace_back(); // all IPv4 interfaces
    for (int choice = 1;; ++choice) {
        try {
            OpenSockets(addresses, port);
            OpenWebSockets(addresses);
            break;
        } catch (const ChosenPortTaken&) {
            CloseSockets();
            if (choice == kPortChoices)
                throw ESocketError::Failed(EADDRINUSE, "bind");
        } catch (...) {
            CloseSockets();
            throw;
        }
    }
    FSpare.Open();
    if (FObserver)
        FObserver->Listening(LocalPort());
    FList.StartIoThreads();
}

void Listener::ChangePolicy(const AccessPolicy& policy)
{
    FPolicy = policy;
    if (!Listening())
        return;
    FAdmission.SetPolicy(policy);
    for (int index = 0; index < FList.ActiveConnections(); ++index)
        if (const TServerClientWinSocket* client = FList.At(index); CountsAsOpen(client->State()))
            FAdmission.CountOpen(client->Peer(), +1);
}

void Listener::OpenSockets(std::vector<PeerAddress>& addresses, int port)
{
    for (PeerAddress& address : addresses) {
        // Port 0 is the system's choice once: every address then listens on that port.
        const bool chosen = !FSockets.empty() && (port & 0xFFFF) == 0;
        address.SetPort(FSockets.empty() ? port : FPort);
        OpenSocket(address, chosen);
        if (FSockets.size() == 1)
            FPort = BoundPort(FSockets.front()->Watch.Fd);
    }
}

void Listener::OpenWebSockets(std::vector<PeerAddress>& addresses)
{
    if (!FWeb.Port)
        return;
    HttpSite site;
    site.Secure = FTls != nullptr;
    for (const QString& origin : FWeb.Origins)
        site.AllowedOrigins.append(origin.toUtf8());
    site.Page = LoadHttpPage(FWeb.PageFolder);
    FSite = std::make_shared<const HttpSite>(std::move(site));
    const bool chosen = (*FWeb.Port & 0xFFFF) == 0;
    for (PeerAddress& address : addresses) {
        address.SetPort(chosen && FWebPort != 0 ? FWebPort : *FWeb.Port);
        OpenSocket(address, chosen && FWebPort != 0, true);
        if (FWebPort == 0)
            FWebPort = BoundPort(FSockets.back()->Watch.Fd);
    }
}

void Listener::OpenSocket(const PeerAddress& address, bool portWasChosen, bool web)
{
    const int fd = OpenBoundSocket(address, portWasChosen);
    FSockets.push_back(std::make_unique<Socket>(*this, web));
    Channel& watch = FSockets.back()->Watch;
    watch.Fd = fd;
    watch.Interest = EPOLLIN; // incoming connections only
    if (const int error = FPoller->Add(watch))
        throw ESocketError::Failed(error, "epoll_ctl");
    // SOMAXCONN rather than a handful: past a small accept queue the kernel's SYN cookies leave
    // the clients of a burst believing they are connected while they are never accepted.
    if (::listen(fd, SOMAXCONN) != 0)
        throw ESocketError::Failed(errno, "listen");
}

int Listener::CloseSockets() noexcept
{
    FPort = 0;
    FWebPort = 0;
    FSite.reset();
    int firstError = 0;
    for (const std::unique_ptr<Socket>& socket : FSockets) {
        if (FPoller)
            FPoller->Remove(socket->Watch);
        if (const int error = CloseDescriptor(std::exchange(socket->Watch.Fd, -1)); !firstError)
            firstError = error;
    }
    FSockets.clear();
    return firstError;
}

void Listener::Close()
{
    if (!Listening())
        return;
    FList.CloseAll();
    FList.StopIoThreads();
    ++FSession; // old accept retries lapse
    FSpare.Close();
    FAcceptPaused = false;
    const int error = CloseSockets();
    FAdmission.Reset();
    if (FObserver)
        FObserver->Stopped();
    if (error)
        throw ESocketError::Failed(error, "closesocket");
}

void Listener::SocketReady(int fd, bool web, std::uint32_t events)
{
    if (events & EPOLLERR)
        if (const int error = TakePendingError(fd))
            throw ESocketError::Asynchronous(error);
    // A connect handler may run a nested loop that closes the server, or reopens it.
    const std::uint64_t session = FSession;
    const std::uint64_t refusedBefore = FRefused;
    for (int i = 0; i < kAcceptBatch; ++i) {
        bool more = false;
        guarded([&] { more = AcceptOne(fd, web); });
        if (FSession != session || !more || DeliveryStopped()
            || FRefused - refusedBefore >= kRefusalsPerReport)
            return;
    }
}

bool Listener::AcceptOne(int listener, bool web)
{
    sockaddr_storage address {};
    const int fd = AcceptDescriptor(listener, address);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) {
            ShedPendingConnection(listener);
            return !FAcceptPaused;
        }
        // Nothing pending, or a handshake the peer gave up: nothing happens, nothing is shown.
        return errno == ECONNABORTED || errno == EPROTO;
    }
    const PeerAddress peer = PeerAddress::FromSocket(address);
    if (const std::optional<Refusal> refusal = FAdmission.Decide(peer, FList.OpenConnections()))
        return Refuse(fd, peer, *refusal);
    // Writes are gathered per batch already; Nagle would only hold them back further.
    const int noDelay = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    if (FTls || web)
        return StartHandshake(fd, peer, web);
    TServerClientWinSocket* client = FList.Add(fd, peer);
    if (!client)
        return false;
    Welcome(*client);
    return true;
}

void Listener::Welcome(TServerClientWinSocket& client)
{
    FList.Counters().Accepted.Add(1);
    if (FObserver)
        FObserver->Connected(client);
    const TServerClientWinSocket::Id id = client.Identity();
    const std::uint64_t session = FSession;
    try {
        Raise(ClientEvent::Connect, client);
    } catch (...) {
        // Rejected by its connect handler: gone at once, without a disconnect event. Looked up
        // again, since a nested loop in the handler may have closed it, or the server.
        if (FSession == session)
            FList.Reject(id);
        throw;
    }
}

bool Listener::Admits(const TServerClientWinSocket& client)
{
    const std::optional<Refusal> refusal
        = FAdmission.Decide(client.Peer(), FList.OpenConnections());
    if (!refusal)
        return true;
    ++FRefused;
    FList.Counters().Refuse(std::size_t(*refusal));
    if (FObserver)
        FObserver->Refused(client.Peer(), *refusal);
    return false;
}

bool Listener::StartHandshake(int fd, const PeerAddress& peer, bool web)
{
    std::unique_ptr<Transport> transport;
    if (FTls)
        transport = TlsTransport::Make(*FTls, fd);
    else
        transport = std::make_unique<PlainTransport>(fd);
    if (transport && web)
        transport = std::make_unique<WebSocketTransport>(
            std::move(transport), fd, FSite, FList.HandshakeTime(), Transport::Clock::now());
    if (!transport) {
        CloseDescriptor(fd); // out of memory: as if it had never been accepted
        return false;
    }
    return FList.AddHandshaking(fd, peer, std::move(transport));
}

void Listener::RefusedInHandshake(const PeerAddress& peer, Refusal reason)
{
    ++FRefused;
    FList.Counters().Refuse(std::size_t(reason));
    if (FObserver)
        FObserver->Refused(peer, reason);
}

bool Listener::Refuse(int fd, const PeerAddress& peer, Refusal reason)
{
    CloseDescriptor(fd);
    ++FRefused;
    FList.Counters().Refuse(std::size_t(reason));
    if (FObserver)
        FObserver->Refused(peer, reason);
    return true;
}

void Listener::ShedPendingConnection(int listener)
{
    // Out of descriptors: give up the spare for a moment to take the pending connection off
    // the queue and close it at once, so the listener stops reporting it.
    if (FSpare.Held()) {
        FSpare.Close();
        sockaddr_storage peer {};
        const int fd = AcceptDescriptor(listener, peer);
        FList.Counters().Refused[std::size_t(RefusalCount::OutOfDescriptors)].Add(fd >= 0);
        CloseDescriptor(fd);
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
    WatchSockets(0);
    QTimer::singleShot(kAcceptRetryMs, &FContext, [this, session = FSession] {
        if (FSession == session)
            DescriptorFreed();
    });
}

void Listener::WatchSockets(std::uint32_t interest)
{
    for (const std::unique_ptr<Socket>& socket : FSockets) {
        socket->Watch.Interest = interest;
        FPoller->Update(socket->Watch);
    }
}

void Listener::DescriptorFreed()
{
    if (!FAcceptPaused || !Listening())
        return;
    FAcceptPaused = false;
    FSpare.Open();
    WatchSockets(EPOLLIN);
}

void Listener::OpenConnectionsChanged(const TServerClientWinSocket& client, int change)
{
    FAdmission.CountOpen(client.Peer(), change);
    FList.Counters().Clients[client.Carrier().Kind()].Add(change);
}

bool Listener::Raise(ClientEvent event, TServerClientWinSocket& client)
{
    const ConnectionList::Delivery delivering(FList);
    return FServer.RaiseClientEvent(event, client);
}

#include "network/internal/ConnectionList.h"

#include "network/ServerObserver.h"
#include "network/internal/IoThreads.h"
#include "network/internal/PlainTransport.h"
#include "network/internal/Poller.h"
#include "runtime/Guard.h"

#include <QtGlobal>
#include <algorithm>
#include <new>
#include <system_error>

namespace {

// How often lingering closes are checked against their time limit.
constexpr int kLingerCheckMs = 1000;
// How often TLS handshakes are checked against theirs.
constexpr int kHandshakeCheckMs = 250;
// How often the clients' transports' own timers (keep-alives of many seconds) are looked at.
constexpr int kTransportTimerCheckMs = 1000;

} // namespace

ConnectionList::Delivery::Delivery(ConnectionList& list)
    : FList(list)
{
    ++FList.FDelivering;
}

ConnectionList::Delivery::~Delivery()
{
    --FList.FDelivering;
}

ConnectionList::ConnectionList(ListOwner& owner)
    : FOwner(owner)
    , FIoThreads(IoThreads::DefaultCount())
    , FHandshakeSteps([this](TServerClientWinSocket& client, Transport::Step step) {
        HandshakeStepBack(client, step);
    })
    , FResumes([this](Id id) { ResumeReading(id); })
{
    FLingerTimer.setInterval(kLingerCheckMs);
    QObject::connect(&FLingerTimer, &QTimer::timeout, &FContext, [this] { SweepLingering(); });
    FHandshakeTimer.setInterval(kHandshakeCheckMs);
    QObject::connect(&FHandshakeTimer, &QTimer::timeout, &FContext, [this] { SweepHandshakes(); });
    FTransportTimer.setInterval(kTransportTimerCheckMs);
    QObject::connect(&FTransportTimer, &QTimer::timeout, &FContext,
                     [this] { SweepTransportTimers(); });
}

ConnectionList::~ConnectionList()
{
    CloseAll();
    FRetired.clear();
}

TServerClientWinSocket* ConnectionList::At(int index) const
{
    if (index < 0 || index >= ActiveConnections())
        return nullptr;
    return FConnections[std::size_t(index)].get();
}

TServerClientWinSocket* ConnectionList::Add(int fd, const PeerAddress& peer)
{
    ConnectionHost& host = *this;
    auto connection = std::make_unique<TServerClientWinSocket>(
        host, FNextId++, fd, peer, std::in_place_type<PlainTransport>, fd);
    ++FOpenConnections; // it is open from the start; closing it below takes the count back
    FOwner.OpenConnectionsChanged(*connection, +1);
    if (connection->Watch() != 0) {
        // Unwatchable (the kernel is out of memory): as if it had never been accepted.
        connection->CloseQuietly();
        return nullptr;
    }
    FConnections.push_back(std::move(connection));
    return FConnections.back().get();
}

void ConnectionList::Reject(Id id)
{
    const auto at = Find(id);
    if (at == FConnections.end() || !CountsAsOpen((*at)->State()))
        return; // closed meanwhile, with its event: its release is on its way
    (*at)->CloseQuietly();
    Connection rejected = std::move(*at);
    FConnections.erase(at);
    Retire(std::move(rejected));
    DestroyRetiredIfUnused();
}

void ConnectionList::CloseAll()
{
    ++FGeneration;
    FReleases.clear();
    // No step of a handshake runs on an io thread any more once this returns.
    FHandshakeSteps.Forget();
    // Newest first; each is closed now and destroyed once no event uses it any more.
    while (!FConnections.empty()) {
        Connection connection = std::move(FConnections.back());
        FConnections.pop_back();
        connection->CloseFor(DisconnectCause::Stop);
        Retire(std::move(connection));
    }
    for (std::vector<Connection>* quiet : {&FHandshaking, &FLingering}) {
        for (Connection& connection : *quiet) {
            connection->CloseFor(DisconnectCause::Stop);
            Retire(std::move(connection));
        }
        quiet->clear();
    }
    FHandshakeTimer.stop();
    FTransportTimer.stop();
    FWrites.clear();
    FCloses.clear();
    FReads.clear();
    FLines.Clear();
    FResumes.Clear();
    Q_ASSERT(FOpenConnections == 0 && FLingeringCount == 0);
    DestroyRetiredIfUnused();
}

void ConnectionList::EndBatch()
{
    const std::vector<std::exception_ptr> failures = RunBatchWork();
    DestroyRetiredIfUnused();
    // The handlers of those closes may have sent or closed more: that is the next pass's.
    if (!FWrites.empty() || !FCloses.empty() || !FReads.empty())
        Readiness().RequestBatchEnd();
    // Each failure its own box, opened only now that the pass holds no connection: a box left
    // open would otherwise count as a delivery for as long as it stays, and every connection
    // closed meanwhile would wait, undestroyed, for it to be dismissed.
    for (const std::exception_ptr& failure : failures)
        HandleException(failure);
}

std::vector<std::exception_ptr> ConnectionList::RunBatchWork()
{
    const Delivery delivering(*this);
    std::vector<std::exception_ptr> failures;
    ReadHeldBytes(failures);
    // Every connection that got bytes is written once, before any close: nothing here raises
    // an event, so the batch's lines stay in place until all are written. A write that fails
    // on its way (out of memory) leaves the lines, and every connection not yet written
    // listed for the next pass: a range is never left pointing into a store that is emptied.
    WriteBatch(std::exchange(FWrites, {}));
    FLines.Clear();
    // The closes this batch decided, each with its event. A handler's nested loop may run this
    // pass again: hence the local list.
    for (TServerClientWinSocket* client : std::exchange(FCloses, {})) {
        client->ListedForClose = false;
        try {
            client->CloseAsDecided();
        } catch (...) {
            failures.push_back(std::current_exception());
        }
    }
    SweepLingering();
    return failures;
}

void ConnectionList::SetIoThreads(int count)
{
    count = std::max(count, 1);
    if (count == FIoThreads)
        return;
    FIoThreads = count;
    if (FIoThreadsWanted)
        StartIoThreads();
}

void ConnectionList::StartIoThreads()
{
    FIoThreadsWanted = true;
    if (FIoThreadPool && FIoThreadPool->Asked() == FIoThreads
        && FIoThreadPool->StartFailure().isEmpty())
        return;
    FIoThreadPool.reset();
    FCounters.WriteThreads.Set(1);
    if (FIoThreads <= 1)
        return;
    QString failure;
    try {
        FIoThreadPool = std::make_unique<IoThreadPool>(FIoThreads);
        failure = FIoThreadPool->StartFailure();
    } catch (const std::bad_alloc&) {
        failure
            = QString::fromStdString(std::make_error_code(std::errc::not_enough_memory).message());
    }
    FCounters.WriteThreads.Set(FIoThreadPool ? FIoThreadPool->Threads() : 1);
    if (!failure.isEmpty())
        if (ServerObserver* observer = Observer())
            observer->IoThreadsStarted(FIoThreadPool ? FIoThreadPool->Threads() : 1, FIoThreads,
                                       failure);
}

void ConnectionList::StopIoThreads()
{
    FIoThreadsWanted = false;
    FIoThreadPool.reset();
    FCounters.WriteThreads.Set(0);
}

void ConnectionList::WriteBatch(std::vector<TServerClientWinSocket*> clients)
{
    try {
        const int threads = FIoThreadPool ? FIoThreadPool->Threads() : 1;
        if (threads > 1 && clients.size() >= IoThreads::SharedFrom(threads)) {
            WriteShared(clients);
            return;
        }
        for (TServerClientWinSocket* client : clients) {
            client->Writes().Flush();
            client->ListedForWrite = false;
        }
    } catch (...) {
        Relist(clients);
        throw;
    }
}

void ConnectionList::Relist(const std::vector<TServerClientWinSocket*>& clients)
{
    for (TServerClientWinSocket* client : clients)
        if (client->ListedForWrite)
            FWrites.push_back(client);
    if (!FWrites.empty())
        Readiness().RequestBatchEnd();
}

void ConnectionList::WriteShared(const std::vector<TServerClientWinSocket*>& clients)
{
    // Held for this batch only, and only the parts in use: a burst to many clients leaves
    // little behind.
    std::vector<PreparedWrite> writes(clients.size());
    std::vector<iovec> parts;
    parts.reserve(clients.size());
    for (std::size_t i = 0; i < clients.size(); ++i) {
        iovec room[PreparedWrite::kMostParts];
        clients[i]->Writes().Prepare(writes[i], room);
        parts.insert(parts.end(), room, room + writes[i].Count);
    }
    for (std::size_t i = 0, from = 0; i < clients.size(); from += std::size_t(writes[i++].Count))
        writes[i].Parts = parts.data() + from;
    // While the io threads send, the batch's lines, the queues and everything shared hold still:
    // this thread only sends its share and waits.
    FIoThreadPool->Run(clients.size(),
                       [&](std::size_t i) { clients[i]->Writes().Send(writes[i]); });
    // In the batch's order, what every kernel took before anything is kept: keeping may shed
    // a connection further on, whose queue must already be without what it sent.
    for (std::size_t i = 0; i < clients.size(); ++i)
        clients[i]->Writes().TakeSent(writes[i]);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        if (writes[i].Goes)
            clients[i]->Writes().Finish();
        clients[i]->ListedForWrite = false;
    }
}

bool ConnectionList::Raise(ClientEvent event, TServerClientWinSocket& client)
{
    return FOwner.Raise(event, client);
}

bool ConnectionList::MakeRoom(std::size_t bytes, TServerClientWinSocket& client)
{
    // Most memory held goes first. Queues are held in whole blocks, so many are equal: then the
    // one whose kernel took nothing for longest goes first, a client that stopped reading
    // rather than one that reads but is momentarily behind. The connection whose bytes these
    // are is weighed like any other; one whose close is decided has nothing more to give.
    auto sheddingFirst = [](const TServerClientWinSocket* a, const TServerClientWinSocket* b) {
        if (a->QueuedBytes() != b->QueuedBytes())
            return a->QueuedBytes() > b->QueuedBytes();
        return a->LastProgress() < b->LastProgress();
    };
    while (!FBudget.Fits(bytes)) {
        TServerClientWinSocket* first = &client;
        auto consider = [&](const Connection& c) {
            const bool canGive
                = c->State() == ConnectionState::Open || c->State() == ConnectionState::Lingering;
            if (canGive && c->QueuedBytes() > 0 && sheddingFirst(c.get(), first))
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

void ConnectionList::WriteAtBatchEnd(TServerClientWinSocket& client)
{
    client.ListedForWrite = true;
    FWrites.push_back(&client);
    Readiness().RequestBatchEnd();
}

void ConnectionList::CloseAtBatchEnd(TServerClientWinSocket& client)
{
    if (client.ListedForClose)
        return;
    client.ListedForClose = true;
    FCloses.push_back(&client);
    Readiness().RequestBatchEnd();
}

void ConnectionList::ResumeReadingAt(TServerClientWinSocket& client,
                                     std::chrono::steady_clock::time_point when)
{
    FResumes.ResumeAt(client.Identity(), when);
}

void ConnectionList::ResumeReading(Id id)
{
    // By id: a connection that left meanwhile is simply not found.
    const auto at = Find(id);
    if (at != FConnections.end())
        (*at)->ResumeReading();
}

void ConnectionList::StateChanged(TServerClientWinSocket& client, ConnectionState from,
                                  ConnectionState to)
{
    if (CountsAsOpen(from) != CountsAsOpen(to)) {
        const int change = CountsAsOpen(to) ? 1 : -1;
        FOpenConnections += change;
        FOwner.OpenConnectionsChanged(client, change);
    }
    CountEnd(client, from, to);
    if (to == ConnectionState::Lingering && ++FLingeringCount == 1)
        FLingerTimer.start();
    if (from == ConnectionState::Lingering && --FLingeringCount == 0)
        FLingerTimer.stop();
    if (from == ConnectionState::Handshaking && client.Carrier().HasTimer()
        && !FTransportTimer.isActive())
        FTransportTimer.start();
    if (from == ConnectionState::Disconnecting && !CountsAsOpen(to)) {
        PostRelease(client.Identity());
        FOwner.DescriptorFreed();
    }
}

void ConnectionList::CountEnd(TServerClientWinSocket& client, ConnectionState from,
                              ConnectionState to)
{
    // A client's own end with lines still waiting for it counts once its linger is over: as its
    // own if they all went, else as whatever cut them off.
    const bool pending
        = to == ConnectionState::Lingering && client.End().Cause() == DisconnectCause::Client;
    if (client.End().Counted || from == ConnectionState::Handshaking || pending
        || (to != ConnectionState::Closed && to != ConnectionState::Lingering))
        return;
    client.End().Counted = true;
    FCounters.Disconnect(client.End().Cause());
}

void ConnectionList::PostRelease(Id id)
{
    FReleases.push_back(id);
    if (FReleases.size() > 1)
        return; // one request processes every release of this turn
    QMetaObject::invokeMethod(
        &FContext, [this, generation = FGeneration] { ProcessReleases(generation); },
        Qt::QueuedConnection);
}

void ConnectionList::ProcessReleases(std::uint64_t generation)
{
    // A request from before a close of the server finds its connections gone already.
    if (generation != FGeneration || FReleases.empty())
        return;
    std::vector<Id> released = std::exchange(FReleases, {});
    std::sort(released.begin(), released.end());
    auto isReleased = [&](const Connection& c) {
        return !CountsAsOpen(c->State()) && c->State() != ConnectionState::Disconnecting
            && std::binary_search(released.begin(), released.end(), c->Identity());
    };
    auto kept = FConnections.begin();
    for (Connection& connection : FConnections) {
        if (!isReleased(connection))
            *kept++ = std::move(connection);
        else if (connection->State() == ConnectionState::Lingering)
            FLingering.push_back(std::move(connection));
        else
            Retire(std::move(connection));
    }
    FConnections.erase(kept, FConnections.end());
    DestroyRetiredIfUnused();
}

void ConnectionList::SweepLingering()
{
    const auto now = std::chrono::steady_clock::now();
    auto kept = FLingering.begin();
    for (Connection& connection : FLingering) {
        if (connection->TimeIsUp(now))
            connection->CloseFor(DisconnectCause::LingerTimeout);
        if (connection->State() == ConnectionState::Lingering)
            *kept++ = std::move(connection);
        else
            Retire(std::move(connection));
    }
    FLingering.erase(kept, FLingering.end());
    DestroyRetiredIfUnused();
}

void ConnectionList::SweepTransportTimers()
{
    const auto now = Transport::Clock::now();
    // By id: a handler's nested loop may release connections while the sweep goes on.
    std::vector<Id> due;
    for (const Connection& connection : FConnections)
        if (connection->Carrier().HasTimer() && CountsAsOpen(connection->State()))
            due.push_back(connection->Identity());
    {
        const Delivery delivering(*this);
        for (const Id id : due)
            if (const auto at = Find(id); at != FConnections.end())
                guarded([&] { (*at)->TransportTimer(now); });
    }
    DestroyRetiredIfUnused();
}

void ConnectionList::Retire(Connection connection)
{
    FRetired.push_back(std::move(connection));
}

void ConnectionList::DestroyRetiredIfUnused()
{
    if (FDelivering > 0 || FRetired.empty())
        return;
    // One closed while it waited in this batch's lists is forgotten there first.
    std::vector<TServerClientWinSocket*> listed;
    for (const Connection& connection : FRetired)
        if (connection->ListedForWrite || connection->ListedForClose || connection->ListedForRead)
            listed.push_back(connection.get());
    if (!listed.empty()) {
        auto named = [&](TServerClientWinSocket* client) {
            return std::find(listed.begin(), listed.end(), client) != listed.end();
        };
        std::erase_if(FWrites, named);
        std::erase_if(FCloses, named);
        std::erase_if(FReads, named);
    }
    FRetired.clear();
}

std::vector<ConnectionList::Connection>::iterator ConnectionList::Find(Id id)
{
    const auto at
        = std::lower_bound(FConnections.begin(), FConnections.end(), id,
                           [](const Connection& c, Id wanted) { return c->Identity() < wanted; });
    return at != FConnections.end() && (*at)->Identity() == id ? at : FConnections.end();
}

// --- bytes the transports hold ------------------------------------------------------------

void ConnectionList::ReadAtBatchEnd(TServerClientWinSocket& client)
{
    client.ListedForRead = true;
    FReads.push_back(&client);
    Readiness().RequestBatchEnd();
}

void ConnectionList::ReadHeldBytes(std::vector<std::exception_ptr>& failures)
{
    // Before the writes, so that what these reads relay goes out in this pass too.
    for (TServerClientWinSocket* client : std::exchange(FReads, {})) {
        client->ListedForRead = false;
        try {
            client->ReadHeldBytes();
        } catch (...) {
            failures.push_back(std::current_exception());
        }
    }
}

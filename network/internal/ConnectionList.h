#pragma once

#include "network/internal/LayerOnly.h"

#include "network/ServerSettings.h"
#include "network/internal/BatchLines.h"
#include "network/internal/ConnectionHost.h"
#include "network/internal/HandshakeSteps.h"
#include "network/internal/IoThreadPool.h"
#include "network/internal/OutputBudget.h"
#include "network/internal/ReadResumes.h"
#include "network/internal/TServerClientWinSocket.h"
#include "network/internal/Transport.h"

#include <QObject>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

// What the connection list needs from the server that owns it.
class ListOwner {
public:
    virtual bool Raise(ClientEvent event, TServerClientWinSocket& client) = 0;
    virtual ServerObserver* Observer() = 0;
    virtual Poller& Readiness() = 0;
    // A client's close has freed a descriptor: accepting may resume.
    virtual void DescriptorFreed() = 0;
    // A connection has become a client (its TLS handshake is done): its connect event.
    virtual void Welcome(TServerClientWinSocket& client) = 0;
    // Whether a connection whose TLS handshake is done may still become a client: the limits
    // did not count it while it was in its handshake. A refusal is reported here.
    virtual bool Admits(const TServerClientWinSocket& client) = 0;
    // A connection from peer was refused in its handshake (a page of another origin).
    virtual void RefusedInHandshake(const PeerAddress& peer, Refusal reason) = 0;
    // Reads per second a connection may make, 0 for no limit.
    virtual int ReadRate() const = 0;
    // client began (+1) or stopped (-1) counting as open.
    virtual void OpenConnectionsChanged(const TServerClientWinSocket& client, int change) = 0;

protected:
    ~ListOwner() = default;
};

// The one owner of a server's connections and of everything about them that is not a single
// connection's own: the list in accept order, the lingering and the retired connections, the
// writes and closes of the current batch, the open count and the events on the stack.
//
// A connection whose disconnect is over posts its release, which names it by its id; when the
// release is processed the connection leaves the list, for the lingering ones if it still
// writes, otherwise for the retired ones. Connections are destroyed only while no event is being
// delivered, so a handler's nested event loop never frees one that code further up the stack
// still uses. Every batch of the poller ends with EndBatch(): every connection that got bytes is
// written once, then the closes the batch decided run with their events.
class ConnectionList final : private ConnectionHost {
public:
    using Id = TServerClientWinSocket::Id;

    explicit ConnectionList(ListOwner& owner);
    ~ConnectionList();
    ConnectionList(const ConnectionList&) = delete;
    ConnectionList& operator=(const ConnectionList&) = delete;

    // The connections in the list, oldest first, those whose release is pending included.
    int ActiveConnections() const { return int(FConnections.size()); }
    TServerClientWinSocket* At(int index) const;
    // The connections still open to handlers: neither leaving nor gone.
    int OpenConnections() const { return FOpenConnections; }
    // Connection objects not yet destroyed: the list, the lingering closes, and the closed ones
    // that wait until no event is being delivered.
    int HeldConnections() const
    {
        return int(FConnections.size() + FHandshaking.size() + FLingering.size() + FRetired.size());
    }
    OutputBudget& Budget() override { return FBudget; }
    const OutputBudget& Budget() const { return FBudget; }
    ServerCounters& Counters() override { return FCounters; }
    const ServerCounters& Counters() const { return FCounters; }
    std::chrono::milliseconds LingerTime() const override { return FLingerTime; }
    int ReadRate() const override { return FOwner.ReadRate(); }
    void SetLingerTime(std::chrono::milliseconds time) { FLingerTime = time; }
    // The threads that write at the end of a batch, this one among them; 1: this one alone.
    int IoThreads() const { return FIoThreads; }
    // While the server listens, a changed count starts the threads anew at once.
    void SetIoThreads(int count);
    // The server listens: the io threads start now, never inside a batch. Those that
    // fail to start are reported once and the writes are shared among the rest.
    void StartIoThreads();
    // The server stopped listening: its io threads end.
    void StopIoThreads();
    std::chrono::milliseconds HandshakeTime() const override { return FHandshakeTime; }
    void SetHandshakeTime(std::chrono::milliseconds time) { FHandshakeTime = time; }

    // Appends a connection accepted on fd and watches it; nullptr when it cannot be watched.
    TServerClientWinSocket* Add(int fd, const PeerAddress& peer);
    // Takes a connection accepted on fd into its transport's handshake, outside the list until the
    // handshake is done; false when it cannot be watched.
    bool AddHandshaking(int fd, const PeerAddress& peer, std::unique_ptr<Transport> transport);
    // Its connect handler rejected the connection (raised): it goes at once, without an event,
    // unless it has already closed meanwhile (in a nested event loop of that handler).
    void Reject(Id id);
    // Closes every connection without events, newest first, and forgets the batch's work.
    void CloseAll();
    // The work at the end of each batch of the poller.
    void EndBatch();

    // Marks an event as running while it is alive.
    class Delivery {
    public:
        explicit Delivery(ConnectionList& list);
        ~Delivery();
        Delivery(const Delivery&) = delete;
        Delivery& operator=(const Delivery&) = delete;

    private:
        ConnectionList& FList;
    };

private:
    using Connection = std::unique_ptr<TServerClientWinSocket>;

    // ConnectionHost
    bool Raise(ClientEvent event, TServerClientWinSocket& client) override;
    ServerObserver* Observer() override { return FOwner.Observer(); }
    Poller& Readiness() override { return FOwner.Readiness(); }
    BatchLines& Lines() override { return FLines; }
    bool MakeRoom(std::size_t bytes, TServerClientWinSocket& client) override;
    void WriteAtBatchEnd(TServerClientWinSocket& client) override;
    bool StepsHandshakesAway() const override;
    void StepHandshakeAway(TServerClientWinSocket& client) override;
    void HandshakeStepBack(TServerClientWinSocket& client, Transport::Step step);
    void HandshakeDone(TServerClientWinSocket& client) override;
    void HandshakeFailed(TServerClientWinSocket& client, const QString& reason) override;
    void ReadAtBatchEnd(TServerClientWinSocket& client) override;
    void CloseAtBatchEnd(TServerClientWinSocket& client) override;
    void ResumeReadingAt(TServerClientWinSocket& client,
                         std::chrono::steady_clock::time_point when) override;
    void ResumeReading(Id id);
    void StateChanged(TServerClientWinSocket& client, ConnectionState from,
                      ConnectionState to) override;

    // The writes, then the closes; the closes' failures are handed back for their boxes.
    std::vector<std::exception_ptr> RunBatchWork();
    // Every connection that got bytes, written once: by this thread alone, one after another,
    // or, when there are enough of them, by the io threads, each connection by one of them.
    void WriteBatch(std::vector<TServerClientWinSocket*> clients);
    void WriteShared(const std::vector<TServerClientWinSocket*>& clients);
    // Those of clients still listed go back on the list of writes, for the next pass.
    void Relist(const std::vector<TServerClientWinSocket*>& clients);
    // Counts a client's disconnect once, by its cause, when it stops being one.
    void CountEnd(TServerClientWinSocket& client, ConnectionState from, ConnectionState to);
    void PostRelease(Id id);
    void ProcessReleases(std::uint64_t generation);
    void SweepLingering();
    void SweepHandshakes();
    // The timers of the clients' transports (keep-alives), one sweep for all.
    void SweepTransportTimers();
    Connection TakeHandshaking(TServerClientWinSocket& client);
    // Closes a connection in its handshake without any event; it is destroyed at the end of
    // the batch, after the call that reported it has returned.
    void DropHandshaking(TServerClientWinSocket& client);
    void ReadHeldBytes(std::vector<std::exception_ptr>& failures);
    void Retire(Connection connection);
    void DestroyRetiredIfUnused();
    std::vector<Connection>::iterator Find(Id id);

    ListOwner& FOwner;
    ServerCounters FCounters;
    // Before the connections: they use both until they are destroyed.
    OutputBudget FBudget;
    BatchLines FLines;
    std::vector<Connection> FConnections; // accept order, so ascending ids
    std::vector<Connection> FHandshaking; // handshakes under way, not yet clients
    std::vector<Connection> FLingering; // released, still writing what waited for them
    std::vector<Connection> FRetired; // closed, to be destroyed once nothing uses them
    std::vector<TServerClientWinSocket*> FWrites; // to write at the end of this batch
    std::vector<TServerClientWinSocket*> FCloses; // to close at the end of this batch
    std::vector<TServerClientWinSocket*> FReads; // held bytes to read at the end of this batch
    std::vector<Id> FReleases; // posted, not yet processed
    int FIoThreads;
    // Before the pool: a pool that ends runs the steps still posted to it.
    HandshakeSteps FHandshakeSteps;
    std::unique_ptr<IoThreadPool> FIoThreadPool; // while listening with more than one thread
    bool FIoThreadsWanted = false; // listening: a changed count starts them at once
    Id FNextId = 1;
    std::uint64_t FGeneration = 0; // changes at every CloseAll: older releases lapse
    int FOpenConnections = 0;
    int FLingeringCount = 0;
    int FDelivering = 0; // events and end-of-batch passes on the stack
    std::chrono::milliseconds FLingerTime = ServerSettings::kDefaultLingerTime;
    std::chrono::milliseconds FHandshakeTime = ServerSettings::kDefaultHandshakeTime;
    QObject FContext; // what posted releases and the linger timer run on
    QTimer FLingerTimer;
    QTimer FHandshakeTimer; // runs while handshakes are under way: one sweep for all
    QTimer FTransportTimer; // runs once a client's transport has a timer, until the close
    ReadResumes FResumes;
};

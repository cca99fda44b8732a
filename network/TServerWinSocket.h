#pragma once

#include "network/internal/Channel.h"
#include "network/internal/ConnectionHost.h"
#include "network/internal/Descriptors.h"
#include "network/internal/OutputBudget.h"
#include "network/internal/TServerClientWinSocket.h"
#include "network/internal/WakeupLines.h"
#include "runtime/Event.h"

#include <QTimer>
#include <cstdint>
#include <memory>
#include <vector>

class Poller;
class ServerObserver;
class TServerSocket;

// The listening socket of a TServerSocket and the list of the connections it accepted, oldest
// first. Client events go to the component's handlers with this object as Sender.
//
// A connection's life: accepted, appended, watched, then its connect event. At end of stream,
// a failed call or an error report its disconnect event runs while it is still open and
// counted; right after the handler returns a release request is posted, and the connection
// leaves the list when the request is processed. Closing the server drops every connection
// without events.
//
// Each wakeup ends with one pass over what it left to do: every connection that got bytes is
// written once, the closes it decided run with their events, released connections leave the
// list in one sweep. Connection objects are destroyed only when no event is being delivered,
// so a handler's nested event loop never frees one that code further up the stack still uses.
class TServerWinSocket : public TObject, private ConnectionHost, private ChannelHandler {
    Q_OBJECT

public:
    explicit TServerWinSocket(TServerSocket* component);
    // Closes like Close() without any event; raises nothing.
    ~TServerWinSocket() override;

    // Every connection in the list, those whose release is pending included.
    int ActiveConnections() const { return int(FConnections.size()) - FReleasedInList; }
    // The connection at index (0 is the oldest); nullptr outside the list.
    TCustomWinSocket* Connections(int index);
    // The connections that are open: those whose close has not begun.
    int OpenConnections() const { return FOpen; }

    bool Listening() const { return FListener.Fd >= 0; }
    // The bound TCP port while listening (the system's choice for port 0), else 0.
    int LocalPort() const;
    // The listening descriptor, -1 while stopped.
    int SocketHandle() const { return FListener.Fd; }
    // Wakeups of the poller so far: lets tests and the benchmark see that nothing spins.
    std::uint64_t Wakeups() const;

    // The bound on bytes waiting in all connections' queues together, and what waits now.
    std::size_t OutputLimit() const { return FBudget.Limit(); }
    void SetOutputLimit(std::size_t bytes) { FBudget.SetLimit(bytes); }
    std::size_t QueuedOutput() const { return FBudget.Used(); }

    // Opens the listener on the low 16 bits of port (all IPv4 interfaces). Nothing happens
    // while listening. A failed bind or listen closes the new socket, then raises.
    void Listen(int port);
    // Drops every connection, newest first, without events, then closes the listener.
    // Raises ESocketError for "closesocket" when the listener's close fails.
    void Close();
    // Whoever records this server's events from now on (nullptr: nobody); not owned.
    void SetObserver(ServerObserver* observer) { FObserver = observer; }
    // From now on no event reaches the component's handlers.
    void Detach() { FComponent = nullptr; }

private:
    using Connection = std::unique_ptr<TServerClientWinSocket>;

    void ChannelReady(std::uint32_t events) override; // the listener
    bool AcceptOne();
    void ShedPendingConnection();
    void PauseAccepting();
    void ResumeAccepting();

    void BatchEnd();
    void Release(TServerClientWinSocket* client, std::uint64_t session);
    void SweepReleased();
    void SweepLingering();
    void Retire(Connection connection);
    void DestroyRetiredIfUnused();

    // ConnectionHost
    bool Raise(ClientEvent event, TServerClientWinSocket& client) override;
    Poller& Readiness() override { return *FPoller; }
    ServerObserver* Observer() override { return FObserver; }
    WakeupLines& Lines() override { return FLines; }
    OutputBudget& Budget() override { return FBudget; }
    bool MakeRoom(std::size_t bytes, TServerClientWinSocket& client) override;
    void WriteAtBatchEnd(TServerClientWinSocket& client) override;
    void CloseAtBatchEnd(TServerClientWinSocket& client) override;
    void CloseBegun(TServerClientWinSocket&) override { --FOpen; }
    void CloseRefused(TServerClientWinSocket&) override { ++FOpen; }
    void Closed(TServerClientWinSocket& client) override;
    void LingerStarted(TServerClientWinSocket& client) override;

    TServerSocket* FComponent;
    ServerObserver* FObserver = nullptr;
    // Before the connections: they use both until they are destroyed.
    OutputBudget FBudget;
    std::unique_ptr<Poller> FPoller;
    WakeupLines FLines;
    Channel FListener; // its token names the session: it changes at every open and close
    SpareDescriptor FSpare;
    bool FAcceptPaused = false;
    int FOpen = 0;
    int FReleasedInList = 0;
    int FDelivering = 0; // events and end-of-wakeup passes on the stack
    std::vector<Connection> FConnections; // accept order
    std::vector<TServerClientWinSocket*> FWrites; // to write at the end of this wakeup
    std::vector<TServerClientWinSocket*> FCloses; // to close at the end of this wakeup
    std::vector<Connection> FLingering; // released, still writing what waited for them
    std::vector<Connection> FRetired; // closed, to be destroyed once nothing uses them
    QTimer FLingerTimer;
};

#pragma once

#include "network/AccessPolicy.h"
#include "network/LineOutlet.h"
#include "network/PeerAddress.h"
#include "network/ServerSettings.h"
#include "network/TCustomWinSocket.h"
#include "network/TlsSettings.h"
#include "runtime/Event.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

enum class ClientEvent : std::uint8_t;
class Listener;
class ServerObserver;
struct ServerCounters;
class TServerClientWinSocket;
class TServerSocket;

// The listening socket of a TServerSocket and the list of the connections it accepted, oldest
// first. Client events go to the component's handlers with this object as Sender.
//
// A connection's life: accepted, appended, watched, then its connect event. At end of stream,
// a failed call or an error report its disconnect event runs while it is still open and
// counted; right after the handler returns a release request is posted, and the connection
// leaves the list when the request is processed. Closing the server drops every connection
// without events. (network/internal/ConnectionState.h draws the whole life.)
class TServerWinSocket : public TObject {
    Q_OBJECT

public:
    explicit TServerWinSocket(TServerSocket* component);
    // Closes like Close() without any event; raises nothing.
    ~TServerWinSocket() override;

    // Every connection in the list, those whose release is pending included.
    int ActiveConnections() const;
    // The connection at index (0 is the oldest); nullptr outside the list.
    TCustomWinSocket* Connections(int index) const;
    // The connections that are open: those whose close has not begun.
    int OpenConnections() const;
    // Connection objects not yet destroyed, closed ones waiting to be destroyed included.
    int HeldConnections() const;

    bool Listening() const;
    // The bound TCP port while listening (the system's choice for port 0), else 0.
    int LocalPort() const;
    // The listening descriptor, -1 while stopped.
    int SocketHandle() const;
    // The poller's batches so far, one per wakeup: lets tests and the benchmark see that
    // nothing spins.
    std::uint64_t Batches() const;

    // The bound on bytes waiting in all connections' queues together, and what waits now.
    std::size_t OutputLimit() const;
    std::size_t QueuedOutput() const;
    // Bytes held outside the connections' queues on the clients' behalf, such as lines on their
    // way to other relays, counted against the same bound: false, with nothing taken, when they
    // do not fit. Every byte taken is given back.
    bool TakeOutput(std::size_t bytes);
    void GiveOutput(std::size_t bytes);
    // The threads that write to the connections at the end of a batch, the GUI thread among
    // them; with 1 it writes alone. Events are raised on the GUI thread whatever the count.
    int IoThreads() const;

    // Everything the server is configured with, at once. The addresses and the access policy
    // apply from the next Listen; the TLS files to the connections accepted from now on (a
    // connection over TLS becomes a client, with its connect event, only once its handshake is
    // done; one that fails or takes too long is closed without any event and reported to the
    // observer); the io threads (when given) at once, also while listening; the bounds at once;
    // the web port from the next Listen.
    // Raises ESocketError with one line when the TLS files are unusable, before anything is
    // changed.
    void Configure(const ServerSettings& settings);
    // Whom the server admits now (while listening) or once it listens, as last set or changed.
    const AccessPolicy& Access() const;
    // What the server has counted of its clients since it was made.
    const ServerCounters& Counters() const;
    // What a listening server may change without dropping anyone: whom it admits and how fast
    // it reads the clients that connect from now on, and, when given, the TLS files of the
    // handshakes that start from now on. Clients already connected stay, also those it would
    // refuse now. Raises as Configure does when the TLS files are unusable, before anything is
    // changed.
    void Reconfigure(const AccessPolicy& policy, const std::optional<TlsSettings>& tls);
    // Connections refused since the server last opened.
    std::uint64_t RefusedConnections() const;

    // Opens the listener on the low 16 bits of port at every bound address (port 0: one port of
    // the system's choice for all). Nothing happens while listening. A failed bind or listen
    // closes every new socket, then raises.
    void Listen(int port);
    // Drops every connection, newest first, without events, then closes the listener.
    // Raises ESocketError for "closesocket" when the listener's close fails.
    void Close();
    // Whoever records this server's events from now on (nullptr: nobody); not owned.
    void SetObserver(ServerObserver* observer);
    // Where the relay's lines go: at first, and after SetLines(nullptr), straight to the
    // clients (SendToClients); otherwise outlet, not owned.
    LineOutlet& Lines() { return *FLines; }
    void SetLines(LineOutlet* outlet) { FLines = outlet ? outlet : &FClients; }
    // Sends line to every connection of the list, from index 0 (the oldest) to the last, asking
    // the count anew before each send. A closed connection is sent nothing.
    void SendToClients(QByteArrayView line);
    // From now on no event reaches the component's handlers.
    void Detach() { FComponent = nullptr; }

private:
    friend class Listener;
    // Runs the component's handler for event; false when none is assigned.
    bool RaiseClientEvent(ClientEvent event, TServerClientWinSocket& client);

    // The way out when no other is given.
    struct Clients final : LineOutlet {
        explicit Clients(TServerWinSocket& server)
            : Server(server)
        { }
        void Send(QByteArrayView line) override { Server.SendToClients(line); }
        TServerWinSocket& Server;
    };

    TServerSocket* FComponent;
    std::unique_ptr<Listener> FListener;
    Clients FClients {*this};
    LineOutlet* FLines = &FClients;
};

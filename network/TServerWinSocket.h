#pragma once

#include "Channel.h"
#include "Descriptors.h"
#include "Event.h"
#include "TCustomWinSocket.h"

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

class Poller;
class TServerSocket;

// The listening socket of a TServerSocket and the list of the connections it accepted, oldest
// first. Client events go to the component's handlers with this object as Sender.
//
// A connection's life: accepted, appended, watched, then its connect event. At end of stream, a
// failed call or an error report its disconnect event runs while it is still open and counted;
// right after the handler returns a release request is posted, the socket is closed, and the
// connection leaves the list when the request is processed. Closing the server drops every
// connection without events.
class TServerWinSocket : public TObject, private ChannelHandler {
    Q_OBJECT

public:
    explicit TServerWinSocket(TServerSocket* component);
    // Closes like Close() without any event; raises nothing.
    ~TServerWinSocket() override;

    int ActiveConnections() const { return int(FConnections.size()); }
    // The connection at index (0 is the oldest); nullptr outside the list.
    TCustomWinSocket* Connections(int index) const;

    bool Listening() const { return FListener.Fd >= 0; }
    // The bound TCP port while listening (the system's choice for port 0), else 0.
    int LocalPort() const;
    // The listening descriptor, -1 while stopped.
    int SocketHandle() const { return FListener.Fd; }
    // Wakeups of the poller so far: lets tests and the benchmark see that nothing spins.
    std::uint64_t Wakeups() const;

    // Opens the listener on the low 16 bits of port (all IPv4 interfaces). Nothing happens
    // while listening. A failed bind or listen closes the new socket, then raises.
    void Listen(int port);
    // Drops every connection, newest first, without events, then closes the listener.
    // Raises ESocketError for "closesocket" when the listener's close fails.
    void Close();
    // From now on no event reaches the component's handlers.
    void Detach() { FComponent = nullptr; }

private:
    friend class TServerClientWinSocket;
    using Phase = TServerClientWinSocket::Phase;

    void ChannelReady(std::uint32_t events) override; // the listener
    bool AcceptOne();
    void ShedPendingConnection();
    void PauseAccepting();
    void ResumeAccepting();

    void ClientReady(TServerClientWinSocket& client, std::uint32_t events);
    void RaiseRead(TServerClientWinSocket& client);
    void CloseClient(TServerClientWinSocket& client);
    int WatchWrites(TServerClientWinSocket& client, bool writes);
    void StopWatching(Channel& channel) noexcept;
    void Release(std::uint64_t serial);
    TServerClientWinSocket* Find(std::uint64_t serial) const;

    void Raise(TSocketNotifyEvent TServerSocket::*event, TServerClientWinSocket& client);

    TServerSocket* FComponent;
    std::unique_ptr<Poller> FPoller; // before the connections: they leave it when destroyed
    Channel FListener;
    SpareDescriptor FSpare;
    bool FAcceptPaused = false;
    std::uint64_t FSession = 0; // changes at every open and close
    std::uint64_t FNextSerial = 1;
    std::vector<std::unique_ptr<TServerClientWinSocket>> FConnections; // accept order
    std::unordered_map<std::uint64_t, TServerClientWinSocket*> FBySerial;
};

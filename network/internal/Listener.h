#pragma once

#include "network/internal/LayerOnly.h"

#include "network/internal/Channel.h"
#include "network/internal/ConnectionList.h"
#include "network/internal/Descriptors.h"
#include "network/internal/TlsContext.h"

#include <QObject>
#include <cstdint>
#include <memory>

class Poller;
class TServerWinSocket;

// The listening socket of a TServerWinSocket: opening and closing it, accepting, and the
// connection list with the poller that serves them all. Client events go up to the server
// object, which hands them to the component's handlers.
class Listener final : private ChannelHandler, private ListOwner {
public:
    explicit Listener(TServerWinSocket& server);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    ConnectionList& Connections() { return FList; }
    const ConnectionList& Connections() const { return FList; }
    bool Listening() const { return FChannel.Fd >= 0; }
    int Handle() const { return FChannel.Fd; }
    // The bound TCP port while listening (the system's choice for port 0), else 0.
    int LocalPort() const;
    std::uint64_t Batches() const;
    void SetObserver(ServerObserver* observer) { FObserver = observer; }
    // Connections accepted from now on speak TLS with context; nullptr: plain TCP.
    void SetTls(std::shared_ptr<const TlsContext> context) { FTls = std::move(context); }

    // Opens on the low 16 bits of port (all IPv4 interfaces); raises when that fails.
    void Listen(int port);
    // Drops every connection without events, then closes; raises when the close fails.
    void Close();

private:
    // ChannelHandler: the listener is readable
    void ChannelReady(std::uint32_t events) override;
    bool AcceptOne();
    void ShedPendingConnection();
    void PauseAccepting();
    // The connect event of a new client; refused by its handler, it goes without one.
    void Welcome(TServerClientWinSocket& client) override;
    bool StartHandshake(int fd, std::uint32_t peerAddress);

    // ListOwner
    bool Raise(ClientEvent event, TServerClientWinSocket& client) override;
    ServerObserver* Observer() override { return FObserver; }
    Poller& Readiness() override { return *FPoller; }
    void DescriptorFreed() override;

    TServerWinSocket& FServer;
    ServerObserver* FObserver = nullptr;
    std::unique_ptr<Poller> FPoller; // before the list, whose connections it watches
    ConnectionList FList;
    Channel FChannel; // its token names the session: it changes at every open and close
    SpareDescriptor FSpare;
    bool FAcceptPaused = false;
    QObject FContext; // what the accept retry runs on
    std::shared_ptr<const TlsContext> FTls;
};

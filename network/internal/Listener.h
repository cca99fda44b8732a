#pragma once

#include "network/internal/LayerOnly.h"

#include "network/AccessPolicy.h"
#include "network/PeerAddress.h"
#include "network/WebSettings.h"
#include "network/internal/Admission.h"
#include "network/internal/Channel.h"
#include "network/internal/ConnectionList.h"
#include "network/internal/Descriptors.h"
#include "network/internal/HttpRouter.h"
#include "network/internal/TlsContext.h"

#include <QObject>
#include <cstdint>
#include <memory>
#include <vector>

class Poller;
class TServerWinSocket;

// The listening sockets of a TServerWinSocket (one per bound address): opening and closing them,
// accepting and admitting, and the connection list with the poller that serves them all. Client
// events go up to the server object, which hands them to the component's handlers.
class Listener final : private ListOwner {
public:
    explicit Listener(TServerWinSocket& server);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    ConnectionList& Connections() { return FList; }
    const ConnectionList& Connections() const { return FList; }
    bool Listening() const { return !FSockets.empty(); }
    // The first listening descriptor, -1 while stopped.
    int Handle() const;
    // The bound TCP port while listening (the system's choice for port 0), else 0.
    int LocalPort() const { return FPort; }
    std::uint64_t Batches() const;
    void SetObserver(ServerObserver* observer) { FObserver = observer; }
    // Where the next Listen listens; none means all IPv4 interfaces.
    void SetBindAddresses(std::vector<PeerAddress> addresses) { FBind = std::move(addresses); }
    // Who the next Listen admits, and how fast their connections are read.
    void SetPolicy(const AccessPolicy& policy) { FPolicy = policy; }
    const AccessPolicy& Policy() const { return FPolicy; }
    // The same, and while listening for the connections accepted from now on too, the open ones
    // counted again under it: those it would refuse stay.
    void ChangePolicy(const AccessPolicy& policy);
    // Connections closed as soon as they were accepted, since the server opened.
    std::uint64_t Refused() const { return FRefused; }
    // Connections accepted from now on speak TLS with context; nullptr: plain TCP.
    void SetTls(std::shared_ptr<const TlsContext> context) { FTls = std::move(context); }
    // Whether the next Listen opens a web port too, and what it serves there.
    void SetWeb(const WebSettings& web) { FWeb = web; }
    // The bound web port while listening with one, else 0.
    int WebPort() const { return FWebPort; }

    // Opens on the low 16 bits of port at every bound address; raises when any fails, with
    // none left open.
    void Listen(int port);
    // Drops every connection without events, then closes; raises when a close fails.
    void Close();

private:
    // One listening descriptor. It forwards its readiness and touches nothing of its own
    // afterwards: a connect handler may close the server, and with it this socket.
    struct Socket final : ChannelHandler {
        Socket(Listener& owner, bool web)
            : Owner(owner)
            , Web(web)
        {
            Watch.Handler = this;
        }
        void ChannelReady(std::uint32_t events) override
        {
            Owner.SocketReady(Watch.Fd, Web, events);
        }
        Listener& Owner;
        const bool Web; // the web port's: its clients are browsers
        Channel Watch;
    };

    // One listening socket per address; raises ChosenPortTaken when the port the system chose
    // for the first is held at a further one.
    void OpenSockets(std::vector<PeerAddress>& addresses, int port);
    void OpenSocket(const PeerAddress& address, bool portWasChosen, bool web = false);
    // The web port's sockets on the same addresses, and what they serve.
    void OpenWebSockets(std::vector<PeerAddress>& addresses);
    int CloseSockets() noexcept;
    void SocketReady(int fd, bool web, std::uint32_t events);
    bool AcceptOne(int fd, bool web);
    // Closes a connection its policy refuses at once: no event, nothing in the list.
    bool Refuse(int fd, const PeerAddress& peer, Refusal reason);
    void ShedPendingConnection(int fd);
    void PauseAccepting();
    void WatchSockets(std::uint32_t interest);
    // The connect event of a new client; rejected by its handler, it goes without one.
    void Welcome(TServerClientWinSocket& client) override;
    bool Admits(const TServerClientWinSocket& client) override;
    bool StartHandshake(int fd, const PeerAddress& peer, bool web);
    void RefusedInHandshake(const PeerAddress& peer, Refusal reason) override;

    // ListOwner
    bool Raise(ClientEvent event, TServerClientWinSocket& client) override;
    ServerObserver* Observer() override { return FObserver; }
    Poller& Readiness() override { return *FPoller; }
    void DescriptorFreed() override;
    int ReadRate() const override { return FAdmission.Policy().MaxRate; }
    void OpenConnectionsChanged(const TServerClientWinSocket& client, int change) override;

    TServerWinSocket& FServer;
    ServerObserver* FObserver = nullptr;
    std::unique_ptr<Poller> FPoller; // before the list, whose connections it watches
    ConnectionList FList;
    std::vector<std::unique_ptr<Socket>> FSockets;
    std::vector<PeerAddress> FBind;
    AccessPolicy FPolicy;
    Admission FAdmission; // the policy of this session
    std::uint64_t FSession = 0; // changes at every open and close
    std::uint64_t FRefused = 0;
    int FPort = 0; // learnt once the first socket is bound
    SpareDescriptor FSpare;
    bool FAcceptPaused = false;
    QObject FContext; // what the accept retry runs on
    std::shared_ptr<const TlsContext> FTls;
    WebSettings FWeb;
    std::shared_ptr<const HttpSite> FSite; // while listening with a web port
    int FWebPort = 0;
};

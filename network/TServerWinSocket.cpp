/*
 * Puts a thin public face over one Listener, which holds the connection list, the output budget
 * and the counters that the calls here read or set. Settings go down to it through Configure
 * before listening and Reconfigure while it runs. Client events come back up through
 * RaiseClientEvent, which picks the component's handler, until Detach clears the component
 * pointer.
 */
#include "network/TServerWinSocket.h"

#include "network/TServerSocket.h"
#include "network/internal/IoThreads.h"
#include "network/internal/Listener.h"
#include "network/internal/TlsContext.h"

TServerWinSocket::TServerWinSocket(TServerSocket* component)
    : FComponent(component)
    , FListener(std::make_unique<Listener>(*this))
{ }

TServerWinSocket::~TServerWinSocket()
{
    // Detached first, so nothing that Close sets off can reach a handler of the component, whose
    // own destruction may be under way.
    Detach();
    try {
        Close();
    } catch (...) {
        // The listener is closed either way; a destructor has no one to tell.
    }
}

int TServerWinSocket::ActiveConnections() const
{
    return FListener->Connections().ActiveConnections();
}

TCustomWinSocket* TServerWinSocket::Connections(int index) const
{
    return FListener->Connections().At(index);
}

int TServerWinSocket::OpenConnections() const
{
    return FListener->Connections().OpenConnections();
}

int TServerWinSocket::HeldConnections() const
{
    return FListener->Connections().HeldConnections();
}

bool TServerWinSocket::Listening() const
{
    return FListener->Listening();
}

int TServerWinSocket::LocalPort() const
{
    return FListener->LocalPort();
}

int TServerWinSocket::SocketHandle() const
{
    return FListener->Handle();
}

std::uint64_t TServerWinSocket::Batches() const
{
    return FListener->Batches();
}

std::size_t TServerWinSocket::OutputLimit() const
{
    return FListener->Connections().Budget().Limit();
}

std::size_t TServerWinSocket::QueuedOutput() const
{
    return FListener->Connections().Budget().Used();
}

bool TServerWinSocket::TakeOutput(std::size_t bytes)
{
    OutputBudget& budget = FListener->Connections().Budget();
    // All or nothing: a caller that gets false holds no share of the budget and must not call
    // GiveOutput for it.
    if (!budget.Fits(bytes))
        return false;
    budget.Take(bytes);
    return true;
}

void TServerWinSocket::GiveOutput(std::size_t bytes)
{
    FListener->Connections().Budget().Give(bytes);
}

int TServerWinSocket::IoThreads() const
{
    return FListener->Connections().IoThreads();
}

// ServerSettings repeats two defaults of the internal classes; changing one side alone stops the
// build here.
static_assert(ServerSettings::kMostIoThreadsByDefault == IoThreads::kMostByDefault);
static_assert(ServerSettings::kDefaultOutputLimit == OutputBudget::kDefaultLimit);

void TServerWinSocket::Configure(const ServerSettings& settings)
{
    // The TLS files first: they are the one part that can fail.
    FListener->SetTls(settings.Tls.Enabled() ? std::make_shared<const TlsContext>(settings.Tls)
                                             : nullptr);
    FListener->SetBindAddresses(settings.Bind);
    FListener->SetPolicy(settings.Access);
    ConnectionList& connections = FListener->Connections();
    // Without a value the thread count stays as it was, so a second Configure does not bring back
    // the default.
    if (settings.IoThreads)
        connections.SetIoThreads(*settings.IoThreads);
    connections.Budget().SetLimit(settings.OutputLimit);
    connections.SetLingerTime(settings.LingerTime);
    connections.SetHandshakeTime(settings.HandshakeTime);
    FListener->SetWeb(settings.Web);
}

const AccessPolicy& TServerWinSocket::Access() const
{
    return FListener->Policy();
}

const ServerCounters& TServerWinSocket::Counters() const
{
    return FListener->Connections().Counters();
}

void TServerWinSocket::Reconfigure(const AccessPolicy& policy,
                                   const std::optional<TlsSettings>& tls)
{
    // No value keeps the present TLS files, while a value that is not Enabled() clears the
    // context. A context that cannot be built throws here, before the policy is touched.
    if (tls)
        FListener->SetTls(tls->Enabled() ? std::make_shared<const TlsContext>(*tls) : nullptr);
    FListener->ChangePolicy(policy);
}

std::uint64_t TServerWinSocket::RefusedConnections() const
{
    return FListener->Refused();
}

void TServerWinSocket::Listen(int port)
{
    FListener->Listen(port);
}

void TServerWinSocket::Close()
{
    FListener->Close();
}

void TServerWinSocket::SetObserver(ServerObserver* observer)
{
    FListener->SetObserver(observer);
}

void TServerWinSocket::SendToClients(QByteArrayView line)
{
    // A count kept from before the loop could outlast a list that shrinks, and Connections gives
    // nullptr past the end.
    for (int index = 0; index < ActiveConnections(); ++index)
        Connections(index)->SendBuf(line.constData(), int(line.size()));
}

bool TServerWinSocket::RaiseClientEvent(ClientEvent event, TServerClientWinSocket& client)
{
    if (!FComponent)
        return false;
    // Whatever is neither Connect nor Read falls to the disconnect handler, so a new ClientEvent
    // value needs its own case here.
    const TSocketNotifyEvent& handler = event == ClientEvent::Connect ? FComponent->OnClientConnect
        : event == ClientEvent::Read                                  ? FComponent->OnClientRead
                                     : FComponent->OnClientDisconnect;
    if (!handler)
        return false;
    handler(this, &client);
    return true;
}

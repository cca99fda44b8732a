// The connections still in their transport's handshake (TLS): not yet clients, listed apart, and
// swept against their time limit.
#include "network/internal/ConnectionList.h"

#include "network/ServerObserver.h"
#include "network/internal/IoThreads.h"
#include "network/internal/Poller.h"
#include "runtime/Guard.h"

#include <QtGlobal>
#include <algorithm>

bool ConnectionList::AddHandshaking(int fd, const PeerAddress& peer,
                                    std::unique_ptr<Transport> transport)
{
    ConnectionHost& host = *this;
    // Its id is given when it becomes a client, so that the list stays in ascending ids.
    auto connection
        = std::make_unique<TServerClientWinSocket>(host, 0, fd, peer, std::move(transport));
    if (connection->Watch() != 0) {
        connection->CloseQuietly();
        return false;
    }
    FHandshaking.push_back(std::move(connection));
    if (!FHandshakeTimer.isActive())
        FHandshakeTimer.start();
    return true;
}

ConnectionList::Connection ConnectionList::TakeHandshaking(TServerClientWinSocket& client)
{
    const auto at = std::find_if(FHandshaking.begin(), FHandshaking.end(),
                                 [&](const Connection& c) { return c.get() == &client; });
    Q_ASSERT(at != FHandshaking.end());
    Connection taken = std::move(*at);
    FHandshaking.erase(at);
    if (FHandshaking.empty())
        FHandshakeTimer.stop();
    return taken;
}

bool ConnectionList::StepsHandshakesAway() const
{
    return FIoThreadPool && FIoThreadPool->Threads() > 1;
}

void ConnectionList::StepHandshakeAway(TServerClientWinSocket& client)
{
    client.Handshake().Away = true;
    FHandshakeSteps.Start(*FIoThreadPool, client);
}

void ConnectionList::HandshakeStepBack(TServerClientWinSocket& client, Transport::Step step)
{
    client.Handshake().Away = false;
    if (client.Handshake().TimedOut)
        DropHandshaking(client); // its line was logged when its time ran out
    else
        client.Handshake().Stepped(step);
}

void ConnectionList::HandshakeDone(TServerClientWinSocket& client)
{
    if (!FOwner.Admits(client)) {
        DropHandshaking(client);
        return;
    }
    // Held as a delivery: a rejected client is destroyed at the end of the batch, after the
    // call that reported its handshake has returned.
    const Delivery delivering(*this);
    Connection admitted = TakeHandshaking(client);
    admitted->Admit(FNextId++);
    FConnections.push_back(std::move(admitted));
    Readiness().RequestBatchEnd();
    FOwner.Welcome(client);
}

void ConnectionList::HandshakeFailed(TServerClientWinSocket& client, const QString& reason)
{
    if (const std::optional<Refusal> refusal = client.Carrier().HandshakeRefusal()) {
        FOwner.RefusedInHandshake(client.Peer(), *refusal);
    } else if (!reason.isEmpty()) {
        // A web connection that was answered and closed is no refusal.
        FCounters.Refuse(RefusalCount::TlsHandshake);
        if (ServerObserver* observer = Observer())
            observer->HandshakeFailed(client.Peer(), reason);
    }
    DropHandshaking(client);
}

void ConnectionList::DropHandshaking(TServerClientWinSocket& client)
{
    client.CloseQuietly();
    Retire(TakeHandshaking(client));
    FOwner.DescriptorFreed();
    Readiness().RequestBatchEnd();
}

void ConnectionList::SweepHandshakes()
{
    const auto now = std::chrono::steady_clock::now();
    // A transport's own deadline comes first (a web client's late request gets its answer).
    std::vector<TServerClientWinSocket*> timed;
    for (const Connection& connection : FHandshaking)
        if (!connection->Handshake().Away && connection->Carrier().HasTimer())
            timed.push_back(connection.get());
    for (TServerClientWinSocket* connection : timed)
        guarded([&] { connection->TransportTimer(now); });
    std::vector<TServerClientWinSocket*> expired;
    for (const Connection& connection : FHandshaking)
        if (connection->TimeIsUp(now) && !connection->Handshake().TimedOut)
            expired.push_back(connection.get());
    const QString reason = QStringLiteral("handshake not completed within %1 s")
                               .arg(double(FHandshakeTime.count()) / 1000.0);
    for (TServerClientWinSocket* connection : expired) {
        if (!connection->Handshake().Away) {
            HandshakeFailed(*connection, reason);
            continue;
        }
        // Its step still runs on an io thread, which its descriptor must outlive: logged at
        // its time, closed once the step is back.
        connection->Handshake().TimedOut = true;
        if (ServerObserver* observer = Observer())
            observer->HandshakeFailed(connection->Peer(), reason);
    }
    DestroyRetiredIfUnused();
}

#include "network/internal/ConnectionHandshake.h"

#include "network/ESocketError.h"
#include "network/internal/ConnectionHost.h"
#include "network/internal/ConnectionWatch.h"
#include "network/internal/TServerClientWinSocket.h"

#include <sys/epoll.h>

ConnectionHandshake::ConnectionHandshake(ConnectionHost& host, TServerClientWinSocket& client,
                                         Transport& transport, ConnectionWatch& watch, Kept& kept)
    : Away(kept.Away)
    , TimedOut(kept.TimedOut)
    , FHost(host)
    , FClient(client)
    , FTransport(transport)
    , FWatch(watch)
{ }

Transport::Step ConnectionHandshake::Step() noexcept
{
    try {
        return FTransport.Handshake();
    } catch (...) {
        return Transport::Step::Failed; // out of memory for its failure's text
    }
}

void ConnectionHandshake::Continue()
{
    if (!FHost.StepsHandshakesAway()) {
        Stepped(Step());
        return;
    }
    // Unwatched while the step runs: level-triggered readiness would report it again and
    // again, and nothing here may touch the transport meanwhile.
    FWatch.Remove(FHost.Readiness());
    FHost.StepHandshakeAway(FClient);
}

void ConnectionHandshake::Stepped(Transport::Step step)
{
    if (step == Transport::Step::Failed) {
        FHost.HandshakeFailed(FClient, FTransport.HandshakeFailure());
        return;
    }
    const std::uint32_t wanted = step == Transport::Step::Waiting && FTransport.ReadWantsWrite()
        ? std::uint32_t(EPOLLOUT)
        : ConnectionWatch::kReadInterest;
    if (const int error = WatchFor(wanted)) {
        FHost.HandshakeFailed(FClient, SocketErrorDescription(error));
        return;
    }
    if (step != Transport::Step::Done)
        return;
    // The list keeps this connection alive until the batch ends, refused or not.
    FHost.HandshakeDone(FClient);
    FClient.ReadFirstLines();
}

void ConnectionHandshake::TimerDue(Transport::Clock::time_point now)
{
    if (Away || now < FTransport.NextTimer())
        return;
    FTransport.OnTimer(now);
    Continue();
}

int ConnectionHandshake::WatchFor(std::uint32_t interest)
{
    // Added again when its step ran away from here.
    const int error = FWatch.Set(FHost.Readiness(), interest);
    return error != 0 || FWatch.Watched() ? error : FWatch.Add(FHost.Readiness());
}

#include "network/internal/ConnectionHandshake.h"

#include "network/ESocketError.h"
#include "network/internal/ConnectionWatch.h"

#include <sys/epoll.h>

ConnectionHandshake::ConnectionHandshake(Transport& transport, ConnectionWatch& watch)
    : FTransport(transport)
    , FWatch(watch)
{ }

void ConnectionHandshake::Begin(std::chrono::milliseconds time)
{
    FDeadline = std::chrono::steady_clock::now() + time;
}

Transport::Step ConnectionHandshake::Step() noexcept
{
    try {
        return FTransport.Handshake();
    } catch (...) {
        return Transport::Step::Failed; // out of memory for its failure's text
    }
}

ConnectionHandshake::Result ConnectionHandshake::Stepped(Poller& poller, Transport::Step step)
{
    if (step == Transport::Step::Failed)
        return {step, FTransport.HandshakeFailure()};
    const std::uint32_t wanted = step == Transport::Step::Waiting && FTransport.ReadWantsWrite()
        ? std::uint32_t(EPOLLOUT)
        : ConnectionWatch::kReadInterest;
    if (const int error = WatchFor(poller, wanted))
        return {Transport::Step::Failed, SocketErrorDescription(error)};
    return {step, {}};
}

int ConnectionHandshake::WatchFor(Poller& poller, std::uint32_t interest)
{
    // Added again when its step ran away from here.
    const int error = FWatch.Set(poller, interest);
    return error != 0 || FWatch.Watched() ? error : FWatch.Add(poller);
}

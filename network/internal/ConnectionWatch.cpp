/*
 * Turns a connection's needs into epoll interest, calling the poller only when that interest
 * changes, and decides when reading pauses and resumes.
 */
#include "network/internal/ConnectionWatch.h"

#include "network/internal/Transport.h"

ConnectionWatch::ConnectionWatch(int fd, ChannelHandler& handler)
{
    FChannel.Fd = fd;
    FChannel.Interest = kReadInterest;
    FChannel.Handler = &handler;
}

int ConnectionWatch::Set(Poller& poller, std::uint32_t interest)
{
    if (interest == FChannel.Interest)
        return 0;
    FChannel.Interest = interest;
    return poller.Update(FChannel);
}

bool ConnectionWatch::Follow(std::size_t behind)
{
    const bool wasPaused = FReadPaused;
    // Between the marks the old state stays: reading stops at 128 KiB behind, is still stopped at
    // 100 and resumes at 64.
    if (behind >= kPauseReadingAt)
        FReadPaused = true;
    else if (behind <= kResumeReadingAt)
        FReadPaused = false;
    return wasPaused && !FReadPaused;
}

std::uint32_t ConnectionWatch::Events(const Transport& transport, bool reads, bool writes)
{
    return (reads || transport.WriteWantsRead() ? kReadInterest : 0u)
        | (writes || transport.ReadWantsWrite() ? std::uint32_t(EPOLLOUT) : 0u);
}

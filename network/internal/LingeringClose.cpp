#include "network/internal/LingeringClose.h"

#include "network/internal/ConnectionWatch.h"
#include "network/internal/Transport.h"

#include <sys/epoll.h>

int LingeringClose::Start(ConnectionWatch& watch, Poller& poller)
{
    watch.Set(poller, EPOLLOUT); // unwatched: no call, it applies at Add
    return watch.Add(poller);
}

LingeringClose::Ready LingeringClose::Decode(std::uint32_t events)
{
    if (events & (EPOLLERR | EPOLLHUP))
        return Ready::Gone; // the peer is gone: nobody is left to write to
    if (events & (EPOLLOUT | EPOLLIN))
        return Ready::Write; // readable only when the transport's write waits for a read
    return Ready::Nothing;
}

void LingeringClose::End(Transport& transport, std::size_t restOfSentLine,
                         std::size_t transportHeld) noexcept
{
    // Ended in order, the client knows that nothing was cut off; a line it has only part of
    // must not look whole to it.
    if (restOfSentLine > 0 || transportHeld > 0)
        transport.Abort();
    else
        transport.End();
}

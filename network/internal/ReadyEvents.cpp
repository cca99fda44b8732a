/*
 * Maps epoll bits to what a connection can do next, letting the transport's waits cross input and
 * output.
 */
#include "network/internal/ReadyEvents.h"

#include "network/internal/Transport.h"

#include <sys/epoll.h>

ReadyEvents ReadyEvents::Decode(std::uint32_t events, const Transport& transport)
{
    ReadyEvents ready;
    ready.Failed = events & EPOLLERR;
    ready.Writable = events & EPOLLOUT;
    ready.Write = ready.Writable || ((events & EPOLLIN) && transport.WriteWantsRead());
    // Hang-ups and errors count as readable, so a read follows them.
    ready.Read = (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
        || ((events & EPOLLOUT) && transport.ReadWantsWrite());
    return ready;
}

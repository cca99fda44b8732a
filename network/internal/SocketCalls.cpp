/*
 * Wraps the socket calls of a connection, reducing each kernel answer to one number and leaving it
 * to the caller whether to close.
 */
#include "network/internal/SocketCalls.h"

#include <cerrno>
#include <sys/socket.h>

long ReceiveSome(int fd, void* buffer, std::size_t size)
{
    for (;;) {
        const long received = ::recv(fd, buffer, size, MSG_DONTWAIT);
        if (received >= 0 || errno != EINTR)
            return received;
    }
}

long SendSome(int fd, const iovec* parts, int count)
{
    msghdr message {};
    message.msg_iov = const_cast<iovec*>(parts);
    message.msg_iovlen = std::size_t(count);
    for (;;) {
        const long sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0)
            return sent;
        // A full kernel buffer is no failure, so -1 is left for real errors.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

int TakePendingError(int fd)
{
    int error = 0;
    socklen_t size = sizeof error;
    // When the query itself fails, its errno is returned instead, so ChannelReady still sees an
    // error and closes.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        return errno;
    return error;
}

void ResetOnClose(int fd) noexcept
{
    const linger abort {1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

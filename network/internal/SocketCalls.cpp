#include "network/internal/SocketCalls.h"

#include "network/ESocketError.h"
#include "network/PeerAddress.h"
#include "network/internal/Descriptors.h"

#include <cerrno>
#include <netinet/in.h>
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

int BindSocket(const PeerAddress& address)
{
    const int family = address.IsIPv6() ? AF_INET6 : AF_INET;
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw ESocketError(QStringLiteral("Can't create new socket"));
    // Lets Start follow Stop at once; on Linux it never lets two listeners share a port.
    const int reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (address.IsIPv6()) {
        // Set either way, since the system's default is a setting of its own: :: takes IPv4
        // clients too, any other IPv6 address only its own family.
        const int v6Only = address.IsAny() ? 0 : 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof v6Only);
    }
    sockaddr_storage bound {};
    const socklen_t size = address.ToSocket(bound);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&bound), size) == 0)
        return fd;
    const int error = errno;
    CloseDescriptor(fd);
    errno = error;
    return -1;
}

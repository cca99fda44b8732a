/*
 * Brings the clients from Pending to Open, a bounded number at a time. connectMore starts
 * connections as far as the concurrency limit and the relay's listen queue allow; finish takes
 * each one's epoll events through the TCP connect and then the transport's handshake, which may
 * need several rounds. connected counts the client and either keeps it or, in a load of handshakes
 * alone, lets it leave. A failure ends in close, which frees the client's place for another.
 */
#include "Connector.h"

#include "ClientAddresses.h"

#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace loadgen {

bool Connector::connectMore(int64_t now, int upTo)
{
    FHeldBack = false;
    int room = FOptions.connectConcurrency - FConnecting;
    uint32_t queued = 0;
    uint32_t limit = 0;
    if (room > 0 && FNextToConnect < upTo
        && FListenQueue.read(PortOf(FOptions, FNextToConnect), queued, limit)) {
        FListenBacklog = int(limit);
        // Clients still connecting may yet enter the queue, so they count against it too: a limit
        // of 128 with 100 queued and 20 connecting leaves room for 8.
        room = std::min(room, int(limit) - int(queued) - FConnecting);
        // Held back means by the queue alone; a full concurrency limit never gets here.
        FHeldBack = room <= 0;
    }
    // The index advances even when the start fails, so a failed client is not tried again.
    for (; room > 0 && FNextToConnect < upTo; --room)
        if (!startConnect(FNextToConnect++, now))
            return false;
    return true;
}

bool Connector::startConnect(int i, int64_t now)
{
    Client& client = FSockets[i];
    client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (client.fd < 0) {
        FFailures.add(ClientName(i) + ": socket: " + std::strerror(errno));
        client.state = ClientState::Closed;
        return false;
    }
    // With the first option bind fixes only the address, and the port is chosen at connect, when
    // the destination is known.
    const int one = 1;
    ::setsockopt(client.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    // Each message leaves at once: the figures are the relay's, not the client's Nagle delay.
    ::setsockopt(client.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const sockaddr_in local = Ipv4Address(0, kFirstClientAddress + uint32_t(i));
    if (::bind(client.fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        close(i, std::string("bind: ") + std::strerror(errno));
        return false;
    }
    const sockaddr_in remote = Ipv4Address(PortOf(FOptions, i));
    const int rc = ::connect(client.fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote);
    if (rc != 0 && errno != EINPROGRESS) {
        close(i, std::string("connect: ") + std::strerror(errno));
        return false;
    }
    if (!FSockets.add(i)) {
        // No reason is passed, as add has already logged it. The state is still Pending, so close
        // leaves FConnecting alone.
        close(i, {});
        return false;
    }
    client.transport = FTransports.make();
    client.state = ClientState::Connecting;
    ++FConnecting;
    // The connect may succeed at once; the handshake then begins here instead of waiting for an
    // event.
    if (rc == 0) {
        client.tcpConnected = true;
        if (handshake(i))
            connected(i, now);
    }
    return true;
}

bool Connector::finish(int i, uint32_t events, int64_t now)
{
    Client& client = FSockets[i];
    if (!client.tcpConnected) {
        // The outcome of a non-blocking connect is kept in SO_ERROR.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(client.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        if (error != 0) {
            close(i, std::string("connect: ") + std::strerror(error));
            return false;
        }
        if (!(events & (EPOLLOUT | EPOLLIN)))
            return false;
        client.tcpConnected = true;
    }
    if (!handshake(i))
        return false;
    connected(i, now);
    // False after a load of handshakes alone, where connected has already closed the client.
    return FSockets[i].state == ClientState::Open;
}

// One step of the transport's handshake; while it waits, the socket is watched for what it
// waits for alone.
bool Connector::handshake(int i)
{
    switch (FSockets[i].transport->handshake(FSockets[i].fd)) {
    case HandshakeStep::Done:
        return true;
    case HandshakeStep::WantRead:
        // Watching for writing as well would wake the loop again and again, since an idle
        // connected socket is nearly always writable.
        FSockets.watch(i, EPOLLIN);
        return false;
    case HandshakeStep::WantWrite:
        FSockets.watch(i, EPOLLOUT);
        return false;
    case HandshakeStep::Failed:
        break;
    }
    close(i, "handshake failed");
    return false;
}

void Connector::connected(int i, int64_t now)
{
    FSockets[i].state = ClientState::Open;
    --FConnecting;
    ++FConnected;
    FLastConnect = now;
    if (FSockets[i].transport->resumed())
        ++FResumed;
    if (FOptions.handshakesOnly)
        leave(i);
    else
        FSockets.setEvents(i);
}

// A load of handshakes alone: the client ends at once, in order, and makes room for the next.
void Connector::leave(int i)
{
    Client& client = FSockets[i];
    client.transport->shutdown();
    ::close(client.fd); // also leaves the epoll set
    // Keeps closeAll from closing this number again, which the system may have given to another
    // client by then.
    client.fd = -1;
    client.state = ClientState::Left;
}

void Connector::close(int i, const std::string& why)
{
    Client& client = FSockets[i];
    // Only a client in this state was counted in FConnecting; one that fails before it, or once
    // open, must not lower the count.
    if (client.state == ClientState::Connecting)
        --FConnecting;
    if (client.fd >= 0)
        ::close(client.fd); // also leaves the epoll set
    client.fd = -1;
    client.state = ClientState::Closed;
    if (!why.empty())
        FFailures.add(ClientName(i) + ": " + why);
}

bool Connector::drained()
{
    // One pass for each listed port, and a single one when none is listed.
    const int relays = std::max(int(FOptions.ports.size()), 1);
    for (int relay = 0; relay < relays; ++relay) {
        uint32_t queued = 0;
        uint32_t limit = 0;
        // A queue that cannot be read does not hold the load up: it counts as empty.
        if (FListenQueue.read(PortOf(FOptions, relay), queued, limit) && queued > 0)
            return false;
    }
    return true;
}

} // namespace loadgen

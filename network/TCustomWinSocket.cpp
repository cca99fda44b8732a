/*
 * Reads and writes one connection without waiting and sends failures through CloseWithEvent before
 * raising them. Output the kernel does not take stays in FOutput; OutputWaiting then asks for
 * write reports until SendWaiting has drained it. TServerClientWinSocket passes these steps on to
 * its server, which must outlive it because its destructor still calls the server.
 */
#include "TCustomWinSocket.h"

#include "Descriptors.h"
#include "ESocketError.h"
#include "TServerWinSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <sys/epoll.h>
#include <sys/socket.h>

TCustomWinSocket::TCustomWinSocket(int fd, std::uint32_t peerAddress)
    : FFd(fd)
    , FPeerAddress(peerAddress)
{ }

TCustomWinSocket::~TCustomWinSocket()
{
    CloseSocket();
}

QString TCustomWinSocket::RemoteAddress() const
{
    if (FFd < 0)
        return {};
    in_addr address {};
    // Copied without byte swapping, so FPeerAddress must be in network order.
    address.s_addr = FPeerAddress;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return QString::fromLatin1(text);
}

int TCustomWinSocket::ReceiveBuf(void* Buf, int Count)
{
    if (FFd < 0 || Count <= 0)
        return 0;
    for (;;) {
        const long received = ::recv(FFd, Buf, std::size_t(Count), MSG_DONTWAIT);
        if (received >= 0)
            return int(received);
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return -1;
        // An interrupted call is retried by the loop. Any other error leaves through the exception
        // FailAndClose throws, so the closed descriptor is not read again.
        if (errno != EINTR)
            FailAndClose(errno, "recv");
    }
}

int TCustomWinSocket::SendBuf(const void* Buf, int Count)
{
    if (FFd < 0 || Count <= 0)
        return 0;
    // Taken before the write, because only the change from empty to non-empty has to switch write
    // reports on.
    const bool wasWaiting = !FOutput.Empty();
    int error = 0;
    switch (FOutput.Write(FFd, static_cast<const char*>(Buf), std::size_t(Count), error)) {
    case OutputBuffer::Result::Done:
        if (!wasWaiting && !FOutput.Empty())
            if (const int failed = OutputWaiting(true))
                FailAndClose(failed, "send");
        return Count;
    case OutputBuffer::Result::Overflow:
        // Overflow closes the connection with its event but raises nothing here; the caller sees
        // 0, as for a closed connection.
        CloseWithEvent();
        return 0;
    case OutputBuffer::Result::Failed:
        break;
    }
    FailAndClose(error, "send");
}

void TCustomWinSocket::SendWaiting()
{
    if (FFd < 0 || FOutput.Empty())
        return;
    int error = 0;
    if (FOutput.Flush(FFd, error) == OutputBuffer::Result::Failed)
        FailAndClose(error, "send");
    // Write reports must stop once the queue is empty: level-triggered epoll would otherwise keep
    // waking for a socket that is merely writable.
    if (FOutput.Empty())
        if (const int failed = OutputWaiting(false))
            FailAndClose(failed, "send");
}

void TCustomWinSocket::CloseSocket() noexcept
{
    CloseDescriptor(FFd);
    // From here on the descriptor check at the top of receive and send makes them return 0.
    FFd = -1;
    FOutput.Clear();
}

// error is passed by value, so whatever closing does to errno cannot change the code that is
// reported.
void TCustomWinSocket::FailAndClose(int error, const char* api)
{
    // The close runs the disconnect handler, which may raise in place of this failure or even
    // end the server; nothing of *this is used after it.
    CloseWithEvent();
    throw ESocketError::Failed(error, api);
}

TServerClientWinSocket::TServerClientWinSocket(TServerWinSocket& server, int fd,
                                               std::uint32_t peerAddress, std::uint64_t serial)
    : TCustomWinSocket(fd, peerAddress)
    , FServer(server)
    , FSerial(serial)
{
    FChannel.Fd = fd;
    // EPOLLRDHUP also reports the peer shutting down its sending side.
    FChannel.Interest = EPOLLIN | EPOLLRDHUP;
    FChannel.Handler = this;
}

TServerClientWinSocket::~TServerClientWinSocket()
{
    // Runs before the base destructor closes the descriptor, so a connection still open is
    // unwatched while its descriptor is valid.
    FServer.StopWatching(FChannel);
}

void TServerClientWinSocket::CloseWithEvent()
{
    FServer.CloseClient(*this);
}

int TServerClientWinSocket::OutputWaiting(bool waiting)
{
    return FServer.WatchWrites(*this, waiting);
}

void TServerClientWinSocket::ChannelReady(std::uint32_t events)
{
    FServer.ClientReady(*this, events);
}

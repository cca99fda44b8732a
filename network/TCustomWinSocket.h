#pragma once

#include "Channel.h"
#include "Event.h"
#include "OutputBuffer.h"

#include <QString>
#include <cstdint>

class TServerWinSocket;
class TCustomWinSocket;

// The client events: Sender is the listening-socket object, Socket the connection concerned.
using TSocketNotifyEvent = TEvent<TObject*, TCustomWinSocket*>;

// One connected socket as handlers see it. Receive and send are single attempts that never
// wait; on a closed connection both do nothing and give 0.
class TCustomWinSocket {
public:
    virtual ~TCustomWinSocket();
    TCustomWinSocket(const TCustomWinSocket&) = delete;
    TCustomWinSocket& operator=(const TCustomWinSocket&) = delete;

    // The peer's IPv4 address in dotted-decimal, as accept() gave it (a reset peer makes
    // getpeername fail, so it is kept); empty once the connection is closed.
    QString RemoteAddress() const;

    // Up to Count bytes: the number read, 0 at end of stream or when closed, -1 when nothing
    // waits. Any other failure closes the connection (disconnect event first) and raises
    // ESocketError for "recv".
    int ReceiveBuf(void* Buf, int Count);

    // Takes all Count bytes: what the kernel refuses now waits in this connection's queue and
    // follows in order. Gives Count, or 0 when closed. A connection whose queue would pass
    // OutputBuffer::kLimit is closed (disconnect event) and 0 given, nothing raised. A failed
    // send closes the connection (disconnect event first) and raises ESocketError for "send".
    int SendBuf(const void* Buf, int Count);

    bool Connected() const { return FFd >= 0; }
    // The descriptor, -1 once closed: for socket options a caller wants to set itself.
    int SocketHandle() const { return FFd; }
    // Bytes waiting in the output queue.
    int PendingOutput() const { return int(FOutput.Size()); }

protected:
    TCustomWinSocket(int fd, std::uint32_t peerAddress);

    // Ends the connection as a failed call does: disconnect event, close, release.
    virtual void CloseWithEvent() = 0;
    // Told when the output queue starts or stops holding bytes; returns 0 or an errno.
    virtual int OutputWaiting(bool waiting) = 0;

    // Sends what the queue holds; the socket reported writable.
    void SendWaiting();
    // Closes the descriptor without any event; the caller has stopped watching it.
    void CloseSocket() noexcept;

private:
    [[noreturn]] void FailAndClose(int error, const char* api);

    int FFd;
    std::uint32_t FPeerAddress; // network byte order
    OutputBuffer FOutput;
};

// A connection accepted by a TServerWinSocket, which owns it and delivers its events.
class TServerClientWinSocket final : public TCustomWinSocket, private ChannelHandler {
public:
    TServerClientWinSocket(TServerWinSocket& server, int fd, std::uint32_t peerAddress,
                           std::uint64_t serial);
    ~TServerClientWinSocket() override;

    TServerWinSocket& ServerWinSocket() const { return FServer; }

private:
    friend class TServerWinSocket;

    // Open, then disconnecting while its disconnect event runs, then closed until released.
    enum class Phase : std::uint8_t { Open, Disconnecting, Closed };

    void CloseWithEvent() override;
    int OutputWaiting(bool waiting) override;
    void ChannelReady(std::uint32_t events) override;

    TServerWinSocket& FServer;
    const std::uint64_t FSerial; // never reused, so a stale release request finds nothing
    Phase FPhase = Phase::Open;
    Channel FChannel;
};

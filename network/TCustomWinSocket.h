#pragma once

#include "runtime/Event.h"

#include <QString>

class TCustomWinSocket;

// The client events: Sender is the listening-socket object, Socket the connection concerned.
using TSocketNotifyEvent = TEvent<TObject*, TCustomWinSocket*>;

// One connected socket as handlers see it. Receive and send never wait; on a closed
// connection both do nothing and give 0.
class TCustomWinSocket {
public:
    virtual ~TCustomWinSocket() = default;
    TCustomWinSocket(const TCustomWinSocket&) = delete;
    TCustomWinSocket& operator=(const TCustomWinSocket&) = delete;

    // The peer's address as accept() gave it (a reset peer makes getpeername fail, so it is
    // kept): IPv4 in dotted decimal (also when it reached an IPv6 socket), IPv6 as RFC 5952 text
    // with its %scope where it has one; empty once the connection is closed.
    virtual QString RemoteAddress() const = 0;
    // The peer's TCP port; 0 once the connection is closed.
    virtual int RemotePort() const = 0;

    // Up to Count bytes: the number read, 0 at end of stream or when closed, -1 when nothing
    // waits. Any other failure closes the connection (disconnect event first) and raises
    // ESocketError for "recv".
    virtual int ReceiveBuf(void* Buf, int Count) = 0;

    // Takes all Count bytes and gives Count, or 0 when closed. They are written, in order, at
    // the end of the current wakeup together with whatever else this connection got in it.
    // A connection that lets more than its bound pile up, or whose write fails, is closed at
    // the end of the wakeup with its disconnect event; a failed write also raises ESocketError
    // for "send" there. Nothing of it reaches the caller, so a relay always reaches everyone.
    virtual int SendBuf(const void* Buf, int Count) = 0;

    virtual bool Connected() const = 0;
    // The descriptor, -1 once closed: for socket options a caller wants to set itself.
    virtual int SocketHandle() const = 0;
    // Bytes given to SendBuf that the kernel has not taken yet.
    virtual int PendingOutput() const = 0;

protected:
    TCustomWinSocket() = default;
};

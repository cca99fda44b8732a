#pragma once

#include "network/internal/LayerOnly.h"

#include "network/PeerAddress.h"
#include "network/TCustomWinSocket.h"
#include "network/internal/Channel.h"
#include "network/internal/ConnectionEnd.h"
#include "network/internal/ConnectionHandshake.h"
#include "network/internal/ConnectionHost.h"
#include "network/internal/ConnectionReads.h"
#include "network/internal/ConnectionState.h"
#include "network/internal/ConnectionWatch.h"
#include "network/internal/ConnectionWrites.h"
#include "network/internal/LingeringClose.h"
#include "network/internal/ReadPass.h"
#include "network/internal/Transport.h"
#include "network/internal/TransportSlot.h"

#include <chrono>
#include <cstdint>
#include <utility>

// A connection accepted by a TServerWinSocket: its life from accept to the last byte written
// (ConnectionState.h draws it) and its events. Its transport moves the bytes, its handshake
// runs before it becomes a client, its passes of reads raise its read events, its writes keep
// its queue and bounds, its watch keeps what the poller watches for. The handshake, the reads
// and the writes are made for each use from the connection's parts (a connection of a large
// relay is one of many thousands, and each reference they held would be paid by all). The
// connection list holds it and runs the work at the end of each batch.
class TServerClientWinSocket final : public TCustomWinSocket,
                                     private ChannelHandler,
                                     private ConnectionWrites::Decisions {
public:
    using Id = std::uint64_t;

    // Its transport, made from transport as a TransportSlot is, carries its bytes on fd. With a
    // handshake, the connection begins in it and becomes a client once it is done.
    template <class... MakeTransport>
    TServerClientWinSocket(ConnectionHost& host, Id id, int fd, const PeerAddress& peer,
                           MakeTransport&&... transport)
        : FHost(host)
        , FId(id)
        , FPeerText(peer.Text())
        , FPeer(peer)
        , FWatch(fd, *this)
        , FTransport(std::forward<MakeTransport>(transport)...)
        , FReads(host.ReadRate())
    {
        BeginHandshake();
    }
    ~TServerClientWinSocket() override;

    QString RemoteAddress() const override;
    int RemotePort() const override { return Connected() ? FPeer.Port() : 0; }
    int ReceiveBuf(void* Buf, int Count) override;
    int SendBuf(const void* Buf, int Count) override { return Writes().Send(Buf, Count); }
    bool Connected() const override
    {
        return CountsAsOpen(FState) || FState == ConnectionState::Disconnecting;
    }
    int SocketHandle() const override { return Connected() ? FWatch.Fd() : -1; }
    int PendingOutput() const override { return int(FWritesKept.Waiting(*FTransport)); }

    // --- for the connection list ---------------------------------------------------------
    Id Identity() const { return FId; }
    const PeerAddress& Peer() const { return FPeer; }
    ConnectionState State() const { return FState; }
    // Why it ends, as its figures count it.
    ConnectionEnd& End() { return FEnd; }
    // What carries its bytes, for what the list asks of it: its kind, its handshake's refusal,
    // its timer.
    const Transport& Carrier() const { return *FTransport; }
    // Starts watching; returns 0 or the errno.
    int Watch();
    // The time of its handshake, or of its lingering close, is up.
    bool TimeIsUp(std::chrono::steady_clock::time_point now) const
    {
        return (FState == ConnectionState::Handshaking || FState == ConnectionState::Lingering)
            && now >= FDeadline;
    }
    ConnectionHandshake Handshake() { return {FHost, *this, *FTransport, FWatch, FHandshakeKept}; }
    // The transport's timer, if it is due: in the handshake, the handshake goes on; once open,
    // what the transport makes of it goes out, or the connection ends.
    void TransportTimer(Transport::Clock::time_point now);
    // Its handshake is done: it takes its place in the list under id and opens.
    void Admit(Id id);
    // Its handshake is done: a client, unless its connect handler refused it, that reads what
    // came with the handshake.
    void ReadFirstLines();
    // The memory this connection's own queue holds, as the output budget counts it.
    std::size_t QueuedBytes() const { return FWritesKept.Output.QueuedBytes(); }
    // The batch in which the kernel last took bytes of this connection (or in which it was
    // accepted): a client that reads moves on, one that stopped stays behind.
    std::uint64_t LastProgress() const { return FWritesKept.LastProgress; }
    // Marks the list keeps of its own batch lists, so that each names a connection once; bits,
    // so that they share a byte with the connection's state.
    bool ListedForWrite : 1 = false;
    bool ListedForClose : 1 = false;
    bool ListedForRead : 1 = false;

    // The end-of-batch work: its write (at once, or in steps shared with others); a close
    // that was decided.
    ConnectionWrites Writes()
    {
        return {FHost, *this, *FTransport, FWatch, FState, FReads, *this, FWritesKept};
    }
    void CloseAsDecided();
    // Reads what the transport holds already, which no readiness report would announce.
    void ReadHeldBytes() { ReadAvailable(); }
    // Gives up what waits for this connection and closes it: with its event at the end of the
    // batch if it is open, at once if it lingers.
    void Shed();
    // Closes without any event (the server is closing, or the connection is refused) or ends
    // a lingering close. A line the kernel has only part of ends the connection with a reset,
    // so that the client never takes the part for a whole line.
    void CloseQuietly() noexcept;
    // The same, counted as ending for cause.
    void CloseFor(DisconnectCause cause) noexcept
    {
        FEnd.For(cause);
        CloseQuietly();
    }
    // Its rate allows another read: watched for input again.
    void ResumeReading() { Reading().Resume(); }
    // Past its rate: not watched for input until ResumeReading().
    bool WaitingForRate() const { return FReads.OverRate(); }

private:
    // Its transport has a handshake: it begins in it.
    void BeginHandshake();
    void ChannelReady(std::uint32_t events) override;
    void ReadAvailable();
    ReadPass Reading() { return {FHost, *this, *FTransport, FReads, Writes(), FWatch, FState}; }
    // Disconnect event, then lingering or closed; keepWriting lets what waits still be written.
    void CloseWithEvent(bool keepWriting);
    [[noreturn]] void FailAndClose(int error, const char* api);
    void ScheduleClose(int writeError);
    void StartLinger();
    void Enter(ConnectionState to);

    // What the writes decide (ConnectionWrites.h).
    void PastBound() override;
    void WriteFailed(int error) override { ScheduleClose(error); }
    void AllWritten() override { CloseQuietly(); }
    void ReadsResumed() override { Reading().AgainIfHeld(); }

    // Small members first, beside the list's marks and in the room the peer address leaves.
    ConnectionState FState = ConnectionState::Open;
    ConnectionHandshake::Kept FHandshakeKept;
    int FWriteError = 0;
    ConnectionHost& FHost;
    Id FId;
    // The peer's text, made once: every read's handler and log line ask for it, and it never
    // changes.
    const QString FPeerText;
    const PeerAddress FPeer;
    ConnectionEnd FEnd;
    ConnectionWatch FWatch;
    TransportSlot FTransport;
    ConnectionReads FReads;
    // The end of its handshake, or of its lingering close: it is never in both.
    std::chrono::steady_clock::time_point FDeadline;
    ConnectionWrites::Kept FWritesKept;
};

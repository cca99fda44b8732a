#pragma once

#include "network/internal/LayerOnly.h"

#include "network/PeerAddress.h"
#include "network/TCustomWinSocket.h"
#include "network/internal/Channel.h"
#include "network/internal/ConnectionOutput.h"
#include "network/internal/ConnectionState.h"
#include "network/internal/TokenBucket.h"
#include "network/internal/Transport.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <sys/epoll.h>
#include <sys/uio.h>

class ConnectionHost;

// A connection accepted by a TServerWinSocket: its descriptor, its watch, its state and its
// buffers, and the whole of its life from accept to the last byte written (ConnectionState.h
// draws that life). The connection list holds it and runs the work at the end of each batch;
// everything else happens here.
class TServerClientWinSocket final : public TCustomWinSocket, private ChannelHandler {
public:
    using Id = std::uint64_t;

    // A client that lets more than this pile up is closed instead of eating memory.
    static constexpr std::size_t kLimit = 256 * 1024;
    // One read takes at most this much: what a read event hands to its handler.
    static constexpr int kReadSize = 255;
    // Reads per batch of one connection (about 8 KiB), so a busy sender starves no one.
    static constexpr int kReadsPerBatch = 32;
    // Past this much waiting a connection is written at once rather than at the end of the
    // batch, so gathering alone never pushes a reading client toward its bound.
    static constexpr std::size_t kEarlyWrite = 32 * 1024;
    // A client this far behind on what is sent to it is read no more until it has caught up
    // to the second mark: one that sends faster than it reads its own lines back slows down
    // instead of running into its bound.
    static constexpr std::size_t kPauseReadingAt = kLimit / 2;
    static constexpr std::size_t kResumeReadingAt = kLimit / 4;
    // What an open connection is watched for while it reads: input, and the peer's half close.
    static constexpr std::uint32_t kReadInterest = EPOLLIN | EPOLLRDHUP;

    // transport carries its bytes on fd. With a handshake, the connection begins in it and
    // becomes a client once it is done.
    TServerClientWinSocket(ConnectionHost& host, Id id, int fd, const PeerAddress& peer,
                           std::unique_ptr<Transport> transport);
    ~TServerClientWinSocket() override;

    QString RemoteAddress() const override;
    int RemotePort() const override { return Connected() ? FPeer.Port() : 0; }
    int ReceiveBuf(void* Buf, int Count) override;
    int SendBuf(const void* Buf, int Count) override;
    bool Connected() const override
    {
        return CountsAsOpen(FState) || FState == ConnectionState::Disconnecting;
    }
    int SocketHandle() const override { return Connected() ? FChannel.Fd : -1; }
    int PendingOutput() const override { return int(Waiting()); }

    // --- for the connection list ---------------------------------------------------------
    Id Identity() const { return FId; }
    const PeerAddress& Peer() const { return FPeer; }
    ConnectionState State() const { return FState; }
    // Starts watching; returns 0 or the errno.
    int Watch();
    bool LingerExpired(std::chrono::steady_clock::time_point now) const
    {
        return FState == ConnectionState::Lingering && now >= FDeadline;
    }
    bool HandshakeExpired(std::chrono::steady_clock::time_point now) const
    {
        return FState == ConnectionState::Handshaking && now >= FDeadline;
    }
    // Why its handshake refused the peer, when it did.
    std::optional<Refusal> HandshakeRefusal() const { return FTransport->HandshakeRefusal(); }
    // Whether its transport keeps a timer of its own (a keep-alive).
    bool HasTransportTimer() const
    {
        return FTransport->NextTimer() != Transport::Clock::time_point::max();
    }
    // The transport's timer, if it is due: its handshake goes on, or its bytes of its own are
    // written, or the connection ends (its peer stopped answering).
    void TransportTimer(Transport::Clock::time_point now);
    // Its handshake is done: it takes its place in the list under id and opens.
    void Admit(Id id);
    // The memory this connection's own queue holds, as the output budget counts it.
    std::size_t QueuedBytes() const { return FOutput.QueuedBytes(); }
    // The batch in which the kernel last took bytes of this connection (or in which it was
    // accepted): a client that reads moves on, one that stopped stays behind.
    std::uint64_t LastProgress() const { return FLastProgress; }
    // Marks the list keeps of its own batch lists, so that each names a connection once.
    bool ListedForWrite = false;
    bool ListedForClose = false;
    bool ListedForRead = false;

    // The end-of-batch work: one write of everything waiting; a close that was decided.
    void WriteNow();
    void CloseAsDecided();

    // The same write in steps, so that the send can run on another thread while this one
    // waits: PrepareWrite gathers what waits; SendPrepared is the one write of this
    // connection's own transport (encryption included) and touches nothing shared; TakeSent and
    // then FinishWrite, back on this thread once every send of the batch has returned, account for
    // what the kernel took and keep the rest. The list takes every connection's TakeSent before any
    // FinishWrite, which may shed others.
    static constexpr int kMostParts = ConnectionOutput::kMostParts;
    struct PreparedWrite {
        iovec* Parts = nullptr; // kMostParts of room, Count of them used
        int Count = 0;
        bool Calls = false; // the transport is called: there are parts, or it holds bytes
        long Sent = 0;
        int Error = 0;
        bool Goes = false; // still to be finished after TakeSent
    };
    // Gathers into room; false when there is nothing to write to: the connection is closed.
    bool PrepareWrite(PreparedWrite& write, iovec* room) const;
    void SendPrepared(PreparedWrite& write) noexcept;
    void TakeSent(PreparedWrite& write);
    void FinishWrite();
    // Reads what the transport holds already, which no readiness report would announce.
    void ReadHeldBytes();
    // Gives up what waits for this connection and closes it: with its event at the end of the
    // batch if it is open, at once if it lingers.
    void Shed();
    // Closes without any event (the server is closing, or the connection is refused) or ends
    // a lingering close. A line the kernel has only part of ends the connection with a reset,
    // so that the client never takes the part for a whole line.
    void CloseQuietly() noexcept;
    // Its rate allows another read: watched for input again.
    void ResumeReading();
    // Past its rate: not watched for input until ResumeReading().
    bool WaitingForRate() const { return FRatePaused; }

private:
    void ChannelReady(std::uint32_t events) override;
    void ChannelReadyWhileLingering(std::uint32_t events);
    void ReadAvailable();
    bool ReadOnce();
    // False when the rate allows no read now; then reading waits until it does.
    bool MayRead();
    // One write of everything waiting, as far as the kernel takes it.
    void Flush();
    // Disconnect event, then lingering or closed; keepWriting lets what waits still be written.
    void CloseWithEvent(bool keepWriting);
    [[noreturn]] void FailAndClose(int error, const char* api);
    void ScheduleClose(int writeError);
    void StartLinger();
    void Enter(ConnectionState to);

    // Moves the bytes of this batch into the own queue, within the output budget.
    bool KeepRange();
    // What to watch follows from what waits: writability while a queue is left, no reads
    // while too far behind or lingering.
    void UpdateInterest();
    void AskToWrite();
    std::size_t Waiting() const { return FOutput.Size() + TransportHeld(); }

    void ContinueHandshake();
    std::size_t TransportHeld() const { return FTransport->HeldForWrite(); }
    // The budget counts what the transport holds as it counts the queue.
    void CountTransportHeld();
    void ReadAgainIfHeld();
    // The transport made bytes of its own to write (an answer to the peer, a ping).
    void WriteWhatTransportAdded();
    std::uint32_t WatchedEvents(bool reads, bool writes) const;

    ConnectionHost& FHost;
    Id FId;
    Channel FChannel;
    const PeerAddress FPeer;
    ConnectionState FState = ConnectionState::Open;
    // Flow control, apart from the life above: the kernel took less than offered (writes wait
    // until it reports writable), and too far behind on output to take more input. Beside the
    // state, where the peer address leaves room for them.
    bool FKernelFull = false;
    bool FReadPaused = false;
    // Past its rate: not read until the bucket has a token again.
    bool FRatePaused = false;
    std::unique_ptr<Transport> FTransport;
    std::size_t FHeldCounted = 0; // of what the transport holds, what the budget was told
    // None without a rate limit; apart, so that a relay without one pays a pointer for it.
    std::unique_ptr<TokenBucket> FRate;
    int FWriteError = 0;
    std::uint16_t FStagedFrom = 0;
    std::uint16_t FStagedSize = 0;
    std::unique_ptr<char[]> FStage; // the latest read, until its handler takes it
    ConnectionOutput FOutput;
    // The end of the handshake, or of the lingering close.
    std::chrono::steady_clock::time_point FDeadline;
    std::uint64_t FLastProgress = 0;
};

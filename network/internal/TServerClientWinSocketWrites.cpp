// The write path of a connection: what SendBuf gathers, the one write per batch (prepared,
// sent, finished), what waits in its own queue and what the poller watches for it.
#include "network/internal/TServerClientWinSocket.h"

#include "network/ESocketError.h"
#include "network/ServerObserver.h"
#include "network/internal/ConnectionHost.h"
#include "network/internal/Descriptors.h"
#include "network/internal/OutputBudget.h"
#include "network/internal/Poller.h"
#include "network/internal/SocketCalls.h"

#include <QtGlobal>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/epoll.h>

int TServerClientWinSocket::SendBuf(const void* Buf, int Count)
{
    if (FState != ConnectionState::Open || Count <= 0)
        return 0;
    std::string room;
    const QByteArrayView line
        = FTransport->Frame(QByteArrayView(static_cast<const char*>(Buf), Count), room);
    const auto size = std::size_t(line.size());
    if (Waiting() + size > kLimit) {
        EndFor(DisconnectCause::Bound);
        ScheduleClose(0);
        return 0;
    }
    if (!FOutput.Add(FHost.Lines(), line.data(), size)) {
        if (!KeepRange())
            return 0;
        FOutput.Add(FHost.Lines(), line.data(), size);
    }
    AskToWrite();
    FHost.Counters().Deliveries.Add(1);
    if (!FKernelFull && Waiting() >= kEarlyWrite)
        Flush(); // still listed: the end of the batch writes what follows
    return Count;
}

void TServerClientWinSocket::WriteNow()
{
    Flush();
}

void TServerClientWinSocket::Flush()
{
    iovec parts[kMostParts];
    PreparedWrite write;
    if (!PrepareWrite(write, parts))
        return;
    SendPrepared(write);
    TakeSent(write);
    if (write.Goes)
        FinishWrite();
}

bool TServerClientWinSocket::PrepareWrite(PreparedWrite& write, iovec* room) const
{
    write = {room};
    if (FState == ConnectionState::Closed)
        return false;
    write.Count = FOutput.Gather(FHost.Lines(), write.Parts);
    // What the transport holds from an earlier write goes out before anything newer.
    write.Calls = write.Count > 0 || TransportHeld() > 0;
    write.Goes = true;
    return true;
}

void TServerClientWinSocket::SendPrepared(PreparedWrite& write) noexcept
{
    if (!write.Calls)
        return;
    // Nothing shared: the transport is this connection's alone, and the budget is told of
    // what it holds once the write is back on the GUI thread.
    write.Sent = FTransport->Write(write.Parts, write.Count);
    write.Error = write.Sent < 0 ? errno : 0;
}

void TServerClientWinSocket::TakeSent(PreparedWrite& write)
{
    if (!write.Calls)
        return;
    CountTransportHeld();
    if (write.Sent < 0) {
        write.Goes = false;
        ScheduleClose(write.Error);
        return;
    }
    if (write.Sent > 0)
        FLastProgress = FHost.Readiness().Batches();
    FHost.Counters().SentBytes.Add(write.Sent);
    FOutput.Consume(std::size_t(write.Sent), FHost.Budget());
}

void TServerClientWinSocket::FinishWrite()
{
    // Another connection's finish may have shed this one meanwhile.
    if (FState == ConnectionState::Closed || !KeepRange())
        return;
    if (FState == ConnectionState::Lingering && FOutput.QueueEmpty() && TransportHeld() == 0) {
        CloseQuietly(); // all written: the lingering close is done
        return;
    }
    UpdateInterest();
}

bool TServerClientWinSocket::KeepRange()
{
    if (FOutput.RangeSize() == 0)
        return true;
    // At most one block more than the bytes: what the budget may have to give.
    if (!FHost.MakeRoom(FOutput.RangeSize() + OutputBuffer::kBlock, *this))
        return false;
    FOutput.KeepRange(FHost.Lines(), FHost.Budget());
    return true;
}

void TServerClientWinSocket::UpdateInterest()
{
    // A queue is only left when the kernel refused part of a write: wait until writable.
    const bool writes = !FOutput.QueueEmpty() || TransportHeld() > 0;
    FKernelFull = writes;
    const std::size_t behind = Waiting();
    const bool wasPaused = FReadPaused;
    if (behind >= kPauseReadingAt)
        FReadPaused = true;
    else if (behind <= kResumeReadingAt)
        FReadPaused = false;
    if (wasPaused && !FReadPaused)
        ReadAgainIfHeld();
    const bool reads = FState != ConnectionState::Lingering && !FReadPaused && !FRatePaused;
    const std::uint32_t interest = WatchedEvents(reads, writes);
    if (interest == FChannel.Interest)
        return;
    FChannel.Interest = interest;
    // While disconnecting it is unwatched; the interest applies if it is watched again.
    if (const int error = FHost.Readiness().Update(FChannel))
        ScheduleClose(error);
}

void TServerClientWinSocket::AskToWrite()
{
    if (!ListedForWrite)
        FHost.WriteAtBatchEnd(*this);
}

void TServerClientWinSocket::CountTransportHeld()
{
    const std::size_t held = TransportHeld();
    if (held > FHeldCounted)
        FHost.Budget().Take(held - FHeldCounted);
    else
        FHost.Budget().Give(FHeldCounted - held);
    FHeldCounted = held;
}

std::uint32_t TServerClientWinSocket::WatchedEvents(bool reads, bool writes) const
{
    // A read that wants the socket writable, or a write that wants it readable, watches for
    // that too, even while reads are paused.
    const bool transportWrites = FTransport->ReadWantsWrite();
    const bool transportReads = FTransport->WriteWantsRead();
    return (reads || transportReads ? kReadInterest : 0u)
        | (writes || transportWrites ? std::uint32_t(EPOLLOUT) : 0u);
}

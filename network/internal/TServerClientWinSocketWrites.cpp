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
        ScheduleClose(0);
        return 0;
    }
    BatchLines& lines = FHost.Lines();
    if (!lines.Extend(FRange, line.data(), size)) {
        if (!KeepRange())
            return 0;
        lines.Extend(FRange, line.data(), size);
    }
    AskToWrite();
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
    // The queue's first blocks and, when they are all of it, this batch's range behind them,
    // in one call: the range may only follow the whole queue.
    write.Count = FOutput.Gather(write.Parts, kQueuedParts);
    std::size_t gathered = 0;
    for (int i = 0; i < write.Count; ++i)
        gathered += write.Parts[i].iov_len;
    if (!FRange.Empty() && gathered == FOutput.Size())
        write.Parts[write.Count++]
            = {const_cast<char*>(FHost.Lines().At(FRange.From)), FRange.Size()};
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
    const std::size_t fromQueue = std::min(std::size_t(write.Sent), FOutput.Size());
    const std::size_t held = FOutput.Capacity();
    FOutput.Consume(fromQueue);
    FHost.Budget().Give(held - FOutput.Capacity());
    FRange.From += std::size_t(write.Sent) - fromQueue;
}

void TServerClientWinSocket::FinishWrite()
{
    // Another connection's finish may have shed this one meanwhile.
    if (FState == ConnectionState::Closed || !KeepRange())
        return;
    if (FState == ConnectionState::Lingering && FOutput.Empty() && TransportHeld() == 0) {
        CloseQuietly(); // all written: the lingering close is done
        return;
    }
    UpdateInterest();
}

bool TServerClientWinSocket::KeepRange()
{
    if (FRange.Empty())
        return true;
    // At most one block more than the bytes: what the budget may have to give.
    if (!FHost.MakeRoom(FRange.Size() + OutputBuffer::kBlock, *this))
        return false;
    const std::size_t held = FOutput.Capacity();
    if (!FHost.Lines().IsLineStart(FRange.From))
        FOutput.ContinueSentLine();
    QueueRangeLines(FRange.To);
    FHost.Budget().Take(FOutput.Capacity() - held);
    FRange = {};
    return true;
}

void TServerClientWinSocket::QueueRangeLines(std::size_t until)
{
    const BatchLines& lines = FHost.Lines();
    for (std::size_t at = FRange.From; at < until;) {
        const std::size_t end = std::min(lines.LineEnd(at), until);
        FOutput.Append(lines.At(at), end - at, end == lines.LineEnd(at));
        at = end;
    }
}

std::size_t TServerClientWinSocket::RestOfSentLine() const
{
    if (!FOutput.Empty())
        return FOutput.RestOfSentLine();
    const BatchLines& lines = FHost.Lines();
    if (FRange.Empty() || lines.IsLineStart(FRange.From))
        return 0;
    return lines.LineEnd(FRange.From) - FRange.From;
}

void TServerClientWinSocket::DropAllButSentLine()
{
    const std::size_t rest = RestOfSentLine();
    if (!FOutput.Empty()) {
        const std::size_t held = FOutput.Capacity();
        FOutput.KeepRestOfSentLine();
        FHost.Budget().Give(held - FOutput.Capacity());
        FRange = {};
        return;
    }
    if (rest > 0) {
        FOutput.ContinueSentLine();
        QueueRangeLines(FRange.From + rest);
        FHost.Budget().Take(FOutput.Capacity());
    }
    FRange = {};
}

void TServerClientWinSocket::DropOutput() noexcept
{
    FHost.Budget().Give(FOutput.Capacity());
    FOutput.Clear();
    FRange = {};
}

void TServerClientWinSocket::UpdateInterest()
{
    // A queue is only left when the kernel refused part of a write: wait until writable.
    const bool writes = !FOutput.Empty() || TransportHeld() > 0;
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

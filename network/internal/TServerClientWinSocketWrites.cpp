// The write path of a connection: what SendBuf gathers, the one write per batch (prepared,
// sent, finished), what waits in its own queue and what the poller watches for it.
#include "network/internal/TServerClientWinSocket.h"

#include "network/internal/ConnectionHost.h"
#include "network/internal/OutputBudget.h"
#include "network/internal/Poller.h"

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
    if (!FWatch.KernelFull() && Waiting() >= kEarlyWrite)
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
    write.Gather(FOutput, FHost.Lines(), *FTransport);
    return true;
}

void TServerClientWinSocket::TakeSent(PreparedWrite& write)
{
    if (!write.Calls)
        return;
    // Back on the GUI thread: the budget is told of what the transport holds now.
    FOutput.CountTransportHeld(TransportHeld(), FHost.Budget());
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
    FWatch.SetKernelFull(writes);
    if (FWatch.Follow(Waiting()))
        ReadAgainIfHeld();
    const bool reads
        = FState != ConnectionState::Lingering && !FWatch.ReadPaused() && !FReads.OverRate();
    if (const int error
        = FWatch.Set(FHost.Readiness(), ConnectionWatch::Events(*FTransport, reads, writes)))
        ScheduleClose(error);
}

void TServerClientWinSocket::AskToWrite()
{
    if (!ListedForWrite)
        FHost.WriteAtBatchEnd(*this);
}

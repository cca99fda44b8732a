/*
 * Carries lines from Send to the transport and keeps budget, counters and poller interest in step
 * with what is left. Send frames a line, adds it to the batch's range and lists the client for the
 * end of the batch. A write then runs as Prepare, PreparedWrite's Send, TakeSent and Finish, in
 * that order; the sending step is given only the transport, and the others touch the shared state.
 * What the write means for the connection's life is passed to FDecisions.
 */
#include "network/internal/ConnectionWrites.h"

#include "network/ServerCounters.h"
#include "network/internal/ConnectionHost.h"
#include "network/internal/ConnectionReads.h"
#include "network/internal/ConnectionWatch.h"
#include "network/internal/LingeringClose.h"
#include "network/internal/OutputBudget.h"
#include "network/internal/Poller.h"
#include "network/internal/TServerClientWinSocket.h"
#include "network/internal/Transport.h"

#include <string>

ConnectionWrites::ConnectionWrites(ConnectionHost& host, TServerClientWinSocket& client,
                                   Transport& transport, ConnectionWatch& watch,
                                   const ConnectionState& state, const ConnectionReads& reads,
                                   Decisions& decisions, Kept& kept)
    : FHost(host)
    , FClient(client)
    , FTransport(transport)
    , FWatch(watch)
    , FState(state)
    , FReads(reads)
    , FDecisions(decisions)
    , FKept(kept)
{ }

int ConnectionWrites::Send(const void* data, int count)
{
    if (FState != ConnectionState::Open || count <= 0)
        return 0;
    // The framed view may point into room, so room has to live until the line has been added.
    std::string room;
    const QByteArrayView line
        = FTransport.Frame(QByteArrayView(static_cast<const char*>(data), count), room);
    const auto size = std::size_t(line.size());
    // The framed size counts, not the caller's count; a line that brings the total exactly to
    // kLimit still passes.
    if (Waiting() + size > kLimit) {
        FDecisions.PastBound();
        return 0;
    }
    if (!FKept.Output.Add(FHost.Lines(), line.data(), size)) {
        if (!KeepRange())
            return 0;
        // The range is empty after KeepRange, so this line starts a new one.
        FKept.Output.Add(FHost.Lines(), line.data(), size);
    }
    AtBatchEnd();
    FHost.Counters().Deliveries.Add(1);
    if (!FWatch.KernelFull() && Waiting() >= kEarlyWrite)
        Flush(); // still listed: the end of the batch writes what follows
    // The caller gets its own count back, even where framing made the line longer.
    return count;
}

void ConnectionWrites::Flush()
{
    iovec parts[PreparedWrite::kMostParts];
    PreparedWrite write;
    if (!Prepare(write, parts))
        return;
    write.Send(FTransport);
    TakeSent(write);
    if (write.Goes)
        Finish();
}

void ConnectionWrites::AtBatchEnd()
{
    if (!FClient.ListedForWrite)
        FHost.WriteAtBatchEnd(FClient);
}

bool ConnectionWrites::MakeRoom(std::size_t bytes)
{
    return FHost.MakeRoom(bytes, FClient);
}

bool ConnectionWrites::Prepare(PreparedWrite& write, iovec* room) const
{
    // Assigning afresh clears the results of an earlier write; room needs space for kMostParts
    // parts.
    write = {room};
    if (FState == ConnectionState::Closed)
        return false;
    write.Gather(FKept.Output, FHost.Lines(), FTransport);
    return true;
}

void ConnectionWrites::TakeSent(PreparedWrite& write)
{
    if (!write.Calls)
        return;
    // Back on the GUI thread: the budget is told of what the transport holds now.
    FKept.Output.CountTransportHeld(FTransport.HeldForWrite(), FHost.Budget());
    // The transport's bytes were counted above, before this check, so the budget is right even
    // when the write failed.
    if (write.Sent < 0) {
        write.Goes = false;
        FDecisions.WriteFailed(write.Error);
        return;
    }
    // A write that moved nothing is no progress, so the old mark stays.
    if (write.Sent > 0)
        MarkProgress();
    FHost.Counters().SentBytes.Add(write.Sent);
    FKept.Output.Consume(std::size_t(write.Sent), FHost.Budget());
}

void ConnectionWrites::Finish()
{
    // Another connection's finish may have shed this one meanwhile.
    if (FState == ConnectionState::Closed || !KeepRange())
        return;
    // The range is empty by now, so an empty queue and a transport holding nothing mean that the
    // last byte has gone.
    if (FState == ConnectionState::Lingering && FKept.Output.QueueEmpty()
        && FTransport.HeldForWrite() == 0) {
        FDecisions.AllWritten();
        return;
    }
    UpdateInterest();
}

bool ConnectionWrites::KeepRange()
{
    if (FKept.Output.RangeSize() == 0)
        return true;
    // At most one block more than the bytes: what the budget may have to give.
    if (!MakeRoom(FKept.Output.RangeSize() + OutputBuffer::kBlock))
        return false;
    FKept.Output.KeepRange(FHost.Lines(), FHost.Budget());
    return true;
}

// Expects the range to have been kept already, because writes looks at the queue and the transport
// alone.
void ConnectionWrites::UpdateInterest()
{
    // A queue is only left when the kernel refused part of a write: wait until writable.
    const bool writes = !FKept.Output.QueueEmpty() || FTransport.HeldForWrite() > 0;
    FWatch.SetKernelFull(writes);
    if (FWatch.Follow(Waiting()))
        FDecisions.ReadsResumed();
    // Worked out after Follow, which may just have changed ReadPaused.
    const bool reads
        = FState != ConnectionState::Lingering && !FWatch.ReadPaused() && !FReads.OverRate();
    if (const int error
        = FWatch.Set(FHost.Readiness(), ConnectionWatch::Events(FTransport, reads, writes)))
        FDecisions.WriteFailed(error);
}

void ConnectionWrites::WriteWhatTransportAdded()
{
    // More held than last counted means the transport has produced bytes of its own, which no Send
    // would list for writing: 0 counted and 40 held lists the client.
    if (FTransport.HeldForWrite() > FKept.Output.TransportHeldCounted())
        AtBatchEnd();
}

// Returns true also when the timer is not due yet; false comes only from the transport's OnTimer.
bool ConnectionWrites::TimerDue(std::chrono::steady_clock::time_point now)
{
    if (now < FTransport.NextTimer())
        return true;
    if (!FTransport.OnTimer(now))
        return false;
    WriteWhatTransportAdded();
    return true;
}

std::size_t ConnectionWrites::Kept::Waiting(const Transport& transport) const
{
    return Output.Size() + transport.HeldForWrite();
}

void ConnectionWrites::MarkProgress()
{
    // Progress is marked in poller batches, not in clock time.
    FKept.LastProgress = FHost.Readiness().Batches();
}

void ConnectionWrites::GiveUp(bool failed)
{
    // After a failure even the rest of a partly sent line goes; otherwise it stays, so that the
    // peer does not get a line cut short.
    if (failed)
        FKept.Output.Drop(FHost.Budget());
    else
        FKept.Output.DropAllButSentLine(FHost.Lines(), FHost.Budget());
}

// Has to run before Release, which drops the output and with it the rest of the sent line that is
// passed on here.
void ConnectionWrites::EndTransport() noexcept
{
    LingeringClose::End(FTransport, FKept.Output.RestOfSentLine(FHost.Lines()),
                        FTransport.HeldForWrite());
}

void ConnectionWrites::Release() noexcept
{
    FKept.Output.Drop(FHost.Budget());
    FKept.Output.GiveTransportHeld(FHost.Budget());
}

#pragma once

#include "network/internal/LayerOnly.h"

#include "network/internal/ConnectionOutput.h"
#include "network/internal/ConnectionState.h"
#include "network/internal/PreparedWrite.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <sys/uio.h>

class ConnectionHost;
class ConnectionReads;
class ConnectionWatch;
class TServerClientWinSocket;
class Transport;

// The write path of one connection: what a send gathers, the one write per batch (prepared,
// sent, finished), what waits in its own queue and what the poller watches for it. It works on
// the connection's output, transport and watch; what it decides for the connection's life it
// tells through Decisions, which the connection carries out. It is made for each use from the
// connection's parts, of which it keeps only Kept, so that a connection pays for no reference.
class ConnectionWrites {
public:
    static constexpr std::size_t kLimit = ConnectionOutput::kLimit;
    // Past this much waiting a connection is written at once rather than at the end of the
    // batch, so gathering alone never pushes a reading client toward its bound. It holds one
    // busy sender's whole batch (its reads with their prefixes), since each write of a batch
    // costs a wakeup of the reader.
    static constexpr std::size_t kEarlyWrite = 96 * 1024;

    class Decisions {
    public:
        // The connection has to close: it went past its bound, or a write (or its watch) failed
        // with error.
        virtual void PastBound() = 0;
        virtual void WriteFailed(int error) = 0;
        // A lingering close has written everything.
        virtual void AllWritten() = 0;
        // Reading resumes now that output caught up: what the transport holds is not reported.
        virtual void ReadsResumed() = 0;

    protected:
        ~Decisions() = default;
    };

    // What the write path keeps of one connection from one call to the next.
    struct Kept {
        ConnectionOutput Output;
        // The batch in which the kernel last took bytes of the connection.
        std::uint64_t LastProgress = 0;

        // What waits: the output and what the transport holds.
        std::size_t Waiting(const Transport& transport) const;
    };

    ConnectionWrites(ConnectionHost& host, TServerClientWinSocket& client, Transport& transport,
                     ConnectionWatch& watch, const ConnectionState& state,
                     const ConnectionReads& reads, Decisions& decisions, Kept& kept);

    // What SendBuf returns: count, or 0 when nothing was taken.
    int Send(const void* data, int count);
    // Something waits: written at the end of this batch.
    void AtBatchEnd();
    // One write of everything waiting, as far as the kernel takes it.
    void Flush();
    // The same write in its steps (PreparedWrite.h). Prepare gathers into room, false when
    // there is nothing to write to: the connection is closed. Every connection's TakeSent comes
    // before any Finish, which may shed others.
    bool Prepare(PreparedWrite& write, iovec* room) const;
    void Send(PreparedWrite& write) noexcept { write.Send(FTransport); }
    void TakeSent(PreparedWrite& write);
    void Finish();
    // What to watch follows from what waits: writability while a queue is left, no reads
    // while too far behind, past its rate or lingering.
    void UpdateInterest();

    // The transport made bytes of its own to write (an answer to the peer, a ping).
    void WriteWhatTransportAdded();
    // The transport's own timer once open, if it is due: what it makes of it (a ping) goes out.
    // False when the connection ends at once (its peer stopped answering).
    bool TimerDue(std::chrono::steady_clock::time_point now);

    std::size_t Waiting() const { return FKept.Waiting(FTransport); }
    void MarkProgress();

    // The connection closes: after a failed write nothing more can be written, otherwise only
    // the rest of a line the kernel has part of.
    void GiveUp(bool failed);
    // Before its descriptor is closed: the transport's orderly end, or a reset when the kernel
    // has only part of a line.
    void EndTransport() noexcept;
    // Closed: what waits and what the budget counted of the transport are given back.
    void Release() noexcept;

private:
    // Room in the output budget for bytes more; false when the connection was shed for it.
    bool MakeRoom(std::size_t bytes);
    // Moves the bytes of this batch into the own queue, within the output budget.
    bool KeepRange();

    ConnectionHost& FHost;
    TServerClientWinSocket& FClient;
    Transport& FTransport;
    ConnectionWatch& FWatch;
    const ConnectionState& FState;
    const ConnectionReads& FReads;
    Decisions& FDecisions;
    Kept& FKept;
};

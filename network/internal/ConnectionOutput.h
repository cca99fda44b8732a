#pragma once

#include "network/internal/LayerOnly.h"

#include "network/internal/BatchLines.h"
#include "network/internal/OutputBuffer.h"

#include <cstddef>
#include <sys/uio.h>

class OutputBudget;

// What waits to go out on one connection: its range of this batch's lines, and its own queue
// of what earlier batches could not write, counted against the server's output budget. The
// range may only follow the whole queue; it is moved into the queue before the batch's lines
// are emptied. The batch's lines and the budget are the connection list's, handed in at each
// call, so that a connection pays for neither.
class ConnectionOutput {
public:
    // A client that lets more than this wait is closed instead of eating memory.
    static constexpr std::size_t kLimit = 256 * 1024;
    static_assert(kLimit < (std::size_t(1) << 31), "a queue counts its bytes in 32 bits");
    static constexpr int kQueuedParts = 16; // queue blocks per write, the range after them
    static constexpr int kMostParts = kQueuedParts + 1;

    std::size_t Size() const { return FQueue.Size() + FRange.Size(); }
    bool Empty() const { return FQueue.Empty() && FRange.Empty(); }
    bool QueueEmpty() const { return FQueue.Empty(); }
    // The memory the queue holds, as the budget counts it.
    std::size_t QueuedBytes() const { return FQueue.Capacity(); }
    // The range's bytes, which have to find room in the budget when they are kept.
    std::size_t RangeSize() const { return FRange.Size(); }

    // Adds one line behind the range; false, with nothing added, when the range has to be kept
    // in the queue first.
    bool Add(BatchLines& lines, const char* data, std::size_t size)
    {
        return lines.Extend(FRange, data, size);
    }
    // Points up to kMostParts parts at what goes out first, in order; returns how many.
    int Gather(const BatchLines& lines, iovec* parts) const;
    // The kernel took sent bytes of the gathered ones.
    void Consume(std::size_t sent, OutputBudget& budget);
    // Moves the range into the queue; the budget has room for it.
    void KeepRange(const BatchLines& lines, OutputBudget& budget);
    // What still has to go out of a line the kernel has part of, in the queue or the range.
    std::size_t RestOfSentLine(const BatchLines& lines) const;
    // Drops everything waiting but the rest of a line the kernel has part of.
    void DropAllButSentLine(const BatchLines& lines, OutputBudget& budget);
    void Drop(OutputBudget& budget) noexcept;

    // The transport holds held bytes of what it took: the budget counts them as it counts the
    // queue, until they are given back when the connection closes.
    void CountTransportHeld(std::size_t held, OutputBudget& budget);
    // What the budget was last told the transport holds.
    std::size_t TransportHeldCounted() const { return FTransportHeld; }
    void GiveTransportHeld(OutputBudget& budget) noexcept;

private:
    void QueueRangeLines(const BatchLines& lines, std::size_t until);

    OutputBuffer FQueue; // what earlier batches could not write
    BatchLines::Range FRange; // what this batch gathered
    std::size_t FTransportHeld = 0; // of what the transport holds, what the budget was told
};

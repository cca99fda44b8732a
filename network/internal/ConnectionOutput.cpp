/*
 * Keeps account of one connection's unsent bytes, which go out in a fixed order: the queue first,
 * then the range of the current batch's lines. Gather offers them to a write, Consume takes off
 * what was sent, and KeepRange moves what is left of the range into the queue. Changes in the
 * queue's capacity reach the budget as differences.
 */
#include "network/internal/ConnectionOutput.h"

#include "network/internal/OutputBudget.h"

#include <algorithm>
#include <utility>

int ConnectionOutput::Gather(const BatchLines& lines, iovec* parts) const
{
    // The queue's first blocks and, when they are all of it, the range behind them, in one
    // call: the range may only follow the whole queue.
    int count = FQueue.Gather(parts, kQueuedParts);
    std::size_t gathered = 0;
    for (int i = 0; i < count; ++i)
        gathered += parts[i].iov_len;
    // When the queue has more blocks than kQueuedParts, gathered stays below its size and the
    // range waits, since sending it now would overtake queued bytes.
    if (!FRange.Empty() && gathered == FQueue.Size())
        parts[count++] = {const_cast<char*>(lines.At(FRange.From)), FRange.Size()};
    return count;
}

void ConnectionOutput::Consume(std::size_t sent, OutputBudget& budget)
{
    // With 100 bytes queued and 130 sent, 100 leave the queue and the range starts 30 further on,
    // perhaps in the middle of a line.
    const std::size_t fromQueue = std::min(sent, FQueue.Size());
    const std::size_t held = FQueue.Capacity();
    FQueue.Consume(fromQueue);
    budget.Give(held - FQueue.Capacity());
    FRange.From += sent - fromQueue;
}

void ConnectionOutput::KeepRange(const BatchLines& lines, OutputBudget& budget)
{
    if (FRange.Empty())
        return;
    const std::size_t held = FQueue.Capacity();
    // A start inside a line means the kernel has its beginning, so the queue must know that its
    // first bytes finish that line.
    if (!lines.IsLineStart(FRange.From))
        FQueue.ContinueSentLine();
    QueueRangeLines(lines, FRange.To);
    budget.Take(FQueue.Capacity() - held);
    FRange = {};
}

void ConnectionOutput::QueueRangeLines(const BatchLines& lines, std::size_t until)
{
    for (std::size_t at = FRange.From; at < until;) {
        const std::size_t end = std::min(lines.LineEnd(at), until);
        FQueue.Append(lines.At(at), end - at, end == lines.LineEnd(at));
        at = end;
    }
}

std::size_t ConnectionOutput::RestOfSentLine(const BatchLines& lines) const
{
    if (!FQueue.Empty())
        return FQueue.RestOfSentLine();
    if (FRange.Empty() || lines.IsLineStart(FRange.From))
        return 0;
    return lines.LineEnd(FRange.From) - FRange.From;
}

void ConnectionOutput::DropAllButSentLine(const BatchLines& lines, OutputBudget& budget)
{
    const std::size_t rest = RestOfSentLine(lines);
    if (!FQueue.Empty()) {
        const std::size_t held = FQueue.Capacity();
        FQueue.KeepRestOfSentLine();
        budget.Give(held - FQueue.Capacity());
        FRange = {};
        return;
    }
    if (rest > 0) {
        FQueue.ContinueSentLine();
        QueueRangeLines(lines, FRange.From + rest);
        budget.Take(FQueue.Capacity());
    }
    FRange = {};
}

void ConnectionOutput::Drop(OutputBudget& budget) noexcept
{
    budget.Give(FQueue.Capacity());
    FQueue.Clear();
    FRange = {};
}

void ConnectionOutput::CountTransportHeld(std::size_t held, OutputBudget& budget)
{
    // The counts are unsigned, so the larger one decides the direction: 500 counted and 100 held
    // now gives 400 back.
    if (held > FTransportHeld)
        budget.Take(held - FTransportHeld);
    else
        budget.Give(FTransportHeld - held);
    FTransportHeld = held;
}

void ConnectionOutput::GiveTransportHeld(OutputBudget& budget) noexcept
{
    budget.Give(std::exchange(FTransportHeld, 0));
}

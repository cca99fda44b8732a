/*
 * Queues bytes in fixed blocks: Append fills the last block, Gather points at the bytes from the
 * head on, and Consume drops what was taken and frees spent blocks. Line ends are kept as running
 * byte counts, which Consume moves past to tell whether the head line is partly sent.
 * KeepRestOfSentLine relies on that to cut the queue down to one unfinished line.
 */
#include "network/internal/OutputBuffer.h"

#include <algorithm>
#include <cstring>

std::size_t OutputBuffer::Capacity() const
{
    const std::size_t lines = FLines ? FLines->Ends.capacity() * sizeof(std::uint64_t) : 0;
    return FBlocks.size() * kBlock + lines;
}

OutputBuffer::LineEnds& OutputBuffer::Lines()
{
    if (!FLines)
        FLines = std::make_unique<LineEnds>();
    return *FLines;
}

void OutputBuffer::Append(const char* data, std::size_t size, bool endsLine)
{
    while (size > 0) {
        const std::size_t end
            = std::size_t(FHead) + FSize; // the first free byte, from the first block
        // FHead counts too, since sent bytes still occupy the first block: with FHead 100 and
        // FSize 3996 the end is 4096, one full block, so another is added.
        if (end == FBlocks.size() * kBlock)
            FBlocks.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
        const std::size_t at = end % kBlock;
        const std::size_t taken = std::min(size, kBlock - at);
        std::memcpy(FBlocks.back().get() + at, data, taken);
        FSize += std::uint32_t(taken);
        data += taken;
        size -= taken;
    }
    if (endsLine)
        Lines().Ends.push_back(Lines().Consumed + FSize);
}

void OutputBuffer::ContinueSentLine()
{
    if (Empty())
        Lines().HeadLineSent = true;
}

void OutputBuffer::Consume(std::size_t size)
{
    size = std::min<std::size_t>(size, FSize);
    if (size == 0)
        return;
    FSize -= std::uint32_t(size);
    FHead += std::uint32_t(size);
    if (FSize == 0) {
        Clear();
        return;
    }
    const std::size_t spent = FHead / kBlock;
    if (spent > 0) {
        FBlocks.erase(FBlocks.begin(), FBlocks.begin() + std::ptrdiff_t(spent));
        FHead %= kBlock;
    }
    LineEnds& lines = Lines();
    lines.Consumed += size;
    std::uint64_t lastSpent = 0;
    bool spentAny = false;
    while (lines.First < lines.Ends.size() && lines.Ends[lines.First] <= lines.Consumed) {
        lastSpent = lines.Ends[lines.First++];
        spentAny = true;
    }
    // With ends at 10 and 25, consuming 12 spends the end at 10; 12 is past it, so the second line
    // has begun. With no end spent, the bytes came from the head line itself.
    lines.HeadLineSent = spentAny ? lines.Consumed > lastSpent : true;
    // Erasing only once more than half are spent keeps the moving cheap per line.
    if (lines.First > lines.Ends.size() / 2) {
        lines.Ends.erase(lines.Ends.begin(), lines.Ends.begin() + std::ptrdiff_t(lines.First));
        lines.First = 0;
    }
}

void OutputBuffer::KeepRestOfSentLine()
{
    const std::size_t rest = RestOfSentLine();
    // Copied out first, because Clear frees the blocks.
    std::vector<char> kept(rest);
    std::size_t offset = FHead;
    for (std::size_t i = 0, copied = 0; copied < rest; ++i, offset = 0) {
        const std::size_t length = std::min(rest - copied, kBlock - offset);
        std::memcpy(kept.data() + copied, FBlocks[i].get() + offset, length);
        copied += length;
    }
    Clear();
    if (rest == 0)
        return;
    ContinueSentLine();
    Append(kept.data(), rest, true);
}

void OutputBuffer::Clear() noexcept
{
    std::vector<std::unique_ptr<char[]>>().swap(FBlocks);
    FLines.reset();
    FHead = 0;
    FSize = 0;
}

std::size_t OutputBuffer::RestOfSentLine() const
{
    if (!FLines || !FLines->HeadLineSent || Empty())
        return 0;
    // No end is queued yet, so all the bytes belong to the begun line.
    if (FLines->First == FLines->Ends.size())
        return FSize;
    return std::size_t(FLines->Ends[FLines->First] - FLines->Consumed);
}

int OutputBuffer::Gather(iovec* parts, int max) const
{
    int count = 0;
    std::size_t offset = FHead;
    std::size_t left = FSize;
    for (std::size_t i = 0; i < FBlocks.size() && count < max && left > 0; ++i) {
        const std::size_t length = std::min(left, kBlock - offset);
        parts[count++] = {FBlocks[i].get() + offset, length};
        left -= length;
        offset = 0;
    }
    return count;
}

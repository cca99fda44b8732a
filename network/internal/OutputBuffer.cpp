#include "network/internal/OutputBuffer.h"

#include <algorithm>
#include <cstring>

std::size_t OutputBuffer::Capacity() const
{
    return FBlocks.size() * kBlock + FLineEnds.capacity() * sizeof(std::uint64_t);
}

void OutputBuffer::Append(const char* data, std::size_t size, bool endsLine)
{
    while (size > 0) {
        const std::size_t end = FHead + FSize; // the first free byte, from the first block
        if (end == FBlocks.size() * kBlock)
            FBlocks.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
        const std::size_t at = end % kBlock;
        const std::size_t taken = std::min(size, kBlock - at);
        std::memcpy(FBlocks.back().get() + at, data, taken);
        FSize += taken;
        data += taken;
        size -= taken;
    }
    if (endsLine)
        FLineEnds.push_back(FConsumed + FSize);
}

void OutputBuffer::ContinueSentLine()
{
    if (Empty())
        FHeadLineSent = true;
}

void OutputBuffer::Consume(std::size_t size)
{
    size = std::min(size, FSize);
    if (size == 0)
        return;
    FSize -= size;
    FHead += size;
    FConsumed += size;
    if (FSize == 0) {
        Clear();
        return;
    }
    const std::size_t spent = FHead / kBlock;
    if (spent > 0) {
        FBlocks.erase(FBlocks.begin(), FBlocks.begin() + std::ptrdiff_t(spent));
        FHead %= kBlock;
    }
    std::uint64_t lastSpent = 0;
    bool spentAny = false;
    while (FFirstLineEnd < FLineEnds.size() && FLineEnds[FFirstLineEnd] <= FConsumed) {
        lastSpent = FLineEnds[FFirstLineEnd++];
        spentAny = true;
    }
    FHeadLineSent = spentAny ? FConsumed > lastSpent : true;
    if (FFirstLineEnd > FLineEnds.size() / 2) {
        FLineEnds.erase(FLineEnds.begin(), FLineEnds.begin() + std::ptrdiff_t(FFirstLineEnd));
        FFirstLineEnd = 0;
    }
}

void OutputBuffer::KeepRestOfSentLine()
{
    const std::size_t rest = RestOfSentLine();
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
    FHeadLineSent = true;
    Append(kept.data(), rest, true);
}

void OutputBuffer::Clear() noexcept
{
    std::vector<std::unique_ptr<char[]>>().swap(FBlocks);
    std::vector<std::uint64_t>().swap(FLineEnds);
    FFirstLineEnd = 0;
    FHead = 0;
    FSize = 0;
    FConsumed = 0;
    FHeadLineSent = false;
}

std::size_t OutputBuffer::RestOfSentLine() const
{
    if (!FHeadLineSent || Empty())
        return 0;
    if (FFirstLineEnd == FLineEnds.size())
        return FSize;
    return std::size_t(FLineEnds[FFirstLineEnd] - FConsumed);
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

#include "network/internal/OutputBuffer.h"

#include <algorithm>
#include <cstring>

void OutputBuffer::Append(const char* data, std::size_t size)
{
    while (size > 0) {
        const std::size_t end = FHead + FSize; // the first free byte, from the first block
        if (end == Capacity())
            FBlocks.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
        const std::size_t at = end % kBlock;
        const std::size_t taken = std::min(size, kBlock - at);
        std::memcpy(FBlocks.back().get() + at, data, taken);
        FSize += taken;
        data += taken;
        size -= taken;
    }
}

void OutputBuffer::Consume(std::size_t size)
{
    size = std::min(size, FSize);
    FSize -= size;
    FHead += size;
    const std::size_t spent = FHead / kBlock;
    if (FSize == 0) {
        Clear();
        return;
    }
    if (spent > 0) {
        FBlocks.erase(FBlocks.begin(), FBlocks.begin() + std::ptrdiff_t(spent));
        FHead %= kBlock;
    }
}

void OutputBuffer::Clear() noexcept
{
    std::vector<std::unique_ptr<char[]>>().swap(FBlocks);
    FHead = 0;
    FSize = 0;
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

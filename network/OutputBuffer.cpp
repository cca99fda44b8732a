#include "OutputBuffer.h"

#include <algorithm>

void OutputBuffer::Append(const char* data, std::size_t size)
{
    // Moving the unsent tail forward once half the storage is dead keeps appends amortised O(1).
    if (FHead > 0 && FHead >= FBytes.size() / 2) {
        FBytes.erase(FBytes.begin(), FBytes.begin() + std::ptrdiff_t(FHead));
        FHead = 0;
    }
    FBytes.insert(FBytes.end(), data, data + size);
}

void OutputBuffer::Consume(std::size_t size)
{
    FHead += std::min(size, Size());
    if (Empty())
        Clear();
}

void OutputBuffer::Clear() noexcept
{
    std::vector<char>().swap(FBytes);
    FHead = 0;
}

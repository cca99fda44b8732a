#pragma once

#include <cstddef>
#include <memory>
#include <sys/uio.h>
#include <vector>

// The bytes one connection's kernel buffer did not take, in order, until it is writable again.
// They are kept in blocks of a fixed size, so what a queue holds in memory is never more than
// one block above what it stores: a buffer that doubles as it grows could hold twice as much,
// and with a thousand stalled clients that difference is most of the process's memory.
class OutputBuffer {
public:
    static constexpr std::size_t kBlock = 4096;

    bool Empty() const { return FSize == 0; }
    std::size_t Size() const { return FSize; }
    // The memory the queue holds: what the output budget counts.
    std::size_t Capacity() const { return FBlocks.size() * kBlock; }

    void Append(const char* data, std::size_t size);
    // Drops the first size bytes, which the kernel has taken.
    void Consume(std::size_t size);
    void Clear() noexcept;

    // Points up to max parts at the first bytes, in order; returns how many it used.
    int Gather(iovec* parts, int max) const;

private:
    std::vector<std::unique_ptr<char[]>> FBlocks;
    std::size_t FHead = 0; // bytes of the first block already sent
    std::size_t FSize = 0;
};

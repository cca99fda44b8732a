#pragma once

#include "network/internal/LayerOnly.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sys/uio.h>
#include <vector>

// The bytes one connection's kernel buffer did not take, in order, until it is writable again.
// They are kept in blocks of a fixed size, so what a queue holds in memory is never more than
// one block above what it stores: a buffer that doubles as it grows could hold twice as much,
// and with a thousand stalled clients that difference is most of the process's memory.
//
// The queue also knows where its lines end, so that a connection closed while the kernel has
// only part of a line can still finish that line, and only that, before it goes.
class OutputBuffer {
public:
    static constexpr std::size_t kBlock = 4096;

    bool Empty() const { return FSize == 0; }
    std::size_t Size() const { return FSize; }
    // The memory the queue holds: what the output budget counts.
    std::size_t Capacity() const;

    // Appends size bytes; endsLine when they are the end of a line (which may have begun in an
    // earlier append).
    void Append(const char* data, std::size_t size, bool endsLine = false);
    // The next bytes continue a line whose start is already sent. Only on an empty queue.
    void ContinueSentLine();
    // Drops the first size bytes, which the kernel has taken.
    void Consume(std::size_t size);
    // Keeps only what RestOfSentLine() counts, dropping every later line.
    void KeepRestOfSentLine();
    void Clear() noexcept;

    // The bytes still queued of a line that the kernel has part of: 0 when the queue begins at
    // the start of a line.
    std::size_t RestOfSentLine() const;

    // Points up to max parts at the first bytes, in order; returns how many it used.
    int Gather(iovec* parts, int max) const;

private:
    // Where the queued lines end, made with the first queued byte and dropped with the last:
    // most connections of a busy relay have an empty queue most of the time.
    struct LineEnds {
        // Counts of bytes appended since the queue was last empty; those at or before Consumed
        // are spent and dropped now and then.
        std::vector<std::uint64_t> Ends;
        std::size_t First = 0; // index of the first line end not yet spent
        std::uint64_t Consumed = 0;
        bool HeadLineSent = false; // the first queued line has already begun in the kernel
    };
    LineEnds& Lines();

    std::vector<std::unique_ptr<char[]>> FBlocks;
    // 32 bits, which a connection's bound keeps it far below: 8 bytes less of every connection.
    std::uint32_t FHead = 0; // bytes of the first block already sent
    std::uint32_t FSize = 0;
    std::unique_ptr<LineEnds> FLines;
};

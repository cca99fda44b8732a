#pragma once

#include "network/internal/LayerOnly.h"

#include <cstddef>
#include <vector>

// The lines relayed during one batch, stored once for all the connections they go to. A relay
// hands the same line to every connection in turn, so each connection needs only a range of
// this store; the ranges are written at the end of the batch and the store is emptied. This
// keeps a batch's memory and copying independent of the number of receivers.
class BatchLines {
public:
    struct Range {
        std::size_t From = 0;
        std::size_t To = 0;
        bool Empty() const { return From == To; }
        std::size_t Size() const { return To - From; }
    };

    // Adds size bytes as one line at the end of range, sharing the latest line when it holds the
    // same bytes and range ends where that line starts. False, with nothing changed, when the
    // bytes could only follow range with a gap: the caller moves the range elsewhere and asks
    // again.
    bool Extend(Range& range, const char* data, std::size_t size);

    const char* At(std::size_t offset) const { return FBytes.data() + offset; }
    std::size_t Size() const { return FBytes.size(); }
    // Where the line that holds the byte at offset ends (one past its last byte).
    std::size_t LineEnd(std::size_t offset) const;
    bool IsLineStart(std::size_t offset) const;
    // Every range handed out so far becomes void.
    void Clear() noexcept;

private:
    std::vector<char> FBytes;
    std::vector<std::size_t> FLineStarts; // ascending; the last one is the latest line
};

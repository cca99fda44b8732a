#pragma once

#include <cstddef>
#include <vector>

// The lines relayed during one wakeup, stored once for all the connections they go to. A relay
// hands the same line to every connection in turn, so each connection needs only a range of
// this store; the ranges are written at the end of the wakeup and the store is emptied. This
// keeps a wakeup's memory and copying independent of the number of receivers.
class WakeupLines {
public:
    struct Range {
        std::size_t From = 0;
        std::size_t To = 0;
        bool Empty() const { return From == To; }
        std::size_t Size() const { return To - From; }
    };

    // Adds size bytes at the end of range, sharing the latest line when it holds the same bytes
    // and range ends where that line starts. False, with nothing changed, when the bytes could
    // only follow range with a gap: the caller moves the range elsewhere and asks again.
    bool Extend(Range& range, const char* data, std::size_t size);

    const char* At(std::size_t offset) const { return FBytes.data() + offset; }
    std::size_t Size() const { return FBytes.size(); }
    // Every range handed out so far becomes void.
    void Clear() noexcept;

private:
    std::vector<char> FBytes;
    std::size_t FLatest = 0; // where the latest line starts
};

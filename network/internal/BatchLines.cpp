/*
 * Appends lines to one byte buffer and records where each starts, in ascending order so that
 * lookups can use binary search.
 */
#include "network/internal/BatchLines.h"

#include <algorithm>
#include <cstring>

namespace {

// A batch can gather a few megabytes; more than this is given back once it has been written.
constexpr std::size_t kKeptCapacity = 512 * 1024;

} // namespace

bool BatchLines::Extend(Range& range, const char* data, std::size_t size)
{
    const std::size_t end = FBytes.size();
    const std::size_t latest = FLineStarts.empty() ? end : FLineStarts.back();
    const bool sameAsLatest
        = end - latest == size && size > 0 && std::memcmp(FBytes.data() + latest, data, size) == 0;
    // With "ab" stored at 0 to 2, an empty range given "ab" becomes {0, 2}; given "ab" again, it
    // ends at 2 rather than 0, so a second copy is appended.
    if (sameAsLatest && (range.Empty() || range.To == latest)) {
        range = {range.Empty() ? latest : range.From, end};
        return true;
    }
    if (!range.Empty() && range.To != end)
        return false;
    FLineStarts.push_back(end);
    FBytes.insert(FBytes.end(), data, data + size);
    range = {range.Empty() ? end : range.From, FBytes.size()};
    return true;
}

std::size_t BatchLines::LineEnd(std::size_t offset) const
{
    // The first start strictly after offset, so a line's own start yields its end, not itself.
    const auto next = std::upper_bound(FLineStarts.begin(), FLineStarts.end(), offset);
    return next == FLineStarts.end() ? FBytes.size() : *next;
}

bool BatchLines::IsLineStart(std::size_t offset) const
{
    return std::binary_search(FLineStarts.begin(), FLineStarts.end(), offset);
}

void BatchLines::Clear() noexcept
{
    if (FBytes.capacity() > kKeptCapacity) {
        // clear() would keep the capacity; swapping with an empty vector releases it.
        std::vector<char>().swap(FBytes);
        std::vector<std::size_t>().swap(FLineStarts);
    } else {
        FBytes.clear();
        FLineStarts.clear();
    }
}

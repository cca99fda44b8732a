#include "network/internal/WakeupLines.h"

#include <cstring>

namespace {

// A wakeup can gather a few megabytes; more than this is given back once it has been written.
constexpr std::size_t kKeptCapacity = 512 * 1024;

} // namespace

bool WakeupLines::Extend(Range& range, const char* data, std::size_t size)
{
    const std::size_t end = FBytes.size();
    const bool sameAsLatest = end - FLatest == size && size > 0
        && std::memcmp(FBytes.data() + FLatest, data, size) == 0;
    if (sameAsLatest && (range.Empty() || range.To == FLatest)) {
        range = {range.Empty() ? FLatest : range.From, end};
        return true;
    }
    if (!range.Empty() && range.To != end)
        return false;
    FLatest = end;
    FBytes.insert(FBytes.end(), data, data + size);
    range = {range.Empty() ? FLatest : range.From, FBytes.size()};
    return true;
}

void WakeupLines::Clear() noexcept
{
    if (FBytes.capacity() > kKeptCapacity)
        std::vector<char>().swap(FBytes);
    else
        FBytes.clear();
    FLatest = 0;
}

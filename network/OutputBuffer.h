#pragma once

#include <cstddef>
#include <vector>

// The bytes one connection's kernel buffer did not take, in order, until it is writable again.
// Storage grows only when needed and is given back once drained, so a burst leaves no cost.
class OutputBuffer {
public:
    bool Empty() const { return FHead == FBytes.size(); }
    std::size_t Size() const { return FBytes.size() - FHead; }
    const char* Data() const { return FBytes.data() + FHead; }

    void Append(const char* data, std::size_t size);
    // Drops the first size bytes, which the kernel has taken.
    void Consume(std::size_t size);
    void Clear() noexcept;

private:
    std::vector<char> FBytes;
    std::size_t FHead = 0; // FBytes before FHead have been sent
};

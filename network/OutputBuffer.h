#pragma once

#include <cstddef>
#include <vector>

// The send path of one connection: hand-over to the kernel, queue, flush. Bytes go straight to
// the socket while nothing waits, so the usual case copies nothing; what the kernel does not
// take waits here, in order, until the socket is writable. Storage grows only when needed.
class OutputBuffer {
public:
    // A client that lets more than this pile up is closed instead of eating memory.
    static constexpr std::size_t kLimit = 256 * 1024;

    enum class Result { Done, Overflow, Failed };

    // Sends or queues size bytes behind whatever waits. Overflow: the queue would pass kLimit
    // and nothing more was queued. Failed: send failed with error.
    Result Write(int fd, const char* data, std::size_t size, int& error);
    // Sends what waits, as far as the kernel takes it now.
    Result Flush(int fd, int& error);

    bool Empty() const { return FHead == FBytes.size(); }
    std::size_t Size() const { return FBytes.size() - FHead; }
    void Clear() noexcept;

private:
    void Append(const char* data, std::size_t size);

    std::vector<char> FBytes;
    std::size_t FHead = 0; // FBytes before FHead have been sent
};

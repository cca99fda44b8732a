#include "OutputBuffer.h"

#include <cerrno>
#include <sys/socket.h>

namespace {

// Buffers bigger than this are given back once drained, so a burst leaves no lasting cost.
constexpr std::size_t kKeptCapacity = 16 * 1024;

// One attempt that never waits; MSG_NOSIGNAL because a vanished peer must not end the process.
// Returns the bytes taken (0 when the kernel takes none now) or -1 with errno.
long SendSome(int fd, const char* data, std::size_t size)
{
    for (;;) {
        const long sent = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0)
            return sent;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

} // namespace

OutputBuffer::Result OutputBuffer::Write(int fd, const char* data, std::size_t size, int& error)
{
    if (Empty()) {
        const long sent = SendSome(fd, data, size);
        if (sent < 0) {
            error = errno;
            return Result::Failed;
        }
        data += sent;
        size -= std::size_t(sent);
    }
    if (size == 0)
        return Result::Done;
    if (size > kLimit - Size())
        return Result::Overflow;
    Append(data, size);
    return Result::Done;
}

OutputBuffer::Result OutputBuffer::Flush(int fd, int& error)
{
    while (!Empty()) {
        const std::size_t wanted = Size();
        const long sent = SendSome(fd, FBytes.data() + FHead, wanted);
        if (sent < 0) {
            error = errno;
            return Result::Failed;
        }
        FHead += std::size_t(sent);
        if (std::size_t(sent) < wanted)
            break; // the kernel is full; asking again now would only fail
    }
    if (Empty())
        Clear();
    return Result::Done;
}

void OutputBuffer::Clear() noexcept
{
    if (FBytes.capacity() > kKeptCapacity)
        std::vector<char>().swap(FBytes);
    else
        FBytes.clear();
    FHead = 0;
}

void OutputBuffer::Append(const char* data, std::size_t size)
{
    // Moving the unsent tail forward once half the storage is dead keeps appends amortised O(1).
    if (FHead > 0 && FHead >= FBytes.size() / 2) {
        FBytes.erase(FBytes.begin(), FBytes.begin() + std::ptrdiff_t(FHead));
        FHead = 0;
    }
    FBytes.insert(FBytes.end(), data, data + size);
}

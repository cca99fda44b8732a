#pragma once

#include "network/internal/LayerOnly.h"

#include "network/internal/Channel.h"
#include "network/internal/ConnectionOutput.h"
#include "network/internal/Poller.h"

#include <cstddef>
#include <cstdint>
#include <sys/epoll.h>
#include <utility>

class Transport;

// What the poller watches one connection's descriptor for, and the flow control it follows
// from: writability while the kernel has left part of a write, input while the connection
// reads, and what the transport wants beside them. A client too far behind on what is sent to
// it is read no more until it has caught up to the lower mark: one that sends faster than it
// reads its own lines back slows down instead of running into its bound.
class ConnectionWatch {
public:
    // What an open connection is watched for while it reads: input, and the peer's half close.
    static constexpr std::uint32_t kReadInterest = EPOLLIN | EPOLLRDHUP;
    static constexpr std::size_t kPauseReadingAt = ConnectionOutput::kLimit / 2;
    static constexpr std::size_t kResumeReadingAt = ConnectionOutput::kLimit / 4;

    ConnectionWatch(int fd, ChannelHandler& handler);

    int Fd() const { return FChannel.Fd; }
    // The descriptor is closed: returns it, and the watch has none from now on.
    int TakeFd() { return std::exchange(FChannel.Fd, -1); }
    std::uint32_t Interest() const { return FChannel.Interest; }
    int Add(Poller& poller) { return poller.Add(FChannel); }
    void Remove(Poller& poller) noexcept { poller.Remove(FChannel); }
    bool Watched() const { return FChannel.Token != 0; }
    // Applies interest unless it is the one watched for; returns 0 or the errno. While the
    // connection is unwatched, it applies when it is watched again.
    int Set(Poller& poller, std::uint32_t interest);

    // The kernel took less than offered: writes wait until it reports writable.
    bool KernelFull() const { return FKernelFull; }
    void SetKernelFull(bool full) { FKernelFull = full; }
    // Too far behind on output to take more input.
    bool ReadPaused() const { return FReadPaused; }
    // behind bytes wait to go out: true when that ends a pause of reading.
    bool Follow(std::size_t behind);

    // What to watch for: input when reads, writability when writes, and what the transport
    // wants even while reads are paused (a read that wants the socket writable, a write that
    // wants it readable).
    static std::uint32_t Events(const Transport& transport, bool reads, bool writes);

private:
    Channel FChannel;
    bool FKernelFull = false;
    bool FReadPaused = false;
};

#pragma once

#include "network/internal/LayerOnly.h"

#include <cstdint>

// Whoever owns a watched descriptor and answers its readiness.
class ChannelHandler {
public:
    virtual void ChannelReady(std::uint32_t events) = 0;

protected:
    ~ChannelHandler() = default;
};

// One descriptor as the poller sees it. The poller hands out the token when the channel is
// added and epoll carries only that token: a readiness report that outlives its channel (an
// outer batch still iterating after a nested event loop released the connection) finds nothing
// in the registry instead of freed memory.
struct Channel {
    int Fd = -1;
    std::uint32_t Interest = 0;
    std::uint64_t Token = 0; // 0 while not watched
    ChannelHandler* Handler = nullptr;
};

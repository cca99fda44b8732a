#pragma once

#include "network/internal/LayerOnly.h"

// Descriptor bookkeeping that the server needs beyond plain sockets.

// Raises the soft limit on open files to the hard limit, once per process, so that thousands
// of clients fit. Failure is silent: the old limit still works, only for fewer clients.
void RaiseDescriptorLimitOnce() noexcept;

// Closes a descriptor; an interrupted close has still released it on Linux, so EINTR counts
// as success. Returns 0 or the errno.
int CloseDescriptor(int fd) noexcept;

// One descriptor held in reserve. When the process runs out of descriptors, a pending
// connection can still be taken off the listener by giving this one up for a moment; without
// it the listener stays readable and a level-triggered poll would spin.
class SpareDescriptor {
public:
    SpareDescriptor() = default;
    ~SpareDescriptor() { Close(); }
    SpareDescriptor(const SpareDescriptor&) = delete;
    SpareDescriptor& operator=(const SpareDescriptor&) = delete;

    bool Held() const { return FFd >= 0; }
    // Takes a descriptor if none is held; false when none can be had.
    bool Open() noexcept;
    void Close() noexcept;

private:
    int FFd = -1;
};

#pragma once

#include "network/internal/LayerOnly.h"

#include "network/internal/ConnectionOutput.h"

#include <sys/uio.h>

class BatchLines;
class Transport;

// One connection's one write of a batch, in steps, so that the send can run on another thread
// while the GUI thread waits: gathered on the GUI thread, sent touching nothing but the
// connection's own transport (encryption included), and accounted for back on the GUI thread
// once every send of the batch has returned.
struct PreparedWrite {
    static constexpr int kMostParts = ConnectionOutput::kMostParts;

    iovec* Parts = nullptr; // kMostParts of room, Count of them used
    int Count = 0;
    bool Calls = false; // the transport is called: there are parts, or it holds bytes
    long Sent = 0;
    int Error = 0;
    bool Goes = false; // still to be finished after the sent bytes are taken

    // Points the parts at what output has to write, into the room Parts points at.
    void Gather(const ConnectionOutput& output, const BatchLines& lines,
                const Transport& transport);
    // The one write: the bytes the kernel took, or the error.
    void Send(Transport& transport) noexcept;
};

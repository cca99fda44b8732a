#pragma once

#include "network/internal/LayerOnly.h"

#include <cstddef>

// The memory that all output queues of one server hold together, against one bound, so that
// clients that stop reading cannot make the process grow without limit.
class OutputBudget {
public:
    static constexpr std::size_t kDefaultLimit = 64 * 1024 * 1024;

    std::size_t Limit() const { return FLimit; }
    void SetLimit(std::size_t limit) { FLimit = limit; }
    std::size_t Used() const { return FUsed; }
    bool Fits(std::size_t more) const { return more <= FLimit && FUsed <= FLimit - more; }

    void Take(std::size_t bytes) { FUsed += bytes; }
    void Give(std::size_t bytes) { FUsed -= bytes; }

private:
    std::size_t FLimit = kDefaultLimit;
    std::size_t FUsed = 0;
};

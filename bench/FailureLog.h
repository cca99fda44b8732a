#pragma once

// The failures of a load, reported from any thread: every one counted, the first few kept.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace loadgen {

class FailureLog {
public:
    void add(std::string text)
    {
        const std::lock_guard<std::mutex> lock(FMutex);
        ++FCount;
        if (FKept.size() < kKept)
            FKept.push_back(std::move(text));
    }
    int64_t count() const
    {
        const std::lock_guard<std::mutex> lock(FMutex);
        return FCount;
    }
    std::vector<std::string> kept() const
    {
        const std::lock_guard<std::mutex> lock(FMutex);
        return FKept;
    }

private:
    static constexpr size_t kKept = 12;
    mutable std::mutex FMutex;
    int64_t FCount = 0;
    std::vector<std::string> FKept;
};

} // namespace loadgen

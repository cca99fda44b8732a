#pragma once

#include "network/internal/LayerOnly.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

// The keys that seal TLS session tickets: made at random when the server starts, kept only in
// memory, and replaced once per period. A ticket sealed in one period is still opened in the
// next, so a client that got a ticket just before a change can still resume; after that its
// key is gone. Periods are counted from the start on a clock that also runs while the machine
// sleeps, and a change is made when a key is asked for, so an idle server keeps no timer.
// Safe to use from several threads at once.
class TicketKeys {
public:
    using Clock = std::function<std::chrono::nanoseconds()>;
    static constexpr std::chrono::hours kPeriod {12};

    struct Key {
        std::array<unsigned char, 16> Name;
        std::array<unsigned char, 32> Cipher; // AES-256-CBC
        std::array<unsigned char, 32> Mac; // HMAC-SHA256
    };

    // The time since boot, suspended time included.
    static std::chrono::nanoseconds BootTime();

    explicit TicketKeys(Clock clock = BootTime);
    ~TicketKeys();
    TicketKeys(const TicketKeys&) = delete;
    TicketKeys& operator=(const TicketKeys&) = delete;

    // The key to seal a new ticket with; nullopt when no random key could be made.
    std::optional<Key> Current();
    // The key named name if it may still open a ticket; Renew tells that it is the previous
    // period's, so the client should be given a ticket under the current one.
    struct Found {
        Key Value;
        bool Renew;
    };
    std::optional<Found> Find(const unsigned char* name);

private:
    // Moves to the period the clock is in: the current key becomes the previous one after one
    // period, and both go after two.
    void Advance();
    static std::optional<Key> Make();
    // Overwrites a key that is no longer kept, so that no copy of it stays in freed memory.
    static void Forget(std::optional<Key>& key);

    Clock FClock;
    std::chrono::nanoseconds FStart;
    std::mutex FMutex;
    std::int64_t FPeriod = 0;
    std::optional<Key> FCurrent;
    std::optional<Key> FPrevious;
};

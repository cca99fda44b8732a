/*
 * Keeps the current and previous ticket keys behind one mutex. Current and Find both take the lock
 * and run Advance before reading a key, so rotation happens inside those calls. Each hands out a
 * copy, which the caller has to wipe itself.
 */
#include "network/internal/TicketKeys.h"

#include <cstring>
#include <ctime>
#include <openssl/crypto.h>
#include <openssl/rand.h>

std::chrono::nanoseconds TicketKeys::BootTime()
{
    timespec now {};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// FStart calls FClock, so FClock must stay declared before it.
TicketKeys::TicketKeys(Clock clock)
    : FClock(std::move(clock))
    , FStart(FClock())
    , FCurrent(Make())
{ }

std::optional<TicketKeys::Key> TicketKeys::Make()
{
    Key key;
    if (RAND_bytes(key.Name.data(), int(key.Name.size())) != 1
        || RAND_priv_bytes(key.Cipher.data(), int(key.Cipher.size())) != 1
        || RAND_priv_bytes(key.Mac.data(), int(key.Mac.size())) != 1)
        return std::nullopt;
    return key;
}

TicketKeys::~TicketKeys()
{
    Forget(FCurrent);
    Forget(FPrevious);
}

void TicketKeys::Forget(std::optional<Key>& key)
{
    if (key)
        OPENSSL_cleanse(&*key, sizeof *key);
    key.reset();
}

void TicketKeys::Advance()
{
    const std::int64_t period = (FClock() - FStart) / kPeriod;
    if (period <= FPeriod)
        return;
    Forget(FPrevious);
    // With 12-hour periods, a first call 30 hours after the start gets period 2 while FPeriod is
    // 0, so the old key is dropped, not kept as previous.
    if (period == FPeriod + 1)
        FPrevious = FCurrent;
    Forget(FCurrent);
    FCurrent = Make();
    // Moves on even when Make failed; Current then retries within the same period.
    FPeriod = period;
}

std::optional<TicketKeys::Key> TicketKeys::Current()
{
    const std::lock_guard lock(FMutex);
    Advance();
    if (!FCurrent) // the random generator failed once: try again
        FCurrent = Make();
    return FCurrent;
}

// name must point to at least 16 readable bytes, the size of Key::Name.
std::optional<TicketKeys::Found> TicketKeys::Find(const unsigned char* name)
{
    const std::lock_guard lock(FMutex);
    Advance();
    const auto named = [name](const std::optional<Key>& key) {
        return key && CRYPTO_memcmp(key->Name.data(), name, key->Name.size()) == 0;
    };
    if (named(FCurrent))
        return Found {*FCurrent, false};
    if (named(FPrevious))
        return Found {*FPrevious, true};
    return std::nullopt;
}

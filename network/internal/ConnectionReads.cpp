/*
 * Reads one connection's input through a single stage: Stage asks the transport for bytes if the
 * rate allows, and Take hands them out in pieces. A new read overwrites what is still staged, so
 * the stage has to be emptied first.
 */
#include "network/internal/ConnectionReads.h"

#include "network/internal/Transport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

ConnectionReads::ConnectionReads(int rate)
{
    if (rate > 0)
        FRate = std::make_unique<TokenBucket>(rate, TokenBucket::Clock::now());
}

ConnectionReads::Outcome ConnectionReads::Stage(Transport& transport)
{
    // The first refusal reports OverRate; later calls answer Nothing until Resume clears the flag,
    // so the caller hears of each pause once.
    if (FOverRate)
        return Outcome::Nothing; // still waiting for its token
    if (FRate && !FRate->Ready(TokenBucket::Clock::now())) {
        // Its bytes wait in the kernel meanwhile, and TCP slows the sender down.
        FOverRate = true;
        return Outcome::OverRate;
    }
    if (!FStage)
        FStage = std::make_unique<char[]>(kReadSize);
    const long received = transport.Read(FStage.get(), kReadSize);
    if (received > 0 && FRate)
        FRate->Take(TokenBucket::Clock::now());
    if (received == 0)
        return Outcome::End;
    if (received < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? Outcome::Nothing : Outcome::Failed;
    FFrom = 0;
    FSize = std::uint16_t(received);
    return Outcome::Read;
}

int ConnectionReads::Take(void* buffer, int count)
{
    const int taken = std::min<int>(count, FSize);
    std::memcpy(buffer, FStage.get() + FFrom, std::size_t(taken));
    // With 255 bytes staged, taking 100 leaves 155 from offset 100; a larger count gets just what
    // is there.
    FFrom += std::uint16_t(taken);
    FSize -= std::uint16_t(taken);
    return taken;
}

#pragma once

#include "network/internal/LayerOnly.h"

#include "network/internal/TokenBucket.h"

#include <QByteArrayView>
#include <cstdint>
#include <memory>
#include <utility>

class Transport;

// The read path of one connection below its events: reads of at most kReadSize bytes through
// its transport, within its rate, and the latest of them staged until the read handler takes
// it. The connection decides what each outcome means for its life.
class ConnectionReads {
public:
    // One read takes at most this much: what a read event hands to its handler.
    static constexpr int kReadSize = 255;
    // Reads per batch of one connection (about 64 KiB, what a loopback socket holds), so a
    // busy sender starves no one. Each batch costs a wait, a write per reader and a wakeup of
    // each, so a smaller budget makes a streaming sender pay them for every few KiB.
    static constexpr int kPerBatch = 256;

    enum class Outcome {
        Read, // bytes are staged
        Nothing, // none yet
        OverRate, // the rate has just run out: nothing is read until Resume()
        End, // the peer's end of stream
        Failed, // errno says why
    };

    // rate: reads a second, 0 for no limit.
    explicit ConnectionReads(int rate);

    // One read into the empty stage. Only a read that got bytes costs a token: the last try of
    // a burst finds nothing.
    Outcome Stage(Transport& transport);
    // What the handler has not taken yet of the latest read.
    QByteArrayView Staged() const { return {FStage.get() + FFrom, FSize}; }
    // Hands out at most count staged bytes; returns how many.
    int Take(void* buffer, int count);
    void Drop() { FSize = 0; }

    // Past its rate: not read until the bucket has a token again.
    bool OverRate() const { return FOverRate; }
    // When the bucket has its next token.
    TokenBucket::Clock::time_point NextRead() const { return FRate->NextToken(); }
    // The bucket has a token again: true when reading waited for it.
    bool Resume() { return std::exchange(FOverRate, false); }

private:
    // None without a rate limit, so that a relay without one pays a pointer for it.
    std::unique_ptr<TokenBucket> FRate;
    std::unique_ptr<char[]> FStage; // the latest read, until its handler takes it
    std::uint16_t FFrom = 0;
    std::uint16_t FSize = 0;
    bool FOverRate = false;
};

/*
 * Checks a load's options one limit at a time and returns the text for the first that fails, or an
 * empty string. The single counts are checked before the products and totals built from them.
 */
#include "OptionLimits.h"

namespace loadgen {

namespace {

// A sender is named by three letters, a sequence number by four.
constexpr int kMaxClients = 26 * 26 * 26;
// Four letters count from 0 to 456975 and the senders number from 1, so the highest sequence
// number equals the message count.
constexpr int kMaxMessages = 26 * 26 * 26 * 26 - 1;
// The seven header letters and the final newline, with no filler: 8 bytes.
constexpr int kMinMessageSize = kHeaderLength + 1;
constexpr int64_t kMaxStreamBytes = int64_t(1) << 30; // every sender's messages, written out once

std::string invalidCounts(const Options& o, bool prefixed)
{
    // A raw relay sends nothing back to the sender, so it takes a second client to receive
    // anything.
    if (o.clients < (prefixed ? 1 : 2) || o.clients > kMaxClients)
        return "clients must be 1 (2 for raw relays) to " + std::to_string(kMaxClients);
    if (o.senders < 0 || o.senders > o.clients)
        return "senders must be 0 to the number of clients";
    if (o.messages < 0 || o.messages > kMaxMessages)
        return "messages must be 0 to " + std::to_string(kMaxMessages);
    if (o.messageSize < kMinMessageSize || o.messageSize > 4096)
        return "message size must be " + std::to_string(kMinMessageSize) + " to 4096";
    if (o.window < 1)
        return "window must be at least 1";
    if (o.connectConcurrency < 1)
        return "connect concurrency must be at least 1";
    return {};
}

} // namespace

std::string InvalidOptions(const Options& o, const MessagePlan& plan)
{
    const bool prefixed = o.format == RelayFormat::PrefixedToAll;
    if (std::string invalid = invalidCounts(o, prefixed); !invalid.empty())
        return invalid;
    // Each client's check keeps a 32-bit entry per stream, so this product is what sets their
    // memory: 50 million entries take 200 MB.
    if (int64_t(o.clients) * plan.streams() > 50'000'000)
        return "clients x senders must stay below 50 million";
    // The limit of 1 GiB also keeps every position in a stream within the 32 bits the prefixed
    // check stores it in.
    if (plan.totalLength() > kMaxStreamBytes)
        return "senders x messages x size must stay below " + std::to_string(kMaxStreamBytes >> 20)
            + " MiB";
    if (o.receiverThreads < 1 || o.receiverThreads > 64)
        return "receiving threads must be 1 to 64";
    if (o.stallReaders && o.senders < 1)
        return "stalled readers need a sender";
    if (o.stallReaders && !prefixed)
        return "stalled readers need a relay that sends the sender its own bytes (prefixed)";
    if (o.port == 0)
        return "no port";
    return {};
}

} // namespace loadgen

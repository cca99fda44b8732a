#pragma once

// A load generator for a TCP relay listening at 127.0.0.1:PORT. Plain POSIX sockets and epoll, a
// main thread that connects and sends and a few threads that read and check, no dependency on
// the program or its layers.
//
// It opens N clients, client i bound to the loopback source address 127.0.0.2 + i, so every
// sender is known by its address. Once all are connected, client 0 sends one probe message and
// the generator waits until every receiver has it (which proves every connection was accepted).
// Then senders 0 .. S-1 each send M messages of B bytes, at most W of them unfinished at a time
// (a message is finished when every receiver has all of it), and every receiver checks that it
// got every sender's bytes complete and in order.
//
// A message is B bytes of lowercase letters and a final '\n': three letters for the sender,
// four for its sequence number (0 is the probe), filler letters computed from both, the line
// feed. No digit ever occurs in a payload, which is what lets a relayed stream be split at the
// relay's address prefixes.

#include "Transport.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace loadgen {

enum class RelayFormat {
    // Every read of at most FragmentLimit bytes is relayed to every client, sender included, as
    // "<sender address>: <bytes>" with no terminator. A receiver's stream is a run of prefixed
    // fragments; per sender, the fragments joined must equal what that sender wrote.
    PrefixedToAll,
    // The bytes are relayed as they are read, without any prefix, to every other client. Each
    // message carries its sender and sequence number, so a receiver splits its stream at '\n'
    // and checks every sender's messages for completeness and order.
    RawToOthers,
};

struct Options {
    uint16_t port = 0;
    // Several relays that share one conversation (a room): client i connects to
    // ports[i % ports.size()]; empty: every client to port.
    std::vector<uint16_t> ports;
    RelayFormat format = RelayFormat::PrefixedToAll;
    TransportKind transport = TransportKind::Plain;
    // Each client closes as soon as its handshake is done and the next one connects: the
    // handshakes alone, connectConcurrency at a time. No probe, no messages.
    bool handshakesOnly = false;
    // TLS: every client offers the session a first connection got (its session ticket).
    bool resume = false;
    // When that many clients are connected (and accepted), connecting pauses for the mark
    // "partial": memory then, against memory with every client, is what one more client costs.
    int partialMarkAt = 0;
    int clients = 200;
    int senders = 20;
    int messages = 50;
    int messageSize = 64;
    int window = 8;
    int connectConcurrency = 64;
    // Threads that read and check what arrives, from the probe on; the main thread connects and
    // sends. One thread would limit the faster relays' figures before the relay does.
    int receiverThreads = 4;
    int fragmentLimit = 255; // PrefixedToAll: the longest fragment the relay may send
    double deadlineSeconds = 40; // the whole run, connects included
    double quietSeconds = 5; // give up when nothing at all arrives for this long
    // After the relay phase every client stays connected, idle, for this long before the end.
    double holdSeconds = 0;
    // PrefixedToAll: every client but the senders stops reading once the probe is in; the
    // senders send all their messages at once. When every sender has its own stream back, the
    // others read again: each must have a correct prefix of every stream, up to the end of the
    // stream or up to the relay closing it (at its bound for what a client has not read).
    bool stallReaders = false;
    // Called at each moment the relay's side may want to measure, with its name: "start" (before
    // the first connect), "partial" (see partialMarkAt), "loaded" (every
    // client connected and the probe everywhere, nothing sent yet), "held" and "released" (the
    // start and end of the hold, before any client closes). The load waits for it to return.
    std::function<void(const std::string&)> onMark;
};

struct Latency {
    int64_t count = 0;
    double medianMs = 0;
    double p99Ms = 0;
    double maxMs = 0;
};

struct Result {
    bool ok = false;
    std::vector<std::string> failures; // the first few, each one line
    int64_t failureCount = 0;

    int clients = 0;
    int connected = 0;
    double connectSeconds = 0; // first connect() until every connect completed
    double acceptedSeconds = 0; // first connect() until the relay's accept queue was empty
    int listenBacklog = 0; // the relay's accept queue limit, when it could be read
    double probeSeconds = 0; // probe written until every receiver had it (0 when it failed)
    bool probeComplete = false;

    int64_t expectedDeliveries = 0; // messages x receivers, the probe not counted
    int64_t deliveries = 0; // complete, in-order messages at receivers
    int64_t messagesFinished = 0; // messages that reached every receiver
    int64_t messagesSent = 0;
    double relaySeconds = 0; // first message written until the last one finished (or the end)
    // The generator's own CPU time over the relay phase, all its threads, as a share of the
    // phase: with every thread near 1, the figures say how fast the generator is, not the relay.
    double generatorBusy = 0;
    double deliveriesPerSecond = 0;
    double receivedMegabytesPerSecond = 0;
    int64_t bytesReceived = 0;
    Latency fanOut; // write of a message until its last receiver had all of it

    // PrefixedToAll
    int64_t fragments = 0;
    int64_t emptyFragments = 0;
    int longestFragment = 0;
    // RawToOthers
    int64_t corruptLines = 0;
    int64_t missingMessages = 0;
    int64_t disorderedMessages = 0;

    // stallReaders: the clients that stopped reading, those the relay closed, those that got
    // every stream whole, and the bytes they got: in all, the fewest and the most one got.
    int stalledReaders = 0;
    int stalledClosed = 0;
    int stalledComplete = 0;
    int64_t stalledBytes = 0;
    int64_t stalledFewestBytes = 0;
    int64_t stalledMostBytes = 0;

    // handshakesOnly: the clients through their handshakes per second, from the first connect to
    // the last handshake, and of them those that resumed the offered session.
    double handshakesPerSecond = 0;
    int64_t resumedHandshakes = 0;
    bool sessionOffered = false;
    // Over TLS: the knock lines sent until every receiver was a client of the relay.
    int knocks = 0;

    int64_t closedByRelay = 0;
    bool timedOut = false;
    std::string endedBy; // "finished", "deadline", "quiet", "connect failure"
};

// The port client i connects to.
inline uint16_t PortOf(const Options& options, int client)
{
    return options.ports.empty() ? options.port
                                 : options.ports[size_t(client) % options.ports.size()];
}

// Raises the soft limit on open files to the hard limit; returns the new soft limit.
uint64_t RaiseOpenFileLimit();

// Runs one complete load against the relay; every loop is bounded by the deadline.
Result Run(const Options& options);

// A one-line-per-field text form of a result, for passing it between processes.
std::string Serialize(const Result& result);
bool Deserialize(const std::string& text, Result& result);
// The result as a JSON object, and a text as a JSON string.
std::string ToJson(const Result& result);
std::string JsonText(const std::string& text);

} // namespace loadgen

#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

// One running figure of the server. Only the GUI thread adds to it (the io threads' sends are
// accounted there once they return), and anyone may read it at any time: a relaxed load and
// store, no lock and no locked instruction, so the paths it is counted on pay a plain add.
class RelaxedCount {
public:
    void Add(std::int64_t n)
    {
        FValue.store(FValue.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
    void Set(std::int64_t n) { FValue.store(n, std::memory_order_relaxed); }
    std::int64_t Value() const { return FValue.load(std::memory_order_relaxed); }

private:
    std::atomic<std::int64_t> FValue {0};
};

// The transports clients come by, as the figures name them; a transport gives its place here
// (Transport::Label), so one more is one more name.
inline constexpr std::string_view kTransportLabels[] = {"tcp", "tls", "ws"};
inline constexpr std::size_t kTransports = std::size(kTransportLabels);
consteval std::size_t TransportLabel(std::string_view name)
{
    for (std::size_t i = 0; i < kTransports; ++i)
        if (kTransportLabels[i] == name)
            return i;
    throw "not a transport label";
}

// Why a connection was closed before it became a client: the refusals of the access list, the
// limits and the web port's origin rule (in the order of Refusal), then a failed TLS handshake,
// then one accepted only to be closed at once because no descriptor was left.
inline constexpr std::string_view kRefusalLabels[]
    = {"not_allowed",        "too_many_clients", "too_many_from_address",
       "origin_not_allowed", "tls_handshake",    "out_of_descriptors"};
enum class RefusalCount : std::uint8_t { TlsHandshake = 4, OutOfDescriptors = 5 };

// Why a client's connection ended, counted once when its descriptor is closed: its end of stream
// (or its half close, once what waited for it was written), past its own bound, shed for the
// bound of all clients, a lingering close that ran out of time, the server's stop, or a failed
// call, a reset or a connect handler that refused it.
enum class DisconnectCause : std::uint8_t { Client, Bound, Shed, LingerTimeout, Stop, Error };
inline constexpr std::string_view kDisconnectLabels[]
    = {"client", "bound", "shed", "linger_timeout", "stop", "error"};

// How long each batch of the poller took, its readiness reports and its end together, in
// buckets whose upper bounds are kBounds (seconds), and one more for the rest.
class BatchTimes {
public:
    static constexpr std::array<double, 12> kBounds
        = {0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.1, 0.25, 1.0};

    void Record(std::chrono::nanoseconds took)
    {
        const double seconds = std::chrono::duration<double>(took).count();
        std::size_t bucket = 0;
        while (bucket < kBounds.size() && seconds > kBounds[bucket])
            ++bucket;
        FBuckets[bucket].Add(1);
        FNanoseconds.Add(took.count());
    }
    // Batches in that bucket alone (not those below it); kBounds.size() is the one past 1 s.
    std::int64_t InBucket(std::size_t bucket) const { return FBuckets[bucket].Value(); }
    double SumSeconds() const { return double(FNanoseconds.Value()) / 1e9; }

private:
    std::array<RelaxedCount, kBounds.size() + 1> FBuckets;
    RelaxedCount FNanoseconds;
};

// What a server counts of its clients while it runs, for whoever reports it (the metrics). The
// layer only adds; nothing here is reset when the server stops and starts again.
struct ServerCounters {
    // Clients open now, by transport (gauges).
    std::array<RelaxedCount, kTransports> Clients;
    // Connections that became clients.
    RelaxedCount Accepted;
    std::array<RelaxedCount, std::size(kRefusalLabels)> Refused;
    std::array<RelaxedCount, std::size(kDisconnectLabels)> Disconnects;
    // Reads that got bytes, and their bytes.
    RelaxedCount Reads;
    RelaxedCount ReceivedBytes;
    // Lines handed to a client to send (one line to one client is one), and the bytes the
    // kernel took for the clients.
    RelaxedCount Deliveries;
    RelaxedCount SentBytes;
    // The threads writing to clients while the server listens, the GUI thread among them, else 0
    // (a gauge).
    RelaxedCount WriteThreads;
    BatchTimes Batches;

    void Read(long bytes)
    {
        Reads.Add(1);
        ReceivedBytes.Add(bytes);
    }
    void Refuse(std::size_t reason) { Refused[reason].Add(1); }
    void Refuse(RefusalCount reason) { Refuse(std::size_t(reason)); }
    void Disconnect(DisconnectCause cause) { Disconnects[std::size_t(cause)].Add(1); }
};

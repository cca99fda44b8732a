#pragma once

// The receiving side of a load: readers that read their share of the clients on an epoll set of
// their own and hand the bytes to each client's stream check, which reports back to them.

#include "Admission.h"
#include "Client.h"
#include "FailureLog.h"
#include "LoadGenerator.h"
#include "MessageTracks.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace loadgen {

// What every reader shares with the main thread.
struct ReceivingShared {
    const Options& options;
    std::vector<Client>& clients;
    MessageTracks& tracks;
    FailureLog& failures;
    // While its knocks are on (before the probe, on the main thread), what arrives goes there.
    Admission* admission = nullptr;
};

// What a reader counted, added up at the end.
struct ReceiverCounts {
    int64_t bytesReceived = 0;
    int64_t deliveries = 0; // complete, in-order messages, the probe not counted
    int64_t closedByRelay = 0;

    ReceiverCounts& operator+=(const ReceiverCounts& other)
    {
        bytesReceived += other.bytesReceived;
        deliveries += other.deliveries;
        closedByRelay += other.closedByRelay;
        return *this;
    }
};

// One reader. A receiving thread runs one; before the probe the main thread reads every client
// through one of its own, without a thread.
class Receiver final : public StreamReport {
public:
    Receiver(const ReceivingShared& shared, int epoll, int64_t now);

    int epoll() const { return FEpoll; }
    // Closes the epoll set, once its thread has ended; the main thread's is not the reader's.
    void closeSet();
    void setNow(int64_t now) { FNow = now; }
    void readSome(int i);
    // The thread's loop, until stop is set; wakeup is written when the main thread should look.
    void run(const std::atomic<bool>& stop, int wakeup);

    int64_t lastProgress() const { return FLastProgress.load(std::memory_order_relaxed); }
    const ReceiverCounts& counts() const { return FCounts; }

private:
    void failed(int receiver, std::string text) override;
    void finished(int stream, int sequence) override;
    void whole(int receiver) override;
    void endReading(int i, const std::string& why);

    ReceivingShared FShared;
    int FEpoll;
    int64_t FNow;
    bool FWake = false; // something the main thread waits for happened in this batch
    std::atomic<int64_t> FLastProgress;
    ReceiverCounts FCounts;
    std::vector<char> FBuffer;
};

// From the probe on, the clients are read by these threads, client i by thread i % count.
class ReceivingThreads {
public:
    explicit ReceivingThreads(const ReceivingShared& shared);
    ~ReceivingThreads();

    // The readers and their epoll sets, no thread yet; false (with the failure logged) when an
    // epoll set cannot be had.
    bool create(int count, int64_t now);
    void watch(int i);
    void start(int wakeup);
    void stop();

    // Stalled readers: the reading thread's interest in a client, on or off.
    void setReading(int i, bool reading);
    int64_t lastProgress() const;
    ReceiverCounts counts() const;

private:
    Receiver& readerOf(int i) { return *FReaders[size_t(i) % FReaders.size()]; }

    ReceivingShared FShared;
    std::vector<std::unique_ptr<Receiver>> FReaders;
    std::vector<std::thread> FThreads;
    std::atomic<bool> FStop {false};
};

} // namespace loadgen

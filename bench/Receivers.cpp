/*
 * Reads what the relay sends to the clients and hands it to each client's stream check, or to the
 * admission while its knocks are on. The checks call back into the same reader, which counts
 * deliveries and marks messages as arrived. ReceivingThreads gives each thread a reader and an
 * epoll set of its own, while the tracks, the failure log and the flags in the clients are shared.
 * The order is create(), watch() for the clients, start(), stop() and then counts().
 */
#include "Receivers.h"

#include "ClientAddresses.h"
#include "Clock.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace loadgen {

namespace {

constexpr int kMaxEvents = 1024;
constexpr size_t kReadSize = 64 * 1024;
// At most 4 x 64 KiB = 256 KiB are taken from a client per event, so a busy one cannot hold up the
// others. The sets are level-triggered: what remains in the socket is reported by the next wait.
constexpr int kReadsPerEvent = 4;

} // namespace

Receiver::Receiver(const ReceivingShared& shared, int epoll, int64_t now)
    : FShared(shared)
    , FEpoll(epoll)
    , FNow(now)
    , FLastProgress(now)
    , FBuffer(kReadSize)
{ }

void Receiver::closeSet()
{
    if (FEpoll >= 0)
        ::close(FEpoll);
    // Makes a second call do nothing, which matters because the destructor of ReceivingThreads
    // calls stop() again.
    FEpoll = -1;
}

void Receiver::readSome(int i)
{
    Client& client = FShared.clients[size_t(i)];
    // The sending side may have ended this client already; it is then only taken off the set,
    // without counting or logging the end again.
    if (client.ended.load(std::memory_order_acquire)) {
        ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, client.fd, nullptr);
        return;
    }
    for (int attempt = 0; attempt < kReadsPerEvent; ++attempt) {
        const ssize_t n = client.transport->read(client.fd, FBuffer.data(), FBuffer.size());
        if (n > 0) {
            FLastProgress.store(FNow, std::memory_order_relaxed);
            if (FShared.admission && FShared.admission->on()) {
                FShared.admission->consume(i, FBuffer.data(), size_t(n));
            } else {
                FCounts.bytesReceived += n;
                client.check->consume(FBuffer.data(), size_t(n), *this);
            }
            // A read that does not fill the buffer has most likely emptied the socket, so another
            // would only bring EAGAIN.
            if (size_t(n) < FBuffer.size())
                return;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else {
            endReading(i,
                       n == 0 ? std::string("the relay closed the connection")
                              : std::string("recv: ") + std::strerror(errno));
            return;
        }
    }
}

void Receiver::endReading(int i, const std::string& why)
{
    Client& client = FShared.clients[size_t(i)];
    ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, client.fd, nullptr);
    // The exchange lets exactly one side account for the end, even when both notice it at once.
    if (client.ended.exchange(true, std::memory_order_acq_rel))
        return; // the sending side saw the end first
    ++FCounts.closedByRelay;
    FWake = true;
    // A stalled reader is closed by the relay at its bound: what it got must be a correct
    // prefix, which has been checked as it arrived.
    const bool stalled = FShared.options.stallReaders && i >= FShared.options.senders;
    if (!stalled)
        FShared.failures.add(ClientName(i) + ": " + why);
}

void Receiver::failed(int receiver, std::string text)
{
    FShared.failures.add(ClientName(receiver) + ": " + text);
}

void Receiver::finished(int stream, int sequence)
{
    if (sequence != 0)
        ++FCounts.deliveries;
    // True only for the receiver that completes the message, so this wakes the main thread once
    // per message, not once per delivery.
    if (FShared.tracks.arrived(stream, sequence, FNow))
        FWake = true;
}

void Receiver::whole(int receiver)
{
    FShared.clients[size_t(receiver)].whole.store(true, std::memory_order_release);
    FWake = true;
}

void Receiver::run(const std::atomic<bool>& stop, int wakeup)
{
    epoll_event events[kMaxEvents];
    while (!stop.load(std::memory_order_acquire)) {
        // The 10 ms limit bounds how long a quiet thread takes to notice stop.
        const int n = ::epoll_wait(FEpoll, events, kMaxEvents, 10);
        // One clock reading serves the whole batch, so messages completed in it share a finishing
        // time.
        FNow = NowNs();
        for (int e = 0; e < n; ++e)
            readSome(int(events[e].data.u64));
        // However many events asked for it, a batch causes a single write.
        if (FWake) {
            FWake = false;
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(wakeup, &one, sizeof one);
        }
    }
}

ReceivingThreads::ReceivingThreads(const ReceivingShared& shared)
    : FShared(shared)
{ }

ReceivingThreads::~ReceivingThreads()
{
    stop();
}

bool ReceivingThreads::create(int count, int64_t now)
{
    for (int t = 0; t < count; ++t) {
        const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll < 0) {
            FShared.failures.add(std::string("epoll_create1: ") + std::strerror(errno));
            return false;
        }
        FReaders.push_back(std::make_unique<Receiver>(FShared, epoll, now));
    }
    return true;
}

// Needs at least one reader from create(), as the reader is chosen by remainder: with 4 readers,
// client 6 goes to reader 2.
void ReceivingThreads::watch(int i)
{
    epoll_event event {};
    event.events = EPOLLIN;
    event.data.u64 = uint64_t(i);
    ::epoll_ctl(readerOf(i).epoll(), EPOLL_CTL_ADD, FShared.clients[size_t(i)].fd, &event);
}

void ReceivingThreads::start(int wakeup)
{
    for (auto& reader : FReaders)
        FThreads.emplace_back([this, r = reader.get(), wakeup] { r->run(FStop, wakeup); });
}

void ReceivingThreads::stop()
{
    // The threads are joined before their sets are closed, since one may still be waiting on its
    // set. The flag is never cleared, so the object cannot be started a second time.
    FStop.store(true, std::memory_order_release);
    for (std::thread& thread : FThreads)
        if (thread.joinable())
            thread.join();
    FThreads.clear();
    for (auto& reader : FReaders)
        reader->closeSet();
}

void ReceivingThreads::setReading(int i, bool reading)
{
    if (FShared.clients[size_t(i)].gone())
        return;
    epoll_event event {};
    // With no events asked for, the client stays in the set and its bytes pile up in the socket;
    // epoll still reports errors and hang-ups.
    event.events = reading ? uint32_t(EPOLLIN) : 0u;
    event.data.u64 = uint64_t(i);
    ::epoll_ctl(readerOf(i).epoll(), EPOLL_CTL_MOD, FShared.clients[size_t(i)].fd, &event);
}

int64_t ReceivingThreads::lastProgress() const
{
    int64_t latest = 0;
    for (const auto& reader : FReaders)
        latest = std::max(latest, reader->lastProgress());
    return latest;
}

// The counts are plain integers written by the reading threads, so they may be summed only after
// stop() has joined those threads.
ReceiverCounts ReceivingThreads::counts() const
{
    ReceiverCounts sum;
    for (const auto& reader : FReaders)
        sum += reader->counts();
    return sum;
}

} // namespace loadgen

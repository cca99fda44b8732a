#include "LoadGenerator.h"

#include "ListenQueue.h"
#include "MessagePlan.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace loadgen {

namespace {

using Clock = std::chrono::steady_clock;

int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// This process's CPU time, user and system.
int64_t cpuNs()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto ns
        = [](const timeval& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_usec * 1000; };
    return ns(usage.ru_utime) + ns(usage.ru_stime);
}

double seconds(int64_t ns)
{
    return double(ns) / 1e9;
}

constexpr uint32_t kFirstClientAddress = 0x7F000002; // 127.0.0.2
constexpr int kMaxClients = 26 * 26 * 26;
constexpr int kMaxMessages = 26 * 26 * 26 * 26 - 1;
constexpr int kMinMessageSize = kHeaderLength + 1;
constexpr int kMaxMessageSize = 65536;
constexpr size_t kMaxFailuresKept = 12;
constexpr int64_t kMaxStreamBytes = int64_t(1) << 30; // every sender's messages, written out once
constexpr int kMaxEvents = 1024;
constexpr size_t kReadSize = 64 * 1024;
constexpr int kReadsPerEvent = 4;
constexpr uint64_t kWakeupToken = ~uint64_t(0); // the epoll token of the main thread's eventfd

// One message on its way to its receivers, which the receiving threads count done.
struct Track {
    int64_t sentNs = 0; // the main thread's, set before the message is written
    std::atomic<int64_t> finishedNs {0};
    std::atomic<uint32_t> done {0};
};

enum class State : uint8_t { Pending, Connecting, Open, Closed };

// A client's two sides: the main thread owns its descriptor, its connecting and its sending; the
// receiving thread that reads it owns the check of what arrives. Only the flags between are
// shared. Descriptors stay open until every receiving thread has ended.
struct Client {
    // The main thread's.
    int fd = -1;
    State state = State::Pending;
    bool wantWrite = false;
    std::string out;
    size_t outOffset = 0;
    // Shared.
    std::atomic<bool> ended {false}; // the relay closed it, or reading or writing it failed
    std::atomic<bool> whole {false}; // PrefixedToAll: every sender's stream arrived complete
    // The reading thread's.
    bool broken = false;
    int wholeStreams = 0;
    // PrefixedToAll: the fragment being read.
    bool inPayload = false;
    int current = -1;
    int fragmentLength = 0;
    int prefixLength = 0;
    char prefix[24] = {};
    // RawToOthers: the line being read.
    std::string line;
    // Per stream: bytes verified (PrefixedToAll) or the next sequence number (RawToOthers).
    std::vector<uint32_t> position;
};

// A thread that reads and checks its share of the clients, on an epoll set of its own. Before
// the probe the main thread reads every client itself, through one of these without a thread.
struct Receiver {
    int epoll = -1;
    int64_t now = 0;
    bool wake = false; // something the main thread waits for happened in this batch
    std::atomic<int64_t> lastProgress {0};
    Result stats; // what it counted (deliveries, bytes, fragments, ...), added up at the end
    std::vector<char> buffer = std::vector<char>(kReadSize);
    std::thread thread;
};

std::string printable(const char* data, size_t length, size_t limit = 48)
{
    std::string text;
    for (size_t i = 0; i < length && i < limit; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == '\n') {
            text += "\\n";
        } else if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            text += hex;
        } else {
            text += char(c);
        }
    }
    if (length > limit)
        text += "...";
    return text;
}

class Generator {
public:
    explicit Generator(const Options& options)
        : FOptions(options)
        , FPlan(std::max(options.senders, 1), options.senders, options.messages,
                options.messageSize)
        , FPrefixed(options.format == RelayFormat::PrefixedToAll)
    { }

    Result run();

private:
    void fail(std::string text)
    {
        const std::lock_guard<std::mutex> lock(FFailures);
        ++FResult.failureCount;
        if (FResult.failures.size() < kMaxFailuresKept)
            FResult.failures.push_back(std::move(text));
    }
    std::string who(int i) const
    {
        return "client " + std::to_string(i) + " (" + ClientAddress(i) + ")";
    }

    int receiversPerMessage() const { return FPrefixed ? FOptions.clients : FOptions.clients - 1; }
    bool startConnect(int i);
    void connected(int i);
    void closeClient(int i, const std::string& why);
    bool gone(int i) const
    {
        return FClients[size_t(i)].state == State::Closed
            || FClients[size_t(i)].ended.load(std::memory_order_acquire);
    }
    bool settled(int i) const { return gone(i) || FClients[size_t(i)].whole.load(); }
    void setEvents(int i);
    void handle(int i, uint32_t events);
    // The receiving side, on the thread of the Receiver given.
    void readSome(int i, Receiver& r);
    void endReading(int i, const std::string& why, Receiver& r);
    void consumePrefixed(int i, const char* data, size_t length, Receiver& r);
    void consumeRaw(int i, const char* data, size_t length, Receiver& r);
    void checkLine(int i, Receiver& r);
    void finishedAt(int k, int sequence, Receiver& r);
    void receive(Receiver& r);
    bool startReceivers();
    void stopReceivers();
    // The sending side, on the main thread.
    void send(int k, int sequence);
    void flush(int i);
    void endSending(int i, const std::string& why);
    void pumpSenders();
    void setReading(int i, bool reading);
    void mark(const char* name);

    // The run's phases, in order; run() loops over withinLimits, waitAndHandle and advance.
    enum class Phase { Connect, Drain, Probe, Relay, Resume, Hold, Done };
    bool validate();
    bool setUp();
    bool withinLimits();
    bool connectMore();
    bool waitAndHandle();
    void advance();
    void endRelay(int64_t end);
    void measureLatency();
    void summarize();
    void closeAll();

    Options FOptions;
    MessagePlan FPlan;
    bool FPrefixed;
    Result FResult;
    int FEpoll = -1;
    std::vector<Client> FClients;
    std::vector<std::vector<Track>> FTracks; // per stream, per message from first(k)
    std::vector<int> FNextSequence; // per sender
    std::vector<std::atomic<int>> FFinishedCount; // per sender, the probe not counted
    std::atomic<int64_t> FMessagesFinished {0};
    std::atomic<int64_t> FLastFinish {0};
    int64_t FNow = 0;
    int64_t FLastProgress = 0;
    int FConnecting = 0;
    ListenQueue FListenQueue;
    std::mutex FFailures;
    Receiver FMainReceiver; // reads every client until the receiving threads start
    std::vector<std::unique_ptr<Receiver>> FReceivers;
    bool FThreaded = false;
    std::atomic<bool> FStopReceiving {false};
    int FWakeup = -1; // an eventfd: the receiving threads wake the main thread
    Phase FPhase = Phase::Connect;
    int64_t FBegin = 0;
    int64_t FDeadline = 0;
    int64_t FProbeStart = 0;
    int64_t FRelayStart = 0;
    int64_t FRelayEnd = 0;
    int64_t FRelayStartCpu = 0;
    int64_t FRelayEndCpu = 0;
    int64_t FHoldEnd = 0;
    int FNextToConnect = 0;
    bool FHeldBack = false;
};

bool Generator::startConnect(int i)
{
    Client& client = FClients[i];
    client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (client.fd < 0) {
        fail(who(i) + ": socket: " + std::strerror(errno));
        client.state = State::Closed;
        return false;
    }
    const int one = 1;
    ::setsockopt(client.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    // Each message leaves at once: the figures are the relay's, not the client's Nagle delay.
    ::setsockopt(client.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const sockaddr_in local = Ipv4Address(0, kFirstClientAddress + uint32_t(i));
    if (::bind(client.fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        fail(who(i) + ": bind: " + std::strerror(errno));
        closeClient(i, {});
        return false;
    }
    const sockaddr_in remote = Ipv4Address(FOptions.port);
    const int rc = ::connect(client.fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote);
    if (rc != 0 && errno != EINPROGRESS) {
        fail(who(i) + ": connect: " + std::strerror(errno));
        closeClient(i, {});
        return false;
    }
    epoll_event event {};
    event.events = EPOLLIN | EPOLLOUT;
    event.data.u64 = uint64_t(i);
    if (::epoll_ctl(FEpoll, EPOLL_CTL_ADD, client.fd, &event) != 0) {
        fail(who(i) + ": epoll_ctl: " + std::strerror(errno));
        closeClient(i, {});
        return false;
    }
    client.state = State::Connecting;
    ++FConnecting;
    if (rc == 0)
        connected(i);
    return true;
}

void Generator::connected(int i)
{
    Client& client = FClients[i];
    client.state = State::Open;
    --FConnecting;
    ++FResult.connected;
    FLastProgress = FNow;
    setEvents(i);
}

void Generator::closeClient(int i, const std::string& why)
{
    Client& client = FClients[i];
    if (client.state == State::Connecting)
        --FConnecting;
    if (client.fd >= 0)
        ::close(client.fd); // also leaves the epoll set
    client.fd = -1;
    client.state = State::Closed;
    if (!why.empty())
        fail(who(i) + ": " + why);
}

// The main thread's interest: reading and, while a send waits, writing; once the receiving
// threads read, only writing, edge-triggered, so that an ended client does not wake it again.
void Generator::setEvents(int i)
{
    Client& client = FClients[i];
    epoll_event event {};
    const uint32_t write = client.wantWrite ? uint32_t(EPOLLOUT) : 0u;
    event.events = FThreaded ? write | uint32_t(EPOLLET) : write | uint32_t(EPOLLIN);
    event.data.u64 = uint64_t(i);
    ::epoll_ctl(FEpoll, EPOLL_CTL_MOD, client.fd, &event);
}

void Generator::handle(int i, uint32_t events)
{
    Client& client = FClients[i];
    if (client.state == State::Connecting) {
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(client.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        if (error != 0) {
            closeClient(i, std::string("connect: ") + std::strerror(error));
            return;
        }
        if (!(events & (EPOLLOUT | EPOLLIN)))
            return;
        connected(i);
        events &= ~uint32_t(EPOLLOUT);
    }
    if (gone(i))
        return;
    if (!FThreaded && (events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
        readSome(i, FMainReceiver);
    if (!gone(i) && (events & (EPOLLOUT | EPOLLERR)))
        flush(i);
}

void Generator::readSome(int i, Receiver& r)
{
    Client& client = FClients[i];
    if (client.ended.load(std::memory_order_acquire)) {
        ::epoll_ctl(r.epoll, EPOLL_CTL_DEL, client.fd, nullptr);
        return;
    }
    char* const buffer = r.buffer.data();
    for (int attempt = 0; attempt < kReadsPerEvent; ++attempt) {
        const ssize_t n = ::recv(client.fd, buffer, r.buffer.size(), 0);
        if (n > 0) {
            r.stats.bytesReceived += n;
            r.lastProgress.store(r.now, std::memory_order_relaxed);
            if (!client.broken) {
                if (FPrefixed)
                    consumePrefixed(i, buffer, size_t(n), r);
                else
                    consumeRaw(i, buffer, size_t(n), r);
            }
            if (size_t(n) < r.buffer.size())
                return;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else {
            endReading(i,
                       n == 0 ? std::string("the relay closed the connection")
                              : std::string("recv: ") + std::strerror(errno),
                       r);
            return;
        }
    }
}

void Generator::endReading(int i, const std::string& why, Receiver& r)
{
    Client& client = FClients[i];
    ::epoll_ctl(r.epoll, EPOLL_CTL_DEL, client.fd, nullptr);
    if (client.ended.exchange(true, std::memory_order_acq_rel))
        return; // the sending side saw the end first
    ++r.stats.closedByRelay;
    r.wake = true;
    // A stalled reader is closed by the relay at its bound: what it got must be a correct
    // prefix, which has been checked as it arrived.
    const bool stalled = FOptions.stallReaders && i >= FOptions.senders;
    if (!stalled)
        fail(who(i) + ": " + why);
}

// A prefixed stream: "<address>: " then payload bytes up to the next digit, again and again.
void Generator::consumePrefixed(int i, const char* data, size_t length, Receiver& r)
{
    Client& client = FClients[i];
    size_t at = 0;
    while (at < length) {
        if (!client.inPayload) {
            const char c = data[at++];
            client.prefix[client.prefixLength++] = c;
            const bool complete = client.prefixLength >= 2 && c == ' '
                && client.prefix[client.prefixLength - 2] == ':';
            if (!complete) {
                const bool plausible
                    = (c >= '0' && c <= '9') || c == '.' || (c == ':' && client.prefixLength > 7);
                if (!plausible || client.prefixLength >= 17) {
                    fail(who(i) + ": no address prefix where one must start, got \""
                         + printable(client.prefix, size_t(client.prefixLength)) + "\"");
                    client.broken = true;
                    return;
                }
                continue;
            }
            client.prefix[client.prefixLength - 2] = '\0';
            in_addr address {};
            int k = -1;
            if (::inet_pton(AF_INET, client.prefix, &address) == 1) {
                const int64_t index = int64_t(ntohl(address.s_addr)) - kFirstClientAddress;
                if (index >= 0 && index < FPlan.streams())
                    k = int(index);
            }
            if (k < 0) {
                fail(who(i) + ": a line from an address that sent nothing: \""
                     + std::string(client.prefix) + "\"");
                client.broken = true;
                return;
            }
            client.prefixLength = 0;
            client.current = k;
            client.fragmentLength = 0;
            client.inPayload = true;
            ++r.stats.fragments;
            continue;
        }
        // Payload bytes run until a digit, which begins the next prefix.
        size_t end = at;
        while (end < length && !(data[end] >= '0' && data[end] <= '9'))
            ++end;
        const int k = client.current;
        const int64_t start = client.position[k];
        const int64_t run = int64_t(end - at);
        const int64_t mismatch = FPlan.firstMismatch(k, start, data + at, run);
        if (mismatch >= 0) {
            const bool beyond = start + mismatch >= FPlan.streamLength(k);
            fail(who(i) + ": stream of " + ClientAddress(k)
                 + (beyond ? " longer than what was sent" : " differs") + " at byte "
                 + std::to_string(start + mismatch) + ", got \""
                 + printable(data + at + size_t(mismatch), size_t(run - mismatch)) + "\"");
            client.broken = true;
            return;
        }
        client.position[k] = uint32_t(start + run);
        client.fragmentLength += int(run);
        // Each message whose last byte has just arrived is finished at this receiver.
        const int64_t size = FPlan.size();
        const int64_t before = start / size;
        const int64_t after = (start + run) / size;
        for (int64_t m = before; m < after; ++m)
            finishedAt(k, FPlan.first(k) + int(m), r);
        if (run > 0 && k < FOptions.senders && start + run == FPlan.streamLength(k)
            && ++client.wholeStreams == FOptions.senders) {
            client.whole.store(true, std::memory_order_release);
            r.wake = true;
        }
        at = end;
        if (at < length) {
            r.stats.longestFragment = std::max(r.stats.longestFragment, client.fragmentLength);
            if (client.fragmentLength == 0)
                ++r.stats.emptyFragments;
            if (FOptions.fragmentLimit > 0 && client.fragmentLength > FOptions.fragmentLimit)
                fail(who(i) + ": a fragment of " + std::to_string(client.fragmentLength)
                     + " bytes from " + ClientAddress(k));
            client.inPayload = false;
        }
    }
    if (client.inPayload)
        r.stats.longestFragment = std::max(r.stats.longestFragment, client.fragmentLength);
}

// A raw stream: whole messages, each ending in '\n'.
void Generator::consumeRaw(int i, const char* data, size_t length, Receiver& r)
{
    Client& client = FClients[i];
    size_t at = 0;
    while (at < length) {
        const char* newline = static_cast<const char*>(std::memchr(data + at, '\n', length - at));
        const size_t end = newline ? size_t(newline - data) : length;
        client.line.append(data + at, end - at);
        if (client.line.size() > size_t(kMaxMessageSize))
            client.line.erase(64); // a runaway line: keep its start for the report
        at = end;
        if (newline) {
            checkLine(i, r);
            client.line.clear();
            ++at;
        }
    }
}

void Generator::checkLine(int i, Receiver& r)
{
    Client& client = FClients[i];
    const std::string& line = client.line;
    const int size = FPlan.size();
    int k = -1;
    int sequence = -1;
    bool whole = int(line.size()) == size - 1;
    if (whole) {
        k = MessagePlan::decodeLetters(line.data(), kSenderLetters);
        sequence = MessagePlan::decodeLetters(line.data() + kSenderLetters, kSequenceLetters);
        whole = k >= 0 && k < FPlan.streams() && sequence >= FPlan.first(k)
            && sequence <= FPlan.last(k);
        whole = whole
            && FPlan.matches(k, sequence, kHeaderLength, line.data() + kHeaderLength,
                             size - 1 - kHeaderLength);
    }
    if (!whole) {
        ++r.stats.corruptLines;
        fail(who(i) + ": a corrupt line of " + std::to_string(line.size() + 1) + " bytes: \""
             + printable(line.data(), line.size()) + "\"");
        return;
    }
    if (k == i) {
        ++r.stats.disorderedMessages;
        fail(who(i) + ": got its own message " + std::to_string(sequence) + " back");
        return;
    }
    const int expected = int(client.position[k]);
    if (sequence < expected) {
        ++r.stats.disorderedMessages;
        fail(who(i) + ": message " + std::to_string(sequence) + " of " + ClientAddress(k)
             + " after " + std::to_string(expected - 1));
        return;
    }
    if (sequence > expected) {
        r.stats.missingMessages += sequence - expected;
        fail(who(i) + ": messages " + std::to_string(expected) + " to "
             + std::to_string(sequence - 1) + " of " + ClientAddress(k) + " missing");
    }
    client.position[k] = uint32_t(sequence + 1);
    finishedAt(k, sequence, r);
}

void Generator::finishedAt(int k, int sequence, Receiver& r)
{
    Track& track = FTracks[size_t(k)][size_t(sequence - FPlan.first(k))];
    if (sequence != 0)
        ++r.stats.deliveries;
    // The receiver that completes the message's count finishes it, whatever its thread.
    if (track.done.fetch_add(1, std::memory_order_acq_rel) + 1 != uint32_t(receiversPerMessage()))
        return;
    track.finishedNs.store(r.now, std::memory_order_release);
    if (sequence != 0) {
        FLastFinish.store(r.now, std::memory_order_relaxed);
        FFinishedCount[size_t(k)].fetch_add(1, std::memory_order_acq_rel);
        FMessagesFinished.fetch_add(1, std::memory_order_acq_rel);
    }
    r.wake = true;
}

void Generator::receive(Receiver& r)
{
    epoll_event events[kMaxEvents];
    while (!FStopReceiving.load(std::memory_order_acquire)) {
        const int n = ::epoll_wait(r.epoll, events, kMaxEvents, 10);
        r.now = nowNs();
        for (int e = 0; e < n; ++e)
            readSome(int(events[e].data.u64), r);
        if (r.wake) {
            r.wake = false;
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(FWakeup, &one, sizeof one);
        }
    }
}

// From the probe on, the clients are read by receiving threads, client i by thread i % count,
// and the main thread only sends. Until then it has read them itself.
bool Generator::startReceivers()
{
    const int count = FOptions.receiverThreads;
    for (int t = 0; t < count; ++t) {
        auto receiver = std::make_unique<Receiver>();
        receiver->epoll = ::epoll_create1(EPOLL_CLOEXEC);
        receiver->lastProgress = FNow;
        if (receiver->epoll < 0) {
            fail(std::string("epoll_create1: ") + std::strerror(errno));
            return false;
        }
        FReceivers.push_back(std::move(receiver));
    }
    FThreaded = true;
    for (int i = 0; i < FOptions.clients; ++i) {
        if (gone(i))
            continue;
        epoll_event event {};
        event.events = EPOLLIN;
        event.data.u64 = uint64_t(i);
        ::epoll_ctl(FReceivers[size_t(i % count)]->epoll, EPOLL_CTL_ADD, FClients[size_t(i)].fd,
                    &event);
        setEvents(i);
    }
    for (auto& receiver : FReceivers)
        receiver->thread = std::thread([this, r = receiver.get()] { receive(*r); });
    return true;
}

void Generator::stopReceivers()
{
    FStopReceiving.store(true, std::memory_order_release);
    for (auto& receiver : FReceivers) {
        if (receiver->thread.joinable())
            receiver->thread.join();
        if (receiver->epoll >= 0)
            ::close(receiver->epoll);
        receiver->epoll = -1;
    }
}

void Generator::send(int k, int sequence)
{
    Client& client = FClients[size_t(k)];
    if (gone(k))
        return;
    FPlan.append(k, sequence, client.out);
    FTracks[size_t(k)][size_t(sequence - FPlan.first(k))].sentNs = FNow;
    if (sequence != 0)
        ++FResult.messagesSent;
    if (!client.wantWrite)
        flush(k);
}

void Generator::flush(int i)
{
    Client& client = FClients[i];
    while (client.outOffset < client.out.size()) {
        const ssize_t n = ::send(client.fd, client.out.data() + client.outOffset,
                                 client.out.size() - client.outOffset, MSG_NOSIGNAL);
        if (n > 0) {
            client.outOffset += size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!client.wantWrite) {
                client.wantWrite = true;
                setEvents(i);
            }
            return;
        } else {
            endSending(i, std::string("send: ") + std::strerror(errno));
            return;
        }
    }
    client.out.clear();
    client.outOffset = 0;
    if (client.wantWrite) {
        client.wantWrite = false;
        setEvents(i);
    }
}

// The descriptor stays open, as a receiving thread may still read it; it leaves the main
// thread's set.
void Generator::endSending(int i, const std::string& why)
{
    Client& client = FClients[i];
    ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, client.fd, nullptr);
    client.state = State::Closed;
    if (client.ended.exchange(true, std::memory_order_acq_rel))
        return;
    ++FMainReceiver.stats.closedByRelay;
    fail(who(i) + ": " + why);
}

void Generator::pumpSenders()
{
    // Stalled readers never finish a message, so then the senders send everything at once.
    const int window = FOptions.stallReaders ? FOptions.messages : FOptions.window;
    for (int k = 0; k < FOptions.senders; ++k) {
        while (FNextSequence[size_t(k)] <= FOptions.messages
               && FNextSequence[size_t(k)] - 1 - FFinishedCount[size_t(k)].load() < window
               && !gone(k)) {
            send(k, FNextSequence[size_t(k)]++);
        }
    }
}

// Stalled readers: the receiving thread's interest in the client, on or off.
void Generator::setReading(int i, bool reading)
{
    if (gone(i))
        return;
    epoll_event event {};
    event.events = reading ? uint32_t(EPOLLIN) : 0u;
    event.data.u64 = uint64_t(i);
    ::epoll_ctl(FReceivers[size_t(i) % FReceivers.size()]->epoll, EPOLL_CTL_MOD,
                FClients[size_t(i)].fd, &event);
}

void Generator::mark(const char* name)
{
    if (FOptions.onMark)
        FOptions.onMark(name);
    // The time spent measuring is nobody's silence.
    FNow = nowNs();
    FLastProgress = FNow;
}

bool Generator::validate()
{
    const Options& o = FOptions;
    std::string invalid;
    if (o.clients < (FPrefixed ? 1 : 2) || o.clients > kMaxClients)
        invalid = "clients must be 1 (2 for raw relays) to " + std::to_string(kMaxClients);
    else if (o.senders < 0 || o.senders > o.clients)
        invalid = "senders must be 0 to the number of clients";
    else if (o.messages < 0 || o.messages > kMaxMessages)
        invalid = "messages must be 0 to " + std::to_string(kMaxMessages);
    else if (o.messageSize < kMinMessageSize || o.messageSize > 4096)
        invalid = "message size must be " + std::to_string(kMinMessageSize) + " to 4096";
    else if (o.window < 1)
        invalid = "window must be at least 1";
    else if (o.connectConcurrency < 1)
        invalid = "connect concurrency must be at least 1";
    else if (int64_t(o.clients) * FPlan.streams() > 50'000'000)
        invalid = "clients x senders must stay below 50 million";
    else if (FPlan.totalLength() > kMaxStreamBytes)
        invalid = "senders x messages x size must stay below "
            + std::to_string(kMaxStreamBytes >> 20) + " MiB";
    else if (o.receiverThreads < 1 || o.receiverThreads > 64)
        invalid = "receiving threads must be 1 to 64";
    else if (o.stallReaders && o.senders < 1)
        invalid = "stalled readers need a sender";
    else if (o.stallReaders && !FPrefixed)
        invalid = "stalled readers need a relay that sends the sender its own bytes (prefixed)";
    else if (o.port == 0)
        invalid = "no port";
    if (invalid.empty())
        return true;
    fail(invalid);
    FResult.endedBy = "invalid options";
    return false;
}

bool Generator::setUp()
{
    const Options& o = FOptions;
    FEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (FEpoll < 0) {
        fail(std::string("epoll_create1: ") + std::strerror(errno));
        FResult.endedBy = "setup failure";
        return false;
    }
    FWakeup = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event wakeup {};
    wakeup.events = EPOLLIN;
    wakeup.data.u64 = kWakeupToken;
    if (FWakeup < 0 || ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, FWakeup, &wakeup) != 0) {
        fail(std::string("eventfd: ") + std::strerror(errno));
        FResult.endedBy = "setup failure";
        return false;
    }
    FMainReceiver.epoll = FEpoll;
    FPlan.prepare();
    std::vector<Client>(size_t(o.clients)).swap(FClients);
    for (int i = 0; i < o.clients; ++i) {
        FClients[size_t(i)].position.resize(size_t(FPlan.streams()));
        if (!FPrefixed)
            for (int k = 0; k < FPlan.streams(); ++k)
                FClients[size_t(i)].position[size_t(k)] = uint32_t(FPlan.first(k));
    }
    FTracks.resize(size_t(FPlan.streams()));
    for (int k = 0; k < FPlan.streams(); ++k)
        std::vector<Track>(size_t(FPlan.count(k))).swap(FTracks[size_t(k)]);
    FNextSequence.assign(size_t(o.senders), 1);
    std::vector<std::atomic<int>>(size_t(o.senders)).swap(FFinishedCount);
    FResult.expectedDeliveries = int64_t(o.senders) * o.messages * receiversPerMessage();
    if (o.stallReaders)
        FResult.stalledReaders = o.clients - o.senders;

    FNow = nowNs();
    FBegin = FNow;
    FDeadline = FBegin + int64_t(o.deadlineSeconds * 1e9) + int64_t(o.holdSeconds * 1e9);
    FLastProgress = FNow;
    mark("start");
    FBegin = FNow;
    return true;
}

bool Generator::withinLimits()
{
    FNow = nowNs();
    if (FNow >= FDeadline) {
        FResult.timedOut = true;
        FResult.endedBy = "deadline";
        return false;
    }
    int64_t lastProgress = std::max(FLastProgress, FMainReceiver.lastProgress.load());
    for (const auto& receiver : FReceivers)
        lastProgress = std::max(lastProgress, receiver->lastProgress.load());
    // Nothing is meant to arrive while the clients are held idle.
    if (FPhase != Phase::Hold && FNow - lastProgress > int64_t(FOptions.quietSeconds * 1e9)) {
        FResult.endedBy = "quiet";
        return false;
    }
    return true;
}

// Starts as many connects as the concurrency and the relay's accept queue allow.
bool Generator::connectMore()
{
    const Options& o = FOptions;
    FHeldBack = false;
    int room = o.connectConcurrency - FConnecting;
    uint32_t queued = 0;
    uint32_t limit = 0;
    if (room > 0 && FNextToConnect < o.clients && FListenQueue.read(o.port, queued, limit)) {
        FResult.listenBacklog = int(limit);
        room = std::min(room, int(limit) - int(queued) - FConnecting);
        FHeldBack = room <= 0;
    }
    for (; room > 0 && FNextToConnect < o.clients; --room) {
        if (!startConnect(FNextToConnect++)) {
            FResult.endedBy = "connect failure";
            return false;
        }
    }
    return true;
}

bool Generator::waitAndHandle()
{
    // Short waits while the relay's accept queue is watched or a hold is timed, else up to 50 ms.
    const bool watching = FPhase == Phase::Drain || FPhase == Phase::Hold
        || (FPhase == Phase::Connect && FHeldBack);
    const int64_t left = std::min(FDeadline - FNow, int64_t(watching ? 1'000'000 : 50'000'000));
    epoll_event events[kMaxEvents];
    const int n = ::epoll_wait(FEpoll, events, kMaxEvents, int(left / 1'000'000) + 1);
    if (n < 0 && errno != EINTR) {
        fail(std::string("epoll_wait: ") + std::strerror(errno));
        FResult.endedBy = "setup failure";
        return false;
    }
    FNow = nowNs();
    FMainReceiver.now = FNow;
    for (int e = 0; e < n; ++e) {
        if (events[e].data.u64 == kWakeupToken) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = ::read(FWakeup, &count, sizeof count);
        } else {
            handle(int(events[e].data.u64), events[e].events);
        }
    }
    return true;
}

void Generator::advance()
{
    const Options& o = FOptions;
    if (FPhase == Phase::Connect) {
        bool anyClosed = false;
        for (int i = 0; i < o.clients && !anyClosed; ++i)
            anyClosed = gone(i);
        if (anyClosed) {
            FResult.endedBy = "connect failure";
            FPhase = Phase::Done;
            return;
        }
        if (FResult.connected == o.clients) {
            FResult.connectSeconds = seconds(FNow - FBegin);
            FPhase = Phase::Drain;
        }
    }
    // Every client is connected; the probe waits until the relay has accepted them all.
    if (FPhase == Phase::Drain) {
        uint32_t queued = 0;
        uint32_t limit = 0;
        if (!FListenQueue.read(o.port, queued, limit) || queued == 0) {
            FResult.acceptedSeconds = seconds(FNow - FBegin);
            if (!startReceivers()) {
                FResult.endedBy = "setup failure";
                FPhase = Phase::Done;
                return;
            }
            FPhase = Phase::Probe;
            FProbeStart = FNow;
            FLastProgress = FNow;
            send(0, 0);
        }
    }
    if (FPhase == Phase::Probe && FTracks[0][0].finishedNs.load() != 0) {
        FResult.probeComplete = true;
        FResult.probeSeconds = seconds(FTracks[0][0].finishedNs - FProbeStart);
        mark("loaded");
        if (o.stallReaders)
            for (int i = o.senders; i < o.clients; ++i)
                setReading(i, false);
        FPhase = Phase::Relay;
        FRelayStart = FNow;
        FRelayStartCpu = cpuNs();
        FLastFinish.store(FNow);
    }
    if (FPhase == Phase::Relay) {
        pumpSenders();
        if (!o.stallReaders && FMessagesFinished.load() == int64_t(o.senders) * o.messages)
            endRelay(FLastFinish.load());
        // The stalled readers read again once every sender has its own stream back.
        if (o.stallReaders) {
            bool echoed = true;
            for (int k = 0; k < o.senders; ++k)
                echoed = echoed && settled(k);
            if (echoed) {
                for (int i = o.senders; i < o.clients; ++i)
                    setReading(i, true);
                FPhase = Phase::Resume;
            }
        }
    }
    if (FPhase == Phase::Resume) {
        bool all = true;
        for (int i = o.senders; i < o.clients && all; ++i)
            all = settled(i);
        if (all)
            endRelay(FNow);
    }
    if (FPhase == Phase::Hold && FNow >= FHoldEnd) {
        mark("released");
        FPhase = Phase::Done;
    }
}

void Generator::endRelay(int64_t end)
{
    FRelayEnd = end;
    FRelayEndCpu = cpuNs();
    FResult.endedBy = "finished";
    if (FOptions.holdSeconds > 0) {
        mark("held");
        FPhase = Phase::Hold;
        FHoldEnd = FNow + int64_t(FOptions.holdSeconds * 1e9);
    } else {
        FPhase = Phase::Done;
    }
}

void Generator::measureLatency()
{
    std::vector<int64_t> latencies;
    latencies.reserve(size_t(FMessagesFinished.load()));
    for (int k = 0; k < FOptions.senders; ++k)
        for (const Track& track : FTracks[size_t(k)])
            if (track.finishedNs.load() != 0 && &track != &FTracks[0][0])
                latencies.push_back(track.finishedNs.load() - track.sentNs);
    if (latencies.empty())
        return;
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) {
        return double(
                   latencies[std::min(latencies.size() - 1, size_t(q * double(latencies.size())))])
            / 1e6;
    };
    FResult.fanOut.count = int64_t(latencies.size());
    FResult.fanOut.medianMs = at(0.5);
    FResult.fanOut.p99Ms = at(0.99);
    FResult.fanOut.maxMs = double(latencies.back()) / 1e6;
}

void Generator::summarize()
{
    const Options& o = FOptions;
    FResult.messagesFinished = FMessagesFinished.load();
    std::vector<const Result*> stats = {&FMainReceiver.stats};
    for (const auto& receiver : FReceivers)
        stats.push_back(&receiver->stats);
    for (const Result* counted : stats) {
        FResult.deliveries += counted->deliveries;
        FResult.bytesReceived += counted->bytesReceived;
        FResult.fragments += counted->fragments;
        FResult.emptyFragments += counted->emptyFragments;
        FResult.longestFragment = std::max(FResult.longestFragment, counted->longestFragment);
        FResult.corruptLines += counted->corruptLines;
        FResult.missingMessages += counted->missingMessages;
        FResult.disorderedMessages += counted->disorderedMessages;
        FResult.closedByRelay += counted->closedByRelay;
    }
    if (FRelayStart != 0) {
        const int64_t end = FRelayEnd != 0 ? FRelayEnd : FNow;
        FResult.relaySeconds = seconds(end - FRelayStart);
        const int64_t cpu = (FRelayEndCpu != 0 ? FRelayEndCpu : cpuNs()) - FRelayStartCpu;
        if (end > FRelayStart)
            FResult.generatorBusy = double(cpu) / double(end - FRelayStart);
        if (FResult.relaySeconds > 0) {
            FResult.deliveriesPerSecond = double(FResult.deliveries) / FResult.relaySeconds;
            FResult.receivedMegabytesPerSecond
                = double(FResult.bytesReceived) / FResult.relaySeconds / 1e6;
        }
    }
    measureLatency();
    if (o.stallReaders)
        for (int i = o.senders; i < o.clients; ++i) {
            const Client& client = FClients[size_t(i)];
            int64_t got = 0;
            for (int k = 0; k < o.senders; ++k)
                got += client.position[size_t(k)];
            FResult.stalledBytes += got;
            FResult.stalledFewestBytes
                = i == o.senders ? got : std::min(FResult.stalledFewestBytes, got);
            FResult.stalledMostBytes = std::max(FResult.stalledMostBytes, got);
            if (gone(i))
                ++FResult.stalledClosed;
            else if (client.whole.load())
                ++FResult.stalledComplete;
        }

    if (FResult.connected < o.clients)
        fail(std::to_string(o.clients - FResult.connected) + " of " + std::to_string(o.clients)
             + " clients not connected");
    if (!FResult.probeComplete && FResult.connected == o.clients)
        fail("the probe did not reach every receiver: " + std::to_string(FTracks[0][0].done.load())
             + " of " + std::to_string(receiversPerMessage()));
    if (FResult.endedBy.empty())
        FResult.endedBy = "finished";
    if (FResult.endedBy != "finished")
        fail("ended by " + FResult.endedBy + " with " + std::to_string(FResult.messagesFinished)
             + " of " + std::to_string(int64_t(o.senders) * o.messages) + " messages finished");
    FResult.ok = FResult.failureCount == 0;
}

void Generator::closeAll()
{
    for (Client& client : FClients)
        if (client.fd >= 0)
            ::close(client.fd);
    FClients.clear();
    ::close(FEpoll);
    FEpoll = -1;
    if (FWakeup >= 0)
        ::close(FWakeup);
    FWakeup = -1;
}

Result Generator::run()
{
    FResult.clients = FOptions.clients;
    if (!validate() || !setUp())
        return FResult;
    while (FPhase != Phase::Done && withinLimits()) {
        if (FPhase == Phase::Connect && !connectMore())
            break;
        if (!waitAndHandle())
            break;
        advance();
    }
    stopReceivers();
    summarize();
    closeAll();
    return FResult;
}

} // namespace

uint64_t RaiseOpenFileLimit()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return uint64_t(limit.rlim_cur);
}

sockaddr_in Ipv4Address(uint16_t port, uint32_t address)
{
    sockaddr_in socketAddress {};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = htons(port);
    socketAddress.sin_addr.s_addr = htonl(address);
    return socketAddress;
}

std::string ClientAddress(int index)
{
    in_addr address {};
    address.s_addr = htonl(kFirstClientAddress + uint32_t(index));
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

Result Run(const Options& options)
{
    return Generator(options).run();
}

} // namespace loadgen

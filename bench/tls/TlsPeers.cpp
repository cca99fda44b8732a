/*
 * Each PeerThread runs one epoll loop that connects its clients in batches, completes their
 * handshakes and reads. The bytes go through Check, which drops prefixes and cuts out messages, to
 * Complete, which compares each message and counts its arrival. The sender's loop reads those
 * shared counts in Send to move its window on, and that progress is what ends a run without churn.
 * Peers::Run starts the threads, waits, stops and joins them. The timings and the failure text are
 * to be read after it returns.
 */
#include "TlsPeers.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace tlsbench {

namespace {

constexpr char kPrefix[] = "127.0.0.1: ";
// sizeof counts the closing zero byte, so the prefix is 11 bytes, not 12.
constexpr int kPrefixSize = sizeof kPrefix - 1;
// Connections each thread has connecting or in their handshake at once.
constexpr int kInFlight = 32;

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool IsLetter(char c)
{
    return c >= 'a' && c <= 'z';
}

} // namespace

char MessageByte(int64_t k, int j, int size)
{
    // Tested first, so that even a message of six bytes or fewer ends in a line feed.
    if (j == size - 1)
        return '\n';
    // Six base-26 digits, the highest first: for k = 27, j = 4 divides once and j = 5 not at all,
    // which gives "aaaabb".
    if (j < 6) {
        for (int digit = 5; digit > j; --digit)
            k /= 26;
        return char('a' + k % 26);
    }
    // The filler shifts with the number too: k = 27 at j = 6 gives 33 % 26 = 7, an 'h'.
    return char('a' + (k + j) % 26);
}

PeerThread::PeerThread(Peers& peers, int index)
    : FPeers(peers)
    , FIndex(index)
    , FEpoll(::epoll_create1(EPOLL_CLOEXEC))
{ }

PeerThread::~PeerThread()
{
    ::close(FEpoll);
}

// Called while Peers is constructed, before any thread runs, so FClients needs no lock.
void PeerThread::Add(int client)
{
    FClients.push_back(client);
}

void PeerThread::Run()
{
    std::size_t next = 0; // the next of FClients to connect
    epoll_event events[256];
    while (!FPeers.FStop.load()) {
        // Service lowers FConnecting when a handshake is done, which makes room here for the next
        // client.
        for (; next < FClients.size() && FConnecting < kInFlight; ++next) {
            Peer& peer = FPeers.FPeers[std::size_t(FClients[next])];
            // Non-blocking, so connect returns before the connection stands; the first epoll event
            // leads to Handshake, which finds out how it went.
            peer.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            const int one = 1;
            ::setsockopt(peer.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_port = htons(std::uint16_t(FPeers.FPlan.port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(peer.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            if (FPeers.FPlan.tls) {
                // The SSL object uses the descriptor without owning it, so both have to be
                // released, the SSL object first.
                peer.ssl = SSL_new(FPeers.FContext);
                SSL_set_fd(peer.ssl, peer.fd);
                SSL_set_connect_state(peer.ssl);
            }
            epoll_event event {EPOLLIN | EPOLLOUT, {}};
            event.data.u32 = std::uint32_t(FClients[next]);
            ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, peer.fd, &event);
            peer.wantWrite = true;
            ++FConnecting;
        }
        // Sending starts once every client is ready. In a churn run the clients only connect and
        // leave.
        if (FIndex == 0 && !FPeers.FPlan.churn && FPeers.FReady.load() == FPeers.FPlan.clients)
            Send();
        // The sender's thread polls without waiting, to see at once that the window has opened.
        // The others sleep up to 1 ms, which also bounds how late they notice FStop.
        const int ready = ::epoll_wait(FEpoll, events, 256, FIndex == 0 ? 0 : 1);
        for (int i = 0; i < ready; ++i)
            Service(int(events[i].data.u32));
    }
}

void PeerThread::Service(int client)
{
    Peer& peer = FPeers.FPeers[std::size_t(client)];
    if (!peer.ready) {
        if (!Handshake(peer))
            return;
        peer.ready = true;
        --FConnecting;
        if (FPeers.FPlan.churn)
            return Leave(peer);
        // The increment is atomic, so exactly one thread sees the full count and stamps the time.
        if (++FPeers.FReady == FPeers.FPlan.clients)
            FPeers.FReadyNs = NowNs();
        // A connected socket is nearly always writable; left on, EPOLLOUT would wake the loop
        // without end.
        Watch(peer, false);
    }
    ReadAll(client);
    // Only client 0 ever has anything here: the rest of a write that found the socket full.
    if (!peer.out.empty())
        Flush(peer);
}

// Counts the client as ready itself, after closing it, because Service returns before its own
// count in a churn run.
void PeerThread::Leave(Peer& peer)
{
    ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, peer.fd, nullptr);
    if (peer.ssl) {
        SSL_shutdown(peer.ssl);
        SSL_free(std::exchange(peer.ssl, nullptr));
    }
    ::close(std::exchange(peer.fd, -1));
    if (++FPeers.FReady == FPeers.FPlan.clients)
        FPeers.FReadyNs = NowNs();
}

// True once the client can be used. False means either wait for the next event or a failure
// already reported through Fail.
bool PeerThread::Handshake(Peer& peer)
{
    if (!peer.ssl) {
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(peer.fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0)
            FPeers.Fail("connect failed: " + std::string(std::strerror(error)));
        return error == 0;
    }
    // SSL_get_error also looks at the thread's error queue, where an entry left by another client
    // would pass for an error of this one.
    ERR_clear_error();
    const int result = SSL_do_handshake(peer.ssl);
    if (result == 1)
        return true;
    const int error = SSL_get_error(peer.ssl, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
        Watch(peer, error == SSL_ERROR_WANT_WRITE);
    else
        FPeers.Fail("handshake failed");
    return false;
}

// Reads until nothing is left, since bytes already held inside the SSL object would not raise
// another epoll event.
void PeerThread::ReadAll(int client)
{
    Peer& peer = FPeers.FPeers[std::size_t(client)];
    char buffer[16384];
    for (;;) {
        ERR_clear_error();
        const long got = peer.ssl ? SSL_read(peer.ssl, buffer, sizeof buffer)
                                  : ::recv(peer.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
            Check(client, buffer, int(got));
            continue;
        }
        const bool wait = peer.ssl ? SSL_get_error(peer.ssl, int(got)) == SSL_ERROR_WANT_READ
                                   : got < 0 && errno == EAGAIN;
        if (!wait && !FPeers.Finished())
            FPeers.Fail("the relay closed client " + std::to_string(client));
        // A closed socket stays readable and would be reported again and again. The descriptor
        // itself is closed by ~Peers.
        if (!wait)
            ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, peer.fd, nullptr);
        return;
    }
}

// The place in a prefix and in a message is kept in the peer, so both may be split over reads at
// any byte.
void PeerThread::Check(int client, const char* data, int size)
{
    Peer& peer = FPeers.FPeers[std::size_t(client)];
    const bool prefixed = FPeers.FPlan.format == Format::Prefixed;
    const std::size_t messageSize = std::size_t(FPeers.FPlan.size);
    for (int i = 0; i < size; ++i) {
        const char c = data[i];
        if (prefixed && (peer.prefixAt >= 0 || (!IsLetter(c) && c != '\n'))) {
            const int at = peer.prefixAt < 0 ? 0 : peer.prefixAt;
            if (c != kPrefix[at])
                return FPeers.Fail("client " + std::to_string(client) + ": a damaged prefix");
            peer.prefixAt = at + 1 == kPrefixSize ? -1 : at + 1;
            continue;
        }
        // A client that became a client while a probe was on its way may begin with its tail.
        if (peer.matched == 0 && c == '\n' && peer.current.size() + 1 < messageSize) {
            // For example, 19 letters and a line feed are dropped as a tail of 64. After the first
            // whole message this no longer applies, and a short one shows up as damage.
            peer.current.clear();
            continue;
        }
        peer.current += c;
        if (peer.current.size() == messageSize)
            Complete(client, peer);
    }
}

void PeerThread::Complete(int client, Peer& peer)
{
    const int size = FPeers.FPlan.size;
    auto is = [&](int64_t k) {
        for (int j = 0; j < size; ++j)
            if (peer.current[std::size_t(j)] != MessageByte(k, j, size))
                return false;
        return true;
    };
    const int64_t message = peer.matched;
    const bool expected = message <= FPeers.FPlan.messages && is(message);
    // Repeats can only come before message 1, because Send holds that back until every receiver
    // has the probe.
    const bool repeatedProbe = message == 1 && is(0);
    peer.current.clear();
    if (repeatedProbe)
        return;
    if (!expected)
        return FPeers.Fail("client " + std::to_string(client) + ": a damaged message "
                           + std::to_string(message));
    ++peer.matched;
    // fetch_add returns the count before this arrival, so just one thread, that of the last
    // receiver, stamps the time.
    if (FPeers.FArrived[std::size_t(message)].fetch_add(1) + 1 == FPeers.Receivers())
        FPeers.FDoneNs[std::size_t(message)] = NowNs();
}

// Writes what is left of out from outAt on. When the socket is full it asks for EPOLLOUT, and
// Service calls it again on that event.
void PeerThread::Flush(Peer& peer)
{
    while (peer.outAt < peer.out.size()) {
        // 16384 bytes is the most plaintext one TLS record can hold.
        const std::size_t rest = std::min<std::size_t>(peer.out.size() - peer.outAt, 16384);
        ERR_clear_error();
        const long sent = peer.ssl
            ? SSL_write(peer.ssl, peer.out.data() + peer.outAt, int(rest))
            : ::send(peer.fd, peer.out.data() + peer.outAt, rest, MSG_NOSIGNAL);
        if (sent > 0) {
            peer.outAt += std::size_t(sent);
            continue;
        }
        const bool wait = peer.ssl ? SSL_get_error(peer.ssl, int(sent)) == SSL_ERROR_WANT_WRITE
                                   : errno == EAGAIN;
        if (!wait)
            FPeers.Fail("the sender's write failed");
        Watch(peer, wait);
        return;
    }
    peer.out.clear();
    peer.outAt = 0;
    if (peer.wantWrite)
        Watch(peer, false);
}

void PeerThread::Watch(Peer& peer, bool write)
{
    if (peer.fd < 0)
        return;
    peer.wantWrite = write;
    epoll_event event {EPOLLIN | (write ? EPOLLOUT : 0u), {}};
    // The index follows from the address, which works because FPeers is never resized after
    // construction.
    event.data.u32 = std::uint32_t(&peer - FPeers.FPeers.data());
    ::epoll_ctl(FEpoll, EPOLL_CTL_MOD, peer.fd, &event);
}

// The sender: the probe alone, then the messages, never more than the window unfinished.
void PeerThread::Send()
{
    const Plan& plan = FPeers.FPlan;
    int64_t first = FPeers.FFirstUnfinished.load();
    // The bound is tested first, as FArrived ends at plan.messages. Passing that bound is what
    // makes Finished true.
    while (first <= plan.messages
           && FPeers.FArrived[std::size_t(first)].load() == FPeers.Receivers())
        ++first;
    FPeers.FFirstUnfinished = first;
    Peer& sender = FPeers.FPeers[0];
    int64_t& next = FPeers.FNextToSend;
    if (next == 1 && first == 0 && NowNs() - FPeers.FProbeSentNs > 50'000'000) {
        next = 0; // the probe again, for clients that became clients after it went out
    }
    // With a window of 8 and message 5 the first unfinished, messages up to 12 may go out. Message
    // 1 also waits until the probe is everywhere.
    while (next <= plan.messages && next - first < plan.window && (next == 0 || first > 0)) {
        for (int j = 0; j < plan.size; ++j)
            sender.out += MessageByte(next, j, plan.size);
        // Taken before the write, so time spent waiting in out counts as latency.
        FPeers.FSentNs[std::size_t(next)] = NowNs();
        if (next == 0)
            FPeers.FProbeSentNs = NowNs();
        ++next;
        // Each message its own write, as relay_bench's sender does: over TLS its own record.
        if (!sender.wantWrite)
            Flush(sender);
    }
}

Peers::Peers(const Plan& plan)
    : FPlan(plan)
    , FContext(SSL_CTX_new(TLS_client_method()))
    , FPeers(std::size_t(plan.clients))
    , FArrived(std::make_unique<std::atomic<int>[]>(std::size_t(plan.messages + 1)))
    , FSentNs(std::size_t(plan.messages + 1))
    , FDoneNs(std::size_t(plan.messages + 1))
{
    // Flush continues after a partial write, and out may be reallocated by Send between two tries
    // of the same write, which OpenSSL would otherwise refuse.
    SSL_CTX_set_mode(FContext, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The sender has a thread of its own, which never sleeps: it sends the next message as
    // soon as the last receiver has the one before, whichever relay it is.
    for (int t = 0; t <= plan.threads; ++t)
        FThreads.push_back(std::make_unique<PeerThread>(*this, t));
    // Client 0 is alone on thread 0; the rest go round the others, so with 4 threads client 5 is
    // on thread 2.
    FThreads[0]->Add(0);
    for (int i = 1; i < plan.clients; ++i)
        FThreads[std::size_t(1 + i % plan.threads)]->Add(i);
}

Peers::~Peers()
{
    // Run has joined the threads, so nothing else uses these objects. Clients that left in a churn
    // run are already at null and -1.
    for (Peer& peer : FPeers) {
        if (peer.ssl) {
            SSL_shutdown(peer.ssl);
            SSL_free(peer.ssl);
        }
        if (peer.fd >= 0)
            ::close(peer.fd);
    }
    SSL_CTX_free(FContext);
}

bool Peers::Run(double deadlineSeconds, const std::function<void()>& whileHeld)
{
    FStartNs = NowNs();
    std::vector<std::thread> threads;
    for (auto& thread : FThreads)
        threads.emplace_back([&thread] { thread->Run(); });
    const int64_t deadline = FStartNs + int64_t(deadlineSeconds * 1e9);
    // The 2 ms steps do not blur the figures, since the peer threads take the times themselves.
    while (!Finished() && !FFailed.load() && NowNs() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Runs on the caller's thread while the peer threads still serve their open connections.
    if (Finished() && !FFailed.load() && whileHeld)
        whileHeld();
    FStop = true;
    for (std::thread& thread : threads)
        thread.join();
    if (!Finished() && !FFailed.load())
        Fail("the deadline passed with " + std::to_string(FReady.load()) + " clients ready, "
             + std::to_string(FFirstUnfinished.load()) + " messages finished, the next at "
             + std::to_string(
                 FArrived[std::size_t(std::min<int64_t>(FFirstUnfinished.load(), FPlan.messages))]
                     .load())
             + " receivers");
    return !FFailed.load();
}

std::string Peers::Failure() const
{
    // Fail raises the flag before it stores the text, so this is meant for after Run has joined
    // the threads.
    return FFailed.load() ? FFailure : std::string();
}

int64_t Peers::ElapsedNs() const
{
    return FDoneNs[std::size_t(FPlan.messages)] - FDoneNs[0];
}

std::vector<int64_t> Peers::LatenciesNs() const
{
    std::vector<int64_t> latencies;
    // Starts at 1: the probe may have been sent several times and has no single send time.
    for (int k = 1; k <= FPlan.messages; ++k)
        latencies.push_back(FDoneNs[std::size_t(k)] - FSentNs[std::size_t(k)]);
    return latencies;
}

int Peers::Receivers() const
{
    return FPlan.format == Format::Prefixed ? FPlan.clients : FPlan.clients - 1;
}

void Peers::Fail(std::string why)
{
    // Only the first failure keeps its text; later ones, often its consequences, are dropped.
    if (!FFailed.exchange(true))
        FFailure = std::move(why);
    FStop = true;
}

} // namespace tlsbench

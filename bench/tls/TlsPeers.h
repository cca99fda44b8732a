#pragma once

// The TLS clients of the benchmark, shared out over a few threads, each with an epoll set of its
// own and every SSL object of its clients, so that no SSL object is ever used by two threads;
// the sender has a thread to itself.
// Client 0 is the sender; every client checks what it receives against the sender's stream,
// byte for byte, with or without our relay's "127.0.0.1: " before each read. The sender repeats
// the probe until every client has it, since a client that was not yet a client of the relay
// when a copy went out never gets that copy; copies after the first are skipped.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

struct ssl_ctx_st;
struct ssl_st;

namespace tlsbench {

enum class Format { Prefixed, Raw };

struct Plan {
    int port = 0;
    int clients = 0;
    int messages = 0; // after the probe, which is message 0
    int size = 64;
    int window = 8; // messages sent but not yet at every receiver
    int threads = 4; // receiving threads, beside the sender's own
    Format format = Format::Prefixed;
    bool tls = true;
    // Each client closes as soon as its handshake is done (and the next one connects): the
    // handshakes alone, without ever holding more than a few connections.
    bool churn = false;
};

// Byte j of message k: its number in letters, then letters, then a line feed. Nothing of
// "127.0.0.1: " is a letter, so a prefix can always be told from the text.
char MessageByte(int64_t k, int j, int size);

struct Peer {
    int fd = -1;
    ssl_st* ssl = nullptr;
    bool ready = false; // connected and, over TLS, its handshake done
    bool wantWrite = false;
    std::string out;
    std::size_t outAt = 0;
    int64_t matched = 0; // whole messages received in order, the probe first
    std::string current; // the message arriving
    int prefixAt = -1; // inside a prefix: bytes of it matched so far
};

class Peers;

class PeerThread {
public:
    PeerThread(Peers& peers, int index);
    ~PeerThread();
    void Add(int client);
    void Run();

private:
    void Service(int client);
    bool Handshake(Peer& peer);
    void Leave(Peer& peer);
    void ReadAll(int client);
    void Check(int client, const char* data, int size);
    void Complete(int client, Peer& peer);
    void Flush(Peer& peer);
    void Watch(Peer& peer, bool write);
    void Send();

    Peers& FPeers;
    int FIndex;
    int FEpoll;
    std::vector<int> FClients;
    int FConnecting = 0;
};

class Peers {
public:
    explicit Peers(const Plan& plan);
    ~Peers();

    // Connects every client and, past the probe, sends the messages; false when a check, a
    // connection or the deadline failed (Failure says which). whileHeld, when given, runs once
    // everything arrived, with every client still connected.
    bool Run(double deadlineSeconds, const std::function<void()>& whileHeld = nullptr);
    std::string Failure() const;
    // Nanoseconds from the probe's arrival everywhere to the last message's, and each message's
    // time from its send to its arrival at the last receiver.
    int64_t ElapsedNs() const;
    std::vector<int64_t> LatenciesNs() const;
    // Nanoseconds from the start until every client was connected (over TLS: handshake done).
    int64_t ConnectNs() const { return FReadyNs.load() - FStartNs; }

private:
    friend class PeerThread;
    int Receivers() const;
    void Fail(std::string why);
    bool Finished() const
    {
        return FPlan.churn ? FReady.load() == FPlan.clients
                           : FFirstUnfinished.load() > FPlan.messages;
    }

    Plan FPlan;
    ssl_ctx_st* FContext;
    std::vector<Peer> FPeers;
    std::vector<std::unique_ptr<PeerThread>> FThreads;
    std::unique_ptr<std::atomic<int>[]> FArrived; // receivers that have message k
    std::vector<std::atomic<int64_t>> FSentNs, FDoneNs;
    std::atomic<int> FReady {0};
    int64_t FStartNs = 0;
    std::atomic<int64_t> FReadyNs {0};
    std::atomic<int64_t> FFirstUnfinished {0};
    int64_t FNextToSend = 0; // the sender thread's
    int64_t FProbeSentNs = 0;
    std::atomic<bool> FStop {false};
    std::atomic<bool> FFailed {false};
    std::string FFailure;
};

} // namespace tlsbench

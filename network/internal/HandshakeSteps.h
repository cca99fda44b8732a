#pragma once

#include "network/internal/LayerOnly.h"

#include "network/internal/Transport.h"

#include <QObject>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

class IoThreadPool;
class TServerClientWinSocket;

// Steps of connections' handshakes run on the io threads, each result handed back on the thread
// that owns the connections. A handshake's step is the costly part of a TLS connection's start
// (its key exchange and signature), so a burst of new connections is shared by every core and
// never holds up the owner's events or its writes.
//
// A connection has at most one step under way: it is not watched meanwhile, and while its step
// runs nothing but that step touches its transport. The owner hears of each step through
// Stepped, on its own thread, in a posted event.
class HandshakeSteps {
public:
    using Stepped = std::function<void(TServerClientWinSocket& client, Transport::Step step)>;
    // Called on the io thread just before each step: the seam through which a test holds a step
    // on its thread. Empty: none.
    using Hook = std::function<void()>;

    explicit HandshakeSteps(Stepped stepped);
    // Forgets every step.
    ~HandshakeSteps();
    HandshakeSteps(const HandshakeSteps&) = delete;
    HandshakeSteps& operator=(const HandshakeSteps&) = delete;

    // Runs one step of client's handshake on one of pool's threads.
    void Start(IoThreadPool& pool, TServerClientWinSocket& client);
    // Forgets every step started: a step that has not begun is skipped, one under way is waited
    // for, and none is handed back. What they touched, and this object, may then be closed and
    // destroyed, while the io threads still run.
    void Forget();
    static void SetHook(Hook hook);

private:
    struct Result {
        TServerClientWinSocket* Client;
        Transport::Step Step;
    };
    void Run(TServerClientWinSocket& client, std::uint64_t generation);
    void HandBack();
    std::uint64_t Generation();

    Stepped FStepped;
    std::mutex FMutex;
    std::condition_variable FIdle;
    int FRunning = 0; // started, not yet back from their thread
    std::uint64_t FGeneration = 0; // changes at every Forget: older steps lapse
    std::vector<Result> FResults; // back from their thread, not yet handed back
    QObject FContext; // the owner's thread, where results are handed back
};

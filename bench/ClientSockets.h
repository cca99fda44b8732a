#pragma once

// The clients' descriptors and the main thread's epoll set, with the eventfd through which the
// receiving threads wake the main thread.

#include "Client.h"
#include "FailureLog.h"

#include <sys/epoll.h>

#include <vector>

namespace loadgen {

class ReceivingThreads;

class ClientSockets {
public:
    explicit ClientSockets(FailureLog& failures)
        : FFailures(failures)
    { }
    ~ClientSockets() { closeAll(); }
    ClientSockets(const ClientSockets&) = delete;
    ClientSockets& operator=(const ClientSockets&) = delete;

    // The epoll set, the eventfd and room for the clients; false with the failure logged.
    bool open(int clients);
    void closeAll();

    std::vector<Client>& clients() { return FClients; }
    Client& operator[](int i) { return FClients[size_t(i)]; }
    int epoll() const { return FEpoll; }
    int wakeup() const { return FWakeup; }
    bool isWakeup(const epoll_event& event) const { return event.data.u64 == kWakeupToken; }
    void drainWakeup();

    // Connecting: the client joins the set, for reading and writing; false with the failure
    // logged.
    bool add(int i);
    void remove(int i);
    void setEvents(int i);
    // Connecting: only these events (what the transport's handshake waits for).
    void watch(int i, uint32_t events);
    // From now on the receiving threads read; the main thread only writes.
    void handOver(ReceivingThreads& threads);
    bool handedOver() const { return FHandedOver; }

private:
    static constexpr uint64_t kWakeupToken = ~uint64_t(0);

    FailureLog& FFailures;
    int FEpoll = -1;
    int FWakeup = -1;
    bool FHandedOver = false;
    std::vector<Client> FClients;
};

} // namespace loadgen

/*
 * Owns the epoll set through which the main thread follows its clients, and the eventfd that wakes
 * it. Each event carries the client's index, or a token for the eventfd. While clients connect,
 * the set reports reading and writing; handOver then gives reading to the receiving threads and
 * leaves the main thread only writes. open must succeed before anything is added, and closeAll
 * releases whatever open got, even after it failed halfway.
 */
#include "ClientSockets.h"

#include "ClientAddresses.h"
#include "Receivers.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace loadgen {

bool ClientSockets::open(int clients)
{
    FEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (FEpoll < 0) {
        FFailures.add(std::string("epoll_create1: ") + std::strerror(errno));
        return false;
    }
    FWakeup = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event wakeup {};
    wakeup.events = EPOLLIN;
    wakeup.data.u64 = kWakeupToken;
    if (FWakeup < 0 || ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, FWakeup, &wakeup) != 0) {
        FFailures.add(std::string("eventfd: ") + std::strerror(errno));
        return false;
    }
    // Built at full size and swapped in, because a Client holds atomics and cannot be moved, which
    // resize would require.
    std::vector<Client>(size_t(clients)).swap(FClients);
    return true;
}

void ClientSockets::closeAll()
{
    for (Client& client : FClients)
        if (client.fd >= 0)
            ::close(client.fd);
    FClients.clear();
    if (FEpoll >= 0)
        ::close(FEpoll);
    FEpoll = -1;
    if (FWakeup >= 0)
        ::close(FWakeup);
    // With the descriptors back at -1, a second closeAll, such as the destructor's, closes nothing
    // twice.
    FWakeup = -1;
}

void ClientSockets::drainWakeup()
{
    uint64_t count = 0;
    // One read sets the counter to zero, however many wakes were added; without any it returns at
    // once, as the eventfd does not block.
    [[maybe_unused]] const ssize_t got = ::read(FWakeup, &count, sizeof count);
}

bool ClientSockets::add(int i)
{
    epoll_event event {};
    event.events = EPOLLIN | EPOLLOUT;
    event.data.u64 = uint64_t(i);
    if (::epoll_ctl(FEpoll, EPOLL_CTL_ADD, FClients[size_t(i)].fd, &event) == 0)
        return true;
    FFailures.add(ClientName(i) + ": epoll_ctl: " + std::strerror(errno));
    return false;
}

void ClientSockets::remove(int i)
{
    ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, FClients[size_t(i)].fd, nullptr);
}

// The main thread's interest: reading and, while a send waits, writing; once the receiving
// threads read, only writing, edge-triggered, so that an ended client does not wake it again.
void ClientSockets::setEvents(int i)
{
    const Client& client = FClients[size_t(i)];
    epoll_event event {};
    const uint32_t write = client.wantWrite ? uint32_t(EPOLLOUT) : 0u;
    event.events = FHandedOver ? write | uint32_t(EPOLLET) : write | uint32_t(EPOLLIN);
    event.data.u64 = uint64_t(i);
    ::epoll_ctl(FEpoll, EPOLL_CTL_MOD, client.fd, &event);
}

void ClientSockets::watch(int i, uint32_t events)
{
    epoll_event event {};
    event.events = events;
    event.data.u64 = uint64_t(i);
    ::epoll_ctl(FEpoll, EPOLL_CTL_MOD, FClients[size_t(i)].fd, &event);
}

void ClientSockets::handOver(ReceivingThreads& threads)
{
    // Set before the loop, since setEvents chooses its events by it.
    FHandedOver = true;
    for (int i = 0; i < int(FClients.size()); ++i) {
        if (FClients[size_t(i)].gone())
            continue;
        threads.watch(i);
        setEvents(i);
    }
}

} // namespace loadgen

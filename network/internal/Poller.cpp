/*
 * Wakes on the epoll descriptor through a socket notifier, takes ready reports and passes each to
 * the handler of the channel its token finds. Add, Update and Remove keep the kernel's
 * registrations and the token map in step, with token 0 meaning not watched. Requested
 * end-of-batch work follows the batch, or is queued to the event loop when no batch of the
 * caller's own is running.
 */
#include "network/internal/Poller.h"

#include "network/ESocketError.h"
#include "network/internal/Descriptors.h"
#include "runtime/Guard.h"

#include <QSocketNotifier>
#include <QThread>
#include <cerrno>
#include <sys/epoll.h>
#include <utility>

Poller::Poller()
    : FEpoll(::epoll_create1(EPOLL_CLOEXEC))
{
    if (FEpoll < 0)
        throw ESocketError(QStringLiteral("Can't create new socket"));
    FNotifier = std::make_unique<QSocketNotifier>(FEpoll, QSocketNotifier::Read);
    QObject::connect(FNotifier.get(), &QSocketNotifier::activated, FNotifier.get(),
                     [this] { Dispatch(); });
}

Poller::~Poller()
{
    // The notifier goes before the descriptor it watches, and takes a queued end-of-batch call
    // with it, being that call's context object.
    FNotifier.reset();
    CloseDescriptor(FEpoll);
}

int Poller::Add(Channel& channel)
{
    epoll_event event {};
    event.events = channel.Interest;
    event.data.u64 = FNextToken;
    if (::epoll_ctl(FEpoll, EPOLL_CTL_ADD, channel.Fd, &event) != 0)
        return errno;
    // The token is assigned only after epoll accepted the channel, so a failed Add leaves the
    // channel and the map unchanged.
    channel.Token = FNextToken++;
    FChannels.emplace(channel.Token, &channel);
    return 0;
}

int Poller::Update(Channel& channel)
{
    if (channel.Token == 0)
        return 0;
    epoll_event event {};
    event.events = channel.Interest;
    event.data.u64 = channel.Token;
    return ::epoll_ctl(FEpoll, EPOLL_CTL_MOD, channel.Fd, &event) == 0 ? 0 : errno;
}

void Poller::Remove(Channel& channel) noexcept
{
    if (channel.Token == 0)
        return;
    ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, channel.Fd, nullptr);
    FChannels.erase(channel.Token);
    channel.Token = 0;
}

void Poller::RequestBatchEnd()
{
    FBatchEndRequested = true;
    if (InsideBatch() || FBatchEndPosted)
        return;
    // No batch will end soon on its own: run the work on the next turn of the loop.
    FBatchEndPosted = true;
    QMetaObject::invokeMethod(
        FNotifier.get(),
        [this] {
            FBatchEndPosted = false;
            RunBatchEnd();
        },
        Qt::QueuedConnection);
}

bool Poller::InsideBatch() const
{
    // A batch begun at loop level 1 whose handler opens a nested loop sees level 2 here, so the
    // work is posted instead.
    return FDispatching > 0 && QThread::currentThread()->loopLevel() == FDispatchLoopLevel;
}

void Poller::Dispatch()
{
    const bool timed = FTimes && FDispatching == 0;
    const auto began
        = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
    ++FBatches;
    ++FDispatching;
    const int outerLoopLevel
        = std::exchange(FDispatchLoopLevel, QThread::currentThread()->loopLevel());
    // Local, because a nested loop inside one handler runs another Dispatch on this poller.
    epoll_event ready[kBatch];
    // The zero timeout keeps this from blocking the event loop; on failure count is -1 and no
    // report is handled.
    const int count = ::epoll_wait(FEpoll, ready, kBatch, 0);
    for (int i = 0; i < count && !DeliveryStopped(); ++i) {
        // Copied out: epoll_event is packed, so its fields cannot be bound to references.
        const std::uint64_t token = ready[i].data.u64;
        const std::uint32_t events = ready[i].events;
        guarded([&] {
            const auto found = FChannels.find(token);
            if (found != FChannels.end())
                found->second->Handler->ChannelReady(events);
        });
    }
    --FDispatching;
    FDispatchLoopLevel = outerLoopLevel;
    RunBatchEnd();
    if (timed)
        FTimes->Record(std::chrono::steady_clock::now() - began);
}

void Poller::RunBatchEnd()
{
    if (!FBatchEndRequested || DeliveryStopped())
        return;
    // Cleared before the work runs, so a request the work itself makes is kept for another run.
    FBatchEndRequested = false;
    if (FBatchEnd)
        guarded(FBatchEnd);
}

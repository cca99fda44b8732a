#include "widgets/PosixSignals.h"

#include <QSocketNotifier>

#include <array>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <set>
#include <unistd.h>

namespace {

// For each signal, the write end of the pipe its handler writes to, or -1. Lock-free atomics,
// so that the handler may read them.
struct PipeTable {
    std::array<std::atomic<int>, NSIG> Fds;
    PipeTable()
    {
        for (auto& fd : Fds)
            fd = -1;
    }
    std::atomic<int>& operator[](int signalNumber) { return Fds[signalNumber]; }
};
PipeTable pipeFor;
static_assert(std::atomic<int>::is_always_lock_free);

void onSignal(int signalNumber)
{
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(signalNumber);
    // A full pipe already holds requests enough; losing this byte loses at most a repeat.
    if (const int fd = pipeFor[signalNumber]; fd >= 0) {
        [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

} // namespace

PosixSignals::PosixSignals(std::initializer_list<int> signalNumbers, QObject* parent)
    : QObject(parent)
{
    if (::pipe2(FPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    FNotifier = new QSocketNotifier(FPipe[0], QSocketNotifier::Read, this);
    connect(FNotifier, &QSocketNotifier::activated, this, &PosixSignals::Drain);
    for (const int signalNumber : signalNumbers)
        Watch(signalNumber);
}

PosixSignals::~PosixSignals()
{
    if (!FNotifier)
        return;
    for (const auto& [signalNumber, before] : FBefore) {
        ::sigaction(signalNumber, &before.Action, nullptr);
        pipeFor[signalNumber] = before.Pipe;
    }
    delete FNotifier;
    ::close(FPipe[0]);
    ::close(FPipe[1]);
}

void PosixSignals::Watch(int signalNumber)
{
    if (!FNotifier || signalNumber <= 0 || signalNumber >= NSIG)
        return;
    const int pipeBefore = pipeFor[signalNumber].exchange(FPipe[1]);
    struct sigaction handling = {};
    handling.sa_handler = onSignal;
    sigemptyset(&handling.sa_mask);
    handling.sa_flags = SA_RESTART;
    struct sigaction before = {};
    ::sigaction(signalNumber, &handling, &before);
    FBefore.try_emplace(signalNumber, Before {before, pipeBefore});
}

void PosixSignals::Drain()
{
    std::set<int> arrived;
    unsigned char bytes[64];
    for (ssize_t count; (count = ::read(FPipe[0], bytes, sizeof bytes)) > 0;)
        arrived.insert(bytes, bytes + count);
    for (const int signalNumber : arrived)
        emit Arrived(signalNumber);
}

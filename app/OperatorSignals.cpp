/*
 * Carries signals out of their handler into the event loop through a pipe. Take installs onSignal,
 * which writes the number as one byte; the notifier then calls Drain, which runs the actions. The
 * pipe belongs to the process, so one object at a time can use it.
 */
#include "app/OperatorSignals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <set>
#include <unistd.h>

namespace {

int pipeFds[2] = {-1, -1};

void onSignal(int signal)
{
    // The handler may interrupt code that is about to read errno, which write can change.
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(signal);
    // A full pipe already holds requests enough; losing this byte loses at most a repeat.
    [[maybe_unused]] const auto written = ::write(pipeFds[1], &byte, 1);
    errno = savedErrno;
}

} // namespace

OperatorSignals::OperatorSignals(QObject* parent)
    : QObject(parent)
{
    if (pipeFds[0] >= 0 || ::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    FNotifier = new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, this);
    connect(FNotifier, &QSocketNotifier::activated, this, &OperatorSignals::Drain);
}

OperatorSignals::~OperatorSignals()
{
    if (!FNotifier)
        return;
    // Handlers go back before the pipe closes, or a late signal would write to a closed
    // descriptor.
    for (const auto& [signal, before] : FBefore)
        ::sigaction(signal, &before, nullptr);
    delete FNotifier;
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    pipeFds[0] = pipeFds[1] = -1;
}

void OperatorSignals::Take(int signal, std::function<void()> action)
{
    if (!FNotifier)
        return;
    FActions[signal] = std::move(action);
    struct sigaction handling = {};
    handling.sa_handler = onSignal;
    sigemptyset(&handling.sa_mask);
    handling.sa_flags = SA_RESTART;
    struct sigaction before = {};
    ::sigaction(signal, &handling, &before);
    // Keeps the first entry: on a second Take, before is already onSignal.
    FBefore.try_emplace(signal, before);
}

void OperatorSignals::Drain()
{
    std::set<int> arrived;
    unsigned char bytes[64];
    for (ssize_t count; (count = ::read(pipeFds[0], bytes, sizeof bytes)) > 0;)
        arrived.insert(bytes, bytes + count);
    for (const int signal : arrived)
        if (const auto found = FActions.find(signal); found != FActions.end())
            found->second();
}

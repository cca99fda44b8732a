/*
 * Carries termination signals to the event loop through a process-wide pipe: onSignal writes, and
 * the notifier on the read end calls Drain, which emits Requested.
 */
#include "widgets/TerminationSignals.h"

#include <QSocketNotifier>

#include <array>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int pipeFds[2] = {-1, -1};
constexpr std::array kSignals = {SIGTERM, SIGHUP, SIGINT};

void onSignal(int)
{
    // write may change errno, which the interrupted code might be about to read.
    const int savedErrno = errno;
    const char byte = 1;
    // A full pipe already holds a pending request; losing this byte loses nothing.
    [[maybe_unused]] const auto written = ::write(pipeFds[1], &byte, 1);
    errno = savedErrno;
}

} // namespace

TerminationSignals::TerminationSignals(QObject* parent)
    : QObject(parent)
{
    // A second instance finds the pipe open and stays inert, without a notifier.
    if (pipeFds[0] >= 0 || ::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    FNotifier = new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, this);
    connect(FNotifier, &QSocketNotifier::activated, this, &TerminationSignals::Drain);

    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : kSignals)
        ::sigaction(signal, &action, nullptr);
}

TerminationSignals::~TerminationSignals()
{
    if (!FNotifier)
        return;
    // Default actions return first, so that no later signal makes onSignal write to a closed
    // descriptor.
    for (const int signal : kSignals)
        ::signal(signal, SIG_DFL);
    delete FNotifier;
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    pipeFds[0] = pipeFds[1] = -1;
}

void TerminationSignals::Drain()
{
    char bytes[64];
    // The pipe is non-blocking, so read fails once it is empty and ends the loop; three bytes
    // waiting together give one Requested.
    while (::read(pipeFds[0], bytes, sizeof bytes) > 0) { }
    emit Requested();
}

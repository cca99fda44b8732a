/*
 * Raises the open-file limit, closes descriptors, and keeps one on /dev/null in reserve that can
 * be given up and taken again repeatedly.
 */
#include "network/internal/Descriptors.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

void RaiseDescriptorLimitOnce() noexcept
{
    // The static's initialiser runs once even when threads race here; later calls skip it.
    static const bool raised = [] {
        rlimit limit {};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
            return false;
        limit.rlim_cur = limit.rlim_max;
        return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
    }();
    (void)raised;
}

int CloseDescriptor(int fd) noexcept
{
    if (fd < 0)
        return 0;
    if (::close(fd) == 0 || errno == EINTR)
        return 0;
    return errno;
}

bool SpareDescriptor::Open() noexcept
{
    if (FFd < 0)
        FFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return FFd >= 0;
}

void SpareDescriptor::Close() noexcept
{
    CloseDescriptor(FFd);
    FFd = -1;
}

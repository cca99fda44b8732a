#include "app/ServiceReadiness.h"

#include <QByteArray>
#include <QtGlobal>

#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Sends state to the socket NOTIFY_SOCKET names; a service manager that cannot be reached is
// not waited for: the server runs on as it would without one.
void notify(const QByteArray& state)
{
    QByteArray name = qgetenv("NOTIFY_SOCKET");
    sockaddr_un address {};
    if (name.isEmpty() || size_t(name.size()) >= sizeof address.sun_path)
        return;
    // An abstract name is written with a leading zero byte in place of the '@'.
    if (name.startsWith('@'))
        name[0] = '\0';
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(name.size()));

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    [[maybe_unused]] const auto sent
        = ::sendto(fd, state.constData(), size_t(state.size()), MSG_NOSIGNAL,
                   reinterpret_cast<sockaddr*>(&address), length);
    ::close(fd);
}

} // namespace

void ServiceReadiness::Listening(int port)
{
    if (FReported)
        return;
    FReported = true;
    notify("READY=1\nSTATUS=Listening on port " + QByteArray::number(port));
}

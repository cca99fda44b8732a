#include "app/ServiceReadiness.h"

#include <QCoreApplication>
#include <QStringList>
#include <QtGlobal>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr std::chrono::seconds kStatusPause {1};

QByteArray notifySocket()
{
    return qgetenv("NOTIFY_SOCKET");
}

// Sends state to the socket NOTIFY_SOCKET names; a service manager that cannot be reached is
// not waited for: the server runs on as it would without one.
void notify(const QByteArray& state)
{
    QByteArray name = notifySocket();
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

// A whole decimal number in the environment variable name, or 0 when it is unset or not one.
qulonglong environmentNumber(const char* name)
{
    const QByteArray text = qgetenv(name);
    bool ok = false;
    const qulonglong number = text.toULongLong(&ok);
    const bool digitsOnly = !text.isEmpty()
        && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    return ok && digitsOnly ? number : 0;
}

// How often to ping the watchdog, as sd_watchdog_enabled(3) decides whether to: half the
// interval the service manager gives, or none when it gives none or gives it to another process.
std::chrono::milliseconds watchdogPing()
{
    const qulonglong microseconds = environmentNumber("WATCHDOG_USEC");
    if (microseconds == 0)
        return {};
    if (!qEnvironmentVariableIsEmpty("WATCHDOG_PID")
        && environmentNumber("WATCHDOG_PID") != qulonglong(::getpid()))
        return {};
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::milliseconds(microseconds / 2 / 1000));
}

} // namespace

void ServiceReadiness::Listening(int port)
{
    FListening = true;
    FPort = port;
    if (notifySocket().isEmpty())
        return;
    if (FReported) {
        StatusChanged();
        return;
    }
    FReported = true;
    notify("READY=1\n" + Status());
    FStatusPause = new QTimer(QCoreApplication::instance());
    FStatusPause->setSingleShot(true);
    FStatusPause->setInterval(kStatusPause);
    QObject::connect(FStatusPause, &QTimer::timeout, [this] {
        if (FStatusDue)
            SendStatus();
    });
    FStatusPause->start();
    StartWatchdog();
}

void ServiceReadiness::Stopped()
{
    FListening = false;
    FClients = 0;
    StatusChanged();
}

void ServiceReadiness::Connected(const TCustomWinSocket&)
{
    ++FClients;
    StatusChanged();
}

void ServiceReadiness::Disconnected(const TCustomWinSocket&)
{
    --FClients;
    StatusChanged();
}

QByteArray ServiceReadiness::Status() const
{
    if (!FListening)
        return "STATUS=Not listening";
    QStringList where;
    for (const PeerAddress& address : FAddresses)
        where << PeerAddress::JoinPort(address.Text(), FPort);
    if (where.isEmpty())
        where << PeerAddress::JoinPort(PeerAddress().Text(), FPort);
    return "STATUS=Listening on " + where.join(QStringLiteral(", ")).toUtf8() + "; "
        + QByteArray::number(FClients) + (FClients == 1 ? " client" : " clients");
}

void ServiceReadiness::StatusChanged()
{
    // Not before READY=1, nor while the application ends (the pause's timer goes with it).
    if (!FStatusPause || QCoreApplication::closingDown())
        return;
    if (FStatusPause->isActive())
        FStatusDue = true;
    else
        SendStatus();
}

void ServiceReadiness::SendStatus()
{
    FStatusDue = false;
    notify(Status());
    FStatusPause->start();
}

void ServiceReadiness::StartWatchdog()
{
    const std::chrono::milliseconds ping = watchdogPing();
    if (ping.count() == 0)
        return;
    FWatchdog = new QTimer(QCoreApplication::instance());
    FWatchdog->setInterval(ping);
    QObject::connect(FWatchdog, &QTimer::timeout, [] { notify("WATCHDOG=1"); });
    FWatchdog->start();
}

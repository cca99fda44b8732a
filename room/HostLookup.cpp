#include "room/HostLookup.h"

#include <arpa/inet.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>

// What the lookup's thread shares with its owner: the owner, until it gives the lookup up. The
// owner clears it under the lock, so the thread never posts to an object that is gone.
struct HostLookup::Pending {
    std::mutex Mutex;
    HostLookup* Owner;
};

HostLookup::HostLookup(Resolver resolver, QObject* parent)
    : QObject(parent)
    , FResolver(resolver ? std::move(resolver) : Resolver(&HostLookup::System))
{
    FDeadline.setSingleShot(true);
    FDeadline.setInterval(kDeadlineMs);
    connect(&FDeadline, &QTimer::timeout, this, [this] {
        Cancel();
        emit Failed(
            QStringLiteral("the name was not resolved within %1 s").arg(kDeadlineMs / 1000));
    });
}

HostLookup::~HostLookup()
{
    Cancel();
}

void HostLookup::Start(const QByteArray& host)
{
    Cancel();
    auto pending = std::make_shared<Pending>();
    pending->Owner = this;
    FPending = pending;
    FDeadline.start();
    try {
        // Detached: a resolver that never answers must not hold the program's end either.
        std::thread([pending, host, resolver = FResolver] {
            const std::variant<QByteArray, QString> answer = resolver(host);
            const std::lock_guard lock(pending->Mutex);
            if (HostLookup* owner = pending->Owner)
                QMetaObject::invokeMethod(
                    owner, [owner, pending, answer] { owner->Finish(pending, answer); },
                    Qt::QueuedConnection);
        }).detach();
    } catch (const std::system_error& error) {
        const QString reason = QString::fromLocal8Bit(error.what());
        QMetaObject::invokeMethod(
            this, [this, pending, reason] { Finish(pending, reason); }, Qt::QueuedConnection);
    }
}

void HostLookup::Cancel()
{
    FDeadline.stop();
    if (!FPending)
        return;
    const std::lock_guard lock(FPending->Mutex);
    FPending->Owner = nullptr;
    FPending.reset();
}

void HostLookup::Finish(const std::shared_ptr<Pending>& pending,
                        const std::variant<QByteArray, QString>& answer)
{
    if (pending != FPending)
        return; // given up since
    Cancel();
    if (const QByteArray* address = std::get_if<QByteArray>(&answer))
        emit Found(*address);
    else
        emit Failed(std::get<QString>(answer));
}

std::variant<QByteArray, QString> HostLookup::System(const QByteArray& host)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int status = ::getaddrinfo(host.constData(), nullptr, &hints, &found); status != 0)
        return QString::fromLocal8Bit(::gai_strerror(status));
    const addrinfo* chosen = nullptr;
    for (const addrinfo* each = found; each; each = each->ai_next) {
        if (each->ai_family == AF_INET) {
            chosen = each;
            break;
        }
        if (each->ai_family == AF_INET6 && !chosen)
            chosen = each;
    }
    // getnameinfo, not inet_ntop: it keeps the %scope of a link-local address.
    char text[NI_MAXHOST] = {};
    const bool written = chosen
        && ::getnameinfo(chosen->ai_addr, chosen->ai_addrlen, text, sizeof text, nullptr, 0,
                         NI_NUMERICHOST)
            == 0;
    ::freeaddrinfo(found);
    if (!written)
        return QStringLiteral("no address for the name");
    return QByteArray(text);
}

bool HostLookup::IsAddress(const QByteArray& host)
{
    unsigned char bytes[16];
    return ::inet_pton(AF_INET, host.constData(), bytes) == 1
        || ::inet_pton(AF_INET6, host.constData(), bytes) == 1;
}

#include "room/HostLookup.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <optional>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

// What the lookup's thread shares with its owner: the answer, under the lock, and an eventfd
// that the thread signals once the answer is there. The thread holds it as long as it runs, so
// it may outlive an owner that gave the lookup up.
struct HostLookup::Pending {
    std::mutex Mutex;
    std::optional<std::variant<QByteArray, QString>> Answer;
    const int Wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~Pending() { ::close(Wake); }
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
    FDeadline.start();
    if (pending->Wake < 0) {
        FailLater(QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    FPending = pending;
    FAnswered = std::make_unique<QSocketNotifier>(pending->Wake, QSocketNotifier::Read);
    connect(FAnswered.get(), &QSocketNotifier::activated, this, &HostLookup::Answered);
    try {
        // Detached: a resolver that never answers must not hold the program's end either.
        std::thread([pending, host, resolver = FResolver] {
            std::variant<QByteArray, QString> answer = resolver(host);
            {
                const std::lock_guard lock(pending->Mutex);
                pending->Answer = std::move(answer);
            }
            const std::uint64_t one = 1;
            (void)!::write(pending->Wake, &one, sizeof one);
        }).detach();
    } catch (const std::system_error& error) {
        Cancel();
        FDeadline.start();
        FailLater(QString::fromLocal8Bit(error.what()));
    }
}

void HostLookup::Resolve(const QByteArray& host)
{
    if (IsAddress(host))
        emit Found(host);
    else
        Start(host);
}

void HostLookup::FailLater(const QString& reason)
{
    // Later, as every answer comes, and only to the lookup it is the answer of.
    QTimer::singleShot(0, this, [this, reason, lookup = FLookups] {
        if (lookup == FLookups)
            Finish(reason);
    });
}

void HostLookup::Cancel()
{
    ++FLookups;
    FDeadline.stop();
    FAnswered.reset();
    FPending.reset();
}

void HostLookup::Answered()
{
    std::optional<std::variant<QByteArray, QString>> answer;
    {
        const std::lock_guard lock(FPending->Mutex);
        answer = std::move(FPending->Answer);
    }
    if (answer)
        Finish(*answer);
}

void HostLookup::Finish(const std::variant<QByteArray, QString>& answer)
{
    if (!FDeadline.isActive())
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

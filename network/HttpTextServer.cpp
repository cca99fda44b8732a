/*
 * Serves one text over HTTP from a listening socket on its own poller. A readiness report on that
 * socket first clears out ended exchanges, then accepts a batch; each admitted descriptor goes to
 * an HttpExchange, which gets its response through the Answer callback. A timer runs while
 * exchanges remain, ending late ones and destroying ended ones. Close drops both exchanges and
 * listener but keeps the poller, so Listen may be called again.
 */
#include "network/HttpTextServer.h"

#include "network/ESocketError.h"
#include "network/internal/Channel.h"
#include "network/internal/Descriptors.h"
#include "network/internal/HttpExchange.h"
#include "network/internal/HttpResponse.h"
#include "network/internal/Poller.h"
#include "network/internal/SocketCalls.h"

#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <vector>

namespace {

// Accepts per readiness report: a scraper or two, never a reason to hold the GUI thread.
constexpr int kAcceptBatch = 16;
// With ten seconds per exchange and no new connection to sweep sooner, a silent client may last
// about eleven.
constexpr int kSweepMs = 1000;

// A socket listening at address, or raises with the failed call.
int ListeningSocket(const PeerAddress& address)
{
    const int fd = BindSocket(address);
    if (fd < 0)
        throw ESocketError::Failed(errno, "bind");
    if (::listen(fd, SOMAXCONN) == 0)
        return fd;
    // CloseDescriptor may change errno, so the cause is kept first.
    const int error = errno;
    CloseDescriptor(fd);
    throw ESocketError::Failed(error, "listen");
}

} // namespace

// Answer captures this, so a Service must stay at one address; the server's unique_ptr keeps it
// there.
struct HttpTextServer::Service final : ChannelHandler {
    Service(QByteArray path, QByteArray contentType, Text text)
        : Path(std::move(path))
        , ContentType(std::move(contentType))
        , MakeText(std::move(text))
        , Answer([this](const HttpRequestHead& head) { return AnswerTo(head); })
    {
        Sweep.setInterval(kSweepMs);
        QObject::connect(&Sweep, &QTimer::timeout, &Sweep, [this] { EndExpired(); });
    }

    QByteArray AnswerTo(const HttpRequestHead& head) const
    {
        switch (head.Status()) {
        case HttpRequestHead::State::TooLarge:
            return HttpResponse::HeadTooLarge();
        case HttpRequestHead::State::Malformed:
        case HttpRequestHead::State::Incomplete:
            return HttpResponse::Plain(400);
        case HttpRequestHead::State::Complete:
            break;
        }
        if (head.Method() == "GET" && head.Path() == Path)
            return HttpResponse::Closing(200, ContentType, MakeText());
        return HttpResponse::Plain(404);
    }

    void ChannelReady(std::uint32_t) override
    {
        EndExpired(); // those that ended make room
        for (int i = 0; i < kAcceptBatch && AcceptOne(); ++i) { }
    }

    bool AcceptOne()
    {
        sockaddr_storage address {};
        socklen_t size = sizeof address;
        const int fd = ::accept4(Watch.Fd, reinterpret_cast<sockaddr*>(&address), &size,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        // True lets the batch go on: these errors spoil one call or one connection. EAGAIN, or
        // running out of descriptors, ends it.
        if (fd < 0)
            return errno == EINTR || errno == ECONNABORTED || errno == EPROTO;
        // With 16 exchanges held, the next connection is closed unanswered. That still returns
        // true, since others may be waiting behind it.
        if ((Access && !Access(PeerAddress::FromSocket(address)))
            || int(Exchanges.size()) >= kMostConnections) {
            CloseDescriptor(fd);
            return true;
        }
        auto exchange = std::make_unique<HttpExchange>(*Readiness, fd, Answer,
                                                       HttpExchange::Clock::now() + kExchangeTime);
        if (exchange->Watch())
            Exchanges.push_back(std::move(exchange));
        // Started even if Watch failed; a sweep that finds the list empty stops it again.
        if (!Sweep.isActive())
            Sweep.start();
        return true;
    }

    // Forgets the exchanges that ended, ending first those past their time. An exchange ends
    // inside its own readiness report, so it is destroyed only here, outside any.
    void EndExpired()
    {
        const auto now = HttpExchange::Clock::now();
        for (const std::unique_ptr<HttpExchange>& exchange : Exchanges)
            exchange->Expire(now);
        std::erase_if(Exchanges, [](const auto& exchange) { return exchange->Ended(); });
        if (Exchanges.empty())
            Sweep.stop();
    }

    void Close() noexcept
    {
        Exchanges.clear();
        Sweep.stop();
        if (Watch.Fd < 0)
            return;
        // The poller lets go of the descriptor while it is still open, since the system may reuse
        // its number once it is closed.
        Readiness->Remove(Watch);
        CloseDescriptor(std::exchange(Watch.Fd, -1));
        Port = 0;
    }

    const QByteArray Path;
    const QByteArray ContentType;
    const Text MakeText;
    const HttpExchange::Answer Answer;
    Admits Access;
    // Declared before Exchanges, which are built with it, so it is destroyed after them.
    std::unique_ptr<Poller> Readiness;
    Channel Watch;
    int Port = 0;
    std::vector<std::unique_ptr<HttpExchange>> Exchanges;
    QTimer Sweep;
};

HttpTextServer::HttpTextServer(QByteArray path, QByteArray contentType, Text text)
    : FService(std::make_unique<Service>(std::move(path), std::move(contentType), std::move(text)))
{ }

HttpTextServer::~HttpTextServer()
{
    Close();
}

void HttpTextServer::SetAccess(Admits admits)
{
    FService->Access = std::move(admits);
}

void HttpTextServer::Listen(const PeerAddress& address)
{
    Service& service = *FService;
    // A second call while listening changes nothing, even with another address.
    if (service.Watch.Fd >= 0)
        return;
    if (!service.Readiness)
        service.Readiness = std::make_unique<Poller>();
    // Every exchange ends as soon as it can: the batch needs no end of its own.
    const int fd = ListeningSocket(address);
    service.Watch = {fd, EPOLLIN, 0, &service};
    // Fd goes back to -1 before the throw, so Listening stays false and a later Listen can try
    // again.
    if (const int error = service.Readiness->Add(service.Watch)) {
        CloseDescriptor(std::exchange(service.Watch.Fd, -1));
        throw ESocketError::Failed(error, "epoll_ctl");
    }
    // Port 0 lets the system choose, so the number is asked back from the bound socket rather than
    // taken from address.
    sockaddr_storage bound {};
    socklen_t size = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
    service.Port = PeerAddress::FromSocket(bound).Port();
}

bool HttpTextServer::Listening() const
{
    return FService->Watch.Fd >= 0;
}

int HttpTextServer::LocalPort() const
{
    return FService->Port;
}

void HttpTextServer::Close()
{
    FService->Close();
}

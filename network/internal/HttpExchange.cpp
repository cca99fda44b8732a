/*
 * Carries one HTTP connection through reading, writing and draining to its end, one step for each
 * readiness report. Read feeds the head until its state is settled, Reply stores the answer and
 * writes at once, Write shuts the sending side when the last byte is out, and Drain discards input
 * until the peer closes. Failures on the way lead to End, the one place that gives up the
 * descriptor.
 */
#include "network/internal/HttpExchange.h"

#include "network/internal/Descriptors.h"
#include "network/internal/HttpResponse.h"
#include "network/internal/Poller.h"
#include "network/internal/SocketCalls.h"

#include <cerrno>
#include <sys/epoll.h>
#include <sys/socket.h>

namespace {

// What one readiness report reads at most: a head is at most 8 KiB.
constexpr std::size_t kReadSize = 4096;

} // namespace

// The answer function is kept by reference, so the caller's must outlive the exchange.
HttpExchange::HttpExchange(Poller& poller, int fd, const Answer& answer, Clock::time_point deadline)
    : FPoller(poller)
    , FAnswer(answer)
    , FDeadline(deadline)
{
    FChannel.Fd = fd;
    FChannel.Interest = EPOLLIN | EPOLLRDHUP;
    FChannel.Handler = this;
}

HttpExchange::~HttpExchange()
{
    End();
}

bool HttpExchange::Watch()
{
    if (FPoller.Add(FChannel) == 0)
        return true;
    // This closes fd too, so the caller must not close it after a false.
    End();
    return false;
}

void HttpExchange::Expire(Clock::time_point now)
{
    if (FStep == Step::Ended || now < FDeadline)
        return;
    if (FStep == Step::Reading)
        Reply(HttpResponse::RequestTimeout());
    // Given what the socket takes at once, and no more time.
    End();
}

void HttpExchange::ChannelReady(std::uint32_t events)
{
    if (events & EPOLLERR) {
        End();
        return;
    }
    switch (FStep) {
    case Step::Reading:
        Read();
        return;
    case Step::Writing:
        Write();
        return;
    case Step::Draining:
        Drain();
        return;
    case Step::Ended:
        return;
    }
}

void HttpExchange::Read()
{
    char bytes[kReadSize];
    const long received = ReceiveSome(FChannel.Fd, bytes, sizeof bytes);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    if (received <= 0) {
        End(); // gone before its head ended: nobody to answer
        return;
    }
    FHead.Feed(bytes, std::size_t(received));
    if (FHead.Status() != HttpRequestHead::State::Incomplete)
        Reply(FAnswer(FHead));
}

void HttpExchange::Reply(const QByteArray& bytes)
{
    FOut = bytes;
    FSent = 0;
    FStep = Step::Writing;
    Write();
}

void HttpExchange::Write()
{
    const iovec part {const_cast<char*>(FOut.constData()) + FSent,
                      std::size_t(FOut.size() - FSent)};
    const long sent = SendSome(FChannel.Fd, &part, 1);
    if (sent < 0) {
        End();
        return;
    }
    // A send of 0 is no failure: like a partial one, it waits for EPOLLOUT.
    FSent += sent;
    if (FSent < FOut.size()) {
        WatchFor(EPOLLOUT);
        return;
    }
    // All of it is with the kernel: the peer reads to its end, then closes.
    ::shutdown(FChannel.Fd, SHUT_WR);
    FStep = Step::Draining;
    WatchFor(EPOLLIN | EPOLLRDHUP);
}

void HttpExchange::Drain()
{
    char bytes[kReadSize];
    const long received = ReceiveSome(FChannel.Fd, bytes, sizeof bytes);
    // Would-block keeps draining; Expire bounds how long.
    if (received == 0 || (received < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
        End();
}

void HttpExchange::WatchFor(std::uint32_t interest)
{
    // The first interest is also the draining one, so an answer sent in one go needs no update of
    // the poller.
    if (FChannel.Interest == interest || FStep == Step::Ended)
        return;
    FChannel.Interest = interest;
    if (FPoller.Update(FChannel) != 0)
        End();
}

void HttpExchange::End() noexcept
{
    if (FStep == Step::Ended)
        return;
    FStep = Step::Ended;
    // Removed while the descriptor is still open: once closed, its number may already belong to
    // another connection.
    FPoller.Remove(FChannel);
    CloseDescriptor(std::exchange(FChannel.Fd, -1));
}

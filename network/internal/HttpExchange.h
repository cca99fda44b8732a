#pragma once

#include "network/internal/LayerOnly.h"

#include "network/internal/Channel.h"
#include "network/internal/HttpRequestHead.h"

#include <QByteArray>
#include <chrono>
#include <cstdint>
#include <functional>

class Poller;

// One connection of a small HTTP port: it reads one request head, writes the one answer, ends
// its sending side and reads whatever else comes until the peer closes, so that the close never
// resets an answer the peer has not read yet. Nothing here raises or waits.
class HttpExchange final : private ChannelHandler {
public:
    using Clock = std::chrono::steady_clock;
    // The answer's bytes to a head whose state is no longer Incomplete.
    using Answer = std::function<QByteArray(const HttpRequestHead&)>;

    // Takes fd, watched on poller until the exchange ends or is destroyed.
    HttpExchange(Poller& poller, int fd, const Answer& answer, Clock::time_point deadline);
    ~HttpExchange();
    HttpExchange(const HttpExchange&) = delete;
    HttpExchange& operator=(const HttpExchange&) = delete;

    // Starts watching; false when the descriptor cannot be watched.
    bool Watch();
    bool Ended() const { return FStep == Step::Ended; }
    // Past its deadline: a head still to come gets 408, anything else ends now.
    void Expire(Clock::time_point now);

private:
    enum class Step : std::uint8_t { Reading, Writing, Draining, Ended };

    void ChannelReady(std::uint32_t events) override;
    void Read();
    void Reply(const QByteArray& bytes);
    void Write();
    void Drain();
    void WatchFor(std::uint32_t interest);
    void End() noexcept;

    Poller& FPoller;
    Channel FChannel;
    const Answer& FAnswer;
    Clock::time_point FDeadline;
    HttpRequestHead FHead;
    QByteArray FOut;
    qsizetype FSent = 0;
    Step FStep = Step::Reading;
};

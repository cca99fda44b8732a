#include "network/internal/WebSocketTransport.h"

#include "network/internal/HttpResponse.h"

#include <wslay/wslay.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string_view>
#include <sys/socket.h>

namespace {

// What one read from the socket takes at most.
constexpr std::size_t kChunk = 4096;
// Reads of the socket per call, so that one client's flood of control frames or of a head's
// bytes starves no one; the poller reports the rest.
constexpr int kRounds = 16;

// The frame layer's send callback: the frame goes where the line being framed is made.
ssize_t IntoRoom(const uint8_t* data, std::size_t length, int, void* user)
{
    (*static_cast<std::string**>(user))->append(reinterpret_cast<const char*>(data), length);
    return ssize_t(length);
}

// The closing frame the server sends when it ends the connection itself: 1001, going away.
constexpr char kGoingAway[] = {char(0x88), 0x02, 0x03, char(0xE9)};

} // namespace

WebSocketTransport::WebSocketTransport(std::unique_ptr<Transport> inner, int fd,
                                       std::shared_ptr<const HttpSite> site,
                                       std::chrono::milliseconds headTime, Clock::time_point now)
    : FInner(std::move(inner))
    , FFd(fd)
    , FSite(std::move(site))
    , FDeadline(now + headTime)
    , FHeadTime(headTime)
{ }

WebSocketTransport::~WebSocketTransport()
{
    if (FFrames)
        wslay_frame_context_free(FFrames);
}

// --- the handshake: the inner one, then one HTTP request --------------------------------

Transport::Step WebSocketTransport::Handshake()
{
    const Clock::time_point now = Clock::now();
    switch (FPhase) {
    case Phase::Inner:
        if (FInner->HasHandshake()) {
            // Late in its own handshake (TLS), there is no one yet to answer in HTTP.
            if (now >= FDeadline) {
                FReason = QStringLiteral("handshake not completed within %1 s")
                              .arg(double(FHeadTime.count()) / 1000.0);
                return Finish();
            }
            const Step step = FInner->Handshake();
            if (step == Step::Failed)
                FReason = FInner->HandshakeFailure();
            if (step != Step::Done)
                return step == Step::Failed ? Finish() : step;
        }
        FPhase = Phase::Head;
        [[fallthrough]];
    case Phase::Head:
        return ReadHead(now);
    case Phase::Answering:
        return WriteAnswer(now);
    case Phase::Draining:
        return Drain(now);
    case Phase::Finished:
        return Step::Failed;
    case Phase::Open:
        break;
    }
    return Step::Done;
}

template <class Take> Transport::Step WebSocketTransport::ReadRounds(Take&& take)
{
    char chunk[kChunk];
    for (int round = 0; round < kRounds; ++round) {
        const long received = FInner->Read(chunk, sizeof chunk);
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return Step::Waiting;
        if (received <= 0)
            return Finish(); // the peer is gone: there is no one left to answer
        if (const std::optional<Step> step = take(chunk, std::size_t(received)))
            return *step;
    }
    return Step::Waiting;
}

Transport::Step WebSocketTransport::ReadHead(Clock::time_point now)
{
    if (now >= FDeadline)
        return Answer({408, HttpResponse::RequestTimeout(), {}}, now);
    return ReadRounds([&](const char* chunk, std::size_t received) -> std::optional<Step> {
        const std::size_t used = FHead->Feed(chunk, received);
        if (FHead->Status() == HttpRequestHead::State::Incomplete)
            return std::nullopt;
        const HttpAnswer answer = HttpRouter::Answer(*FHead, *FSite);
        if (!answer.Upgrades())
            return Answer(answer, now);
        // The 101 waits to go out with the first write, so that a client the limits refuse now
        // never sees it.
        FSession = std::make_unique<WebSocketSession>(now);
        wslay_frame_callbacks callbacks {};
        callbacks.send_callback = &IntoRoom;
        if (wslay_frame_context_init(&FFrames, &callbacks, &FRoom) != 0)
            throw std::bad_alloc();
        FPending = answer.Bytes;
        FPhase = Phase::Open;
        FHead.reset();
        // The client's first frames may have come with its request.
        FSession->Receive(chunk + used, received - used, now);
        TakeSessionOutput();
        return Step::Done;
    });
}

Transport::Step WebSocketTransport::Answer(const HttpAnswer& answer, Clock::time_point now)
{
    if (answer.Refusal == "origin not allowed")
        FRefusal = Refusal::OriginNotAllowed;
    FPending = answer.Bytes;
    FPendingFrom = 0;
    FPhase = Phase::Answering;
    FHead.reset();
    return WriteAnswer(now);
}

Transport::Step WebSocketTransport::WriteAnswer(Clock::time_point now)
{
    if (!FlushPending())
        return Finish();
    if (!Flushed())
        return Step::Waiting;
    // The answer is out: this side is done, and the client closes once it has read it.
    FInner->End();
    ::shutdown(FFd, SHUT_WR);
    FPhase = Phase::Draining;
    FDeadline = now + kDrainTime;
    return Drain(now);
}

Transport::Step WebSocketTransport::Drain(Clock::time_point now)
{
    if (now >= FDeadline)
        return Finish();
    // What the peer still sends is dropped until it goes.
    return ReadRounds([](const char*, std::size_t) { return std::optional<Step>(); });
}

bool WebSocketTransport::ReadWantsWrite() const
{
    // An answer still to write waits for the socket to take it.
    if (FPhase == Phase::Answering)
        return !FInner->WriteWantsRead();
    return FInner->ReadWantsWrite();
}

Transport::Clock::time_point WebSocketTransport::NextTimer() const
{
    switch (FPhase) {
    case Phase::Inner:
    case Phase::Head:
    case Phase::Draining:
        return FDeadline;
    case Phase::Open:
        return FSession->NextTimer();
    case Phase::Answering:
    case Phase::Finished:
        break;
    }
    return Clock::time_point::max();
}

bool WebSocketTransport::OnTimer(Clock::time_point now)
{
    // In the handshake the connection goes on with it, which looks at the clock itself.
    if (FPhase != Phase::Open)
        return true;
    FSession->OnTimer(now);
    TakeSessionOutput();
    return FSession->Ended() != WebSocketSession::End::TimedOut
        && FSession->Ended() != WebSocketSession::End::Failed;
}

// --- the messages ------------------------------------------------------------------------

long WebSocketTransport::Read(void* buffer, std::size_t size)
{
    char chunk[kChunk];
    for (int round = 0; round < kRounds; ++round) {
        const qsizetype piece = FSession->Read(static_cast<char*>(buffer), size);
        if (piece >= 0)
            return long(piece);
        switch (FSession->Ended()) {
        case WebSocketSession::End::None:
            break;
        case WebSocketSession::End::Orderly:
        case WebSocketSession::End::TimedOut:
            return 0; // every piece before the close is read: the client's end of stream
        case WebSocketSession::End::Failed:
            errno = ENOMEM;
            return -1;
        }
        if (FInnerEnded)
            return 0;
        const long received = FInner->Read(chunk, sizeof chunk);
        if (received < 0)
            return -1;
        if (received == 0) {
            FInnerEnded = true; // the pieces before it first
            continue;
        }
        FSession->Receive(chunk, std::size_t(received), Clock::now());
        TakeSessionOutput();
    }
    errno = EAGAIN;
    return -1;
}

bool WebSocketTransport::HoldsReadBytes() const
{
    return FPhase == Phase::Open && (FSession->HoldsReads() || FInner->HoldsReadBytes());
}

void WebSocketTransport::TakeSessionOutput()
{
    const QByteArray& output = FSession->Output();
    if (output.isEmpty())
        return;
    if (!FCloseQueued)
        FPending.append(output);
    FSession->Written(std::size_t(output.size()));
    FCloseQueued = FSession->CloseCodeSent().has_value();
}

QByteArrayView WebSocketTransport::Frame(QByteArrayView line, std::string&) const
{
    // A relay hands the same line to every client in turn: the frame of the latest one is kept
    // for the next browser (the handler's thread only frames).
    static thread_local std::string latestLine;
    static thread_local std::string latestFrame;
    if (std::string_view(latestLine) != std::string_view(line.data(), std::size_t(line.size()))) {
        latestLine.assign(line.data(), std::size_t(line.size()));
        latestFrame.clear();
        wslay_frame_iocb frame {};
        frame.fin = 1;
        frame.opcode = QUtf8StringView(line.data(), line.size()).isValidUtf8() ? WSLAY_TEXT_FRAME
                                                                               : WSLAY_BINARY_FRAME;
        frame.payload_length = std::uint64_t(line.size());
        frame.data = reinterpret_cast<const uint8_t*>(line.data());
        frame.data_length = std::size_t(line.size());
        // The frame layer writes the header and the payload at once, so its context never holds
        // a partial frame.
        FRoom = &latestFrame;
        wslay_frame_send(FFrames, &frame);
        FRoom = nullptr;
    }
    return QByteArrayView(latestFrame.data(), qsizetype(latestFrame.size()));
}

// --- writing in whole frames -------------------------------------------------------------

long WebSocketTransport::Write(const iovec* parts, int count)
{
    std::size_t total = 0;
    for (int i = 0; i < count; ++i)
        total += parts[i].iov_len;
    if (!FlushPending())
        return -1;
    if (FCloseQueued)
        return long(total); // after the close frame nothing more may go out
    if (!Flushed() || total == 0)
        return 0;
    const long sent = FInner->Write(parts, count);
    if (sent < 0)
        return -1;
    if (std::size_t(sent) < total)
        Keep(parts, count, std::size_t(sent));
    return long(total);
}

bool WebSocketTransport::FlushPending()
{
    if (FInner->HeldForWrite() > 0 && FInner->Write(nullptr, 0) < 0)
        return false;
    if (FPending.size() == FPendingFrom || FInner->HeldForWrite() > 0)
        return true;
    const iovec rest {FPending.data() + FPendingFrom, std::size_t(FPending.size() - FPendingFrom)};
    const long sent = FInner->Write(&rest, 1);
    if (sent < 0)
        return false;
    FPendingFrom += qsizetype(sent);
    if (FPendingFrom == FPending.size()) {
        FPending.clear();
        FPendingFrom = 0;
    }
    return true;
}

void WebSocketTransport::Keep(const iovec* parts, int count, std::size_t from)
{
    for (int i = 0; i < count; ++i) {
        const std::size_t size = parts[i].iov_len;
        if (from < size)
            FPending.append(static_cast<const char*>(parts[i].iov_base) + from,
                            qsizetype(size - from));
        from -= std::min(from, size);
    }
}

std::size_t WebSocketTransport::HeldForWrite() const
{
    return std::size_t(FPending.size() - FPendingFrom) + FInner->HeldForWrite();
}

void WebSocketTransport::End() noexcept
{
    if (FPhase == Phase::Open && !FCloseQueued && Flushed()) {
        const iovec close {const_cast<char*>(kGoingAway), sizeof kGoingAway};
        FInner->Write(&close, 1);
        FCloseQueued = true;
    }
    // Unread bytes at the close would reset the connection, and the frames before with it.
    ReadAndDrop();
    FInner->End();
}

void WebSocketTransport::ReadAndDrop() noexcept
{
    char chunk[kChunk];
    for (int round = 0; round < kRounds; ++round)
        if (FInner->Read(chunk, sizeof chunk) <= 0)
            return;
}

#include "network/internal/WebSocketSession.h"

#include <wslay/wslay.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Pieces waiting to be read stop the framing from taking more input, so that a client that
// sends faster than the relay reads it is held back in its socket, not in memory.
constexpr std::size_t HeldPiecesBound = WebSocketSession::MaxMessage;

} // namespace

struct WebSocketSession::Callbacks {
    static WebSocketSession& Of(void* user) { return *static_cast<WebSocketSession*>(user); }

    static ssize_t Receive(wslay_event_context_ptr context, uint8_t* buffer, std::size_t length,
                           int, void* user)
    {
        WebSocketSession& session = Of(user);
        const std::size_t waiting = std::size_t(session.FInput.size());
        if (waiting == 0 || session.FPieceBytes >= HeldPiecesBound) {
            wslay_event_set_error(context, WSLAY_ERR_WOULDBLOCK);
            return -1;
        }
        const std::size_t taken = std::min(length, waiting);
        std::memcpy(buffer, session.FInput.constData(), taken);
        session.FInput.remove(0, qsizetype(taken));
        return ssize_t(taken);
    }

    static ssize_t Send(wslay_event_context_ptr, const uint8_t* data, std::size_t length, int,
                        void* user)
    {
        Of(user).FOutput.append(reinterpret_cast<const char*>(data), qsizetype(length));
        return ssize_t(length);
    }

    static void OnMessage(wslay_event_context_ptr, const wslay_event_on_msg_recv_arg* message,
                          void* user)
    {
        // Pings are answered and closes echoed by the framing itself; pongs only show the client
        // is there, which its bytes arriving already did.
        if (message->opcode != WSLAY_TEXT_FRAME && message->opcode != WSLAY_BINARY_FRAME)
            return;
        WebSocketSession& session = Of(user);
        const char* bytes = reinterpret_cast<const char*>(message->msg);
        for (std::size_t at = 0; at < message->msg_length; at += MaxRead) {
            const std::size_t size = std::min(MaxRead, message->msg_length - at);
            session.FPieces.emplace_back(bytes + at, qsizetype(size));
            session.FPieceBytes += size;
        }
    }
};

WebSocketSession::WebSocketSession(Clock::time_point now)
    : FLastHeard(now)
{
    wslay_event_callbacks callbacks {};
    callbacks.recv_callback = &Callbacks::Receive;
    callbacks.send_callback = &Callbacks::Send;
    callbacks.on_msg_recv_callback = &Callbacks::OnMessage;
    if (wslay_event_context_server_init(&FContext, &callbacks, this) != 0)
        throw std::bad_alloc();
    // Fragments are joined by the framing up to this, so a message arrives whole or closes.
    wslay_event_config_set_max_recv_msg_length(FContext, MaxMessage);
}

WebSocketSession::~WebSocketSession()
{
    wslay_event_context_free(FContext);
}

void WebSocketSession::Receive(const char* data, std::size_t size, Clock::time_point now)
{
    if (FEnd != End::None || size == 0)
        return;
    FLastHeard = now;
    FPingSentAt.reset();
    FGuard.Pass(data, size, FInput);
    Pump();
}

qsizetype WebSocketSession::Read(char* buffer, std::size_t capacity)
{
    if (FPieces.empty() || capacity == 0)
        return -1;
    QByteArray& piece = FPieces.front();
    const std::size_t size = std::min({std::size_t(piece.size()), capacity, MaxRead});
    std::memcpy(buffer, piece.constData(), size);
    FPieceBytes -= size;
    if (size == std::size_t(piece.size()))
        FPieces.pop_front();
    else
        piece.remove(0, qsizetype(size));
    // Input held back while the pieces were many goes on now.
    if (FPieces.empty() && !FInput.isEmpty())
        Pump();
    return qsizetype(size);
}

bool WebSocketSession::HoldsReads() const
{
    return !FPieces.empty();
}

void WebSocketSession::SendLine(const char* data, std::size_t size)
{
    if (FEnd != End::None || wslay_event_get_close_sent(FContext))
        return;
    const QByteArray line = QByteArray::fromRawData(data, qsizetype(size));
    wslay_event_msg message {};
    message.opcode = line.isValidUtf8() ? WSLAY_TEXT_FRAME : WSLAY_BINARY_FRAME;
    message.msg = reinterpret_cast<const uint8_t*>(data);
    message.msg_length = size;
    // Refused only once a close is queued, when nothing more goes out anyway.
    if (wslay_event_queue_msg(FContext, &message) == WSLAY_ERR_NOMEM)
        return Fail();
    Flush();
}

void WebSocketSession::Written(std::size_t count)
{
    FOutput.remove(0, qsizetype(std::min(count, std::size_t(FOutput.size()))));
}

WebSocketSession::Clock::time_point WebSocketSession::NextTimer() const
{
    return (FPingSentAt ? *FPingSentAt : FLastHeard) + KeepAlive;
}

void WebSocketSession::OnTimer(Clock::time_point now)
{
    if (FEnd != End::None || now < NextTimer())
        return;
    if (FPingSentAt) {
        FEnd = End::TimedOut;
        return;
    }
    wslay_event_msg ping {};
    ping.opcode = WSLAY_PING;
    if (wslay_event_queue_msg(FContext, &ping) == WSLAY_ERR_NOMEM)
        return Fail();
    FPingSentAt = now;
    Flush();
}

void WebSocketSession::Pump()
{
    if (FEnd != End::None)
        return;
    if (wslay_event_want_read(FContext) && wslay_event_recv(FContext) != 0)
        return Fail();
    // A frame the guard stopped is the client's protocol error, once all before it is framed.
    if (FGuard.Broken() && FInput.isEmpty() && wslay_event_get_read_enabled(FContext)) {
        if (wslay_event_queue_close(FContext, WSLAY_CODE_PROTOCOL_ERROR, nullptr, 0)
            == WSLAY_ERR_NOMEM)
            return Fail();
        wslay_event_shutdown_read(FContext);
    }
    Flush();
}

void WebSocketSession::Flush()
{
    if (FEnd != End::None)
        return;
    if (wslay_event_want_write(FContext) && wslay_event_send(FContext) != 0)
        return Fail();
    if (wslay_event_get_close_sent(FContext)) {
        FCloseCodeSent = wslay_event_get_status_code_sent(FContext);
        FEnd = End::Orderly;
    }
}

void WebSocketSession::Fail()
{
    FEnd = End::Failed;
}

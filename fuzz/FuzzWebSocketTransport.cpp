// The web port's transport over a real socket (one end of a socket pair whose send buffer is
// small, so that writes are cut short): the input is the client's bytes, an HTTP request (the
// input's own, or a valid upgrade when its first byte is odd) and then frames of any kind, fed in
// pieces the input cuts, with relayed lines framed and written between the reads. The request
// must be answered with one whole HTTP response; after a 101 every read must be 1 to 255 bytes
// and what the client gets must be whole unmasked frames: the lines, each one message in order,
// with the transport's own frames (pongs, the close) only between them and nothing after a close.
#include "network/internal/HttpRouter.h"
#include "network/internal/PlainTransport.h"
#include "network/internal/WebSocketTransport.h"

#include "support/WebSocketFrames.h"

#include <QByteArray>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

void Check(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "WebSocket transport differs: %s\n", what);
        std::abort();
    }
}

constexpr char kUpgrade[]
    = "GET /messages HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n";

struct Pair {
    int Server = -1;
    int Client = -1;
    Pair()
    {
        int fds[2];
        Check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0,
              "a socket pair");
        Server = fds[0];
        Client = fds[1];
        const int small = 4096;
        ::setsockopt(Server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
    ~Pair()
    {
        ::close(Server);
        ::close(Client);
    }
};

class Run {
public:
    Run(const std::uint8_t* data, std::size_t size)
        : FData(data)
        , FEnd(data + size)
    {
        if (Take() & 1)
            FToSend.append(kUpgrade);
        FToSend.append(reinterpret_cast<const char*>(FData), qsizetype(FEnd - FData));
        FData = data + 1;
    }

    void Go()
    {
        auto site = std::make_shared<HttpSite>();
        WebSocketTransport transport(std::make_unique<PlainTransport>(FPair.Server), FPair.Server,
                                     site, std::chrono::seconds(10), Transport::Clock::now());
        Transport::Step step = Transport::Step::Waiting;
        for (int turn = 0; turn < 64 && step == Transport::Step::Waiting; ++turn) {
            Feed();
            step = transport.Handshake();
            Drain();
        }
        if (step != Transport::Step::Done) {
            transport.End();
            Drain();
            CheckAnswer(false);
            return;
        }
        for (int turn = 0; turn < 256 && (FSent < FToSend.size() || turn < 8); ++turn) {
            Feed();
            ReadAll(transport);
            if (Take() & 1)
                Relay(transport);
            Flush(transport);
            if (Take() & 1)
                Drain();
        }
        for (int turn = 0; turn < 1000 && (!FQueue.empty() || transport.HeldForWrite() > 0);
             ++turn) {
            Flush(transport);
            Drain();
        }
        Check(FQueue.empty() && transport.HeldForWrite() == 0, "everything goes out");
        Drain();
        CheckAnswer(true);
        CheckFrames();
    }

private:
    std::uint8_t Take() { return FData < FEnd ? *FData++ : 0; }

    void Feed()
    {
        const qsizetype piece = std::min<qsizetype>(FToSend.size() - FSent, Take() * 16 + 1);
        if (piece <= 0)
            return;
        const long sent
            = ::send(FPair.Client, FToSend.constData() + FSent, std::size_t(piece), MSG_NOSIGNAL);
        if (sent > 0)
            FSent += sent;
    }

    void Drain()
    {
        char buffer[65536];
        for (;;) {
            const long got = ::recv(FPair.Client, buffer, sizeof buffer, 0);
            if (got <= 0)
                return;
            FReceived.append(buffer, got);
        }
    }

    void ReadAll(WebSocketTransport& transport)
    {
        char piece[255];
        for (int reads = 0; reads < 512; ++reads) {
            const long got = transport.Read(piece, sizeof piece);
            if (got == 0)
                return;
            if (got < 0) {
                Check(errno == EAGAIN || errno == ENOMEM, "a read fails only for want of bytes");
                return;
            }
            Check(got >= 1 && got <= 255, "a read is 1 to 255 bytes");
        }
    }

    // A relayed line of the input's bytes, framed and queued as the connection queues it.
    void Relay(WebSocketTransport& transport)
    {
        const std::size_t size = std::size_t(Take()) % 200 + 1;
        QByteArray line = "127.0.0.1: " + QByteArray::number(FLines.size()) + " ";
        for (std::size_t i = 0; i < size; ++i)
            line.append(char(Take()));
        std::string room;
        const QByteArrayView framed = transport.Frame(line, room);
        FQueue.append(framed.data(), std::size_t(framed.size()));
        FLines.push_back(line);
    }

    void Flush(WebSocketTransport& transport)
    {
        const iovec part {FQueue.data(), FQueue.size()};
        const long sent = transport.Write(&part, FQueue.empty() ? 0 : 1);
        if (sent < 0)
            return;
        Check(sent == 0 || std::size_t(sent) == FQueue.size(), "a write takes all or nothing");
        FQueue.erase(0, std::size_t(sent));
    }

    void CheckAnswer(bool upgraded)
    {
        const qsizetype end = FReceived.indexOf("\r\n\r\n");
        if (!upgraded && FReceived.isEmpty())
            return; // gone before a whole request: no answer
        Check(FReceived.startsWith("HTTP/1.1 ") && end > 0, "one whole HTTP answer");
        Check(FReceived.startsWith("HTTP/1.1 101 ") == upgraded, "a 101 exactly for an upgrade");
        if (!upgraded) {
            const qsizetype length = FReceived.indexOf("Content-Length: ");
            Check(length > 0, "an answer that closes gives its length");
            const int body = FReceived.mid(length + 16, 8).split('\r').first().toInt();
            Check(FReceived.size() == end + 4 + body, "nothing after the answer");
        }
        FReceived.remove(0, end + 4);
    }

    void CheckFrames()
    {
        std::size_t line = 0;
        bool closed = false;
        for (const ServerFrame& frame : ServerFrames(FReceived)) {
            Check(!closed, "nothing after the close");
            if (frame.Opcode == 1 || frame.Opcode == 2) {
                Check(line < FLines.size() && frame.Payload == FLines[line], "the lines, in order");
                Check((frame.Opcode == 1) == frame.Payload.isValidUtf8(),
                      "text exactly when UTF-8");
                ++line;
            } else {
                closed = frame.Opcode == 8;
            }
        }
        Check(closed || line == FLines.size(), "every line until a close");
    }

    Pair FPair;
    const std::uint8_t* FData;
    const std::uint8_t* FEnd;
    QByteArray FToSend;
    qsizetype FSent = 0;
    QByteArray FReceived;
    std::string FQueue;
    std::vector<QByteArray> FLines;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Run(data, size).Go();
    return 0;
}

#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <functional>
#include <memory>

class TCustomWinSocket;
class TServerWinSocket;

// Turns the Qt event loop until done() holds or timeoutMs has passed; true when done() held.
// Each turn sleeps at most a millisecond in poll(), so waiting costs little CPU, and the number
// of turns is bounded as well as the time.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 5000);

// Turns the Qt event loop a fixed number of times, for checks that something does NOT happen
// (a spin shows as at least one wakeup per turn, however fast the machine).
void PumpTurns(int turns);

// A test client on the loopback network: a plain non-blocking POSIX TCP socket. Its waits are
// bounded and keep the Qt event loop turning, so the server under test runs meanwhile.
class LoopbackClient {
public:
    // Creates the socket now (so a test can create clients before it exhausts descriptors) and
    // binds it to sourceAddress, for instance "127.0.0.5" or "::1", when one is given.
    explicit LoopbackClient(const char* sourceAddress = nullptr);
    ~LoopbackClient();
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    // Shrinks the kernel's receive buffer; call before Connect to keep the window small.
    void SetReceiveBuffer(int bytes);

    // Connects to 127.0.0.1:port (::1 for an IPv6 source); the kernel completes the handshake
    // before the server accepts.
    bool Connect(int port, int timeoutMs = 5000);
    // Connects to a loopback address literal, such as "127.0.0.2" or "::1"; a client without a
    // source address takes that address's family.
    bool ConnectTo(const char* address, int port, int timeoutMs = 5000);
    // The client's own port, 0 before it is bound.
    int LocalPort() const;
    // Connects to server, listening on port, with small kernel buffers on both sides of the
    // connection (this client's receive buffer, the server's send buffer), so a queue forms in
    // the server after a few kilobytes this client does not read. Waits until the server has
    // accepted it as its newest connection and returns that, or nullptr.
    TCustomWinSocket* ConnectWithSmallBuffers(TServerWinSocket& server, int port);
    // A new client from sourceAddress (or any), once server has accepted it; nullptr when it
    // could not connect or was not accepted in time.
    static std::unique_ptr<LoopbackClient> ConnectAccepted(TServerWinSocket& server, int port,
                                                           const char* sourceAddress = nullptr);
    // Writes all of bytes, waiting while the socket is full; false on failure or timeout.
    bool Send(QByteArrayView bytes, int timeoutMs = 5000);
    // One attempt that never waits: the bytes the kernel took (0 when full), -1 on failure.
    qsizetype SendSome(QByteArrayView bytes);

    // Everything received so far, after taking what has arrived without waiting.
    const QByteArray& Received();
    // Received() and forgets it.
    QByteArray Take();
    bool WaitForBytes(qsizetype count, int timeoutMs = 5000);
    // True once the server ended the stream (end of stream or reset); bytes before it are kept.
    bool WaitForEnd(int timeoutMs = 5000);
    bool AtEnd();
    bool WasReset() const { return FReset; }
    // The socket, for a protocol run on top of it (TLS); -1 once closed.
    int Handle() const { return FFd; }

    // Orderly close (the server sees end of stream).
    void Close();
    // Half close: the server sees end of stream, the client can still read.
    void ShutdownWrite();
    // Close with SO_LINGER 0: the server sees a reset.
    void Reset();

private:
    void Pull();

    int FFamily;
    int FFd = -1;
    bool FBound = false;
    QByteArray FReceived;
    bool FEnd = false;
    bool FReset = false;
};

// Waits (without turning the Qt loop) until fd reports any of events in poll(); for lining
// up several readiness reports so that the server takes them in one wakeup.
bool WaitForReadiness(int fd, short events, int timeoutMs = 5000);

// Sends bytes of its own on the non-blocking fd, past any TLS over it, until the socket takes
// no more; returns how many it took (bounded at 64 MiB).
qsizetype FillSocket(int fd);

// A listener of another program's on all IPv4 interfaces, holding a port the system chose, so
// that a server trying to listen there fails.
class PortHolder {
public:
    PortHolder();
    ~PortHolder();
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

    // 0 when no port could be held.
    int Port() const { return FPort; }
    void Release();

private:
    int FFd = -1;
    int FPort = 0;
};

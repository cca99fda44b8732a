#include "network/internal/TServerClientWinSocket.h"

#include "network/ESocketError.h"
#include "network/ServerObserver.h"
#include "network/internal/ConnectionHost.h"
#include "network/internal/Descriptors.h"
#include "network/internal/OutputBudget.h"
#include "network/internal/Poller.h"
#include "network/internal/SocketCalls.h"

#include <QtGlobal>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/epoll.h>

TServerClientWinSocket::TServerClientWinSocket(ConnectionHost& host, Id id, int fd,
                                               const PeerAddress& peer,
                                               std::unique_ptr<Transport> transport)
    : FHost(host)
    , FId(id)
    , FPeer(peer)
    , FTransport(std::move(transport))
{
    FChannel.Fd = fd;
    FChannel.Interest = kReadInterest;
    FChannel.Handler = this;
    if (const int rate = FHost.ReadRate(); rate > 0)
        FRate = std::make_unique<TokenBucket>(rate, TokenBucket::Clock::now());
    if (FTransport->HasHandshake()) {
        FState = ConnectionState::Handshaking;
        FDeadline = std::chrono::steady_clock::now() + host.HandshakeTime()
            + FTransport->HandshakeGrace();
    }
}

TServerClientWinSocket::~TServerClientWinSocket()
{
    CloseQuietly();
}

int TServerClientWinSocket::Watch()
{
    FLastProgress = FHost.Readiness().Batches();
    return FHost.Readiness().Add(FChannel);
}

QString TServerClientWinSocket::RemoteAddress() const
{
    return Connected() ? FPeer.Text() : QString();
}

int TServerClientWinSocket::ReceiveBuf(void* Buf, int Count)
{
    if (!Connected() || Count <= 0)
        return 0;
    if (FStagedSize > 0) {
        // The read this event was raised for.
        const int taken = std::min<int>(Count, FStagedSize);
        std::memcpy(Buf, FStage.get() + FStagedFrom, std::size_t(taken));
        FStagedFrom += std::uint16_t(taken);
        FStagedSize -= std::uint16_t(taken);
        return taken;
    }
    const long received = FTransport->Read(Buf, std::size_t(Count));
    if (received >= 0)
        return int(received);
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return -1;
    FailAndClose(errno, "recv");
}

void TServerClientWinSocket::CloseAsDecided()
{
    if (FState != ConnectionState::Closing)
        return;
    const int error = std::exchange(FWriteError, 0);
    // What still waits is the rest of a line the kernel has part of: it is written first.
    CloseWithEvent(error == 0);
    if (error != 0)
        throw ESocketError::Failed(error, "send");
}

void TServerClientWinSocket::Shed()
{
    if (FState == ConnectionState::Lingering)
        CloseQuietly();
    else
        ScheduleClose(0);
}

void TServerClientWinSocket::CloseQuietly() noexcept
{
    if (FState == ConnectionState::Closed)
        return;
    FHost.Readiness().Remove(FChannel);
    // Ended in order, the client knows that nothing was cut off; a line it has only part of
    // must not look whole to it.
    if (FChannel.Fd >= 0 && (FOutput.RestOfSentLine(FHost.Lines()) > 0 || TransportHeld() > 0))
        FTransport->Abort();
    else if (FChannel.Fd >= 0)
        FTransport->End();
    CloseDescriptor(std::exchange(FChannel.Fd, -1));
    FOutput.Drop(FHost.Budget());
    FHost.Budget().Give(std::exchange(FHeldCounted, 0));
    FStagedSize = 0;
    Enter(ConnectionState::Closed);
}

void TServerClientWinSocket::ChannelReady(std::uint32_t events)
{
    if (FState == ConnectionState::Handshaking) {
        ContinueHandshake();
        return;
    }
    if (FState == ConnectionState::Lingering) {
        ChannelReadyWhileLingering(events);
        return;
    }
    if (events & EPOLLERR) {
        // Reported once: the connection is closed like one whose receive failed.
        if (const int error = TakePendingError(FChannel.Fd)) {
            CloseWithEvent(false);
            throw ESocketError::Asynchronous(error);
        }
    }
    if (events & EPOLLOUT) {
        FKernelFull = false;
        AskToWrite();
    }
    if ((events & EPOLLIN) && FTransport->WriteWantsRead())
        AskToWrite();
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)
        || ((events & EPOLLOUT) && FTransport->ReadWantsWrite()))
        ReadAvailable();
}

void TServerClientWinSocket::ChannelReadyWhileLingering(std::uint32_t events)
{
    if (events & (EPOLLERR | EPOLLHUP))
        CloseQuietly(); // the peer is gone: nobody is left to write to
    else if (events & (EPOLLOUT | EPOLLIN))
        AskToWrite(); // readable only when the transport's write waits for a read
}

void TServerClientWinSocket::ReadAvailable()
{
    for (int i = 0; i < kReadsPerBatch && CountsAsOpen(FState); ++i) {
        if (FReadPaused || !ReadOnce())
            return; // paused reads wait in the kernel until it has caught up
    }
    ReadAgainIfHeld(); // the budget is spent: what the transport holds is the next pass's
}

bool TServerClientWinSocket::ReadOnce()
{
    if (FStagedSize == 0) {
        if (!MayRead())
            return false;
        if (!FStage)
            FStage = std::make_unique<char[]>(kReadSize);
        const long received = FTransport->Read(FStage.get(), kReadSize);
        WriteWhatTransportAdded();
        // Only a read that got bytes costs a token: the last try of a burst finds nothing.
        if (received > 0 && FRate)
            FRate->Take(TokenBucket::Clock::now());
        if (received == 0) {
            // Not a read: an empty read would relay a line nobody sent.
            CloseWithEvent(true);
            return false;
        }
        if (received < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return false;
            FailAndClose(errno, "recv");
        }
        FStagedFrom = 0;
        FStagedSize = std::uint16_t(received);
        if (ServerObserver* observer = FHost.Observer())
            observer->Received(*this, QByteArrayView(FStage.get(), received));
    }
    const std::uint16_t before = FStagedSize;
    if (!FHost.Raise(ClientEvent::Read, *this))
        FStagedSize = 0; // nobody reads: drop the bytes
    else if (FStagedSize == before)
        return false; // the handler took nothing; its bytes wait for the next read event
    return true;
}

bool TServerClientWinSocket::MayRead()
{
    if (FRatePaused)
        return false;
    if (!FRate || FRate->Ready(TokenBucket::Clock::now()))
        return true;
    // Its bytes wait in the kernel meanwhile, and TCP slows the sender down.
    FRatePaused = true;
    UpdateInterest();
    FHost.ResumeReadingAt(*this, FRate->NextToken());
    return false;
}

void TServerClientWinSocket::ResumeReading()
{
    if (!FRatePaused || !CountsAsOpen(FState))
        return;
    FRatePaused = false;
    UpdateInterest();
    ReadAgainIfHeld(); // what the transport held meanwhile is not reported by the poller
}

void TServerClientWinSocket::CloseWithEvent(bool keepWriting)
{
    if (!CountsAsOpen(FState))
        return;
    Enter(ConnectionState::Disconnecting);
    // Unwatched while its handler runs: a nested loop inside it must not report this
    // connection again, which would close it twice.
    FHost.Readiness().Remove(FChannel);
    if (ServerObserver* observer = FHost.Observer())
        observer->Disconnected(*this);
    try {
        FHost.Raise(ClientEvent::Disconnect, *this);
    } catch (...) {
        // The close stops here: the connection stays open, counted and watched.
        if (FState == ConnectionState::Disconnecting) {
            Enter(ConnectionState::Open);
            FHost.Readiness().Add(FChannel);
        }
        throw;
    }
    if (FState != ConnectionState::Disconnecting)
        return; // the handler closed the server, and with it this connection
    FStagedSize = 0;
    // What the transport holds (a closing message) goes out as the queue does.
    if (keepWriting && Waiting() > 0)
        StartLinger();
    else
        CloseQuietly();
}

void TServerClientWinSocket::FailAndClose(int error, const char* api)
{
    // The close runs the disconnect handler, which may raise in place of this failure.
    CloseWithEvent(false);
    throw ESocketError::Failed(error, api);
}

void TServerClientWinSocket::ScheduleClose(int writeError)
{
    if (FState == ConnectionState::Lingering) {
        CloseQuietly();
        return;
    }
    if (writeError != 0)
        FOutput.Drop(
            FHost.Budget()); // nothing more can be written to a connection whose write failed
    if (FState != ConnectionState::Open)
        return;
    if (writeError == 0)
        FOutput.DropAllButSentLine(FHost.Lines(), FHost.Budget());
    FWriteError = writeError;
    Enter(ConnectionState::Closing);
    FHost.CloseAtBatchEnd(*this);
}

void TServerClientWinSocket::StartLinger()
{
    FDeadline = std::chrono::steady_clock::now() + FHost.LingerTime();
    FChannel.Interest = EPOLLOUT;
    if (FHost.Readiness().Add(FChannel) != 0) {
        CloseQuietly();
        return;
    }
    Enter(ConnectionState::Lingering);
    FKernelFull = false;
    AskToWrite();
}

void TServerClientWinSocket::Enter(ConnectionState to)
{
    const ConnectionState from = FState;
    Q_ASSERT(TransitionAllowed(from, to));
    FState = to;
    FHost.StateChanged(*this, from, to);
}

// --- the transport's handshake and the bytes it holds --------------------------------------

void TServerClientWinSocket::ContinueHandshake()
{
    switch (FTransport->Handshake()) {
    case Transport::Step::Waiting: {
        const std::uint32_t wanted
            = FTransport->ReadWantsWrite() ? std::uint32_t(EPOLLOUT) : kReadInterest;
        if (wanted == FChannel.Interest)
            return;
        FChannel.Interest = wanted;
        if (const int error = FHost.Readiness().Update(FChannel))
            FHost.HandshakeFailed(*this, SocketErrorDescription(error));
        return;
    }
    case Transport::Step::Failed:
        FHost.HandshakeFailed(*this, FTransport->HandshakeFailure());
        return;
    case Transport::Step::Done:
        break;
    }
    FChannel.Interest = kReadInterest;
    if (const int error = FHost.Readiness().Update(FChannel)) {
        FHost.HandshakeFailed(*this, SocketErrorDescription(error));
        return;
    }
    // The list keeps this connection alive until the batch ends, refused or not.
    FHost.HandshakeDone(*this);
    if (FState != ConnectionState::Open)
        return;
    WriteWhatTransportAdded(); // the end of its handshake may wait to go out
    ReadAvailable(); // the client's first lines may have come with its handshake
}

void TServerClientWinSocket::TransportTimer(Transport::Clock::time_point now)
{
    if (now < FTransport->NextTimer())
        return;
    if (FState == ConnectionState::Handshaking) {
        FTransport->OnTimer(now);
        ContinueHandshake();
        return;
    }
    if (!CountsAsOpen(FState))
        return;
    if (!FTransport->OnTimer(now)) {
        CloseWithEvent(false);
        return;
    }
    WriteWhatTransportAdded();
}

void TServerClientWinSocket::WriteWhatTransportAdded()
{
    if (TransportHeld() > FHeldCounted)
        AskToWrite();
}

void TServerClientWinSocket::Admit(Id id)
{
    FId = id;
    FLastProgress = FHost.Readiness().Batches();
    Enter(ConnectionState::Open);
}

void TServerClientWinSocket::ReadHeldBytes()
{
    if (CountsAsOpen(FState) && !FReadPaused)
        ReadAvailable();
}

void TServerClientWinSocket::ReadAgainIfHeld()
{
    if (!ListedForRead && CountsAsOpen(FState) && FTransport->HoldsReadBytes())
        FHost.ReadAtBatchEnd(*this);
}

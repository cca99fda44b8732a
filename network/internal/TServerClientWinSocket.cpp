#include "network/internal/TServerClientWinSocket.h"

#include "network/ESocketError.h"
#include "network/ServerObserver.h"
#include "network/internal/ConnectionHost.h"
#include "network/internal/Descriptors.h"
#include "network/internal/OutputBudget.h"
#include "network/internal/Poller.h"
#include "network/internal/SocketCalls.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/epoll.h>

namespace {

constexpr std::uint32_t kReadInterest = EPOLLIN | EPOLLRDHUP;
// Queue blocks written per call, with the wakeup's range after them.
constexpr int kQueuedParts = 16;

} // namespace

TServerClientWinSocket::TServerClientWinSocket(ConnectionHost& host, int fd,
                                               std::uint32_t peerAddress)
    : FHost(host)
    , FPeerAddress(peerAddress)
{
    FChannel.Fd = fd;
    FChannel.Interest = kReadInterest;
    FChannel.Handler = this;
}

TServerClientWinSocket::~TServerClientWinSocket()
{
    CloseQuietly();
}

int TServerClientWinSocket::Watch()
{
    FLastProgress = FHost.Readiness().Wakeups();
    return FHost.Readiness().Add(FChannel);
}

QString TServerClientWinSocket::RemoteAddress() const
{
    if (FPhase == Phase::Closed)
        return {};
    in_addr address {};
    address.s_addr = FPeerAddress;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return QString::fromLatin1(text);
}

int TServerClientWinSocket::ReceiveBuf(void* Buf, int Count)
{
    if (FPhase == Phase::Closed || Count <= 0)
        return 0;
    if (FStagedSize > 0) {
        // The read this event was raised for.
        const int taken = std::min<int>(Count, FStagedSize);
        std::memcpy(Buf, FStage.get() + FStagedFrom, std::size_t(taken));
        FStagedFrom += std::uint16_t(taken);
        FStagedSize -= std::uint16_t(taken);
        return taken;
    }
    const long received = ReceiveSome(FChannel.Fd, Buf, std::size_t(Count));
    if (received >= 0)
        return int(received);
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return -1;
    FailAndClose(errno, "recv");
}

int TServerClientWinSocket::SendBuf(const void* Buf, int Count)
{
    if (FPhase != Phase::Open || FCloseDecided || Count <= 0)
        return 0;
    const auto* data = static_cast<const char*>(Buf);
    const auto size = std::size_t(Count);
    if (FOutput.Size() + FRange.Size() + size > kLimit) {
        ScheduleClose(0);
        return 0;
    }
    WakeupLines& lines = FHost.Lines();
    if (!lines.Extend(FRange, data, size)) {
        if (!KeepRange())
            return 0;
        lines.Extend(FRange, data, size);
    }
    AskToWrite();
    if (!FBlocked && FOutput.Size() + FRange.Size() >= kEarlyWrite)
        Flush(); // still listed: the end of the wakeup writes what follows
    return Count;
}

void TServerClientWinSocket::WriteNow()
{
    FWriteAsked = false;
    Flush();
}

void TServerClientWinSocket::Flush()
{
    if (FPhase == Phase::Closed && !FLinger)
        return;
    // The queue's first blocks and, when they are all of it, this wakeup's range behind them,
    // in one call: the range may only follow the whole queue.
    iovec parts[kQueuedParts + 1];
    int count = FOutput.Gather(parts, kQueuedParts);
    std::size_t gathered = 0;
    for (int i = 0; i < count; ++i)
        gathered += parts[i].iov_len;
    if (!FRange.Empty() && gathered == FOutput.Size())
        parts[count++] = {const_cast<char*>(FHost.Lines().At(FRange.From)), FRange.Size()};
    if (count > 0) {
        const long sent = SendSome(FChannel.Fd, parts, count);
        if (sent < 0) {
            ScheduleClose(errno);
            return;
        }
        if (sent > 0)
            FLastProgress = FHost.Readiness().Wakeups();
        const std::size_t fromQueue = std::min(std::size_t(sent), FOutput.Size());
        const std::size_t held = FOutput.Capacity();
        FOutput.Consume(fromQueue);
        FHost.Budget().Give(held - FOutput.Capacity());
        FRange.From += std::size_t(sent) - fromQueue;
        if (!KeepRange())
            return;
    }
    if (FLinger && FOutput.Empty()) {
        CloseQuietly(); // all written: the lingering close is done
        return;
    }
    UpdateInterest();
}

void TServerClientWinSocket::CloseAsDecided()
{
    if (!std::exchange(FCloseDecided, false) || FPhase != Phase::Open)
        return;
    const int error = std::exchange(FWriteError, 0);
    CloseWithEvent(false);
    if (error != 0)
        throw ESocketError::Failed(error, "send");
}

void TServerClientWinSocket::Shed()
{
    if (FLinger)
        CloseQuietly();
    else
        ScheduleClose(0);
}

void TServerClientWinSocket::CloseQuietly() noexcept
{
    FHost.Readiness().Remove(FChannel);
    CloseDescriptor(std::exchange(FChannel.Fd, -1));
    DropOutput();
    FPhase = Phase::Closed;
    FLinger = false;
    FStagedSize = 0;
}

void TServerClientWinSocket::ChannelReady(std::uint32_t events)
{
    if (FLinger) {
        if (events & (EPOLLERR | EPOLLHUP))
            CloseQuietly(); // the peer is gone: nobody is left to write to
        else if (events & EPOLLOUT)
            AskToWrite();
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
        FBlocked = false;
        AskToWrite();
    }
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
        ReadAvailable();
}

void TServerClientWinSocket::ReadAvailable()
{
    for (int i = 0; i < kReadsPerWakeup && FPhase == Phase::Open; ++i) {
        if (FReadPaused)
            return; // its reads wait in the kernel until it has caught up
        if (FStagedSize == 0) {
            if (!FStage)
                FStage = std::make_unique<char[]>(kReadSize);
            const long received = ReceiveSome(FChannel.Fd, FStage.get(), kReadSize);
            if (received == 0) {
                // Not a read: an empty read would relay a line nobody sent.
                CloseWithEvent(true);
                return;
            }
            if (received < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    return;
                FailAndClose(errno, "recv");
            }
            FStagedFrom = 0;
            FStagedSize = std::uint16_t(received);
            if (ServerObserver* observer = FHost.Observer())
                observer->Received(*this, QByteArrayView(FStage.get(), received));
        }
        const std::uint16_t before = FStagedSize;
        if (!FHost.Raise(ConnectionHost::ClientEvent::Read, *this))
            FStagedSize = 0; // nobody reads: drop the bytes
        else if (FStagedSize == before)
            return; // the handler took nothing; its bytes wait for the next read event
    }
}

void TServerClientWinSocket::CloseWithEvent(bool endOfStream)
{
    if (FPhase != Phase::Open)
        return;
    FPhase = Phase::Disconnecting;
    // Unwatched while its handler runs: a nested loop inside it must not report this
    // connection again, which would close it twice.
    FHost.Readiness().Remove(FChannel);
    FHost.CloseBegun(*this);
    if (ServerObserver* observer = FHost.Observer())
        observer->Disconnected(*this);
    try {
        FHost.Raise(ConnectionHost::ClientEvent::Disconnect, *this);
    } catch (...) {
        // The close stops here: the connection stays open, counted and watched.
        if (FPhase == Phase::Disconnecting) {
            FPhase = Phase::Open;
            FHost.Readiness().Add(FChannel);
            FHost.CloseRefused(*this);
        }
        throw;
    }
    if (FPhase != Phase::Disconnecting)
        return; // the handler closed the server, and with it this connection
    FPhase = Phase::Closed;
    FStagedSize = 0;
    if (endOfStream && (!FOutput.Empty() || !FRange.Empty()))
        StartLinger();
    else
        CloseQuietly();
    FHost.Closed(*this);
}

void TServerClientWinSocket::FailAndClose(int error, const char* api)
{
    // The close runs the disconnect handler, which may raise in place of this failure.
    CloseWithEvent(false);
    throw ESocketError::Failed(error, api);
}

void TServerClientWinSocket::ScheduleClose(int writeError)
{
    if (FLinger) {
        CloseQuietly();
        return;
    }
    if (FPhase != Phase::Open || FCloseDecided)
        return;
    DropOutput();
    FWriteError = writeError;
    FCloseDecided = true;
    FHost.CloseAtBatchEnd(*this);
}

void TServerClientWinSocket::StartLinger()
{
    FLinger = true;
    FLingerUntil = std::chrono::steady_clock::now() + kLingerTime;
    FChannel.Interest = EPOLLOUT;
    if (FHost.Readiness().Add(FChannel) != 0) {
        CloseQuietly();
        return;
    }
    FBlocked = false;
    AskToWrite();
    FHost.LingerStarted(*this);
}

bool TServerClientWinSocket::KeepRange()
{
    if (FRange.Empty())
        return true;
    const std::size_t size = FRange.Size();
    // At most one block more than the bytes: what the budget may have to give.
    if (!FHost.MakeRoom(size + OutputBuffer::kBlock, *this))
        return false;
    const std::size_t held = FOutput.Capacity();
    FOutput.Append(FHost.Lines().At(FRange.From), size);
    FHost.Budget().Take(FOutput.Capacity() - held);
    FRange = {};
    return true;
}

void TServerClientWinSocket::DropOutput() noexcept
{
    FHost.Budget().Give(FOutput.Capacity());
    FOutput.Clear();
    FRange = {};
}

void TServerClientWinSocket::UpdateInterest()
{
    // A queue is only left when the kernel refused part of a write: wait until writable.
    const bool writes = !FOutput.Empty();
    FBlocked = writes;
    const std::size_t behind = FOutput.Size() + FRange.Size();
    if (behind >= kPauseReadingAt)
        FReadPaused = true;
    else if (behind <= kResumeReadingAt)
        FReadPaused = false;
    const std::uint32_t interest
        = (FLinger || FReadPaused ? 0u : kReadInterest) | (writes ? std::uint32_t(EPOLLOUT) : 0u);
    if (interest == FChannel.Interest)
        return;
    FChannel.Interest = interest;
    // While disconnecting it is unwatched; the interest applies if it is watched again.
    if (const int error = FHost.Readiness().Update(FChannel))
        ScheduleClose(error);
}

void TServerClientWinSocket::AskToWrite()
{
    if (FWriteAsked)
        return;
    FWriteAsked = true;
    FHost.WriteAtBatchEnd(*this);
}

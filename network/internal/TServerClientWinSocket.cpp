#include "network/internal/TServerClientWinSocket.h"

#include "network/ESocketError.h"
#include "network/ServerObserver.h"
#include "network/internal/ConnectionHost.h"
#include "network/internal/Descriptors.h"
#include "network/internal/LingeringClose.h"
#include "network/internal/OutputBudget.h"
#include "network/internal/Poller.h"
#include "network/internal/ReadyEvents.h"
#include "network/internal/SocketCalls.h"

#include <QtGlobal>
#include <cerrno>
#include <sys/epoll.h>

TServerClientWinSocket::TServerClientWinSocket(ConnectionHost& host, Id id, int fd,
                                               const PeerAddress& peer,
                                               std::unique_ptr<Transport> transport)
    : FHost(host)
    , FId(id)
    , FPeerText(peer.Text())
    , FPeer(peer)
    , FWatch(fd, *this)
    , FTransport(std::move(transport))
    , FReads(host.ReadRate())
{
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
    return FWatch.Add(FHost.Readiness());
}

QString TServerClientWinSocket::RemoteAddress() const
{
    return Connected() ? FPeerText : QString();
}

int TServerClientWinSocket::ReceiveBuf(void* Buf, int Count)
{
    if (!Connected() || Count <= 0)
        return 0;
    if (!FReads.Staged().isEmpty())
        return FReads.Take(Buf, Count); // the read this event was raised for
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
    EndFor(DisconnectCause::Shed);
    if (FState == ConnectionState::Lingering)
        CloseQuietly();
    else
        ScheduleClose(0);
}

void TServerClientWinSocket::CloseQuietly() noexcept
{
    if (FState == ConnectionState::Closed)
        return;
    FWatch.Remove(FHost.Readiness());
    if (FWatch.Fd() >= 0)
        LingeringClose::End(*FTransport, FOutput.RestOfSentLine(FHost.Lines()), TransportHeld());
    CloseDescriptor(FWatch.TakeFd());
    FOutput.Drop(FHost.Budget());
    FOutput.GiveTransportHeld(FHost.Budget());
    FReads.Drop();
    Enter(ConnectionState::Closed);
}

void TServerClientWinSocket::ChannelReady(std::uint32_t events)
{
    if (FState == ConnectionState::Handshaking) {
        ContinueHandshake();
        return;
    }
    if (FState == ConnectionState::Lingering) {
        const LingeringClose::Ready ready = LingeringClose::Decode(events);
        if (ready == LingeringClose::Ready::Gone)
            CloseQuietly();
        else if (ready == LingeringClose::Ready::Write)
            AskToWrite();
        return;
    }
    const ReadyEvents ready = ReadyEvents::Decode(events, *FTransport);
    if (ready.Failed) {
        // Reported once: the connection is closed like one whose receive failed.
        if (const int error = TakePendingError(FWatch.Fd())) {
            EndFor(DisconnectCause::Error);
            CloseWithEvent(false);
            throw ESocketError::Asynchronous(error);
        }
    }
    if (ready.Writable)
        FWatch.SetKernelFull(false);
    if (ready.Write)
        AskToWrite();
    if (ready.Read)
        ReadAvailable();
}

void TServerClientWinSocket::ReadAvailable()
{
    for (int i = 0; i < ConnectionReads::kPerBatch && CountsAsOpen(FState); ++i) {
        if (FWatch.ReadPaused() || !ReadOnce())
            return; // paused reads wait in the kernel until it has caught up
    }
    ReadAgainIfHeld(); // the budget is spent: what the transport holds is the next pass's
}

bool TServerClientWinSocket::ReadOnce()
{
    if (FReads.Staged().isEmpty()) {
        const ConnectionReads::Outcome outcome = FReads.Stage(*FTransport);
        const int error = errno;
        WriteWhatTransportAdded();
        switch (outcome) {
        case ConnectionReads::Outcome::Nothing:
            return false;
        case ConnectionReads::Outcome::OverRate:
            UpdateInterest();
            FHost.ResumeReadingAt(*this, FReads.NextRead());
            return false;
        case ConnectionReads::Outcome::End:
            // Not a read: an empty read would relay a line nobody sent.
            EndFor(DisconnectCause::Client);
            CloseWithEvent(true);
            return false;
        case ConnectionReads::Outcome::Failed:
            FailAndClose(error, "recv");
        case ConnectionReads::Outcome::Read:
            break;
        }
        FHost.Counters().Read(FReads.Staged().size());
        if (ServerObserver* observer = FHost.Observer())
            observer->Received(*this, FReads.Staged());
    }
    const qsizetype before = FReads.Staged().size();
    if (!FHost.Raise(ClientEvent::Read, *this))
        FReads.Drop(); // nobody reads: drop the bytes
    else if (FReads.Staged().size() == before)
        return false; // the handler took nothing; its bytes wait for the next read event
    return true;
}

void TServerClientWinSocket::ResumeReading()
{
    if (!CountsAsOpen(FState) || !FReads.Resume())
        return;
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
    FWatch.Remove(FHost.Readiness());
    if (ServerObserver* observer = FHost.Observer())
        observer->Disconnected(*this);
    try {
        FHost.Raise(ClientEvent::Disconnect, *this);
    } catch (...) {
        // The close stops here: the connection stays open, counted and watched.
        if (FState == ConnectionState::Disconnecting) {
            Enter(ConnectionState::Open);
            FWatch.Add(FHost.Readiness());
        }
        throw;
    }
    if (FState != ConnectionState::Disconnecting)
        return; // the handler closed the server, and with it this connection
    FReads.Drop();
    // What the transport holds (a closing message) goes out as the queue does.
    if (keepWriting && Waiting() > 0)
        StartLinger();
    else
        CloseQuietly();
}

void TServerClientWinSocket::FailAndClose(int error, const char* api)
{
    // The close runs the disconnect handler, which may raise in place of this failure.
    EndFor(DisconnectCause::Error);
    CloseWithEvent(false);
    throw ESocketError::Failed(error, api);
}

void TServerClientWinSocket::ScheduleClose(int writeError)
{
    if (writeError != 0)
        EndFor(DisconnectCause::Error);
    if (FState == ConnectionState::Lingering) {
        CloseQuietly();
        return;
    }
    if (writeError != 0)
        FOutput.Drop(FHost.Budget()); // nothing more can be written after a failed write
    if (FState != ConnectionState::Open)
        return;
    if (writeError == 0)
        FOutput.DropAllButSentLine(FHost.Lines(), FHost.Budget());
    FWriteError = writeError;
    Enter(ConnectionState::Closing);
    FHost.CloseAtBatchEnd(*this);
}

void TServerClientWinSocket::Enter(ConnectionState to)
{
    const ConnectionState from = FState;
    Q_ASSERT(TransitionAllowed(from, to));
    FState = to;
    FHost.StateChanged(*this, from, to);
}

// --- the lingering close -------------------------------------------------------------------

void TServerClientWinSocket::StartLinger()
{
    FDeadline = std::chrono::steady_clock::now() + FHost.LingerTime();
    if (LingeringClose::Watch(FWatch, FHost.Readiness()) != 0) {
        CloseQuietly();
        return;
    }
    Enter(ConnectionState::Lingering);
    FWatch.SetKernelFull(false);
    AskToWrite();
}

// --- the transport's handshake and the bytes it holds --------------------------------------

void TServerClientWinSocket::ContinueHandshake()
{
    if (!FHost.StepsHandshakesAway()) {
        HandshakeStepped(StepHandshake());
        return;
    }
    // Unwatched while the step runs: level-triggered readiness would report it again and
    // again, and nothing here may touch the transport meanwhile.
    FWatch.Remove(FHost.Readiness());
    FHost.StepHandshakeAway(*this);
}

Transport::Step TServerClientWinSocket::StepHandshake() noexcept
{
    try {
        return FTransport->Handshake();
    } catch (...) {
        return Transport::Step::Failed; // out of memory for its failure's text
    }
}

void TServerClientWinSocket::HandshakeStepped(Transport::Step step)
{
    // Watched for interest again, or still: added when its step ran away from here.
    auto watch = [this](std::uint32_t interest) {
        const int error = FWatch.Set(FHost.Readiness(), interest);
        return error != 0 || FWatch.Watched() ? error : FWatch.Add(FHost.Readiness());
    };
    switch (step) {
    case Transport::Step::Waiting: {
        const std::uint32_t wanted = FTransport->ReadWantsWrite() ? std::uint32_t(EPOLLOUT)
                                                                  : ConnectionWatch::kReadInterest;
        if (const int error = watch(wanted))
            FHost.HandshakeFailed(*this, SocketErrorDescription(error));
        return;
    }
    case Transport::Step::Failed:
        FHost.HandshakeFailed(*this, FTransport->HandshakeFailure());
        return;
    case Transport::Step::Done:
        break;
    }
    if (const int error = watch(ConnectionWatch::kReadInterest)) {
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
    // A step of its handshake on an io thread has the transport to itself: the next sweep.
    if (HandshakeAway || now < FTransport->NextTimer())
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
    if (TransportHeld() > FOutput.TransportHeldCounted())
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
    if (CountsAsOpen(FState) && !FWatch.ReadPaused())
        ReadAvailable();
}

void TServerClientWinSocket::ReadAgainIfHeld()
{
    if (!ListedForRead && CountsAsOpen(FState) && FTransport->HoldsReadBytes())
        FHost.ReadAtBatchEnd(*this);
}

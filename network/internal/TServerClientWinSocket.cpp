#include "network/internal/TServerClientWinSocket.h"

#include "network/ESocketError.h"
#include "network/ServerObserver.h"
#include "network/internal/Descriptors.h"
#include "network/internal/Poller.h"
#include "network/internal/ReadyEvents.h"
#include "network/internal/SocketCalls.h"

#include <QtGlobal>

void TServerClientWinSocket::BeginHandshake()
{
    if (FTransport->HasHandshake()) {
        FState = ConnectionState::Handshaking;
        FDeadline = std::chrono::steady_clock::now() + FHost.HandshakeTime()
            + FTransport->HandshakeGrace();
    }
}

TServerClientWinSocket::~TServerClientWinSocket()
{
    CloseQuietly();
}

int TServerClientWinSocket::Watch()
{
    Writes().MarkProgress();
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
    ReadPass pass = Reading();
    const int received = pass.Receive(Buf, Count);
    if (pass.Error() != 0)
        FailAndClose(pass.Error(), "recv");
    return received;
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
    FEnd.For(DisconnectCause::Shed);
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
        Writes().EndTransport();
    CloseDescriptor(FWatch.TakeFd());
    Writes().Release();
    FReads.Drop();
    Enter(ConnectionState::Closed);
}

void TServerClientWinSocket::ChannelReady(std::uint32_t events)
{
    if (FState == ConnectionState::Handshaking) {
        Handshake().Continue();
        return;
    }
    if (FState == ConnectionState::Lingering) {
        const LingeringClose::Ready ready = LingeringClose::Decode(events);
        if (ready == LingeringClose::Ready::Gone)
            CloseQuietly();
        else if (ready == LingeringClose::Ready::Write)
            Writes().AtBatchEnd();
        return;
    }
    const ReadyEvents ready = ReadyEvents::Decode(events, *FTransport);
    if (ready.Failed) {
        // Reported once: the connection is closed like one whose receive failed.
        if (const int error = TakePendingError(FWatch.Fd())) {
            FEnd.For(DisconnectCause::Error);
            CloseWithEvent(false);
            throw ESocketError::Asynchronous(error);
        }
    }
    if (ready.Writable)
        FWatch.SetKernelFull(false);
    if (ready.Write)
        Writes().AtBatchEnd();
    if (ready.Read)
        ReadAvailable();
}

void TServerClientWinSocket::ReadAvailable()
{
    ReadPass pass = Reading();
    switch (pass.Run()) {
    case ReadPass::Ended::No:
        return;
    case ReadPass::Ended::ByPeer:
        FEnd.For(DisconnectCause::Client);
        CloseWithEvent(true);
        return;
    case ReadPass::Ended::Failed:
        FailAndClose(pass.Error(), "recv");
    }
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
    if (keepWriting && Writes().Waiting() > 0)
        StartLinger();
    else
        CloseQuietly();
}

void TServerClientWinSocket::FailAndClose(int error, const char* api)
{
    // The close runs the disconnect handler, which may raise in place of this failure.
    FEnd.For(DisconnectCause::Error);
    CloseWithEvent(false);
    throw ESocketError::Failed(error, api);
}

void TServerClientWinSocket::ScheduleClose(int writeError)
{
    if (writeError != 0)
        FEnd.For(DisconnectCause::Error);
    if (FState == ConnectionState::Lingering) {
        CloseQuietly();
        return;
    }
    if (writeError != 0 || FState == ConnectionState::Open)
        Writes().GiveUp(writeError != 0);
    if (FState != ConnectionState::Open)
        return;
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
    if (LingeringClose::Start(FWatch, FHost.Readiness()) != 0) {
        CloseQuietly();
        return;
    }
    Enter(ConnectionState::Lingering);
    FWatch.SetKernelFull(false);
    Writes().AtBatchEnd();
}

// --- the transport's handshake and its timer -----------------------------------------------

void TServerClientWinSocket::ReadFirstLines()
{
    if (FState != ConnectionState::Open)
        return;
    Writes().WriteWhatTransportAdded(); // the end of its handshake may wait to go out
    ReadAvailable(); // the client's first lines may have come with its handshake
}

void TServerClientWinSocket::TransportTimer(Transport::Clock::time_point now)
{
    if (FState == ConnectionState::Handshaking)
        Handshake().TimerDue(now);
    else if (CountsAsOpen(FState) && !Writes().TimerDue(now))
        CloseWithEvent(false); // its peer stopped answering
}

void TServerClientWinSocket::Admit(Id id)
{
    FId = id;
    Writes().MarkProgress();
    Enter(ConnectionState::Open);
}

// --- what the writes decide ----------------------------------------------------------------

void TServerClientWinSocket::PastBound()
{
    FEnd.For(DisconnectCause::Bound);
    ScheduleClose(0);
}

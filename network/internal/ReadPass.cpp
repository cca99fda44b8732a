#include "network/internal/ReadPass.h"

#include "network/ServerCounters.h"
#include "network/ServerObserver.h"
#include "network/internal/ConnectionHost.h"
#include "network/internal/ConnectionReads.h"
#include "network/internal/ConnectionWatch.h"
#include "network/internal/ConnectionWrites.h"
#include "network/internal/TServerClientWinSocket.h"
#include "network/internal/Transport.h"

#include <cerrno>

ReadPass::ReadPass(ConnectionHost& host, TServerClientWinSocket& client, Transport& transport,
                   ConnectionReads& reads, ConnectionWrites writes, const ConnectionWatch& watch,
                   const ConnectionState& state)
    : FHost(host)
    , FClient(client)
    , FTransport(transport)
    , FReads(reads)
    , FWrites(writes)
    , FWatch(watch)
    , FState(state)
{ }

ReadPass::Ended ReadPass::Run()
{
    Ended ended = Ended::No;
    for (int i = 0; i < ConnectionReads::kPerBatch && CountsAsOpen(FState); ++i) {
        if (FWatch.ReadPaused() || !Once(ended))
            return ended; // paused reads wait in the kernel until it has caught up
    }
    AgainIfHeld(); // the budget is spent: what the transport holds is the next pass's
    return ended;
}

bool ReadPass::Once(Ended& ended)
{
    if (FReads.Staged().isEmpty()) {
        const ConnectionReads::Outcome outcome = FReads.Stage(FTransport);
        const int error = errno;
        FWrites.WriteWhatTransportAdded();
        switch (outcome) {
        case ConnectionReads::Outcome::Nothing:
            return false;
        case ConnectionReads::Outcome::OverRate:
            FWrites.UpdateInterest();
            FHost.ResumeReadingAt(FClient, FReads.NextRead());
            return false;
        case ConnectionReads::Outcome::End:
            // Not a read: an empty read would relay a line nobody sent.
            ended = Ended::ByPeer;
            return false;
        case ConnectionReads::Outcome::Failed:
            FError = error;
            ended = Ended::Failed;
            return false;
        case ConnectionReads::Outcome::Read:
            break;
        }
        FHost.Counters().Read(FReads.Staged().size());
        if (ServerObserver* observer = FHost.Observer())
            observer->Received(FClient, FReads.Staged());
    }
    const qsizetype before = FReads.Staged().size();
    if (!FHost.Raise(ClientEvent::Read, FClient))
        FReads.Drop(); // nobody reads: drop the bytes
    else if (FReads.Staged().size() == before)
        return false; // the handler took nothing; its bytes wait for the next read event
    return true;
}

int ReadPass::Receive(void* buffer, int count)
{
    if (!FReads.Staged().isEmpty())
        return FReads.Take(buffer, count); // the read this event was raised for
    const long received = FTransport.Read(buffer, std::size_t(count));
    if (received >= 0)
        return int(received);
    if (errno != EAGAIN && errno != EWOULDBLOCK)
        FError = errno;
    return -1;
}

void ReadPass::AgainIfHeld()
{
    if (!FClient.ListedForRead && CountsAsOpen(FState) && FTransport.HoldsReadBytes())
        FHost.ReadAtBatchEnd(FClient);
}

void ReadPass::Resume()
{
    if (!CountsAsOpen(FState) || !FReads.Resume())
        return;
    FWrites.UpdateInterest();
    AgainIfHeld(); // what the transport held meanwhile is not reported by the poller
}

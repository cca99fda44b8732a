#include "network/internal/HandshakeSteps.h"

#include "network/internal/IoThreadPool.h"
#include "network/internal/TServerClientWinSocket.h"
#include "runtime/Guard.h"

#include <utility>

namespace {

std::mutex hookMutex;
HandshakeSteps::Hook installedHook; // under hookMutex

HandshakeSteps::Hook InstalledHook()
{
    const std::lock_guard lock(hookMutex);
    return installedHook;
}

} // namespace

HandshakeSteps::HandshakeSteps(Stepped stepped)
    : FStepped(std::move(stepped))
{ }

HandshakeSteps::~HandshakeSteps()
{
    Forget();
}

void HandshakeSteps::SetHook(Hook hook)
{
    const std::lock_guard lock(hookMutex);
    installedHook = std::move(hook);
}

void HandshakeSteps::Start(IoThreadPool& pool, TServerClientWinSocket& client)
{
    std::uint64_t generation = 0;
    {
        const std::lock_guard lock(FMutex);
        ++FRunning;
        generation = FGeneration;
    }
    pool.Post([this, &client, generation] { Run(client, generation); });
}

void HandshakeSteps::Run(TServerClientWinSocket& client, std::uint64_t generation)
{
    bool current = false;
    {
        const std::lock_guard lock(FMutex);
        current = generation == FGeneration;
    }
    // A forgotten step is skipped: its connection may be closing on the owner's thread.
    const Transport::Step step = [&] {
        if (!current)
            return Transport::Step::Failed;
        if (const Hook hook = InstalledHook())
            hook();
        return client.Handshake().Step();
    }();
    bool first = false;
    {
        const std::lock_guard lock(FMutex);
        if (generation == FGeneration) {
            first = FResults.empty();
            FResults.push_back({&client, step});
        }
    }
    // One posted event hands back every result that arrives before it runs. The step counts as
    // running until its event is posted: once Forget has seen none running, the owner may
    // destroy FContext, and nothing may post to it any more.
    if (first)
        QMetaObject::invokeMethod(
            &FContext, [this] { HandBack(); }, Qt::QueuedConnection);
    const std::lock_guard lock(FMutex);
    if (--FRunning == 0)
        FIdle.notify_all();
}

void HandshakeSteps::HandBack()
{
    std::vector<Result> results;
    std::uint64_t generation = 0;
    {
        const std::lock_guard lock(FMutex);
        results = std::exchange(FResults, {});
        generation = FGeneration;
    }
    // Each on its own: a connect handler's failure stops only its own connection. A nested
    // event loop in a handler (an error box) may close the server, and with it the connections
    // of the rest: then they are not handed back.
    for (const Result& result : results) {
        if (DeliveryStopped() || Generation() != generation)
            return;
        guarded([&] { FStepped(*result.Client, result.Step); });
    }
}

std::uint64_t HandshakeSteps::Generation()
{
    const std::lock_guard lock(FMutex);
    return FGeneration;
}

void HandshakeSteps::Forget()
{
    std::unique_lock lock(FMutex);
    ++FGeneration;
    FResults.clear();
    FIdle.wait(lock, [this] { return FRunning == 0; });
}

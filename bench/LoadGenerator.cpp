// The run of a load: its phases in order, from the first connect to the result. The clients'
// sockets, the connecting, the sending, the receiving threads and the stream checks are units of
// their own; this file says when each is asked to do what.

#include "LoadGenerator.h"

#include "Admission.h"
#include "ClientSockets.h"
#include "Clock.h"
#include "Connector.h"
#include "FailureLog.h"
#include "MessagePlan.h"
#include "MessageTracks.h"
#include "OptionLimits.h"
#include "PrefixedStreamCheck.h"
#include "RawStreamCheck.h"
#include "Receivers.h"
#include "Sender.h"
#include "Transport.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace loadgen {

namespace {

// The most events one epoll_wait takes; clients ready beyond that are reported by the next wait.
constexpr int kMaxEvents = 1024;

// The run's phases, in order; run() loops over withinLimits, waitAndHandle and advance.
enum class Phase { Connect, Drain, Admit, Probe, Relay, Resume, Hold, Done };

// Over TLS, the pause between one knock and the next while some receiver lacks the last one.
constexpr int64_t kKnockIntervalNs = 50'000'000;
// Over TLS, the pause after the last knock before the probe, longer than the kernel's longest
// delayed ACK (200 ms). A receiving socket leaves TCP's interactive mode, in which it delays and
// merges its ACKs, once a delayed ACK of its own goes out by the timer, and from then on ACKs
// each segment it reads: about a quarter more segments in a fan-out, paid on this side. Which
// mode the load would meet depended on the relay's opening (a session ticket after the
// handshake, or a second knock, leaves time for that timer; a first knock that reached all,
// followed at once by the probe, does not). After this pause every receiver has sent the last
// knock's ACK by the timer, so every relay is measured against the mode a reading client
// settles in.
constexpr int64_t kSettleNs = 250'000'000;

// When the run's phases began and ended, on the steady clock, and the CPU time over the relay.
struct Moments {
    int64_t begin = 0;
    int64_t deadline = 0;
    int64_t probeStart = 0;
    int64_t relayStart = 0;
    int64_t relayEnd = 0;
    int64_t relayStartCpu = 0;
    int64_t relayEndCpu = 0;
    int64_t holdEnd = 0;
    int64_t lastKnock = 0;
};

class Generator {
public:
    explicit Generator(const Options& options)
        : FOptions(options)
        , FPlan(std::max(options.senders, 1), options.senders, options.messages,
                options.messageSize)
        , FPrefixed(options.format == RelayFormat::PrefixedToAll)
        , FTracks(FPlan, FPrefixed ? options.clients : options.clients - 1)
        , FTransports(options.transport, options.resume)
        , FAdmission(options.clients, FPrefixed ? 0 : 1)
        , FSockets(FFailures)
        , FConnector(FOptions, FTransports, FSockets, FFailures)
        , FSender(FOptions, FPlan, FSockets, FTracks, FFailures)
        , FShared {FOptions, FSockets.clients(), FTracks, FFailures}
        , FThreads(FShared)
    { }

    Result run();

private:
    int receiversPerMessage() const { return FPrefixed ? FOptions.clients : FOptions.clients - 1; }
    std::unique_ptr<StreamCheck> makeCheck(int i) const;
    bool setUp();
    bool withinLimits();
    bool waitAndHandle();
    void handle(int i, uint32_t events);
    void advance();
    void connectDone();
    void handshakesDone();
    void drained();
    void knock();
    void startProbe();
    void startRelay();
    void relay();
    void resume();
    void endRelay(int64_t end);
    void setStalledReading(bool reading);
    void mark(const char* name);
    void summarize();
    void addCounts();
    void relayFigures();
    void stalledFigures();
    void finalFailures();
    Result& withFailures();

    Options FOptions;
    MessagePlan FPlan;
    bool FPrefixed;
    FailureLog FFailures;
    MessageTracks FTracks;
    Transports FTransports;
    Admission FAdmission;
    ClientSockets FSockets;
    Connector FConnector;
    Sender FSender;
    ReceivingShared FShared;
    std::unique_ptr<Receiver> FMainReceiver; // reads every client until the threads start
    ReceivingThreads FThreads;
    Result FResult;
    Phase FPhase = Phase::Connect;
    bool FPartialMarked = false;
    // The time is read once per step and shared, so all events of one wait carry the same moment.
    int64_t FNow = 0;
    // Progress noted by the phases themselves; withinLimits() takes the latest of this and what
    // the connector and the receivers report.
    int64_t FLastProgress = 0;
    Moments FAt;
};

std::unique_ptr<StreamCheck> Generator::makeCheck(int i) const
{
    if (FPrefixed)
        return std::make_unique<PrefixedStreamCheck>(FPlan, i, FOptions.fragmentLimit);
    return std::make_unique<RawStreamCheck>(FPlan, i);
}

bool Generator::setUp()
{
    const Options& o = FOptions;
    if (!FTransports.problem().empty() || !FTransports.prime(o.port)) {
        FFailures.add(FTransports.problem());
        FResult.endedBy = "setup failure";
        return false;
    }
    FResult.sessionOffered = FTransports.sessionOffered();
    if (!FSockets.open(o.clients)) {
        FResult.endedBy = "setup failure";
        return false;
    }
    FPartialMarked = o.partialMarkAt <= 0 || o.partialMarkAt >= o.clients;
    if (o.transport != TransportKind::Plain)
        FShared.admission = &FAdmission; // the main thread's reader only: set before it is made
    FMainReceiver = std::make_unique<Receiver>(FShared, FSockets.epoll(), 0);
    FPlan.prepare();
    for (int i = 0; i < o.clients; ++i)
        FSockets[i].check = makeCheck(i);
    FTracks.prepare();
    FSender.prepare();
    FResult.expectedDeliveries = int64_t(o.senders) * o.messages * receiversPerMessage();
    if (o.stallReaders)
        FResult.stalledReaders = o.clients - o.senders;

    FNow = NowNs();
    FAt.begin = FNow;
    FAt.deadline = FAt.begin + int64_t(o.deadlineSeconds * 1e9) + int64_t(o.holdSeconds * 1e9);
    FLastProgress = FNow;
    mark("start");
    FAt.begin = FNow;
    return true;
}

bool Generator::withinLimits()
{
    FNow = NowNs();
    // The deadline is tested first, so a run that is both late and silent is reported as
    // "deadline".
    if (FNow >= FAt.deadline) {
        FResult.timedOut = true;
        FResult.endedBy = "deadline";
        return false;
    }
    const int64_t lastProgress = std::max({FLastProgress, FConnector.lastConnectNs(),
                                           FMainReceiver->lastProgress(), FThreads.lastProgress()});
    // Nothing is meant to arrive while the clients are held idle.
    if (FPhase != Phase::Hold && FNow - lastProgress > int64_t(FOptions.quietSeconds * 1e9)) {
        FResult.endedBy = "quiet";
        return false;
    }
    return true;
}

bool Generator::waitAndHandle()
{
    // Short waits while the relay's accept queue is watched or a hold is timed, else up to 50 ms.
    const bool watching = FPhase == Phase::Drain || FPhase == Phase::Admit || FPhase == Phase::Hold
        || (FPhase == Phase::Connect && FConnector.heldBack());
    const int64_t left = std::min(FAt.deadline - FNow, int64_t(watching ? 1'000'000 : 50'000'000));
    epoll_event events[kMaxEvents];
    const int n = ::epoll_wait(FSockets.epoll(), events, kMaxEvents, int(left / 1'000'000) + 1);
    if (n < 0 && errno != EINTR) {
        FFailures.add(std::string("epoll_wait: ") + std::strerror(errno));
        FResult.endedBy = "setup failure";
        return false;
    }
    FNow = NowNs();
    FMainReceiver->setNow(FNow);
    for (int e = 0; e < n; ++e) {
        if (FSockets.isWakeup(events[e]))
            FSockets.drainWakeup();
        else
            handle(int(events[e].data.u64), events[e].events);
    }
    return true;
}

void Generator::handle(int i, uint32_t events)
{
    const Client& client = FSockets[i];
    if (client.state == ClientState::Connecting) {
        if (!FConnector.finish(i, events, FNow))
            return;
        // Writability only announced that the connect completed, so it is not passed on to the
        // sender. Data that came with the same event is still read below.
        events &= ~uint32_t(EPOLLOUT);
    }
    if (client.gone())
        return;
    if (!FSockets.handedOver() && (events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
        FMainReceiver->readSome(i);
    // Asked again because readSome() may just have found the connection closed.
    if (!client.gone() && (events & (EPOLLOUT | EPOLLERR)))
        FSender.flush(i);
}

void Generator::advance()
{
    if (FPhase == Phase::Connect)
        connectDone();
    if (FPhase == Phase::Drain && FConnector.drained())
        drained();
    if (FPhase == Phase::Admit)
        knock();
    if (FPhase == Phase::Probe && FTracks.probeFinishedNs() != 0)
        startRelay();
    if (FPhase == Phase::Relay)
        relay();
    if (FPhase == Phase::Resume)
        resume();
    if (FPhase == Phase::Hold && FNow >= FAt.holdEnd) {
        mark("released");
        FPhase = Phase::Done;
    }
}

void Generator::connectDone()
{
    for (Client& client : FSockets.clients()) {
        if (client.failed()) {
            FResult.endedBy = "connect failure";
            FPhase = Phase::Done;
            return;
        }
    }
    if (!FPartialMarked && FConnector.connected() == FOptions.partialMarkAt
        && FConnector.drained()) {
        mark("partial");
        FPartialMarked = true;
    }
    if (FConnector.connected() < FOptions.clients)
        return;
    FResult.connectSeconds = Seconds(FNow - FAt.begin);
    if (FOptions.handshakesOnly)
        handshakesDone();
    else
        FPhase = Phase::Drain;
}

void Generator::handshakesDone()
{
    if (FResult.connectSeconds > 0)
        FResult.handshakesPerSecond = FOptions.clients / FResult.connectSeconds;
    FResult.resumedHandshakes = FConnector.resumed();
    FResult.endedBy = "finished";
    FPhase = Phase::Done;
}

// Every connection is accepted. Over TLS the relay may still be finishing its handshakes, so
// the knocks come first.
void Generator::drained()
{
    if (FOptions.transport == TransportKind::Plain)
        return startProbe();
    FAdmission.start();
    FPhase = Phase::Admit;
    FAt.lastKnock = 0;
    knock();
}

void Generator::knock()
{
    if (FAdmission.complete()) {
        if (FResult.acceptedSeconds == 0)
            FResult.acceptedSeconds = Seconds(FNow - FAt.begin);
        if (FNow - FAt.lastKnock < kSettleNs)
            return;
        FAdmission.stop();
        FResult.knocks = FAdmission.knocksSent();
        startProbe();
        return;
    }
    if (FNow - FAt.lastKnock < kKnockIntervalNs)
        return;
    std::string text;
    if (!FAdmission.nextKnock(text)) {
        FFailures.add("knocked as often as the count allows, and some receiver has no knock");
        FResult.endedBy = "admission";
        FPhase = Phase::Done;
        return;
    }
    FAt.lastKnock = FNow;
    FSender.sendText(0, text);
}

// Every client is connected and the relay has accepted them all: from here the receiving threads
// read, and client 0 sends the probe.
void Generator::startProbe()
{
    if (FResult.acceptedSeconds == 0)
        FResult.acceptedSeconds = Seconds(FNow - FAt.begin);
    if (!FThreads.create(FOptions.receiverThreads, FNow)) {
        FResult.endedBy = "setup failure";
        FPhase = Phase::Done;
        return;
    }
    FSockets.handOver(FThreads);
    FThreads.start(FSockets.wakeup());
    FPhase = Phase::Probe;
    FAt.probeStart = FNow;
    FLastProgress = FNow;
    FSender.send(0, 0, FNow);
}

void Generator::startRelay()
{
    FResult.probeComplete = true;
    FResult.probeSeconds = Seconds(FTracks.probeFinishedNs() - FAt.probeStart);
    // Called before relayStart is taken, so the callback's time stays out of the relay figures.
    mark("loaded");
    if (FOptions.stallReaders)
        setStalledReading(false);
    FPhase = Phase::Relay;
    FAt.relayStart = FNow;
    FAt.relayStartCpu = CpuNs();
    // The relay's end is later taken from the last finish, so that moment must not lie before the
    // relay's start.
    FTracks.setLastFinish(FNow);
}

// The stalled readers read again once every sender has its own stream back.
void Generator::relay()
{
    const Options& o = FOptions;
    FSender.pump(FNow);
    // The phase ends when the last message finished, not when this thread noticed, which may be a
    // whole wait later.
    if (!o.stallReaders && FTracks.messagesFinished() == int64_t(o.senders) * o.messages)
        endRelay(FTracks.lastFinishNs());
    if (!o.stallReaders)
        return;
    // The senders are clients 0 to S-1; one that is not settled yet keeps the other clients from
    // reading.
    for (int k = 0; k < o.senders; ++k)
        if (!FSockets[k].settled())
            return;
    setStalledReading(true);
    FPhase = Phase::Resume;
}

void Generator::resume()
{
    for (int i = FOptions.senders; i < FOptions.clients; ++i)
        if (!FSockets[i].settled())
            return;
    // Ends at the present time, not at the last finish: if the relay closes a stalled reader, some
    // messages never reach every receiver and so never finish.
    endRelay(FNow);
}

void Generator::setStalledReading(bool reading)
{
    for (int i = FOptions.senders; i < FOptions.clients; ++i)
        FThreads.setReading(i, reading);
}

void Generator::endRelay(int64_t end)
{
    FAt.relayEnd = end;
    // Read before the "held" callback, so neither the callback nor the hold counts as CPU time of
    // the relay.
    FAt.relayEndCpu = CpuNs();
    FResult.endedBy = "finished";
    if (FOptions.holdSeconds > 0) {
        mark("held");
        FPhase = Phase::Hold;
        // mark() has renewed FNow, so the hold lasts its full length after the callback returns.
        FAt.holdEnd = FNow + int64_t(FOptions.holdSeconds * 1e9);
    } else {
        FPhase = Phase::Done;
    }
}

void Generator::mark(const char* name)
{
    // Calling an empty std::function throws, so a load without a callback skips the call. The
    // deadline is not moved for the time a callback takes.
    if (FOptions.onMark)
        FOptions.onMark(name);
    // The time spent measuring is nobody's silence.
    FNow = NowNs();
    FLastProgress = FNow;
}

void Generator::summarize()
{
    // run() has stopped the receiving threads by now, so the counts and checks no longer change.
    // The final failures must be added before the log is copied into the result, and ok is decided
    // last from that copy.
    FResult.connected = FConnector.connected();
    FResult.listenBacklog = FConnector.listenBacklog();
    FResult.messagesSent = FSender.messagesSent();
    FResult.messagesFinished = FTracks.messagesFinished();
    addCounts();
    relayFigures();
    FResult.fanOut = FTracks.fanOut();
    if (FOptions.stallReaders)
        stalledFigures();
    finalFailures();
    withFailures();
    FResult.ok = FResult.failureCount == 0;
}

// What the readers and the checks counted, over every receiving thread and every client.
void Generator::addCounts()
{
    ReceiverCounts counts = FThreads.counts();
    // The main receiver read every client until the handover, so its counts belong to the totals
    // as well.
    counts += FMainReceiver->counts();
    FResult.deliveries = counts.deliveries;
    FResult.bytesReceived = counts.bytesReceived;
    FResult.closedByRelay = counts.closedByRelay + FSender.closedByRelay();
    for (const Client& client : FSockets.clients()) {
        const StreamCounts& checked = client.check->counts();
        FResult.fragments += checked.fragments;
        FResult.emptyFragments += checked.emptyFragments;
        FResult.longestFragment = std::max(FResult.longestFragment, checked.longestFragment);
        FResult.corruptLines += checked.corruptLines;
        FResult.missingMessages += checked.missingMessages;
        FResult.disorderedMessages += checked.disorderedMessages;
    }
}

void Generator::relayFigures()
{
    if (FAt.relayStart == 0)
        return;
    // A run cut short has no relay end; its figures then cover the time up to the last clock
    // reading.
    const int64_t end = FAt.relayEnd != 0 ? FAt.relayEnd : FNow;
    FResult.relaySeconds = Seconds(end - FAt.relayStart);
    const int64_t cpu = (FAt.relayEndCpu != 0 ? FAt.relayEndCpu : CpuNs()) - FAt.relayStartCpu;
    // CPU time is summed over all threads, so the share can exceed 1: 6 s of CPU in a relay of 2 s
    // gives 3.0, three threads' worth. An empty interval leaves it at 0.
    if (end > FAt.relayStart)
        FResult.generatorBusy = double(cpu) / double(end - FAt.relayStart);
    if (FResult.relaySeconds > 0) {
        FResult.deliveriesPerSecond = double(FResult.deliveries) / FResult.relaySeconds;
        FResult.receivedMegabytesPerSecond
            = double(FResult.bytesReceived) / FResult.relaySeconds / 1e6;
    }
}

void Generator::stalledFigures()
{
    const Options& o = FOptions;
    for (int i = o.senders; i < o.clients; ++i) {
        const Client& client = FSockets[i];
        const int64_t got = client.check->bytesVerified();
        FResult.stalledBytes += got;
        // The first stalled reader sets the minimum; starting from the field's 0 would keep the
        // fewest at 0 for good.
        FResult.stalledFewestBytes
            = i == o.senders ? got : std::min(FResult.stalledFewestBytes, got);
        FResult.stalledMostBytes = std::max(FResult.stalledMostBytes, got);
        // A client that is gone counts as closed even if it had received every stream whole.
        if (client.gone())
            ++FResult.stalledClosed;
        else if (client.whole.load())
            ++FResult.stalledComplete;
    }
}

void Generator::finalFailures()
{
    const Options& o = FOptions;
    if (FResult.connected < o.clients)
        FFailures.add(std::to_string(o.clients - FResult.connected) + " of "
                      + std::to_string(o.clients) + " clients not connected");
    if (!FResult.probeComplete && FResult.connected == o.clients && !o.handshakesOnly)
        FFailures.add("the probe did not reach every receiver: "
                      + std::to_string(FTracks.probeReceivers()) + " of "
                      + std::to_string(receiversPerMessage()));
    if (FResult.endedBy.empty())
        FResult.endedBy = "finished";
    if (FResult.endedBy != "finished")
        FFailures.add("ended by " + FResult.endedBy + " with "
                      + std::to_string(FResult.messagesFinished) + " of "
                      + std::to_string(int64_t(o.senders) * o.messages) + " messages finished");
}

Result& Generator::withFailures()
{
    // Early returns from run() come through here too; they leave ok at its initial false.
    FResult.failures = FFailures.kept();
    FResult.failureCount = FFailures.count();
    return FResult;
}

Result Generator::run()
{
    FResult.clients = FOptions.clients;
    if (const std::string invalid = InvalidOptions(FOptions, FPlan); !invalid.empty()) {
        FFailures.add(invalid);
        FResult.endedBy = "invalid options";
        return withFailures();
    }
    if (!setUp())
        return withFailures();
    while (FPhase != Phase::Done && withinLimits()) {
        const int upTo = FPartialMarked ? FOptions.clients : FOptions.partialMarkAt;
        if (FPhase == Phase::Connect && !FConnector.connectMore(FNow, upTo)) {
            FResult.endedBy = "connect failure";
            break;
        }
        if (!waitAndHandle())
            break;
        advance();
    }
    FThreads.stop();
    summarize();
    FSockets.closeAll();
    return FResult;
}

} // namespace

uint64_t RaiseOpenFileLimit()
{
    rlimit limit {};
    // Returns 0 when the limit cannot be read.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        // The limit is read back afterwards, so the result is what is really in force, even if the
        // raise was refused.
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return uint64_t(limit.rlim_cur);
}

Result Run(const Options& options)
{
    return Generator(options).run();
}

} // namespace loadgen

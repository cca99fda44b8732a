/*
 * Writes the server's events to the event log. The methods called for a client or a peer return at
 * once while the log is off, before any text is made. Refusals take a longer way: Refused asks
 * FThrottle whether a line may be written, and WriteHeld later tells how many were held back. It
 * is run by a further refusal, by FHeldTimer or by Stopped.
 */
#include "app/ServerLog.h"

#include "network/PeerAddress.h"
#include "network/TCustomWinSocket.h"
#include "runtime/EventLog.h"

#include <QTimer>

#include <algorithm>
#include <array>
#include <charconv>

using EventLog::Line;

namespace {

// The client's ADDRESS:PORT as UTF-8 ([ADDRESS]:PORT for IPv6), so that two clients from one
// address are told apart. Every read's line names it, so it is put together on the stack from
// the text the connection keeps of its address, without a copy of its own.
class PeerText {
public:
    explicit PeerText(const TCustomWinSocket& client)
    {
        const QString address = client.RemoteAddress();
        const int port = client.RemotePort();
        // Two brackets, a colon, five digits; past that (a long scope), Qt's own joining.
        constexpr qsizetype kRoom = sizeof FText - 8;
        // FText has 80 bytes and 8 are kept back, so an address of up to 72 characters fits.
        // Characters past ASCII also take the long way, since the loop below keeps one byte for
        // each.
        if (address.size() > kRoom
            || std::any_of(address.begin(), address.end(),
                           [](QChar character) { return character.unicode() >= 0x80; })) {
            FLong = PeerAddress::JoinPort(address, port).toUtf8();
            return;
        }
        const bool bracketed = address.contains(u':');
        char* at = FText.data();
        if (bracketed)
            *at++ = '[';
        for (const QChar character : address)
            *at++ = char(character.unicode());
        if (bracketed)
            *at++ = ']';
        *at++ = ':';
        // to_chars writes no terminating zero; FSize alone marks the end.
        at = std::to_chars(at, FText.data() + FText.size(), port).ptr;
        FSize = at - FText.data();
    }

    QByteArrayView View() const
    {
        // FLong is null unless the constructor took the long way. The view points into this object
        // and is good only while it lives.
        return FLong.isNull() ? QByteArrayView(FText.data(), FSize) : QByteArrayView(FLong);
    }

private:
    std::array<char, 80> FText;
    qsizetype FSize = 0;
    QByteArray FLong;
};

} // namespace

ServerLog::ServerLog() = default;
ServerLog::~ServerLog() = default;

void ServerLog::Listening(int port)
{
    Line("listening").Say("listening on port ").Number("port", port).Write();
}

void ServerLog::Stopped()
{
    if (!EventLog::Enabled())
        return;
    // What was held before the stop is told before it.
    WriteHeld(true);
    // WriteHeld(true) has taken every count, so it set no new timer and none is needed now.
    FHeldTimer.reset();
    Line("stopped").Say("stopped").Write();
}

void ServerLog::Connected(const TCustomWinSocket& client)
{
    if (!EventLog::Enabled())
        return;
    Line("connected").Say("connected ").Text("peer", PeerText(client).View()).Write();
}

void ServerLog::Received(const TCustomWinSocket& client, QByteArrayView bytes)
{
    if (!EventLog::Enabled())
        return;
    Line line("received");
    line.Say("received ")
        .Number("bytes", bytes.size())
        .Say(" bytes from ")
        .Text("peer", PeerText(client).View());
    if (EventLog::Contents())
        line.Say(": ").Bytes("text", bytes);
    line.Write();
}

void ServerLog::Disconnected(const TCustomWinSocket& client)
{
    if (!EventLog::Enabled())
        return;
    Line("disconnected").Say("disconnected ").Text("peer", PeerText(client).View()).Write();
}

void ServerLog::Refused(const PeerAddress& peer, Refusal reason)
{
    if (!EventLog::Enabled())
        return;
    // Counts whose second is over must go out first: Admit may open a new second for the same
    // reason, and the old count would then mix with the new one.
    WriteHeld(false);
    // With 13 refusals of one reason in a fifth of a second, ten get a line. The eleventh is held
    // and, when no timer is running, WriteHeld starts one; the three held come out later as one
    // refused_more entry.
    if (FThrottle.Admit(reason, RefusalThrottle::Clock::now()))
        Line("refused")
            .Say("refused ")
            .Text("peer", peer.TextWithPort())
            .Say(": ")
            .Text("reason", RefusalText(reason))
            .Write();
    else if (!FHeldTimer || !FHeldTimer->isActive())
        WriteHeld(false);
}

void ServerLog::WriteHeld(bool all)
{
    // One reading of the clock serves both for what is due and for the wait, so the two agree.
    const RefusalThrottle::Clock::time_point now = RefusalThrottle::Clock::now();
    for (const RefusalThrottle::Held& held : FThrottle.TakeHeld(now, all))
        Line("refused_more")
            .Say("refused ")
            .Number("count", held.Count)
            .Say(" more connections (")
            .Text("reason", RefusalText(held.Reason))
            .Say(")")
            .Write();
    // Asked after TakeHeld, so only counts still to come are left. With none, no timer is started,
    // and the log stays quiet until the next refusal.
    const std::optional<RefusalThrottle::Clock::time_point> next = FThrottle.NextDue();
    if (!next)
        return;
    if (!FHeldTimer) {
        FHeldTimer = std::make_unique<QTimer>();
        FHeldTimer->setSingleShot(true);
        FHeldTimer->setTimerType(Qt::PreciseTimer);
        // The timer belongs to this object and goes with it, so the callback cannot outlive this.
        QObject::connect(FHeldTimer.get(), &QTimer::timeout, [this] { WriteHeld(false); });
    }
    // Rounded up, so that the timer does not aim at a moment before the count is due: 0.4 ms left
    // becomes 1 ms.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now);
    FHeldTimer->start(std::max(wait, std::chrono::milliseconds(0)));
}

void ServerLog::HandshakeFailed(const PeerAddress& peer, const QString& reason)
{
    if (!EventLog::Enabled())
        return;
    Line("tls_handshake_failed")
        .Say("TLS handshake failed with ")
        .Text("peer", peer.TextWithPort())
        .Say(": ")
        .Text("reason", reason)
        .Write();
}

// Both numbers are fields of their own, so a start with fewer threads than asked, such as 3 of 4,
// can be found without reading the sentence.
void ServerLog::IoThreadsStarted(int started, int asked, const QString& reason)
{
    Line("io_threads")
        .Say("io threads: started ")
        .Number("started", started)
        .Say(" of ")
        .Number("asked", asked)
        .Say(" (")
        .Text("reason", reason)
        .Say(")")
        .Write();
}

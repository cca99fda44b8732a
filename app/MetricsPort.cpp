/*
 * Joins the HTTP text server to the metrics text and to the relay's access rules through callbacks
 * that hold this, so the object must stay in place while the server can call them.
 */
#include "app/MetricsPort.h"

#include "network/TServerWinSocket.h"
#include "runtime/Exceptions.h"

MetricsPort::MetricsPort(const TServerWinSocket& server, const Room* room,
                         std::chrono::system_clock::time_point started)
    : FRelay(server)
    , FText(server, room, started)
    , FServer("/metrics", MetricsText::kContentType, [this] { return FText.Text(); })
{ }

bool MetricsPort::Listen(const PeerAddress& address, QString* error)
{
    // Set before listening, so that no peer is met without it.
    FServer.SetAccess(
        [this](const PeerAddress& peer) { return FRelay.Access().Rules.Admits(peer); });
    try {
        FServer.Listen(address);
        return true;
    } catch (...) {
        *error = QStringLiteral("cannot listen for metrics on %1: %2")
                     .arg(address.TextWithPort(), ExceptionMessage(std::current_exception()));
        return false;
    }
}

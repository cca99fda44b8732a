#include "app/MetricsPort.h"

#include "runtime/Exceptions.h"

MetricsPort::MetricsPort(const TServerWinSocket& server, const Room* room,
                         std::chrono::system_clock::time_point started)
    : FText(server, room, started)
    , FServer("/metrics", MetricsText::kContentType, [this] { return FText.Text(); })
{ }

bool MetricsPort::Listen(const PeerAddress& address, const AccessList& rules, QString* error)
{
    FServer.SetAccess(rules);
    try {
        FServer.Listen(address);
        return true;
    } catch (...) {
        *error = QStringLiteral("cannot listen for metrics on %1: %2")
                     .arg(address.TextWithPort(), ExceptionMessage(std::current_exception()));
        return false;
    }
}

#pragma once

#include "app/MetricsText.h"
#include "network/HttpTextServer.h"

#include <QString>

// The port --metrics names: GET /metrics gives the program's figures (MetricsText), anything
// else 404. It listens at start and until the program ends, whether the relay listens or not.
class MetricsPort {
public:
    MetricsPort(const TServerWinSocket& server, const Room* room,
                std::chrono::system_clock::time_point started);

    // Listens at address, admitting whom rules admit; false with the reason in error.
    bool Listen(const PeerAddress& address, const AccessList& rules, QString* error);
    int LocalPort() const { return FServer.LocalPort(); }

private:
    MetricsText FText;
    HttpTextServer FServer;
};

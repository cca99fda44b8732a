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

    // Listens at address, admitting whom the server's access rules admit now, also once a
    // reload has changed them; false with the reason in error.
    bool Listen(const PeerAddress& address, QString* error);
    int LocalPort() const { return FServer.LocalPort(); }

private:
    const TServerWinSocket& FRelay;
    MetricsText FText;
    HttpTextServer FServer;
};

#pragma once

#include "network/PeerAddress.h"
#include "support/IgnoringObserver.h"

#include <QStringList>

// What a server reported of the connections it closed before they became clients: refusals
// ("127.0.0.2:51000: not allowed") and failed TLS handshakes ("127.0.0.2: <reason>"). The
// client events are the handlers' to record.
class ClosedBeforeOpen final : public IgnoringObserver {
public:
    void Refused(const PeerAddress& peer, Refusal reason) override
    {
        Refusals << peer.TextWithPort() + QStringLiteral(": ") + RefusalText(reason);
    }
    void HandshakeFailed(const PeerAddress& peer, const QString& reason) override
    {
        HandshakeFailures << peer.Text() + QStringLiteral(": ") + reason;
    }

    QStringList Refusals;
    QStringList HandshakeFailures;
};

#pragma once

#include "network/PeerAddress.h"
#include "network/ServerObserver.h"

#include <QStringList>

// What a server reported of the connections it closed before they became clients: refusals
// ("127.0.0.2:51000: not allowed") and failed TLS handshakes ("127.0.0.2: <reason>"). The
// client events are the handlers' to record.
class ClosedBeforeOpen final : public ServerObserver {
public:
    void Listening(int) override { }
    void Stopped() override { }
    void Connected(const TCustomWinSocket&) override { }
    void Received(const TCustomWinSocket&, QByteArrayView) override { }
    void Disconnected(const TCustomWinSocket&) override { }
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

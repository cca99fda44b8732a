#pragma once

#include "network/ServerObserver.h"

// The server's events as lines of the event log (--log): what the window would show, for an
// operator without a window to look at.
class ServerLog final : public ServerObserver {
public:
    void Listening(int port) override;
    void Stopped() override;
    void Connected(const TCustomWinSocket& client) override;
    void Received(const TCustomWinSocket& client, QByteArrayView bytes) override;
    void Disconnected(const TCustomWinSocket& client) override;
    void Refused(const PeerAddress& peer, Refusal reason) override;
    void HandshakeFailed(const PeerAddress& peer, const QString& reason) override;
    void IoThreadsStarted(int started, int asked, const QString& reason) override;
};

#pragma once

#include "network/ServerObserver.h"

// Tells the service manager that started the program (systemd's Type=notify) that it is ready,
// the first time the server listens: READY=1 in a datagram to the socket that NOTIFY_SOCKET
// names, a path or, after '@', an abstract name, as sd_notify(3) describes. Written to that
// protocol rather than linked to libsystemd, which the desktop program has no other use for.
// Without NOTIFY_SOCKET it does nothing.
class ServiceReadiness final : public ServerObserver {
public:
    void Listening(int port) override;
    void Stopped() override { }
    void Connected(const TCustomWinSocket&) override { }
    void Received(const TCustomWinSocket&, QByteArrayView) override { }
    void Disconnected(const TCustomWinSocket&) override { }
    void Refused(const PeerAddress&, Refusal) override { }

private:
    bool FReported = false;
};

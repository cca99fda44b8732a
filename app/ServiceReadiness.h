#pragma once

#include "network/PeerAddress.h"
#include "network/ServerObserver.h"

#include <QByteArray>
#include <QPointer>
#include <QTimer>
#include <vector>

// Speaks to the service manager that started the program (systemd's Type=notify), in datagrams
// to the socket that NOTIFY_SOCKET names, a path or, after '@', an abstract name, as
// sd_notify(3) describes. Written to that protocol rather than linked to libsystemd, which the
// desktop program has no other use for. Without NOTIFY_SOCKET it does nothing.
// - READY=1 the first time the server listens.
// - STATUS=, what it listens on and how many clients it holds, at most once a second.
// - WATCHDOG=1 from the event loop at half the interval that WATCHDOG_USEC gives (when
//   WATCHDOG_PID, if set, is this process), so that a loop that is stuck stops the pings and
//   the service manager restarts the program.
class ServiceReadiness final : public ServerObserver {
public:
    // The addresses the server listens on, for the status; none means every IPv4 interface.
    void SetAddresses(std::vector<PeerAddress> addresses) { FAddresses = std::move(addresses); }

    void Listening(int port) override;
    void Stopped() override;
    void Connected(const TCustomWinSocket&) override;
    void Received(const TCustomWinSocket&, QByteArrayView) override { }
    void Disconnected(const TCustomWinSocket&) override;
    void Refused(const PeerAddress&, Refusal) override { }

private:
    QByteArray Status() const;
    // Sends the status now, or once the second since the last one is over.
    void StatusChanged();
    void SendStatus();
    void StartWatchdog();

    std::vector<PeerAddress> FAddresses;
    int FPort = 0;
    bool FListening = false;
    int FClients = 0;
    bool FReported = false;
    bool FStatusDue = false;
    // Both belong to the application object, so that they end with its event loop.
    QPointer<QTimer> FStatusPause;
    QPointer<QTimer> FWatchdog;
};

#pragma once

#include "app/RefusalThrottle.h"
#include "network/ServerObserver.h"

#include <memory>

class QTimer;

// The server's events as lines of the event log (--log): what the window would show, for an
// operator without a window to look at. Refusals are throttled (RefusalThrottle): past the lines
// a second allows, "refused N more connections (REASON)" once the second is over. While the log
// is not enabled, nothing is built at all.
class ServerLog final : public ServerObserver {
public:
    ServerLog();
    ~ServerLog();

    void Listening(int port) override;
    void Stopped() override;
    void Connected(const TCustomWinSocket& client) override;
    void Received(const TCustomWinSocket& client, QByteArrayView bytes) override;
    void Disconnected(const TCustomWinSocket& client) override;
    void Refused(const PeerAddress& peer, Refusal reason) override;
    void HandshakeFailed(const PeerAddress& peer, const QString& reason) override;
    void IoThreadsStarted(int started, int asked, const QString& reason) override;

private:
    // Writes the held counts that are due (every one with all), and waits for the next.
    void WriteHeld(bool all);
    RefusalThrottle FThrottle;
    // Made when a count is first held, once the event loop runs.
    std::unique_ptr<QTimer> FHeldTimer;
};

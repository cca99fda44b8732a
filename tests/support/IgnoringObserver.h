#pragma once

#include "network/ServerObserver.h"

// A server observer that records nothing: a test's own observer overrides only the events it
// looks at.
class IgnoringObserver : public ServerObserver {
public:
    void Listening(int) override { }
    void Stopped() override { }
    void Connected(const TCustomWinSocket&) override { }
    void Received(const TCustomWinSocket&, QByteArrayView) override { }
    void Disconnected(const TCustomWinSocket&) override { }
    void Refused(const PeerAddress&, Refusal) override { }
};

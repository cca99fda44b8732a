/*
 * Turns one observer into many: an override wraps its arguments in a lambda, and Tell runs that on
 * the observers in list order, in the caller's thread, before the override returns.
 */
#pragma once

#include "network/ServerObserver.h"

#include <QList>
#include <initializer_list>

// Hands each of the server's events to several observers in turn, as the server takes one.
class ServerObservers final : public ServerObserver {
public:
    // Keeps the pointers without owning them, so the observers must outlive this object. None may
    // be null, since Tell dereferences them; an empty list makes an event do nothing.
    ServerObservers(std::initializer_list<ServerObserver*> observers)
        : FObservers(observers)
    { }

    void Listening(int port) override
    {
        Tell([&](ServerObserver& o) { o.Listening(port); });
    }
    void Stopped() override
    {
        Tell([](ServerObserver& o) { o.Stopped(); });
    }
    void Connected(const TCustomWinSocket& client) override
    {
        Tell([&](ServerObserver& o) { o.Connected(client); });
    }
    void Received(const TCustomWinSocket& client, QByteArrayView bytes) override
    {
        Tell([&](ServerObserver& o) { o.Received(client, bytes); });
    }
    void Disconnected(const TCustomWinSocket& client) override
    {
        Tell([&](ServerObserver& o) { o.Disconnected(client); });
    }
    void Refused(const PeerAddress& peer, Refusal reason) override
    {
        Tell([&](ServerObserver& o) { o.Refused(peer, reason); });
    }
    void HandshakeFailed(const PeerAddress& peer, const QString& reason) override
    {
        Tell([&](ServerObserver& o) { o.HandshakeFailed(peer, reason); });
    }
    void IoThreadsStarted(int started, int asked, const QString& reason) override
    {
        Tell([&](ServerObserver& o) { o.IoThreadsStarted(started, asked, reason); });
    }

private:
    // The lambdas capture by reference, which holds because event is run here and never stored. An
    // exception from one observer leaves the loop, and those after it miss the event.
    template <class Event> void Tell(const Event& event)
    {
        for (ServerObserver* observer : FObservers)
            event(*observer);
    }

    QList<ServerObserver*> FObservers;
};

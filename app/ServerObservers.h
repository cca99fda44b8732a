#pragma once

#include "network/ServerObserver.h"

#include <QList>
#include <initializer_list>

// Hands each of the server's events to several observers in turn, as the server takes one.
class ServerObservers final : public ServerObserver {
public:
    ServerObservers(std::initializer_list<ServerObserver*> observers)
        : FObservers(observers)
    { }

    void Listening(int port) override
    {
        for (ServerObserver* observer : FObservers)
            observer->Listening(port);
    }
    void Stopped() override
    {
        for (ServerObserver* observer : FObservers)
            observer->Stopped();
    }
    void Connected(const TCustomWinSocket& client) override
    {
        for (ServerObserver* observer : FObservers)
            observer->Connected(client);
    }
    void Received(const TCustomWinSocket& client, QByteArrayView bytes) override
    {
        for (ServerObserver* observer : FObservers)
            observer->Received(client, bytes);
    }
    void Disconnected(const TCustomWinSocket& client) override
    {
        for (ServerObserver* observer : FObservers)
            observer->Disconnected(client);
    }
    void Refused(const PeerAddress& peer, Refusal reason) override
    {
        for (ServerObserver* observer : FObservers)
            observer->Refused(peer, reason);
    }
    void HandshakeFailed(const PeerAddress& peer, const QString& reason) override
    {
        for (ServerObserver* observer : FObservers)
            observer->HandshakeFailed(peer, reason);
    }

private:
    QList<ServerObserver*> FObservers;
};

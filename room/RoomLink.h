#pragma once

#include "room/Backoff.h"
#include "room/HostLookup.h"
#include "room/RedisConnection.h"
#include "room/RedisUrl.h"

#include <QObject>
#include <QTimer>

// The relay's link to the room: one connection that publishes and one subscribed to the
// channel, to the same Redis server. It is up once both are ready; the first failure of either
// takes both down, and it tries again after a wait that grows (Backoff) until it is up again.
// A host name is looked up at each try, off the event loop (HostLookup).
class RoomLink final : public QObject {
    Q_OBJECT

public:
    // resolver looks host names up; the system's unless given.
    RoomLink(RedisAddress address, QByteArray password, HostLookup::Resolver resolver = {},
             QObject* parent = nullptr);

    const RedisAddress& Address() const { return FAddress; }
    // Begins the first try.
    void Start();
    bool Up() const { return FUp; }
    // Sends payload to every relay of the room, this one included; false when the link is down.
    bool Publish(const QByteArray& payload);
    // Takes the link down now, as a failure would, and tries again later.
    void Drop(const QString& reason);

signals:
    void Linked();
    // The link was up and is down now.
    void LinkLost(const QString& reason);
    // A try to link failed; the next one begins after wait.
    void TryFailed(const QString& reason, std::chrono::milliseconds wait);
    // A message that came on the channel, from any relay, in the order Redis sent them.
    void Message(const QByteArray& payload);
    // Redis took the oldest publish not yet answered.
    void Published();

private:
    void Try();
    void Open(const QByteArray& host);
    void ConnectionReady();
    void ConnectionLost(const QString& reason);

    RedisAddress FAddress;
    RedisConnection FPublisher;
    RedisConnection FSubscriber;
    HostLookup FLookup;
    Backoff FBackoff;
    QTimer FRetry;
    bool FUp = false;
    bool FTrying = false;
};

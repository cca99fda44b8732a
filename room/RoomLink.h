#pragma once

#include "room/Backoff.h"
#include "room/HostLookup.h"
#include "room/RedisConnection.h"
#include "room/RedisUrl.h"
#include "room/SentinelLocator.h"
#include "room/SentinelWatch.h"

#include <QObject>
#include <QTimer>
#include <memory>

// The relay's link to the room: one connection that publishes and one subscribed to the
// channel, to the same Redis server. It is up once both are ready; the first failure of either
// takes both down, and it tries again after a wait that grows (Backoff) until it is up again.
// A host name is looked up at each try, off the event loop (HostLookup).
//
// Through sentinels, each try first asks them where the master is (SentinelLocator) and links
// only to a server that says it is a master; and one sentinel is listened to for a failover
// (SentinelWatch), on which the link goes to the new master at once, without a wait.
class RoomLink final : public QObject {
    Q_OBJECT

public:
    // resolver looks host names up; the system's unless given. sentinelPassword is for the
    // sentinels, password for the Redis server.
    RoomLink(RoomAddress room, QByteArray password, QByteArray sentinelPassword = {},
             HostLookup::Resolver resolver = {}, QObject* parent = nullptr);
    ~RoomLink() override;

    // The Redis server linked to or tried: through sentinels, the master they named last
    // (no host before they named one).
    const RedisAddress& Address() const { return FAddress; }
    const RoomAddress& Room() const { return FRoom; }
    // The server tried, as the log names it: before the sentinels named one, the room.
    QString TriedText() const;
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
    // The sentinels name another master than before, at address (HOST:PORT).
    void Moved(const QString& master, const QString& address);

private:
    void Try();
    void Open(const QByteArray& host);
    void Located(const QByteArray& host, int port);
    void Switched(const QByteArray& host, int port);
    // Takes host and port as the master's; true when it is another one than before.
    bool NoteMaster(const QByteArray& host, int port);
    void ConnectionReady();
    void ConnectionLost(const QString& reason);
    void CloseAll();

    RoomAddress FRoom;
    RedisAddress FAddress;
    RedisConnection FPublisher;
    RedisConnection FSubscriber;
    HostLookup FLookup;
    std::unique_ptr<SentinelLocator> FLocator;
    std::unique_ptr<SentinelWatch> FWatch;
    Backoff FBackoff;
    QTimer FRetry;
    bool FUp = false;
    bool FTrying = false;
};

/*
 * Runs the link as a cycle of tries: Try asks the sentinels or goes straight to the host lookup,
 * Open connects the subscriber and then the publisher, and ConnectionReady ends the try once both
 * are ready. A failure along the way ends in ConnectionLost, which closes everything and arms
 * FRetry for the next Try. FTrying and FUp carry the state between these steps; with both false
 * after a failure, the link is waiting for FRetry.
 */
#include "room/RoomLink.h"

RoomLink::RoomLink(RoomAddress room, QByteArray password, QByteArray sentinelPassword,
                   HostLookup::Resolver resolver, QObject* parent)
    : QObject(parent)
    , FRoom(std::move(room))
    , FAddress(FRoom.Redis)
    , FPublisher(RedisConnection::Role::Publisher, FAddress, password)
    , FSubscriber(RedisConnection::Role::Subscriber, FAddress, password)
    , FLookup(resolver)
{
    connect(&FLookup, &HostLookup::Found, this, &RoomLink::Open);
    connect(&FLookup, &HostLookup::Failed, this, &RoomLink::ConnectionLost);
    FRetry.setSingleShot(true);
    connect(&FRetry, &QTimer::timeout, this, &RoomLink::Try);
    for (RedisConnection* connection : {&FPublisher, &FSubscriber}) {
        connect(connection, &RedisConnection::Ready, this, &RoomLink::ConnectionReady);
        connect(connection, &RedisConnection::Lost, this, &RoomLink::ConnectionLost);
    }
    connect(&FSubscriber, &RedisConnection::Message, this, &RoomLink::Message);
    connect(&FPublisher, &RedisConnection::Published, this, &RoomLink::Published);
    // Without sentinels FLocator and FWatch stay null, which is what the other methods test to
    // tell the two cases apart.
    if (!FRoom.ThroughSentinels())
        return;
    // The sentinels name the host; a replica there would take lines and pass them on to no
    // relay that listens on the master.
    FAddress.Host.clear();
    FPublisher.SetMasterOnly(true);
    FSubscriber.SetMasterOnly(true);
    FLocator = std::make_unique<SentinelLocator>(FRoom.Sentinels, FRoom.Master, sentinelPassword,
                                                 resolver);
    connect(FLocator.get(), &SentinelLocator::Located, this, &RoomLink::Located);
    connect(FLocator.get(), &SentinelLocator::Failed, this, &RoomLink::ConnectionLost);
    FWatch = std::make_unique<SentinelWatch>(FRoom.Sentinels, FRoom.Master, sentinelPassword,
                                             resolver);
    connect(FWatch.get(), &SentinelWatch::Switched, this, &RoomLink::Switched);
}

RoomLink::~RoomLink() = default;

QString RoomLink::TriedText() const
{
    return FAddress.Host.isEmpty() ? FRoom.Text() : FAddress.Text();
}

void RoomLink::Start()
{
    if (FWatch)
        FWatch->Start();
    Try();
}

void RoomLink::Try()
{
    // Set before anything is asked: ConnectionLost ignores a failure while both flags are false,
    // and then no retry would be armed.
    FTrying = true;
    if (FLocator)
        FLocator->Ask();
    else
        FLookup.Resolve(FAddress.Host);
}

void RoomLink::Open(const QByteArray& host)
{
    FSubscriber.Open(host, FAddress.Port);
    // A failure at once has already scheduled the next try.
    if (FTrying)
        FPublisher.Open(host, FAddress.Port);
}

void RoomLink::Located(const QByteArray& host, int port)
{
    if (!FTrying)
        return;
    NoteMaster(host, port);
    FLookup.Resolve(FAddress.Host);
}

void RoomLink::Switched(const QByteArray& host, int port)
{
    // Noted even while the link is up, so that FAddress follows the master. News of the address
    // already linked to changes nothing, but during a try or a wait it still starts a new try at
    // once.
    const bool moved = NoteMaster(host, port);
    if (FUp && !moved)
        return; // linked to the new master already
    // To the master the sentinel named, at once: the other sentinels may not know it yet.
    CloseAll();
    // A retry left pending would start a second try on top of this one.
    FRetry.stop();
    const bool wasUp = std::exchange(FUp, false);
    FTrying = true;
    if (wasUp)
        emit LinkLost(QStringLiteral("%1 moved").arg(QString::fromUtf8(FRoom.Master)));
    FLookup.Resolve(FAddress.Host);
}

bool RoomLink::NoteMaster(const QByteArray& host, int port)
{
    // The first master named is no move: it returns true like a later change, but Moved is not
    // emitted for it.
    const bool known = !FAddress.Host.isEmpty();
    if (known && FAddress.Host == host && FAddress.Port == port)
        return false;
    FAddress.Host = host;
    FAddress.Port = port;
    if (known)
        emit Moved(QString::fromUtf8(FRoom.Master), RedisEndpoint {host, port}.Text());
    return true;
}

bool RoomLink::Publish(const QByteArray& payload)
{
    // FUp is tested as well because the publisher can be ready before the subscriber is, and a
    // line sent then might not come back to this relay.
    return FUp && FPublisher.Publish(payload);
}

void RoomLink::Drop(const QString& reason)
{
    ConnectionLost(reason);
}

void RoomLink::ConnectionReady()
{
    if (FUp || !FPublisher.IsReady() || !FSubscriber.IsReady())
        return;
    FTrying = false;
    FUp = true;
    // Reset only once both connections are ready, so a server that accepts just one of them still
    // meets growing waits.
    FBackoff.Reset();
    emit Linked();
}

void RoomLink::CloseAll()
{
    if (FLocator)
        FLocator->Cancel();
    FLookup.Cancel();
    FPublisher.Close();
    FSubscriber.Close();
}

void RoomLink::ConnectionLost(const QString& reason)
{
    if (!FUp && !FTrying)
        return; // the other connection's failure, already handled
    CloseAll();
    // The flags and the timer are settled before either signal goes out, so a slot sees the link
    // down and the next try scheduled.
    const bool wasUp = std::exchange(FUp, false);
    FTrying = false;
    const std::chrono::milliseconds wait = FBackoff.Next();
    FRetry.start(wait);
    if (wasUp)
        emit LinkLost(reason);
    else
        emit TryFailed(reason, wait);
}

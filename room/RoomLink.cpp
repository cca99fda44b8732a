#include "room/RoomLink.h"

RoomLink::RoomLink(RedisAddress address, QByteArray password, HostLookup::Resolver resolver,
                   QObject* parent)
    : QObject(parent)
    , FAddress(address)
    , FPublisher(RedisConnection::Role::Publisher, address, password)
    , FSubscriber(RedisConnection::Role::Subscriber, address, password)
    , FLookup(std::move(resolver))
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
}

void RoomLink::Start()
{
    Try();
}

void RoomLink::Try()
{
    FTrying = true;
    if (HostLookup::IsAddress(FAddress.Host))
        Open(FAddress.Host);
    else
        FLookup.Start(FAddress.Host);
}

void RoomLink::Open(const QByteArray& host)
{
    FSubscriber.Open(host);
    // A failure at once has already scheduled the next try.
    if (FTrying)
        FPublisher.Open(host);
}

bool RoomLink::Publish(const QByteArray& payload)
{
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
    FBackoff.Reset();
    emit Linked();
}

void RoomLink::ConnectionLost(const QString& reason)
{
    if (!FUp && !FTrying)
        return; // the other connection's failure, already handled
    FLookup.Cancel();
    FPublisher.Close();
    FSubscriber.Close();
    const bool wasUp = std::exchange(FUp, false);
    FTrying = false;
    const std::chrono::milliseconds wait = FBackoff.Next();
    FRetry.start(wait);
    if (wasUp)
        emit LinkLost(reason);
    else
        emit TryFailed(reason, wait);
}

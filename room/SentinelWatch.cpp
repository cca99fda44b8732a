/*
 * Keeps a subscription to the sentinel at FNext: Lost moves on to the next one and arms FRetry,
 * Try opens it, and Ready resets the wait. Heard turns a message about FMaster into Switched.
 */
#include "room/SentinelWatch.h"

SentinelWatch::SentinelWatch(std::vector<RedisEndpoint> sentinels, QByteArray master,
                             QByteArray password, HostLookup::Resolver resolver, QObject* parent)
    : QObject(parent)
    , FSentinels(std::move(sentinels))
    , FMaster(std::move(master))
    , FSubscriber(RedisConnection::Role::Subscriber, RedisAddress {{}, 0, kChannel},
                  std::move(password), std::move(resolver))
{
    FRetry.setSingleShot(true);
    connect(&FRetry, &QTimer::timeout, this, &SentinelWatch::Try);
    RedisConnection& connection = FSubscriber.Connection();
    connect(&connection, &RedisConnection::Ready, this, [this] { FBackoff.Reset(); });
    connect(&FSubscriber, &SentinelConnection::Lost, this, &SentinelWatch::Lost);
    connect(&connection, &RedisConnection::Message, this, &SentinelWatch::Heard);
}

void SentinelWatch::Start()
{
    Try();
}

void SentinelWatch::Try()
{
    FSubscriber.Open(FSentinels[FNext]);
}

void SentinelWatch::Lost()
{
    FSubscriber.Close();
    // With three sentinels, 2 is followed by 0. The list must not be empty, since the remainder
    // would then divide by zero.
    FNext = (FNext + 1) % FSentinels.size();
    FRetry.start(FBackoff.Next());
}

// "MASTER OLD-HOST OLD-PORT NEW-HOST NEW-PORT"
void SentinelWatch::Heard(const QByteArray& payload)
{
    const QByteArrayList words = payload.split(' ');
    if (words.size() != 5 || words[0] != FMaster)
        return;
    bool number = false;
    const int port = words[4].toInt(&number);
    if (number && port >= 1 && port <= 65535 && !words[3].isEmpty())
        emit Switched(words[3], port);
}

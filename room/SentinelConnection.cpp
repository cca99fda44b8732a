/*
 * Looks up a sentinel's host and then opens the connection to the address found; a failure of
 * either step leaves by the same Lost signal.
 */
#include "room/SentinelConnection.h"

SentinelConnection::SentinelConnection(RedisConnection::Role role, RedisAddress address,
                                       QByteArray password, HostLookup::Resolver resolver,
                                       QObject* parent)
    : QObject(parent)
    , FConnection(role, std::move(address), std::move(password))
    , FLookup(std::move(resolver))
{
    connect(&FConnection, &RedisConnection::Lost, this, &SentinelConnection::Lost);
    connect(&FLookup, &HostLookup::Found, this,
            [this](const QByteArray& address) { FConnection.Open(address, FPort); });
    connect(&FLookup, &HostLookup::Failed, this, &SentinelConnection::Lost);
}

void SentinelConnection::Open(const RedisEndpoint& sentinel)
{
    // The lookup answers with an address alone, so the port waits here for the lambda above;
    // another Open replaces it.
    FPort = sentinel.Port;
    FLookup.Resolve(sentinel.Host);
}

void SentinelConnection::Close()
{
    FLookup.Cancel();
    FConnection.Close();
}

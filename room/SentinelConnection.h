#pragma once

#include "room/HostLookup.h"
#include "room/RedisConnection.h"
#include "room/RedisUrl.h"

#include <QByteArray>
#include <QObject>
#include <QString>

// A connection to one sentinel at a time, whose host name is looked up first, off the event loop
// (HostLookup); a lookup that fails is a Lost like the connection's own. Which sentinel comes
// next is the owner's to choose.
class SentinelConnection final : public QObject {
    Q_OBJECT

public:
    SentinelConnection(RedisConnection::Role role, RedisAddress address, QByteArray password,
                       HostLookup::Resolver resolver = {}, QObject* parent = nullptr);

    // For its question and its answers, Ready and messages.
    RedisConnection& Connection() { return FConnection; }
    // Connects to sentinel, once its host is an address.
    void Open(const RedisEndpoint& sentinel);
    // Gives up the lookup and drops the connection, without a report.
    void Close();

signals:
    void Lost(const QString& reason);

private:
    RedisConnection FConnection;
    HostLookup FLookup;
    int FPort = 0; // the port of the sentinel whose host is looked up
};

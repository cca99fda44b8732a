#pragma once

#include <QByteArray>
#include <QString>
#include <variant>
#include <vector>

// Where the room meets: a Redis server and the channel on it.
struct RedisAddress {
    static constexpr int kDefaultPort = 6379;
    static inline const QByteArray kDefaultChannel = QByteArrayLiteral("vornel");

    QByteArray Host; // a name or an address, IPv6 without its brackets
    int Port = kDefaultPort;
    QByteArray Channel = kDefaultChannel;

    // HOST:PORT/CHANNEL, as the log names the room (an IPv6 host in brackets).
    QString Text() const;
};

// Reads redis://HOST[:PORT][/CHANNEL]. A password never goes in it: a URL with a user part is
// refused, so that a secret typed there is not left in the process list. Gives the address, or
// the reason the text is not one.
std::variant<RedisAddress, QString> ParseRedisUrl(const QString& url);

// One Redis server or sentinel, as HOST:PORT.
struct RedisEndpoint {
    QByteArray Host; // a name or an address, IPv6 without its brackets
    int Port = 0;

    QString Text() const;
};

// Where the room meets: one Redis server named in the URL, or a master that sentinels name.
struct RoomAddress {
    static constexpr int kDefaultSentinelPort = 26379;

    // The server and the channel; through sentinels, the channel alone until they name the
    // master.
    RedisAddress Redis;
    std::vector<RedisEndpoint> Sentinels; // empty: Redis is the server
    QByteArray Master; // the name the sentinels know the master by

    bool ThroughSentinels() const { return !Sentinels.empty(); }
    // As the log names the room: HOST:PORT/CHANNEL, or MASTER/CHANNEL and the sentinels.
    QString Text() const;
};

// Reads redis://HOST[:PORT][/CHANNEL] (as ParseRedisUrl) or
// redis-sentinel://HOST[:PORT][,HOST[:PORT]...]/MASTER[/CHANNEL], with the sentinels' port 26379
// unless given. Gives the address, or the reason the text is not one; a user or password is
// refused, as by ParseRedisUrl.
std::variant<RoomAddress, QString> ParseRoomUrl(const QString& url);

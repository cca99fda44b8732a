#pragma once

#include <QByteArray>
#include <QString>
#include <variant>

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

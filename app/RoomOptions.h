#pragma once

#include "room/RedisUrl.h"

#include <QByteArray>
#include <QString>
#include <optional>

// What --redis, --redis-password-file and VORNEL_REDIS_PASSWORD ask: the room to join and the
// password its Redis server wants, if any.
struct RoomOptions {
    RedisAddress Address;
    QByteArray Password; // empty: none
};

// Reads the URL and the password: from the file when one is named (without one trailing line
// end), else from the environment's passwordVariable (which may be unset). Gives the options, or
// nullopt with error saying in one line, in words that never hold the password, why they cannot
// be read.
std::optional<RoomOptions> ReadRoomOptions(const QString& url,
                                           const std::optional<QString>& passwordFile,
                                           const std::optional<QByteArray>& passwordVariable,
                                           QString* error);

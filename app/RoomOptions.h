#pragma once

#include "room/RedisUrl.h"
#include "room/RoomSecrets.h"

#include <QByteArray>
#include <QString>
#include <optional>

// What --redis, --redis-password-file, --redis-sentinel-password-file, --room-key-file and the
// password variables ask: the room to join, the passwords its Redis server and its sentinels
// want, if any, and the room's key, if any.
struct RoomOptions {
    RoomAddress Address;
    RoomSecrets Secrets;
};

// Where each of the room's options comes from: the options given, and the environment.
struct RoomOptionSources {
    QString Url;
    std::optional<QString> PasswordFile;
    std::optional<QByteArray> PasswordVariable; // unset: none
    std::optional<QString> SentinelPasswordFile;
    std::optional<QByteArray> SentinelPasswordVariable;
    std::optional<QString> KeyFile;
};

// The room's key may be no shorter than this, and no longer than that.
constexpr qsizetype kShortestRoomKey = 32;
constexpr qsizetype kLongestRoomKey = 1024;

// Reads the URL, each password from its file when one is named (without one trailing line end),
// else from its variable, and the key from its file (a regular file of kShortestRoomKey to
// kLongestRoomKey bytes that only its owner may read, taken as it is). Gives the options, or
// nullopt with error saying in one line, in words that never hold a password or the key, why
// they cannot be read.
std::optional<RoomOptions> ReadRoomOptions(const RoomOptionSources& sources, QString* error);

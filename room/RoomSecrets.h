#pragma once

#include <QByteArray>

// What a relay needs to be let into the room and to speak in it; none of it is ever logged.
struct RoomSecrets {
    QByteArray Password; // the Redis server's; empty: none
    QByteArray SentinelPassword; // the sentinels'; empty: none
    // The room's key, the same on every relay: envelopes are signed with it and checked
    // against it. Empty: envelopes are neither.
    QByteArray Key;
};

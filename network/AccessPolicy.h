#pragma once

#include "network/AccessRule.h"

#include <QString>
#include <cstdint>

// Why a connection was closed as soon as it was accepted, or (OriginNotAllowed) why a browser's
// WebSocket was refused before it became a client: its page is of an origin not allowed.
enum class Refusal : std::uint8_t {
    NotAllowed,
    TooManyClients,
    TooManyFromAddress,
    OriginNotAllowed
};

// As the log writes it: "not allowed", "too many clients", "too many from this address",
// "origin not allowed".
QString RefusalText(Refusal reason);

// Who a server admits and how fast it reads them. Zero means no limit; with everything left as
// it is, everyone is admitted and read as fast as they send.
struct AccessPolicy {
    AccessList Rules;
    // Open connections in all.
    int MaxClients = 0;
    // Open connections from one address.
    int MaxPerAddress = 0;
    // Reads per second of one connection; up to this many may come at once after a pause.
    int MaxRate = 0;
};

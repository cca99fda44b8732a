#pragma once

#include "network/PeerAddress.h"

#include <QString>
#include <optional>

// The address and port of --metrics: "ADDRESS:PORT" with an IPv4 literal, "[ADDRESS]:PORT" with
// an IPv6 one, the port from 0 (the system's choice) to 65535. Nothing, with error as "WHERE:
// 'TEXT' is not ADDRESS:PORT", for anything else.
std::optional<PeerAddress> ReadMetricsAddress(const QString& text, const QString& where,
                                              QString* error);

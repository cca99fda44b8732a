#pragma once

#include "network/internal/LayerOnly.h"

#include "network/ServerCounters.h"

#include <optional>

// Why a connection ends, as the server's figures count it, and whether they have counted it.
class ConnectionEnd {
public:
    // The first reason decided wins, but for the client's own end of stream, which whatever
    // cuts off what still waits for it replaces.
    void For(DisconnectCause cause) noexcept
    {
        if (!FCause || *FCause == DisconnectCause::Client)
            FCause = cause;
    }
    DisconnectCause Cause() const { return FCause.value_or(DisconnectCause::Error); }

    // Its end is in the figures.
    bool Counted = false;

private:
    std::optional<DisconnectCause> FCause; // until an end is decided
};

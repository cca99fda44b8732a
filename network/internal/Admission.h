#pragma once

#include "network/internal/LayerOnly.h"

#include "network/AccessPolicy.h"
#include "network/PeerAddress.h"

#include <optional>
#include <string>
#include <unordered_map>

// The decision on each accepted connection: the access list first, then the limits against the
// connections open now. It keeps the open count per address itself, only while there is a
// per-address limit to keep it for.
class Admission {
public:
    void SetPolicy(const AccessPolicy& policy);
    const AccessPolicy& Policy() const { return FPolicy; }

    // Why peer is refused with openInAll connections open, or nullopt when it is admitted.
    std::optional<Refusal> Decide(const PeerAddress& peer, int openInAll) const;
    // A connection from peer was opened (+1) or stopped counting as open (-1).
    void CountOpen(const PeerAddress& peer, int change);
    // Open connections from peer's address, as counted (0 without a per-address limit).
    int OpenFrom(const PeerAddress& peer) const;
    void Reset() { FOpenFrom.clear(); }

private:
    AccessPolicy FPolicy;
    std::unordered_map<std::string, int> FOpenFrom;
};

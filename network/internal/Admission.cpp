/*
 * Tests a peer against the rules, then the total limit, then the per-address one, where a limit of
 * 0 or less is off.
 */
#include "network/internal/Admission.h"

void Admission::SetPolicy(const AccessPolicy& policy)
{
    FPolicy = policy;
    FOpenFrom.clear();
}

std::optional<Refusal> Admission::Decide(const PeerAddress& peer, int openInAll) const
{
    if (!FPolicy.Rules.Admits(peer))
        return Refusal::NotAllowed;
    if (FPolicy.MaxClients > 0 && openInAll >= FPolicy.MaxClients)
        return Refusal::TooManyClients;
    if (FPolicy.MaxPerAddress > 0 && OpenFrom(peer) >= FPolicy.MaxPerAddress)
        return Refusal::TooManyFromAddress;
    return std::nullopt;
}

void Admission::CountOpen(const PeerAddress& peer, int change)
{
    if (FPolicy.MaxPerAddress <= 0)
        return;
    const auto [at, added] = FOpenFrom.try_emplace(peer.HostKey(), 0);
    at->second += change;
    // Dropping the entry at zero keeps the map to addresses still counted; a -1 for an address
    // without an entry also leaves nothing behind.
    if (at->second <= 0)
        FOpenFrom.erase(at);
}

int Admission::OpenFrom(const PeerAddress& peer) const
{
    const auto found = FOpenFrom.find(peer.HostKey());
    return found == FOpenFrom.end() ? 0 : found->second;
}

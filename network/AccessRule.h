#pragma once

#include "network/PeerAddress.h"

#include <QString>
#include <optional>
#include <vector>

// One rule of an access list: an address, or an address with a prefix length that names a
// network (10.0.0.0/8, 2001:db8::/32). An address alone names itself only.
class AccessRule {
public:
    // The rule in text, or nullopt with error saying why not (not an address, a prefix length
    // out of range for its family, or a NUL byte anywhere in the text).
    static std::optional<AccessRule> Parse(const QString& text, QString* error = nullptr);

    // Whether peer lies in the rule's network. IPv4 and IPv6 rules match their own family only
    // (an IPv4 peer on a dual-stack socket is IPv4); a rule with a scope matches that scope only.
    bool Matches(const PeerAddress& peer) const;
    int PrefixLength() const { return FPrefix; }

private:
    PeerAddress FBase;
    int FPrefix = 0;
};

// Who may connect: a peer matching any deny rule is refused; when there are allow rules, so is
// one that matches none of them.
class AccessList {
public:
    void Allow(const AccessRule& rule) { FAllow.push_back(rule); }
    void Deny(const AccessRule& rule) { FDeny.push_back(rule); }
    bool Admits(const PeerAddress& peer) const;
    bool Empty() const { return FAllow.empty() && FDeny.empty(); }

private:
    std::vector<AccessRule> FAllow;
    std::vector<AccessRule> FDeny;
};

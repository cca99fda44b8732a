#include "network/AccessRule.h"

#include <algorithm>

namespace {

// The mapped prefix of an IPv4 address written as ::ffff:a.b.c.d is this many bits.
constexpr int kMappedBits = 96;

bool PrefixesEqual(const std::uint8_t* a, const std::uint8_t* b, int bits)
{
    const int whole = bits / 8;
    if (!std::equal(a, a + whole, b))
        return false;
    const int rest = bits % 8;
    // Stopping here also keeps a full-length prefix in bounds: for /128, whole is 16, one past the
    // last address byte.
    if (rest == 0)
        return true;
    const auto mask = std::uint8_t(0xFF << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

} // namespace

std::optional<AccessRule> AccessRule::Parse(const QString& text, QString* error)
{
    auto fail = [&](const QString& why) -> std::optional<AccessRule> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    // The address would be read up to the NUL only, and the rest of the text dropped unseen.
    if (text.contains(QChar(u'\0')))
        return fail(QStringLiteral("a NUL byte in a rule"));
    const QString trimmed = text.trimmed();
    const qsizetype slash = trimmed.indexOf(u'/');
    const QString addressText = slash < 0 ? trimmed : trimmed.left(slash);
    const std::optional<PeerAddress> base = PeerAddress::Parse(addressText);
    if (!base)
        return fail(QStringLiteral("'%1' is not an address").arg(addressText));
    AccessRule rule;
    rule.FBase = *base;
    rule.FPrefix = base->BitLength();
    if (slash < 0)
        return rule;
    bool isNumber = false;
    const QString lengthText = trimmed.mid(slash + 1);
    int length = lengthText.toInt(&isNumber, 10);
    // Written as an IPv6 network but read as IPv4: the mapped prefix is not part of the rule.
    const bool writtenAsIPv6 = addressText.contains(u':');
    if (isNumber && writtenAsIPv6 && !base->IsIPv6())
        length -= kMappedBits;
    if (!isNumber || !lengthText.front().isDigit() || length < 0 || length > base->BitLength())
        return fail(
            QStringLiteral("'%1' is not a prefix length for %2").arg(lengthText, addressText));
    rule.FPrefix = length;
    return rule;
}

bool AccessRule::Matches(const PeerAddress& peer) const
{
    if (peer.AddressFamily() != FBase.AddressFamily())
        return false;
    if (FBase.Scope() != 0 && FBase.Scope() != peer.Scope())
        return false;
    return PrefixesEqual(peer.Bytes(), FBase.Bytes(), FPrefix);
}

bool AccessList::Admits(const PeerAddress& peer) const
{
    auto matches = [&](const AccessRule& rule) { return rule.Matches(peer); };
    if (std::any_of(FDeny.begin(), FDeny.end(), matches))
        return false;
    return FAllow.empty() || std::any_of(FAllow.begin(), FAllow.end(), matches);
}

/*
 * Converts addresses between socket structures, text and raw network-order bytes. Parsed text is
 * first put into a socket structure and then goes through FromSocket, so typed and accepted
 * addresses get the same folding of mapped IPv6 into IPv4. Only the first Size() bytes of FBytes
 * belong to the address.
 */
#include "network/PeerAddress.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

namespace {

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsMapped(const std::uint8_t* bytes)
{
    return std::memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) == 0;
}

// inet_ntop writes ::a.b.c.d for an address whose first 96 bits are zero, the old
// IPv4-compatible form; RFC 5952 keeps that notation for the mapped prefix only.
QString IPv6Text(const std::uint8_t* bytes)
{
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, bytes, text, sizeof text);
    const bool compatible = std::all_of(bytes, bytes + 12, [](std::uint8_t b) { return b == 0; });
    // Without a dot the text is already in hexadecimal form, as for :: and ::1, and can be
    // returned as it is.
    if (!compatible || !std::strchr(text, '.'))
        return QString::fromLatin1(text);
    // Rebuilds the last 32 bits as two hexadecimal groups: bytes 1, 2, 3, 4 give 0x0102 and
    // 0x0304, hence ::102:304.
    const unsigned high = unsigned(bytes[12]) << 8 | bytes[13];
    const unsigned low = unsigned(bytes[14]) << 8 | bytes[15];
    return QStringLiteral("::%1:%2").arg(high, 0, 16).arg(low, 0, 16);
}

QString ScopeText(std::uint32_t scope)
{
    char name[IF_NAMESIZE] = {};
    // The lookup fails when no interface has this index, for instance after it was removed; the
    // number is then used instead.
    if (::if_indextoname(scope, name))
        return QString::fromLocal8Bit(name);
    return QString::number(scope);
}

} // namespace

PeerAddress PeerAddress::FromSocket(const sockaddr_storage& address)
{
    PeerAddress peer;
    // A new PeerAddress is already IPv4 with scope 0, so this branch sets only the address and
    // port.
    if (address.ss_family != AF_INET6) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        std::memcpy(peer.FBytes.data(), &v4.sin_addr, 4);
        peer.FPort = ntohs(v4.sin_port);
        return peer;
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&v6.sin6_addr);
    peer.FPort = ntohs(v6.sin6_port);
    if (IsMapped(bytes)) {
        std::memcpy(peer.FBytes.data(), bytes + 12, 4);
        return peer;
    }
    peer.FFamily = Family::IPv6;
    std::memcpy(peer.FBytes.data(), bytes, 16);
    peer.FScope = v6.sin6_scope_id;
    return peer;
}

std::optional<PeerAddress> PeerAddress::Parse(const QString& text)
{
    QByteArray literal = text.toLocal8Bit();
    if (literal.startsWith('[') && literal.endsWith(']'))
        literal = literal.mid(1, literal.size() - 2);
    sockaddr_storage address {};
    // An IPv6 literal has at least one colon and a dotted IPv4 address has none, so this settles
    // the family.
    if (!literal.contains(':')) {
        // inet_pton, not getaddrinfo: only the four-part dotted form is an address here.
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        v4.sin_family = AF_INET;
        if (::inet_pton(AF_INET, literal.constData(), &v4.sin_addr) != 1)
            return std::nullopt;
        return FromSocket(address);
    }
    // getaddrinfo for IPv6: it also reads a %scope, by interface name or number.
    addrinfo hints {};
    hints.ai_family = AF_INET6;
    // Numeric only: a host name fails at once instead of starting a name lookup that could block.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (::getaddrinfo(literal.constData(), nullptr, &hints, &found) != 0 || !found)
        return std::nullopt;
    // The result must be copied before freeaddrinfo releases it; the minimum keeps the copy within
    // address.
    std::memcpy(&address, found->ai_addr, std::min<std::size_t>(found->ai_addrlen, sizeof address));
    ::freeaddrinfo(found);
    return FromSocket(address);
}

bool PeerAddress::IsAny() const
{
    return std::all_of(FBytes.begin(), FBytes.begin() + Size(),
                       [](std::uint8_t b) { return b == 0; });
}

QString PeerAddress::Text() const
{
    if (!IsIPv6()) {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, FBytes.data(), text, sizeof text);
        return QString::fromLatin1(text);
    }
    QString text = IPv6Text(FBytes.data());
    if (FScope != 0)
        text += u'%' + ScopeText(FScope);
    return text;
}

QString PeerAddress::TextWithPort() const
{
    return JoinPort(Text(), FPort);
}

QString PeerAddress::JoinPort(const QString& addressText, int port)
{
    // Brackets keep the port apart: ::1 joined plainly with port 4000 would read as the address
    // ::1:4000.
    if (addressText.contains(u':'))
        return u'[' + addressText + QStringLiteral("]:") + QString::number(port);
    return addressText + u':' + QString::number(port);
}

std::string PeerAddress::HostKey() const
{
    // The family byte comes first, then the raw bytes, then any scope, giving 5 bytes for IPv4 and
    // 17 or 21 for IPv6. The key is binary and may hold zero bytes, so use its length and don't
    // treat it as a C string.
    std::string key(1, char(FFamily));
    key.append(reinterpret_cast<const char*>(FBytes.data()), std::size_t(Size()));
    if (FScope != 0)
        key.append(reinterpret_cast<const char*>(&FScope), sizeof FScope);
    return key;
}

socklen_t PeerAddress::ToSocket(sockaddr_storage& address) const
{
    // Clears the whole storage first, so fields not set below, such as the IPv6 flow information,
    // are zero.
    address = {};
    if (!IsIPv6()) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(FPort);
        std::memcpy(&v4.sin_addr, FBytes.data(), 4);
        // The length is that of the family's own structure, not of the larger sockaddr_storage.
        return sizeof v4;
    }
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(FPort);
    v6.sin6_scope_id = FScope;
    std::memcpy(&v6.sin6_addr, FBytes.data(), 16);
    return sizeof v6;
}

#pragma once

#include <QString>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/socket.h>

// An IPv4 or IPv6 address with its port, as a socket call gives it or an operator types it.
// An IPv4 peer that reaches an IPv6 socket arrives as ::ffff:a.b.c.d; it is kept as the IPv4
// address it is, so that its text, the access rules and the limits see one address, not two.
class PeerAddress {
public:
    enum class Family : std::uint8_t { IPv4, IPv6 };

    // 0.0.0.0, port 0: all IPv4 interfaces.
    PeerAddress() = default;
    // From what accept() or getsockname() filled in; anything but AF_INET6 is taken as IPv4.
    static PeerAddress FromSocket(const sockaddr_storage& address);
    // An address literal: dotted-quad IPv4, or IPv6 with an optional %scope, with or without
    // brackets. Nothing else (no host names, no shortened IPv4 such as 127.1).
    static std::optional<PeerAddress> Parse(const QString& text);

    Family AddressFamily() const { return FFamily; }
    bool IsIPv6() const { return FFamily == Family::IPv6; }
    // The address's bytes in network order: 4 for IPv4, 16 for IPv6.
    const std::uint8_t* Bytes() const { return FBytes.data(); }
    int Size() const { return IsIPv6() ? 16 : 4; }
    int BitLength() const { return Size() * 8; }
    std::uint32_t Scope() const { return FScope; }
    int Port() const { return FPort; }
    void SetPort(int port) { FPort = std::uint16_t(port & 0xFFFF); }
    // 0.0.0.0 or ::.
    bool IsAny() const;

    // Dotted decimal for IPv4, RFC 5952 text for IPv6, with %scope for a scoped address.
    QString Text() const;
    // Text() with the port: 127.0.0.1:4000, [::1]:4000.
    QString TextWithPort() const;
    // The same joining for an address already in text.
    static QString JoinPort(const QString& addressText, int port);
    // The host without the port, as a key: one per address (and scope), for counting.
    std::string HostKey() const;

    // Fills address for bind() or connect() and gives its length.
    socklen_t ToSocket(sockaddr_storage& address) const;

    bool SameHost(const PeerAddress& other) const { return HostKey() == other.HostKey(); }

private:
    Family FFamily = Family::IPv4;
    std::array<std::uint8_t, 16> FBytes {};
    std::uint32_t FScope = 0;
    std::uint16_t FPort = 0;
};

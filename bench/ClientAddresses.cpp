/*
 * Converts between client numbers and loopback addresses. The arithmetic is done in host byte
 * order, and htonl and ntohl convert where an address enters or leaves a socket structure.
 */
#include "ClientAddresses.h"

#include <arpa/inet.h>

namespace loadgen {

std::string ClientAddress(int index)
{
    in_addr address {};
    // Adding to the whole number carries between octets: index 300 gives 0x7F00012E, which is
    // 127.0.1.46.
    address.s_addr = htonl(kFirstClientAddress + uint32_t(index));
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

int64_t ClientIndex(const char* address)
{
    in_addr parsed {};
    if (::inet_pton(AF_INET, address, &parsed) != 1)
        return -1;
    // Subtracting in 64 bits lets lower addresses go negative instead of wrapping. There is no
    // upper bound, so a result can exceed the number of clients.
    const int64_t index = int64_t(ntohl(parsed.s_addr)) - kFirstClientAddress;
    return index >= 0 ? index : -1;
}

std::string ClientName(int index)
{
    return "client " + std::to_string(index) + " (" + ClientAddress(index) + ")";
}

sockaddr_in Ipv4Address(uint16_t port, uint32_t address)
{
    sockaddr_in socketAddress {};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = htons(port);
    socketAddress.sin_addr.s_addr = htonl(address);
    return socketAddress;
}

} // namespace loadgen

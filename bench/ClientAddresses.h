#pragma once

// Every client is known by its loopback source address: client i binds to 127.0.0.2 + i, so a
// relay's address prefix names the sender, and a failure names the client it happened to.

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace loadgen {

constexpr uint32_t kFirstClientAddress = 0x7F000002; // 127.0.0.2

// The loopback source address of client i, in dotted-decimal form.
std::string ClientAddress(int index);
// The client whose source address this dotted-decimal text is, or -1.
int64_t ClientIndex(const char* address);
// How failures name a client: "client 3 (127.0.0.5)".
std::string ClientName(int index);

// An IPv4 socket address from an address in host byte order (127.0.0.1 by default) and a port.
sockaddr_in Ipv4Address(uint16_t port, uint32_t address = INADDR_LOOPBACK);

} // namespace loadgen

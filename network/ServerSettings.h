#pragma once

#include "network/AccessPolicy.h"
#include "network/PeerAddress.h"
#include "network/TlsSettings.h"
#include "network/WebSettings.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

// What a server is configured with, in one value: where it listens, whom it admits, which TLS
// files it speaks with, how many threads write to its clients, the bounds of its output and of
// its slow ends, and whether it serves browser clients too.
struct ServerSettings {
    // The most writer threads a server takes by default, however many cores there are.
    static constexpr int kMostIoThreadsByDefault = 8;
    static constexpr std::size_t kDefaultOutputLimit = 64 * 1024 * 1024;
    static constexpr std::chrono::milliseconds kDefaultLingerTime {30000};
    static constexpr std::chrono::milliseconds kDefaultHandshakeTime {10000};

    // Each address its own listening socket; none means all IPv4 interfaces.
    std::vector<PeerAddress> Bind;
    AccessPolicy Access;
    // All empty: plain TCP.
    TlsSettings Tls;
    // None: the cores, at most kMostIoThreadsByDefault.
    std::optional<int> IoThreads;
    // The bytes waiting in all connections' queues together: past it the connections with the
    // most waiting are shed.
    std::size_t OutputLimit = kDefaultOutputLimit;
    // How long a lingering close may go on writing before its descriptor is closed anyway.
    std::chrono::milliseconds LingerTime = kDefaultLingerTime;
    // How long a TLS handshake may take.
    std::chrono::milliseconds HandshakeTime = kDefaultHandshakeTime;
    // The web port for browser clients, on the same addresses; none unless its port is given.
    WebSettings Web;
};

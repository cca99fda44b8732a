#pragma once

#include "network/AccessPolicy.h"
#include "network/PeerAddress.h"
#include "network/TlsSettings.h"
#include "network/WebSettings.h"

#include <optional>
#include <vector>

// What a server is configured with before it listens, in one value: where it listens, whom it
// admits, which TLS files it speaks with, how many threads write to its clients and whether it
// serves browser clients too.
struct ServerSettings {
    // The most writer threads a server takes by default, however many cores there are.
    static constexpr int kMostIoThreadsByDefault = 8;

    // Each address its own listening socket; none means all IPv4 interfaces.
    std::vector<PeerAddress> Bind;
    AccessPolicy Access;
    // All empty: plain TCP.
    TlsSettings Tls;
    // None: the cores, at most kMostIoThreadsByDefault.
    std::optional<int> IoThreads;
    // The web port for browser clients, on the same addresses; none unless its port is given.
    WebSettings Web;
};

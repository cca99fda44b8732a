#pragma once

#include "network/internal/LayerOnly.h"

#include "network/TlsSettings.h"

struct ssl_ctx_st;

// What every TLS connection of one listener shares: TLS 1.2 and 1.3 only, the certificate and
// key, and when a client CA is given, the demand that every client present a certificate that
// chains to it. Buffers are released while a connection is idle; there is no session cache and
// no session ticket, since a relay's clients stay connected.
class TlsContext {
public:
    // Raises ESocketError with TlsSettingsProblem's one line when the settings are unusable.
    explicit TlsContext(const TlsSettings& settings);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    ssl_ctx_st* Handle() const { return FContext; }

private:
    ssl_ctx_st* FContext = nullptr;
};

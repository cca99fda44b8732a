#pragma once

#include "network/internal/LayerOnly.h"

#include "network/TlsSettings.h"
#include "network/internal/TicketKeys.h"

struct ssl_ctx_st;

// What every TLS connection of one listener shares: TLS 1.2 and 1.3 only, the certificate and
// key, and when a client CA is given, the demand that every client present a certificate that
// chains to it. Buffers are released while a connection is idle. There is no session cache:
// with resumption, TLS 1.3 clients get session tickets sealed with the listener's TicketKeys,
// so that the server keeps nothing per session; TLS 1.2 clients get none.
class TlsContext {
public:
    // Raises ESocketError with TlsSettingsProblem's one line when the settings are unusable.
    // The ticket keys change with clock's periods; they live as long as OpenSSL's context, which
    // a connection still in its handshake holds.
    explicit TlsContext(const TlsSettings& settings,
                        TicketKeys::Clock clock = TicketKeys::BootTime);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    ssl_ctx_st* Handle() const { return FContext; }

private:
    ssl_ctx_st* FContext = nullptr;
};

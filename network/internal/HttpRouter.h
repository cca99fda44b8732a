#pragma once

#include "network/internal/HttpPage.h"
#include "network/internal/HttpRequestHead.h"
#include "network/internal/LayerOnly.h"

#include <QByteArray>
#include <QList>

// What the web port serves: the page, and the WebSocket of the relay at WebSocketPath.
struct HttpSite {
    bool Secure = false; // https, and so wss
    QList<QByteArray> AllowedOrigins; // pages of other origins allowed to open the WebSocket
    HttpPage Page;
};

// The answer to one request head: its bytes, and what the connection does after writing them.
struct HttpAnswer {
    int Status = 0;
    QByteArray Bytes;
    // Why a WebSocket was refused, for the log ("origin not allowed"); empty otherwise.
    QByteArray Refusal;

    // 101: the connection goes on as a WebSocket once the bytes are out; else it ends then.
    bool Upgrades() const { return Status == 101; }
};

namespace HttpRouter {

inline constexpr char WebSocketPath[] = "/messages";

// The answer to a head whose state is not Incomplete.
HttpAnswer Answer(const HttpRequestHead& head, const HttpSite& site);

} // namespace HttpRouter

#pragma once

#include <QList>
#include <QString>
#include <optional>

// The web port: one more listening port on the same addresses, serving the browser clients'
// page and their WebSocket into the relay (plain, or HTTPS and WSS with the server's TLS files).
struct WebSettings {
    // None: no web port.
    std::optional<int> Port;
    // Pages of other origins that may open the WebSocket, as "scheme://host[:port]"; the page's
    // own origin always may.
    QList<QString> Origins;
    // The resource folder of the page's files (":/web").
    QString PageFolder;
};

// What is wrong with origin as one line ("'x' is not an http or https origin"), or an empty
// text when it is one.
QString WebOriginProblem(const QString& origin);

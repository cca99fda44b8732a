#pragma once

#include "network/PeerAddress.h"

#include <QByteArray>
#include <chrono>
#include <functional>
#include <memory>

// A small HTTP/1.1 server on a port of its own, for a report that machines read (the program's
// metrics): each connection sends one request and gets one answer, then it ends. GET of the one
// path gives the text the callback makes at that moment; any other request is 404. It runs on
// the GUI thread, on a poller of its own, so that the clients' server never waits for it, and the
// access list decides each connection as it is accepted: a refused one is closed at once.
class HttpTextServer {
public:
    // At most this many connections at a time; one more is closed as soon as it is accepted.
    static constexpr int kMostConnections = 16;
    // Each connection's time for its request and the answer, together.
    static constexpr std::chrono::seconds kExchangeTime {10};

    using Text = std::function<QByteArray()>;

    // path as the request names it ("/metrics"), contentType that of the text.
    HttpTextServer(QByteArray path, QByteArray contentType, Text text);
    ~HttpTextServer();
    HttpTextServer(const HttpTextServer&) = delete;
    HttpTextServer& operator=(const HttpTextServer&) = delete;

    // Whom it admits from now on, asked at each accept (at first: everyone).
    using Admits = std::function<bool(const PeerAddress& peer)>;
    void SetAccess(Admits admits);
    // Listens at address and its port (0: one of the system's choice). Raises ESocketError, with
    // nothing left open, when it cannot.
    void Listen(const PeerAddress& address);
    bool Listening() const;
    // The bound port while listening, else 0.
    int LocalPort() const;
    // Ends every connection at once and stops listening.
    void Close();

private:
    struct Service;
    std::unique_ptr<Service> FService;
};

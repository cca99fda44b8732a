#pragma once

// A server-socket component with handlers set from code that record what the layer did, for
// the tests of the layer against real loopback clients.
#include "network/TServerSocket.h"
#include "runtime/Guard.h"
#include "support/LoopbackClient.h"

#include <QObject>
#include <QtTest>
#include <functional>
#include <memory>
#include <vector>

// One thing the layer did, as the handlers and the guard saw it.
struct Seen {
    QByteArray Kind; // "connect", "disconnect", "read", "failure"
    TCustomWinSocket* Socket = nullptr;
    TObject* Sender = nullptr;
    int Count = -1; // the active connection count at that moment
    int Open = -1; // the open connection count at that moment
    QString Text; // the peer address, or the failure's message
    QByteArray Bytes;
};

// Recognisable bytes: block picks the pattern, size the length.
QByteArray Pattern(int block, int size);

// The base of the layer's test classes: a fresh component per test function, its events and
// every failure the guard got recorded in order, and hooks a test sets to act inside them.
class RecordingServerTest : public QObject {
    Q_OBJECT

protected:
    std::unique_ptr<TServerSocket> FServer;
    std::vector<Seen> FSeen;
    ExceptionHandler FPreviousHandler;
    std::function<void(TCustomWinSocket*)> FOnConnect;
    std::function<void(TCustomWinSocket*)> FOnDisconnect;
    std::function<void()> FOnFailure;

    TServerWinSocket* Listener() const { return FServer->Socket(); }
    int Count() const { return Listener()->ActiveConnections(); }

    int Start(int port = 0)
    {
        FServer->SetPort(port);
        FServer->SetActive(true);
        return Listener()->LocalPort();
    }
    // A port the system chose a moment ago, learnt by listening on port 0 and stopping: for
    // tests that must name the port itself.
    int ChosenPort()
    {
        const int port = Start(0);
        FServer->SetActive(false);
        return port;
    }

    std::vector<Seen> Of(const char* kind) const
    {
        std::vector<Seen> found;
        for (const Seen& seen : FSeen)
            if (seen.Kind == kind)
                found.push_back(seen);
        return found;
    }
    int Number(const char* kind) const { return int(Of(kind).size()); }
    QByteArray Kinds() const
    {
        QByteArrayList kinds;
        for (const Seen& seen : FSeen)
            kinds << seen.Kind;
        return kinds.join(' ');
    }
    QByteArray BytesRead() const
    {
        QByteArray bytes;
        for (const Seen& seen : Of("read"))
            bytes += seen.Bytes;
        return bytes;
    }
    void Record(const char* kind, TObject* sender, TCustomWinSocket* socket, QByteArray bytes = {})
    {
        FSeen.push_back({kind, socket, sender, Count(), Listener()->OpenConnections(),
                         socket->RemoteAddress(), std::move(bytes)});
    }

private slots:
    void init()
    {
        FSeen.clear();
        FOnConnect = nullptr;
        FOnDisconnect = nullptr;
        FOnFailure = nullptr;
        FServer = std::make_unique<TServerSocket>(nullptr);
        FServer->OnClientConnect = [this](TObject* sender, TCustomWinSocket* socket) {
            Record("connect", sender, socket);
            // A copy: a hook may clear itself while it runs.
            if (const auto hook = FOnConnect)
                hook(socket);
        };
        FServer->OnClientDisconnect = [this](TObject* sender, TCustomWinSocket* socket) {
            Record("disconnect", sender, socket);
            if (const auto hook = FOnDisconnect)
                hook(socket);
        };
        FServer->OnClientRead = [this](TObject* sender, TCustomWinSocket* socket) {
            char buffer[256];
            const int received = socket->ReceiveBuf(buffer, 255);
            Record("read", sender, socket, QByteArray(buffer, std::max(received, 0)));
        };
        FPreviousHandler = SetExceptionHandler([this](std::exception_ptr failure) {
            FSeen.push_back({"failure",
                             nullptr,
                             nullptr,
                             FServer ? Count() : -1,
                             FServer ? Listener()->OpenConnections() : -1,
                             ExceptionMessage(failure),
                             {}});
            if (FOnFailure)
                std::exchange(FOnFailure, nullptr)();
        });
    }

    void cleanup()
    {
        FServer.reset();
        SetExceptionHandler(std::move(FPreviousHandler));
    }
};

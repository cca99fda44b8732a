#pragma once

#include "network/ESocketError.h"
#include "network/TCustomWinSocket.h"
#include "network/TServerWinSocket.h"
#include "runtime/Event.h"

#include <QObject>
#include <QString>
#include <memory>

// The listening server component: a non-visual component of a form. Setting Active opens or
// closes the listener; the client events are raised on the GUI thread, one notification at a
// time, with the listening-socket object as Sender.
class TServerSocket : public QObject {
    Q_OBJECT
    Q_PROPERTY(int Port READ Port WRITE SetPort)
    Q_PROPERTY(QString Service READ Service WRITE SetService)
    Q_PROPERTY(TServerType ServerType READ ServerType WRITE SetServerType)
    // Last: a description that opens the server does so on the port above.
    Q_PROPERTY(bool Active READ Active WRITE SetActive)
    Q_PROPERTY(TEventBase* OnClientConnect READ OnClientConnectSlot)
    Q_PROPERTY(TEventBase* OnClientDisconnect READ OnClientDisconnectSlot)
    Q_PROPERTY(TEventBase* OnClientRead READ OnClientReadSlot)

public:
    enum TServerType { stNonBlocking };
    Q_ENUM(TServerType)

    // The first one raises the process's soft limit on open files to the hard limit.
    Q_INVOKABLE explicit TServerSocket(QObject* AOwner);
    // Closes like SetActive(false) without raising any event or failure.
    ~TServerSocket() override;

    bool Active() const;
    // Opens or closes synchronously: on return the server listens, or every connection and
    // the listener are closed without any client event.
    void SetActive(bool value);
    int Port() const { return FPort; }
    // Only the low 16 bits are the TCP port. A different value while active is refused.
    void SetPort(int value);
    QString Service() const { return FService; }
    void SetService(const QString& value) { FService = value; }
    TServerType ServerType() const { return stNonBlocking; }
    void SetServerType(TServerType) { }

    // The listening-socket object, which holds the connection list.
    TServerWinSocket* Socket() const { return FServerSocket.get(); }

    TSocketNotifyEvent OnClientConnect;
    TSocketNotifyEvent OnClientDisconnect;
    TSocketNotifyEvent OnClientRead;

private:
    TEventBase* OnClientConnectSlot() { return &OnClientConnect; }
    TEventBase* OnClientDisconnectSlot() { return &OnClientDisconnect; }
    TEventBase* OnClientReadSlot() { return &OnClientRead; }

    int FPort = 0;
    QString FService;
    std::unique_ptr<TServerWinSocket> FServerSocket;
};

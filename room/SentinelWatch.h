#pragma once

#include "room/Backoff.h"
#include "room/HostLookup.h"
#include "room/RedisUrl.h"
#include "room/SentinelConnection.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>
#include <vector>

// Listens on one sentinel for +switch-master, the news that the sentinels have made another
// server the master, and reports it for the master of the given name. When that sentinel goes,
// it tries the next one, and so on round, after a wait that grows (Backoff).
class SentinelWatch final : public QObject {
    Q_OBJECT

public:
    static inline const QByteArray kChannel = QByteArrayLiteral("+switch-master");

    SentinelWatch(std::vector<RedisEndpoint> sentinels, QByteArray master, QByteArray password,
                  HostLookup::Resolver resolver = {}, QObject* parent = nullptr);

    void Start();

signals:
    // The master is now at host and port.
    void Switched(const QByteArray& host, int port);

private:
    void Try();
    void Lost();
    void Heard(const QByteArray& payload);

    std::vector<RedisEndpoint> FSentinels;
    QByteArray FMaster;
    SentinelConnection FSubscriber;
    Backoff FBackoff;
    QTimer FRetry;
    std::size_t FNext = 0; // the sentinel listened on, or tried next
};

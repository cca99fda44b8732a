#pragma once

#include "room/RedisUrl.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

struct redisAsyncContext;
struct redisReply;

// One hiredis asynchronous connection to the room's Redis server, in one of its two roles: a
// publisher sends PUBLISH, a subscriber is subscribed to the channel (a subscribed connection
// can send nothing else). Open() connects, authenticates when there is a password and then
// either pings or subscribes; Ready follows, or Lost with the reason. After Ready, Lost reports
// the first failure; once lost, nothing more is reported until the next Open(). The password is
// taken out of every reason.
class RedisConnection final : public QObject {
    Q_OBJECT

public:
    enum class Role { Publisher, Subscriber };
    // Connecting, authenticating and the first answer together must take no longer.
    static constexpr int kReadyTimeoutMs = 5000;

    RedisConnection(Role role, RedisAddress address, QByteArray password,
                    QObject* parent = nullptr);
    ~RedisConnection() override;

    // Connects to host, the address's host as an address (its name looked up already).
    void Open(const QByteArray& host);
    // Drops the connection without any report; what waits for an answer is forgotten.
    void Close();
    bool IsReady() const { return FReady; }

    // Publisher: sends payload to the channel; false when not ready. Each publish is answered
    // by one Published, in order.
    bool Publish(const QByteArray& payload);

signals:
    void Ready();
    void Lost(const QString& reason);
    // Subscriber: the payload of one message on the channel.
    void Message(const QByteArray& payload);
    void Published();

private:
    static void OnConnect(const redisAsyncContext* context, int status);
    static void OnDisconnect(const redisAsyncContext* context, int status);
    static void OnAuthenticated(redisAsyncContext* context, void* reply, void* data);
    static void OnPong(redisAsyncContext* context, void* reply, void* data);
    static void OnSubscription(redisAsyncContext* context, void* reply, void* data);
    static void OnPublished(redisAsyncContext* context, void* reply, void* data);
    static RedisConnection* Of(const redisAsyncContext* context);

    void Authenticate();
    void Begin();
    void Subscription(const redisReply& reply);
    void BecomeReady();
    // A reply that is an error fails the connection with its text; true when it was one.
    bool FailedBy(const redisReply* reply);
    void Fail(QString reason);

    Role FRole;
    RedisAddress FAddress;
    QByteArray FPassword;
    redisAsyncContext* FContext = nullptr;
    bool FReady = false;
    bool FFailed = false;
    bool FClosing = false;
    QTimer FReadyTimer;
};

#pragma once

#include "room/RedisUrl.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QObject>
#include <QString>
#include <QTimer>

struct redisAsyncContext;
struct redisReply;

// One hiredis asynchronous connection to a Redis server or sentinel, in one of three roles: a
// publisher sends PUBLISH, a subscriber is subscribed to the channel (a subscribed connection
// can send nothing else), an asker asks one question and hands the answer on. Open() connects,
// authenticates when there is a password, checks with ROLE that the server is a master when
// asked to, and then pings, subscribes or asks; Ready follows (Answer for an asker), or Lost
// with the reason. After Ready, Lost reports the first failure; once lost, nothing more is
// reported until the next Open(). The password is taken out of every reason.
class RedisConnection final : public QObject {
    Q_OBJECT

public:
    enum class Role { Publisher, Subscriber, Asker };
    // Connecting, authenticating and the first answer together must take no longer.
    static constexpr int kReadyTimeoutMs = 5000;

    RedisConnection(Role role, RedisAddress address, QByteArray password,
                    QObject* parent = nullptr);
    ~RedisConnection() override;

    // Connects to host, an address (a name looked up already), on port.
    void Open(const QByteArray& host, int port);
    // Whether a server that is not a master is a failure (a replica takes a PUBLISH but passes
    // it to its own subscribers alone).
    void SetMasterOnly(bool masterOnly) { FMasterOnly = masterOnly; }
    // Asker: the command it sends, word by word.
    void SetQuestion(QByteArrayList words) { FQuestion = std::move(words); }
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
    // Asker: the answer's strings (an array's, or the one string; none for a nil), once.
    void Answer(const QByteArrayList& words);

private:
    static void OnConnect(const redisAsyncContext* context, int status);
    static void OnDisconnect(const redisAsyncContext* context, int status);
    static void OnAuthenticated(redisAsyncContext* context, void* reply, void* data);
    static void OnRole(redisAsyncContext* context, void* reply, void* data);
    static void OnAnswer(redisAsyncContext* context, void* reply, void* data);
    static void OnPong(redisAsyncContext* context, void* reply, void* data);
    static void OnSubscription(redisAsyncContext* context, void* reply, void* data);
    static void OnPublished(redisAsyncContext* context, void* reply, void* data);
    static RedisConnection* Of(const redisAsyncContext* context);

    void Authenticate();
    void CheckRole();
    void Begin();
    void Subscription(const redisReply& reply);
    void BecomeReady();
    // A reply that is an error fails the connection with its text; true when it was one.
    bool FailedBy(const redisReply* reply);
    void Fail(QString reason);

    Role FRole;
    RedisAddress FAddress;
    QByteArray FPassword;
    QByteArrayList FQuestion;
    bool FMasterOnly = false;
    QByteArray FHost;
    int FPort = 0;
    redisAsyncContext* FContext = nullptr;
    bool FReady = false;
    bool FFailed = false;
    bool FClosing = false;
    QTimer FReadyTimer;
};

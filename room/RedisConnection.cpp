/*
 * Drives a hiredis connection through a chain of callbacks: the finished connect leads to AUTH,
 * then ROLE, then the command of the connection's role, each sent only after the reply before it
 * turned out not to be an error. A step with nothing to do, for want of a password or a master
 * check, calls the next one directly. One timer spans the whole chain. Failures from callbacks,
 * from the timer and from Open() itself meet in Fail(), which closes before it emits Lost, and
 * Close() parts this object from its context so that late callbacks have nothing to report.
 */
#include "room/RedisConnection.h"

#include "room/RedisEvents.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <cstring>
#include <vector>

RedisConnection::RedisConnection(Role role, RedisAddress address, QByteArray password,
                                 QObject* parent)
    : QObject(parent)
    , FRole(role)
    , FAddress(std::move(address))
    , FPassword(std::move(password))
{
    FReadyTimer.setSingleShot(true);
    FReadyTimer.setInterval(kReadyTimeoutMs);
    connect(&FReadyTimer, &QTimer::timeout, this,
            [this] { Fail(QStringLiteral("no answer within %1 s").arg(kReadyTimeoutMs / 1000)); });
}

RedisConnection::~RedisConnection()
{
    Close();
}

RedisConnection* RedisConnection::Of(const redisAsyncContext* context)
{
    return static_cast<RedisConnection*>(context->data);
}

void RedisConnection::Open(const QByteArray& host, int port)
{
    Close();
    FFailed = false;
    FHost = host;
    FPort = port;
    // Started before the connect, so that one deadline covers it and the steps up to the first
    // answer. Close() stops it, and so does Fail() by way of Close().
    FReadyTimer.start();
    redisAsyncContext* context = redisAsyncConnect(host.constData(), port);
    if (!context) {
        Fail(QStringLiteral("out of memory"));
        return;
    }
    // A connect that fails at once still returns a context. It is not in FContext yet, so Fail()
    // would not free it; the text is copied first because errstr lies inside the context.
    if (context->err) {
        const QString reason = QString::fromLocal8Bit(context->errstr);
        redisAsyncFree(context);
        Fail(reason);
        return;
    }
    context->data = this;
    FContext = context;
    RedisEvents::Attach(context);
    redisAsyncSetDisconnectCallback(context, &RedisConnection::OnDisconnect);
    // Watches for the first write, which tells that the connect finished.
    redisAsyncSetConnectCallback(context, &RedisConnection::OnConnect);
}

void RedisConnection::Close()
{
    FReadyTimer.stop();
    FReady = false;
    if (!FContext)
        return;
    // Freeing answers every command still waiting, with no reply, and may report the end of a
    // connection that was up: both are ours, and ignored.
    FClosing = true;
    // FContext is emptied before the free, so that a Close() reached while the free runs finds
    // nothing to free a second time.
    redisAsyncContext* context = std::exchange(FContext, nullptr);
    // Freed inside one of its own callbacks, the context goes only once that returns, and may
    // then report its end: by then it is no longer this connection's.
    context->data = nullptr;
    redisAsyncFree(context);
    FClosing = false;
}

void RedisConnection::OnConnect(const redisAsyncContext* context, int status)
{
    RedisConnection* connection = Of(context);
    if (!connection)
        return;
    if (status == REDIS_OK) {
        connection->Authenticate();
        return;
    }
    // hiredis frees the context right after this.
    connection->FContext = nullptr;
    // With FContext empty, the Close() inside Fail() stops the timer but leaves the context alone;
    // freeing it here as well would free it twice.
    connection->Fail(QString::fromLocal8Bit(context->errstr));
}

void RedisConnection::OnDisconnect(const redisAsyncContext* context, int)
{
    RedisConnection* connection = Of(context);
    if (!connection)
        return;
    // The context is being freed.
    connection->FContext = nullptr;
    if (connection->FClosing)
        return;
    connection->Fail(context->err ? QString::fromLocal8Bit(context->errstr)
                                  : QStringLiteral("closed"));
}

void RedisConnection::Authenticate()
{
    if (FPassword.isEmpty()) {
        CheckRole();
        return;
    }
    // %b takes a pointer and a size_t length. The arguments are variadic, so nothing converts the
    // signed size by itself, hence the cast. Given by length, a password may hold spaces or zero
    // bytes.
    redisAsyncCommand(FContext, &RedisConnection::OnAuthenticated, this, "AUTH %b",
                      FPassword.constData(), size_t(FPassword.size()));
}

void RedisConnection::OnAuthenticated(redisAsyncContext*, void* reply, void* data)
{
    auto* connection = static_cast<RedisConnection*>(data);
    // The null test must stay first, here and in the other reply callbacks: a context freed inside
    // its own callback answers its waiting commands later, when the connection that data points to
    // may be gone. FailedBy() comes last, as it reads the reply and may already have reported
    // Lost.
    if (!reply || connection->FClosing || connection->FailedBy(static_cast<redisReply*>(reply)))
        return;
    connection->CheckRole();
}

void RedisConnection::CheckRole()
{
    if (!FMasterOnly) {
        Begin();
        return;
    }
    redisAsyncCommand(FContext, &RedisConnection::OnRole, this, "ROLE");
}

// ROLE's answer begins with "master", "slave" or "sentinel".
void RedisConnection::OnRole(redisAsyncContext*, void* reply, void* data)
{
    auto* connection = static_cast<RedisConnection*>(data);
    const auto* role = static_cast<redisReply*>(reply);
    if (!role || connection->FClosing || connection->FailedBy(role))
        return;
    // The tests run from the outside in: element[0] exists only in an array that is not empty, and
    // str and len hold text only for a string.
    const bool master = role->type == REDIS_REPLY_ARRAY && role->elements > 0
        && role->element[0]->type == REDIS_REPLY_STRING
        && QByteArrayView(role->element[0]->str, qsizetype(role->element[0]->len)) == "master";
    if (!master) {
        connection->Fail(QStringLiteral("%1 is not a master")
                             .arg(RedisEndpoint {connection->FHost, connection->FPort}.Text()));
        return;
    }
    connection->Begin();
}

void RedisConnection::Begin()
{
    if (FRole == Role::Asker) {
        // The words go by pointer and length, so one with a space in it stays one argument. Both
        // vectors may be local, since hiredis writes the command into its own buffer before the
        // call returns.
        std::vector<const char*> words;
        std::vector<size_t> sizes;
        for (const QByteArray& word : FQuestion) {
            words.push_back(word.constData());
            sizes.push_back(size_t(word.size()));
        }
        redisAsyncCommandArgv(FContext, &RedisConnection::OnAnswer, this, int(words.size()),
                              words.data(), sizes.data());
    } else if (FRole == Role::Publisher)
        redisAsyncCommand(FContext, &RedisConnection::OnPong, this, "PING");
    else
        redisAsyncCommand(FContext, &RedisConnection::OnSubscription, this, "SUBSCRIBE %b",
                          FAddress.Channel.constData(), size_t(FAddress.Channel.size()));
}

void RedisConnection::OnPong(redisAsyncContext*, void* reply, void* data)
{
    auto* connection = static_cast<RedisConnection*>(data);
    if (!reply || connection->FClosing || connection->FailedBy(static_cast<redisReply*>(reply)))
        return;
    connection->BecomeReady();
}

void RedisConnection::OnAnswer(redisAsyncContext*, void* reply, void* data)
{
    auto* connection = static_cast<RedisConnection*>(data);
    const auto* answer = static_cast<redisReply*>(reply);
    if (!answer || connection->FClosing || connection->FailedBy(answer))
        return;
    // Elements that are not strings are skipped, so a word's place in the list can differ from its
    // place in the reply. A nil gives an empty list, which is still emitted as an answer.
    QByteArrayList words;
    const auto take = [&words](const redisReply& each) {
        if (each.type == REDIS_REPLY_STRING)
            words.append(QByteArray(each.str, qsizetype(each.len)));
    };
    if (answer->type == REDIS_REPLY_ARRAY)
        for (size_t i = 0; i < answer->elements; ++i)
            take(*answer->element[i]);
    else
        take(*answer);
    // An asker never sets FReady; its answer ends the deadline instead. The connection stays open
    // until Close().
    connection->FReadyTimer.stop();
    emit connection->Answer(words);
}

void RedisConnection::OnSubscription(redisAsyncContext*, void* reply, void* data)
{
    auto* connection = static_cast<RedisConnection*>(data);
    if (!reply || connection->FClosing || connection->FailedBy(static_cast<redisReply*>(reply)))
        return;
    connection->Subscription(*static_cast<redisReply*>(reply));
}

// A subscribed connection's replies: ["subscribe", channel, count] once, then
// ["message", channel, payload] for every message.
void RedisConnection::Subscription(const redisReply& reply)
{
    // With exactly three elements checked here, elements 0 and 2 can be read below without further
    // tests.
    if (reply.type != REDIS_REPLY_ARRAY || reply.elements != 3)
        return;
    const redisReply& kind = *reply.element[0];
    const redisReply& payload = *reply.element[2];
    if (kind.type != REDIS_REPLY_STRING)
        return;
    const QByteArrayView kindText(kind.str, qsizetype(kind.len));
    if (kindText == "subscribe")
        BecomeReady();
    else if (kindText == "message" && payload.type == REDIS_REPLY_STRING && FReady)
        emit Message(QByteArray(payload.str, qsizetype(payload.len)));
}

bool RedisConnection::Publish(const QByteArray& payload)
{
    if (!FReady || !FContext || FRole != Role::Publisher)
        return false;
    // REDIS_OK means only that hiredis took the command. The server's reply comes later, in
    // OnPublished().
    return redisAsyncCommand(FContext, &RedisConnection::OnPublished, this, "PUBLISH %b %b",
                             FAddress.Channel.constData(), size_t(FAddress.Channel.size()),
                             payload.constData(), size_t(payload.size()))
        == REDIS_OK;
}

void RedisConnection::OnPublished(redisAsyncContext*, void* reply, void* data)
{
    auto* connection = static_cast<RedisConnection*>(data);
    if (!reply || connection->FClosing || connection->FailedBy(static_cast<redisReply*>(reply)))
        return;
    emit connection->Published();
}

void RedisConnection::BecomeReady()
{
    if (FReady)
        return;
    FReadyTimer.stop();
    FReady = true;
    emit Ready();
}

bool RedisConnection::FailedBy(const redisReply* reply)
{
    if (reply->type != REDIS_REPLY_ERROR)
        return false;
    // Closes the connection and emits Lost before returning true, so a caller must then return
    // without sending anything more.
    Fail(QString::fromUtf8(reply->str, qsizetype(reply->len)));
    return true;
}

void RedisConnection::Fail(QString reason)
{
    if (FFailed)
        return;
    // Set before Close(), so that a failure met while closing is not reported as well. Close()
    // does not clear it; Open() does.
    FFailed = true;
    Close();
    if (!FPassword.isEmpty())
        reason.replace(QString::fromUtf8(FPassword), QStringLiteral("***"));
    // Emitted last, with the old context already let go, so a slot may call Open() straight away
    // without its new connection being closed here.
    emit Lost(reason);
}

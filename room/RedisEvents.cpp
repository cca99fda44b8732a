#include "room/RedisEvents.h"

#include <QCoreApplication>
#include <QObject>
#include <QSocketNotifier>

#include <hiredis/async.h>

namespace {

// The two notifiers of one context. It is freed by hiredis's cleanup hook, which may run inside
// one of these notifiers' own signals: then it goes on the next turn of the loop (or with the
// application, whose child it is, when no turn comes).
class Watch final : public QObject {
public:
    explicit Watch(redisAsyncContext* context)
        : QObject(QCoreApplication::instance())
        , FContext(context)
        , FRead(context->c.fd, QSocketNotifier::Read, this)
        , FWrite(context->c.fd, QSocketNotifier::Write, this)
    {
        FRead.setEnabled(false);
        FWrite.setEnabled(false);
        connect(&FRead, &QSocketNotifier::activated, this,
                [this] { Handle(redisAsyncHandleRead); });
        connect(&FWrite, &QSocketNotifier::activated, this,
                [this] { Handle(redisAsyncHandleWrite); });
    }

    void Read(bool on) { FRead.setEnabled(on && FContext); }
    void Write(bool on) { FWrite.setEnabled(on && FContext); }
    void Forget()
    {
        FContext = nullptr;
        FRead.setEnabled(false);
        FWrite.setEnabled(false);
        if (!FHandling)
            delete this;
    }

private:
    void Handle(void (*handler)(redisAsyncContext*))
    {
        if (!FContext)
            return;
        FHandling = true;
        handler(FContext);
        FHandling = false;
        if (!FContext)
            deleteLater();
    }

    bool FHandling = false;
    redisAsyncContext* FContext;
    QSocketNotifier FRead;
    QSocketNotifier FWrite;
};

Watch* watchOf(void* data)
{
    return static_cast<Watch*>(data);
}

} // namespace

namespace RedisEvents {

bool Attach(redisAsyncContext* context)
{
    if (context->ev.data)
        return false;
    context->ev.data = new Watch(context);
    context->ev.addRead = [](void* data) { watchOf(data)->Read(true); };
    context->ev.delRead = [](void* data) { watchOf(data)->Read(false); };
    context->ev.addWrite = [](void* data) { watchOf(data)->Write(true); };
    context->ev.delWrite = [](void* data) { watchOf(data)->Write(false); };
    context->ev.cleanup = [](void* data) { watchOf(data)->Forget(); };
    return true;
}

} // namespace RedisEvents

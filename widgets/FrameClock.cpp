#include "widgets/FrameClock.h"

#include "widgets/DeferredText.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QPointer>
#include <algorithm>
#include <utility>

FrameClock* FrameClock::Instance(bool make)
{
    static QPointer<FrameClock> clock;
    if (!clock && make && QCoreApplication::instance())
        clock = new FrameClock(QCoreApplication::instance());
    return clock;
}

FrameClock::FrameClock(QObject* parent)
    : QObject(parent)
{
    FTimer.setSingleShot(true);
    // A coarse timer may fire a little early, which would make frames a little shorter.
    FTimer.setTimerType(Qt::PreciseTimer);
    connect(&FTimer, &QTimer::timeout, this, &FrameClock::Frame);
    // A due frame is taken as a running loop is about to sleep, ahead of the repaint it causes,
    // so it costs no turn of its own. This runs in whichever loop comes next, an error box's
    // included.
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(thread()))
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, [this] {
            if (!FWaiting.isEmpty() && FrameIsDue())
                Frame();
        });
}

void FrameClock::Request(DeferredText* text)
{
    FrameClock* clock = Instance(true);
    if (!clock)
        return;
    if (!clock->FWaiting.contains(text))
        clock->FWaiting.append(text);
    clock->Schedule();
}

void FrameClock::Cancel(DeferredText* text)
{
    FrameClock* clock = Instance(false);
    if (!clock)
        return;
    clock->FWaiting.removeOne(text);
    clock->FTaking.removeOne(text);
    if (clock->FWaiting.isEmpty())
        clock->FTimer.stop();
}

bool FrameClock::FrameIsDue() const
{
    return !FSinceFrame.isValid() || FSinceFrame.elapsed() >= kFrame.count();
}

void FrameClock::Schedule()
{
    if (FTimer.isActive())
        return;
    if (FrameIsDue()) {
        FTimer.start(0);
        return;
    }
    FTimer.start(int(std::max<qint64>(kFrame.count() - FSinceFrame.elapsed(), 1)));
}

void FrameClock::Frame()
{
    FTimer.stop();
    FSinceFrame.start();
    // A text set while the frame is taken waits for the next one.
    FTaking = std::exchange(FWaiting, {});
    while (!FTaking.isEmpty())
        FTaking.takeFirst()->Flush();
}

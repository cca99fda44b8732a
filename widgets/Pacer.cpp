#include "widgets/Pacer.h"

#include <utility>

Pacer::Pacer(std::chrono::milliseconds interval, std::function<void()> action)
    : FInterval(interval)
    , FAction(std::move(action))
{
    FTimer.setSingleShot(true);
    // A coarse timer may fire a little early, which would make the pace a little faster.
    FTimer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&FTimer, &QTimer::timeout, [this] { Run(); });
}

void Pacer::Changed()
{
    if (FTimer.isActive())
        return; // the run already due takes this change too
    const auto sinceRun = std::chrono::milliseconds(FSinceRun.isValid() ? FSinceRun.elapsed() : 0);
    if (!FSinceRun.isValid() || sinceRun >= FInterval)
        Run();
    else
        FTimer.start(FInterval - sinceRun);
}

void Pacer::Run()
{
    FSinceRun.start();
    FAction();
}

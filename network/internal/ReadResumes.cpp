#include "network/internal/ReadResumes.h"

#include <algorithm>
#include <functional>

ReadResumes::ReadResumes(std::function<void(Id)> resume)
    : FResume(std::move(resume))
{
    FTimer.setSingleShot(true);
    FTimer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&FTimer, &QTimer::timeout, &FContext, [this] { RunDue(); });
}

void ReadResumes::ResumeAt(Id id, Clock::time_point when)
{
    FWaiting.emplace_back(when, id);
    std::push_heap(FWaiting.begin(), FWaiting.end(), std::greater<> {});
    if (FWaiting.front().second == id)
        ArmTimer();
}

void ReadResumes::Clear()
{
    FWaiting.clear();
    FTimer.stop();
}

void ReadResumes::RunDue()
{
    const Clock::time_point now = Clock::now();
    std::vector<Id> due;
    while (!FWaiting.empty() && FWaiting.front().first <= now) {
        std::pop_heap(FWaiting.begin(), FWaiting.end(), std::greater<> {});
        due.push_back(FWaiting.back().second);
        FWaiting.pop_back();
    }
    // Armed first: a resumed connection that reads past its rate at once adds itself again.
    ArmTimer();
    for (const Id id : due)
        FResume(id);
}

void ReadResumes::ArmTimer()
{
    if (FWaiting.empty()) {
        FTimer.stop();
        return;
    }
    using std::chrono::milliseconds;
    const auto wait = FWaiting.front().first - Clock::now();
    // Rounded up: a timer that fires a little early would find nothing due and fire again.
    const auto ms = std::chrono::ceil<milliseconds>(std::max(wait, Clock::duration::zero()));
    FTimer.start(int(std::min<long long>(ms.count(), 60000)));
}

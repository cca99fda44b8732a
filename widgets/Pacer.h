#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <chrono>
#include <functional>

// Runs an action for a stream of changes at most once per interval: the first change at once,
// later ones gathered until the interval has passed since the last run, so the last change is
// always followed by a run.
class Pacer {
public:
    Pacer(std::chrono::milliseconds interval, std::function<void()> action);

    void Changed();

private:
    void Run();

    std::chrono::milliseconds FInterval;
    std::function<void()> FAction;
    QElapsedTimer FSinceRun;
    QTimer FTimer;
};

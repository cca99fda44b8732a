#pragma once

#include "network/internal/LayerOnly.h"

#include <QObject>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

// The connections that are not read until a given time (they read past their rate), with one
// timer for all of them that fires at the earliest: an idle or waiting connection costs no
// timer of its own and nothing wakes before it is due.
class ReadResumes {
public:
    using Clock = std::chrono::steady_clock;
    using Id = std::uint64_t;

    // resume is called with each id whose time has come, earliest first.
    explicit ReadResumes(std::function<void(Id)> resume);

    void ResumeAt(Id id, Clock::time_point when);
    // Forgets every waiting id (the connections are gone).
    void Clear();
    bool Empty() const { return FWaiting.empty(); }

private:
    using Entry = std::pair<Clock::time_point, Id>;
    void RunDue();
    void ArmTimer();

    std::function<void(Id)> FResume;
    std::vector<Entry> FWaiting; // a heap, earliest on top
    QObject FContext;
    QTimer FTimer;
};

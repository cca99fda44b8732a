#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QTimer>
#include <chrono>

class DeferredText;

// The pace at which the GUI thread's controls take the texts set on them: all that wait, together,
// at most once per frame of the screen. A set after a quiet frame is taken as the running loop
// next turns; sets during a stream wait for the frame's end, so a burst costs each control one
// update a frame and its last text is taken at the latest one frame after it was set.
//
// Under a stream of reads this also makes each turn of the loop shorter: with no text laid out
// after every batch, the poller is waiting again as soon as a batch's writes are out, so it wakes
// more often with fewer reads in each batch, and each client gets more, smaller writes. That is
// what relaying each read at once costs once nothing else holds the loop; taking the texts on
// every turn would only put the wait back, ahead of the next read.
class FrameClock : public QObject {
    Q_OBJECT

public:
    // About one refresh of a 60 Hz screen: a faster change would never be seen.
    static constexpr std::chrono::milliseconds kFrame {16};

    // text has a text waiting and wants the next frame; asking again changes nothing. The GUI
    // thread's clock is made with the first request and goes with the application.
    static void Request(DeferredText* text);
    // text needs no frame any more: it was handed over directly, or it goes.
    static void Cancel(DeferredText* text);

private:
    explicit FrameClock(QObject* parent);
    static FrameClock* Instance(bool make);

    bool FrameIsDue() const;
    void Schedule();
    void Frame();

    QList<DeferredText*> FWaiting;
    // The texts of the frame being taken; one that goes meanwhile is struck off.
    QList<DeferredText*> FTaking;
    QElapsedTimer FSinceFrame;
    // A single-shot timer rather than a posted call: starting it costs no wakeup of the loop,
    // and it serves a loop that is only polled as well as one that sleeps.
    QTimer FTimer;
};

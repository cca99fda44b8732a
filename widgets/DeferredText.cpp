#include "widgets/DeferredText.h"

#include "widgets/FrameClock.h"

#include <QEvent>
#include <utility>

DeferredText::DeferredText(QWidget* owner, Shown shown, Apply apply)
    : FOwner(owner)
    , FShown(std::move(shown))
    , FApply(std::move(apply))
{
    // A widget that becomes visible takes its waiting text before it is first painted.
    owner->installEventFilter(this);
}

DeferredText::~DeferredText()
{
    FrameClock::Cancel(this);
}

bool DeferredText::Set(const QString& text)
{
    if (text == Latest())
        return false;
    FWaiting = text;
    if (FOwner->isVisible())
        FrameClock::Request(this);
    return true;
}

void DeferredText::Flush()
{
    FrameClock::Cancel(this);
    if (!FWaiting || !FOwner->isVisible())
        return;
    const QString text = *std::exchange(FWaiting, std::nullopt);
    // Several sets may have come back to the text the widget holds: then it keeps its state.
    if (text != FShown())
        FApply(text);
}

void DeferredText::Drop()
{
    FWaiting.reset();
    FrameClock::Cancel(this);
}

bool DeferredText::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == FOwner && event->type() == QEvent::Show)
        Flush();
    return false;
}

#include "widgets/DeferredText.h"

#include "widgets/FrameClock.h"

#include <QEvent>
#include <cstring>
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
    FBytesAreLatest = false;
    if (FOwner->isVisible())
        FrameClock::Request(this);
    return true;
}

void DeferredText::SetBytes(QByteArrayView bytes, Make make)
{
    if (FBytesAreLatest && bytes == FBytes)
        return;
    // Into the room the bytes before them had: a stream of reads allocates nothing here.
    FBytes.resize(bytes.size());
    if (!bytes.isEmpty())
        std::memcpy(FBytes.data(), bytes.data(), std::size_t(bytes.size()));
    FBytesAreLatest = true;
    FWaiting.reset();
    FMake = make;
    if (FOwner->isVisible())
        FrameClock::Request(this);
}

void DeferredText::MakeWaiting() const
{
    if (FMake)
        FWaiting = std::exchange(FMake, nullptr)(FBytes);
}

void DeferredText::Flush()
{
    FrameClock::Cancel(this);
    if ((!FWaiting && !FMake) || !FOwner->isVisible())
        return;
    MakeWaiting();
    const QString text = *std::exchange(FWaiting, std::nullopt);
    // Several sets may have come back to the text the widget holds: then it keeps its state.
    if (text != FShown())
        FApply(text);
}

void DeferredText::Drop()
{
    FWaiting.reset();
    FMake = nullptr;
    FBytesAreLatest = false;
    FrameClock::Cancel(this);
}

bool DeferredText::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == FOwner && event->type() == QEvent::Show)
        Flush();
    return false;
}

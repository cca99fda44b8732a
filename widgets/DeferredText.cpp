#include "widgets/DeferredText.h"

#include <QAbstractEventDispatcher>
#include <utility>

DeferredText::DeferredText(QWidget* owner, Shown shown, Apply apply)
    : FOwner(owner)
    , FShown(std::move(shown))
    , FApply(std::move(apply))
{
    // The text is handed over as a running loop begins its next turn, ahead of the repaint it
    // causes, so the update costs no turn of its own. The zero timer serves a loop that is only
    // polled. Both run in whichever loop comes next, an error box's included, and go with the
    // owner.
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(owner->thread()))
        QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, owner,
                         [this] { Flush(); });
    FPass.setSingleShot(true);
    FPass.setInterval(0);
    QObject::connect(&FPass, &QTimer::timeout, owner, [this] { Flush(); });
}

bool DeferredText::Set(const QString& text)
{
    if (text == Latest())
        return false;
    FWaiting = text;
    if (!FOwner->isVisible())
        Flush();
    else if (!FPass.isActive())
        FPass.start();
    return true;
}

void DeferredText::Flush()
{
    FPass.stop();
    if (!FWaiting)
        return;
    const QString text = *std::exchange(FWaiting, std::nullopt);
    // Several sets may have come back to the text the widget holds: then it keeps its state.
    if (text != FShown())
        FApply(text);
}

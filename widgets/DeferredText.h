#pragma once

#include <QString>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <optional>

// The latest text set on a widget, handed to it at most once per pass of the event loop: sets in
// between only replace the text that waits, so a burst of them costs the widget one update and
// the window one repaint. A hidden widget draws nothing and takes each text at once.
class DeferredText {
public:
    using Apply = std::function<void(const QString&)>;

    DeferredText(QWidget* owner, Apply apply);

    // The text waiting to be handed over, if any.
    const std::optional<QString>& Waiting() const { return FWaiting; }

    void Set(const QString& text);
    // Hands the waiting text over now, if there is one.
    void Flush();
    // Forgets the waiting text: the widget was changed directly after it was set.
    void Drop() { FWaiting.reset(); }

private:
    QWidget* FOwner;
    Apply FApply;
    std::optional<QString> FWaiting;
    // A zero timer rather than a posted call: starting it costs no wakeup of the event loop.
    QTimer FPass;
};

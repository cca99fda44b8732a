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
    using Shown = std::function<QString()>;
    using Apply = std::function<void(const QString&)>;

    // shown reads what the widget holds; apply gives it a text that differs from that.
    DeferredText(QWidget* owner, Shown shown, Apply apply);

    // The latest text set, even before the widget has it; otherwise what the widget holds.
    QString Latest() const { return FWaiting.value_or(FShown()); }

    // False, and nothing changes, when text equals the latest one.
    bool Set(const QString& text);
    // Hands the waiting text over now, if there is one.
    void Flush();
    // Forgets the waiting text: the widget was changed directly after it was set.
    void Drop() { FWaiting.reset(); }

private:
    QWidget* FOwner;
    Shown FShown;
    Apply FApply;
    std::optional<QString> FWaiting;
    // A zero timer rather than a posted call: starting it costs no wakeup of the event loop.
    QTimer FPass;
};

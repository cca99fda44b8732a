#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

// The latest text set on a widget, handed to it at the pace of the screen (FrameClock): sets in
// between only replace the text that waits, so a burst of them costs the widget one update a
// frame, and the last text set is the last one it takes. A widget that is not shown takes
// nothing: its text waits, unlaid-out, until it is shown.
class DeferredText : public QObject {
public:
    using Shown = std::function<QString()>;
    using Apply = std::function<void(const QString&)>;

    // shown reads what the widget holds; apply gives it a text that differs from that.
    DeferredText(QWidget* owner, Shown shown, Apply apply);
    ~DeferredText() override;

    // Makes a text of the bytes it was set as.
    using Make = QString (*)(QByteArrayView bytes);

    // The latest text set, even before the widget has it; otherwise what the widget holds.
    QString Latest() const
    {
        MakeWaiting();
        return FWaiting ? *FWaiting : FShown();
    }

    // False, and nothing changes, when text equals the latest one.
    bool Set(const QString& text);
    // The text that make makes of bytes, made only once someone needs it: Latest() or the widget.
    // Bytes equal to those the latest text was made of change nothing. Others wait even when their
    // text equals the latest one, as a widget is only given a text that differs from its own.
    void SetBytes(QByteArrayView bytes, Make make);
    // Hands the waiting text over now, if there is one and the widget is shown.
    void Flush();
    // Forgets the waiting text: the widget was changed directly after it was set.
    void Drop();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void MakeWaiting() const;

    QWidget* FOwner;
    Shown FShown;
    Apply FApply;
    // The waiting text; or, while FMake is set, the bytes it is still to be made of.
    mutable std::optional<QString> FWaiting;
    mutable Make FMake = nullptr;
    // The bytes the latest text was made of, while no other text has been set since.
    QByteArray FBytes;
    bool FBytesAreLatest = false;
};

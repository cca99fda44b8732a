#pragma once

#include "widgets/DeferredText.h"
#include "widgets/Pacer.h"

#include <QStatusBar>

// The status line: one text across its full width, in the system's status-bar font, with a
// size grip. It docks to the bottom of its form. Assistive technology reads its text as its name
// and hears of changes at most a few times a second, the latest text last.
class TStatusBar : public QStatusBar {
    Q_OBJECT
    Q_PROPERTY(QString SimpleText READ SimpleText WRITE SetSimpleText)
    Q_PROPERTY(bool SimplePanel MEMBER FSimplePanel)
    Q_PROPERTY(QString Align READ Align)

public:
    Q_INVOKABLE explicit TStatusBar(QObject* AOwner);

    // The latest text set, even before the line has drawn it.
    QString SimpleText() const { return FText.Latest(); }
    // A text equal to the latest one changes nothing. The line takes it at the pace of the
    // screen, the last of several sets in between winning, and not while it is not shown.
    void SetSimpleText(const QString& text);
    QString Align() const { return QStringLiteral("alBottom"); }

    // True while the line takes a new text: the change notice Qt raises for every one is not
    // passed on to assistive technology, the paced one is.
    bool TakingText() const { return FTakingText; }

signals:
    // Each set that changes the latest text, in order, before the line shows it.
    void LatestTextChanged(const QString& text);

private:
    void TakeText(const QString& text);
    void AnnounceText();

    bool FSimplePanel = false;
    DeferredText FText;
    bool FTakingText = false;
    Pacer FAnnouncements;
    QString FAnnounced;
};

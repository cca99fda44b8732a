#pragma once

#include "widgets/DeferredText.h"

#include <QLineEdit>

// A one-line field without a length limit. Taking the focus other than by a click selects its whole
// text; the selection is not drawn while it lacks the focus.
class TEdit : public QLineEdit {
    Q_OBJECT
    Q_PROPERTY(QString Text READ Text WRITE SetText)

public:
    Q_INVOKABLE explicit TEdit(QObject* AOwner);

    // The latest text set, even before the field has drawn it; otherwise what the field holds.
    QString Text() const { return FText.Latest(); }
    // Shows text up to its first zero character; a text equal to the latest one changes nothing,
    // so the cursor, the selection and the undo history stay as they are. The field takes it at
    // the pace of the screen, the last of several sets in between winning, and not while it is
    // not shown.
    void SetText(const QString& value);
    // SetText(QString::fromLocal8Bit(bytes)), with the text made only once it is needed: for the
    // field to take it, for Text(), or for whoever follows LatestTextChanged. A stream of sets
    // that nobody follows converts only the last one of each frame.
    void SetLocal8BitText(QByteArrayView bytes);

signals:
    // Each set that changes the latest text, in order, before the field shows it.
    void LatestTextChanged(const QString& text);

protected:
    bool event(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

private:
    void TakeText(const QString& shown);

    DeferredText FText;
    bool FTakingText = false;
};

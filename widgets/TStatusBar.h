#pragma once

#include <QStatusBar>

// The status line: one text across its full width, in the system's status-bar font, with a
// size grip. It docks to the bottom of its form.
class TStatusBar : public QStatusBar {
    Q_OBJECT
    Q_PROPERTY(QString SimpleText READ SimpleText WRITE SetSimpleText)
    Q_PROPERTY(bool SimplePanel MEMBER FSimplePanel)
    Q_PROPERTY(QString Align READ Align)

public:
    Q_INVOKABLE explicit TStatusBar(QObject* AOwner);

    QString SimpleText() const { return currentMessage(); }
    // A text equal to the one shown changes nothing.
    void SetSimpleText(const QString& text);
    QString Align() const { return QStringLiteral("alBottom"); }

private:
    bool FSimplePanel = false;
};

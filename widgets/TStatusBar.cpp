#include "TStatusBar.h"

#include <QApplication>

TStatusBar::TStatusBar(QObject* AOwner)
    : QStatusBar(qobject_cast<QWidget*>(AOwner))
    , FText(this, [this](const QString& text) { TakeText(text); })
{
    setSizeGripEnabled(true);
    setFocusPolicy(Qt::NoFocus);
    setFont(QApplication::font("QStatusBar"));
    setAccessibleName(QStringLiteral("Status"));
}

void TStatusBar::SetSimpleText(const QString& text)
{
    if (text == SimpleText())
        return;
    FText.Set(text);
    emit LatestTextChanged(text);
}

void TStatusBar::TakeText(const QString& text)
{
    if (text == currentMessage())
        return;
    showMessage(text);
}

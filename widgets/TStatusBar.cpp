#include "TStatusBar.h"

#include <QApplication>

TStatusBar::TStatusBar(QObject* AOwner)
    : QStatusBar(qobject_cast<QWidget*>(AOwner))
{
    setSizeGripEnabled(true);
    setFocusPolicy(Qt::NoFocus);
    setFont(QApplication::font("QStatusBar"));
    setAccessibleName(QStringLiteral("Status"));
}

void TStatusBar::SetSimpleText(const QString& text)
{
    if (text != currentMessage())
        showMessage(text);
}

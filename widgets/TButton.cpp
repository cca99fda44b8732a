/*
 * Routes mouse and keyboard presses alike through Qt's clicked signal to OnClick, under the guard.
 */
#include "widgets/TButton.h"

#include "runtime/Guard.h"

#include <QKeyEvent>

TButton::TButton(QObject* AOwner)
    : QPushButton(qobject_cast<QWidget*>(AOwner))
{
    setAutoDefault(false);
    setDefault(false);
    setFocusPolicy(Qt::StrongFocus);
    connect(this, &QPushButton::clicked, this, [this] { guarded([this] { OnClick(this); }); });
}

void TButton::SetEnabled(bool enabled)
{
    if (!enabled && hasFocus())
        clearFocus();
    setEnabled(enabled);
}

void TButton::keyPressEvent(QKeyEvent* event)
{
    // Holding the key down clicks once: its repeats go on to the base class.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        && !event->isAutoRepeat()) {
        click();
        return;
    }
    QPushButton::keyPressEvent(event);
}

#include "TEdit.h"

#include <QFocusEvent>
#include <QPalette>
#include <limits>

TEdit::TEdit(QObject* AOwner)
    : QLineEdit(qobject_cast<QWidget*>(AOwner))
{
    setFocusPolicy(Qt::StrongFocus);
    setMaxLength(std::numeric_limits<int>::max());
    // Qt keeps a selection drawn while the window is inactive; draw it as plain text instead.
    QPalette colours = palette();
    colours.setColor(QPalette::Inactive, QPalette::Highlight,
                     colours.color(QPalette::Inactive, QPalette::Base));
    colours.setColor(QPalette::Inactive, QPalette::HighlightedText,
                     colours.color(QPalette::Inactive, QPalette::Text));
    setPalette(colours);
}

void TEdit::SetText(const QString& value)
{
    const qsizetype zero = value.indexOf(QChar(0));
    const QString shown = zero < 0 ? value : value.left(zero);
    if (shown != text())
        setText(shown);
}

void TEdit::focusInEvent(QFocusEvent* event)
{
    QLineEdit::focusInEvent(event);
    if (event->reason() != Qt::MouseFocusReason)
        selectAll();
}

/*
 * Copies the trimmed caption into the buddy's accessible name, whether caption or buddy is set
 * first.
 */
#include "widgets/TLabel.h"

TLabel::TLabel(QObject* AOwner)
    : QLabel(qobject_cast<QWidget*>(AOwner))
{
    setWordWrap(false);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Markup in a caption is shown literally, not rendered.
    setTextFormat(Qt::PlainText);
    setFocusPolicy(Qt::NoFocus);
}

void TLabel::SetCaption(const QString& caption)
{
    setText(caption);
    if (QWidget* control = buddy())
        control->setAccessibleName(caption.trimmed());
}

void TLabel::SetFocusControl(QWidget* control)
{
    setBuddy(control);
    if (control)
        control->setAccessibleName(text().trimmed());
}

#include "widgets/TEdit.h"

#include <QFocusEvent>
#include <QMetaMethod>
#include <QPalette>
#include <limits>

namespace {

// Events by which the operator acts on the field: each meets the text last set, as if it had
// been shown at once.
bool isOperatorInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::InputMethod:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::FocusIn:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
        return true;
    default:
        return false;
    }
}

// What the field shows of a text: all of it up to its first zero character.
QString UpToZero(const QString& text)
{
    const qsizetype zero = text.indexOf(QChar(0));
    return zero < 0 ? text : text.left(zero);
}

} // namespace

TEdit::TEdit(QObject* AOwner)
    : QLineEdit(qobject_cast<QWidget*>(AOwner))
    , FText(
          this, [this] { return text(); }, [this](const QString& shown) { TakeText(shown); })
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
    // A text put into the widget directly (by the operator, or by assistive technology) comes
    // after any set still waiting, so it wins.
    connect(this, &QLineEdit::textChanged, this, [this] {
        if (!FTakingText)
            FText.Drop();
    });
}

void TEdit::SetText(const QString& value)
{
    const QString shown = UpToZero(value);
    if (FText.Set(shown))
        emit LatestTextChanged(shown);
}

void TEdit::SetLocal8BitText(QByteArrayView bytes)
{
    // Whoever follows the changes needs every text, and to know whether it changed.
    static const QMetaMethod changed = QMetaMethod::fromSignal(&TEdit::LatestTextChanged);
    if (isSignalConnected(changed)) {
        SetText(QString::fromLocal8Bit(bytes));
        return;
    }
    FText.SetBytes(bytes,
                   [](QByteArrayView made) { return UpToZero(QString::fromLocal8Bit(made)); });
}

void TEdit::TakeText(const QString& shown)
{
    FTakingText = true;
    setText(shown);
    FTakingText = false;
}

bool TEdit::event(QEvent* event)
{
    if (isOperatorInput(event->type()))
        FText.Flush();
    return QLineEdit::event(event);
}

void TEdit::focusInEvent(QFocusEvent* event)
{
    QLineEdit::focusInEvent(event);
    if (event->reason() != Qt::MouseFocusReason)
        selectAll();
}

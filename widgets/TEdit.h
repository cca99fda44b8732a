#pragma once

#include <QLineEdit>

// A one-line field without a length limit. Taking the focus other than by a click selects its whole
// text; the selection is not drawn while it lacks the focus.
class TEdit : public QLineEdit {
    Q_OBJECT
    Q_PROPERTY(QString Text READ Text WRITE SetText)

public:
    Q_INVOKABLE explicit TEdit(QObject* AOwner);

    QString Text() const { return text(); }
    // Shows text up to its first zero character; a text equal to the one shown changes nothing,
    // so the cursor, the selection and the undo history stay as they are.
    void SetText(const QString& value);

protected:
    void focusInEvent(QFocusEvent* event) override;
};

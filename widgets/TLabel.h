#pragma once

#include <QLabel>

// A one-line caption sized to its text. FocusControl names the field it labels, so assistive
// technology announces that field by the caption.
class TLabel : public QLabel {
    Q_OBJECT
    Q_PROPERTY(QString Caption READ text WRITE SetCaption)
    Q_PROPERTY(QWidget* FocusControl READ buddy WRITE SetFocusControl)

public:
    Q_INVOKABLE explicit TLabel(QObject* AOwner);

    void SetCaption(const QString& caption);
    void SetFocusControl(QWidget* control);
};

#pragma once

#include "runtime/Event.h"

#include <QPushButton>

// A push button. A click, Space, or Enter while it has the focus raises OnClick. Neither default
// nor cancel button of its window.
class TButton : public QPushButton {
    Q_OBJECT
    Q_PROPERTY(QString Caption READ text WRITE setText)
    Q_PROPERTY(bool Enabled READ isEnabled WRITE SetEnabled)
    Q_PROPERTY(TEventBase* OnClick READ OnClickSlot)

public:
    Q_INVOKABLE explicit TButton(QObject* AOwner);

    // Disabling the button that has the focus leaves the focus with the window itself: Qt would
    // otherwise hand it to the next control.
    void SetEnabled(bool enabled);

    TNotifyEvent OnClick;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    TEventBase* OnClickSlot() { return &OnClick; }
};

#pragma once

#include <QScrollArea>

// The form's client area: controls stand at fixed positions, anchored to its top-left corner; a
// docked control lies along its bottom edge across its full width.
class FormClientArea : public QWidget {
    Q_OBJECT

public:
    explicit FormClientArea(QWidget* parent = nullptr);
    void SetDockedBottom(QWidget* control, int height);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void PlaceDocked();

    QWidget* FDocked = nullptr;
    int FDockedHeight = 0;
};

// Scrolls the client area when the window is smaller than its content. Moving the focus scrolls
// by the form's own rule, so the stock "keep a margin around the focused widget" is left out.
class FormScrollArea : public QScrollArea {
    Q_OBJECT

public:
    explicit FormScrollArea(QWidget* parent = nullptr);

protected:
    bool focusNextPrevChild(bool next) override;
};

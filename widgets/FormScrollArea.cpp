/*
 * Keeps the docked control along the bottom edge by placing it again on every resize, and moves
 * the focus without scrolling.
 */
#include "widgets/FormScrollArea.h"

FormClientArea::FormClientArea(QWidget* parent)
    : QWidget(parent)
{ }

void FormClientArea::SetDockedBottom(QWidget* control, int height)
{
    FDocked = control;
    FDockedHeight = height;
    PlaceDocked();
}

void FormClientArea::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    PlaceDocked();
}

void FormClientArea::PlaceDocked()
{
    if (FDocked)
        FDocked->setGeometry(0, height() - FDockedHeight, width(), FDockedHeight);
}

FormScrollArea::FormScrollArea(QWidget* parent)
    : QScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::NoFocus);
    // Stretches the client area to the view but not below its minimum size, where scrolling
    // begins.
    setWidgetResizable(true);
}

bool FormScrollArea::focusNextPrevChild(bool next)
{
    return QWidget::focusNextPrevChild(next);
}

/*
 * Takes a launcher's number to a window state, then the state to widget calls, so an unknown
 * number ends as a normal show.
 */
#include "widgets/ShowCommand.h"

#include <QWidget>

int PlatformShowCommand()
{
    return static_cast<int>(ShowCommand::Normal);
}

WindowShowState ShowStateFor(int showCommand)
{
    switch (showCommand) {
    case static_cast<int>(ShowCommand::Maximized):
        return WindowShowState::Maximized;
    case static_cast<int>(ShowCommand::MinimizedNoActivate):
        return WindowShowState::MinimizedWithoutActivation;
    default:
        return WindowShowState::Normal;
    }
}

void ShowWindowAs(QWidget* window, WindowShowState state)
{
    switch (state) {
    case WindowShowState::Maximized:
        window->showMaximized();
        break;
    case WindowShowState::MinimizedWithoutActivation:
        // Has to be set before the window is shown, because Qt consults it while showing.
        window->setAttribute(Qt::WA_ShowWithoutActivating);
        window->showMinimized();
        break;
    case WindowShowState::Normal:
        window->show();
        window->activateWindow();
        break;
    }
}

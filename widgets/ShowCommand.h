#pragma once

class QWidget;

// How the launcher asked the first window to be shown. Linux launchers pass nothing, so the
// platform always reports the normal command; the mapping stays complete for the commands the
// frame knows.
enum class ShowCommand { Normal = 1, Maximized = 3, MinimizedNoActivate = 7 };

enum class WindowShowState { Normal, Maximized, MinimizedWithoutActivation };

// The command this process was started with.
int PlatformShowCommand();

// 3 shows maximised, 7 minimised without activation, anything else normally.
WindowShowState ShowStateFor(int showCommand);

void ShowWindowAs(QWidget* window, WindowShowState state);

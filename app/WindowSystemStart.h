#pragma once

#include <QString>

// Watches the application object start Qt's platform. Where none can start, as with no display to
// open, Qt would print its advice and abort; instead one line on standard error names Qt's reason
// and points to --headless, and the process ends with status 1. Qt's other messages meanwhile
// are held and printed once the platform has started. One exists around the application object's
// construction.
class WindowSystemStart {
public:
    explicit WindowSystemStart(const QString& program);
    // Qt's messages go where they went before, the held ones first.
    ~WindowSystemStart();

    WindowSystemStart(const WindowSystemStart&) = delete;
    WindowSystemStart& operator=(const WindowSystemStart&) = delete;
};

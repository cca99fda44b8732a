#pragma once

#include "widgets/TApplication.h"

#include <QTest>

// Runs a QtTest class under the real application object, so tests see the same guard and
// error display as the program.
#define VORNEL_TEST_MAIN(TestClass)                                                                \
    int main(int argc, char* argv[])                                                               \
    {                                                                                              \
        TApplication application(argv[0]);                                                         \
        TestClass test;                                                                            \
        return QTest::qExec(&test, argc, argv);                                                    \
    }

// The same on a screen of the given resolution, in dots per inch, as a desktop that sets it
// reports it to Qt.
#define VORNEL_TEST_MAIN_AT_DPI(TestClass, dotsPerInch)                                            \
    int main(int argc, char* argv[])                                                               \
    {                                                                                              \
        qputenv("QT_FONT_DPI", #dotsPerInch);                                                      \
        TApplication application(argv[0]);                                                         \
        TestClass test;                                                                            \
        return QTest::qExec(&test, argc, argv);                                                    \
    }

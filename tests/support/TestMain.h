#pragma once

#include "TApplication.h"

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

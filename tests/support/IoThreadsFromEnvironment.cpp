// Lets one test executable run with either way of writing: VORNEL_TEST_IO_THREADS sets the
// io threads every server starts with, VORNEL_TEST_SHARED_FROM the fewest connections in a
// batch for which they share the writes (so that a test with a few clients uses them too).
// Linked into each test as an object of its own, so that it runs before the test's main.

#include "network/internal/IoThreads.h"

#include <QtGlobal>

namespace {

const bool applied = [] {
    bool set = false;
    if (const int count = qEnvironmentVariableIntValue("VORNEL_TEST_IO_THREADS", &set); set)
        IoThreads::SetDefaultCount(count);
    if (const int from = qEnvironmentVariableIntValue("VORNEL_TEST_SHARED_FROM", &set); set)
        IoThreads::SetSharedFrom(std::size_t(from));
    return true;
}();

} // namespace

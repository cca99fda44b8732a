#include "runtime/Guard.h"

#include <cstdio>
#include <utility>

namespace {

bool deliveryStopped = false;

ExceptionHandler& installedHandler()
{
    static ExceptionHandler handler;
    return handler;
}

// The last resort, also for failures of the handler itself, so it allocates nothing (unlike
// ExceptionMessage, which builds a QString).
void printToStderr(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "unknown failure\n");
    }
}

} // namespace

ExceptionHandler SetExceptionHandler(ExceptionHandler handler)
{
    return std::exchange(installedHandler(), std::move(handler));
}

void HandleException(std::exception_ptr failure) noexcept
{
    try {
        if (const auto& handler = installedHandler())
            handler(failure);
        else
            printToStderr(failure);
    } catch (...) {
        printToStderr(std::current_exception());
    }
}

void StopDelivering() noexcept
{
    deliveryStopped = true;
}

bool DeliveryStopped() noexcept
{
    return deliveryStopped;
}

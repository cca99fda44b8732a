#pragma once

#include <exception>
#include <functional>

// The one boundary at which failures stop. Every event Qt delivers and every socket notification
// runs inside guarded(); an exception that leaves the work is handed to the installed handler
// (the application's error display) and the caller goes on as if the work had returned.
using ExceptionHandler = std::function<void(std::exception_ptr)>;

// Installs the handler that guarded() hands failures to; returns the previous one.
ExceptionHandler SetExceptionHandler(ExceptionHandler handler);

// Hands the exception to the installed handler. Never throws.
void HandleException(std::exception_ptr failure) noexcept;

// Set once the application is ending. Code that delivers several notifications per wakeup stops
// between them, so that nothing is handled after the message that ended the event loop.
void StopDelivering() noexcept;
bool DeliveryStopped() noexcept;

template <class Work> void guarded(Work&& work) noexcept
{
    try {
        std::forward<Work>(work)();
    } catch (...) {
        HandleException(std::current_exception());
    }
}

#pragma once

struct redisAsyncContext;

// Runs one hiredis asynchronous context on the GUI thread's event loop, with no thread of its
// own: a socket notifier for reading and one for writing on the context's descriptor, switched
// on and off as hiredis asks, each calling hiredis's handler when the descriptor is ready. When
// hiredis frees the context the notifiers go with it.
namespace RedisEvents {

// Attaches context to the current thread's loop; false when something is attached already.
bool Attach(redisAsyncContext* context);

} // namespace RedisEvents

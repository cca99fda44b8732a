#pragma once

struct redisAsyncContext;

// Runs one hiredis asynchronous context on the GUI thread's event loop, with no thread of its
// own: a socket notifier for reading and one for writing on the context's descriptor, switched
// on and off as hiredis asks, each calling hiredis's handler when the descriptor is ready. When
// hiredis frees the context the notifiers go with it.
//
// Written here rather than taken from hiredis's own Qt adapter (adapters/qt.h), which has two
// faults on this path: its adapter object, when destroyed, writes into the context, which
// hiredis may have freed already; and its cleanup deletes the read notifier at once, also when
// hiredis calls it from inside that notifier's own activated signal (a disconnect found while
// reading). Here the context is forgotten when hiredis frees it, and the notifiers go only once
// their signal has returned.
namespace RedisEvents {

// Attaches context to the current thread's loop; false when something is attached already.
bool Attach(redisAsyncContext* context);

} // namespace RedisEvents

#pragma once

#include "network/internal/LayerOnly.h"

#include "network/internal/ConnectionState.h"

#include <chrono>
#include <cstddef>
#include <cstdint>

class BatchLines;
class QString;
class OutputBudget;
class Poller;
struct ServerCounters;
class ServerObserver;
class TServerClientWinSocket;

// The events a connection raises for the component's handlers.
enum class ClientEvent : std::uint8_t { Connect, Read, Disconnect };

// What a connection needs from the list that holds it: the poller, the batch's shared lines and
// the output budget, the events, and the bookkeeping that follows each change of its state.
class ConnectionHost {
public:
    // Runs the component's handler for event; false when none is assigned.
    virtual bool Raise(ClientEvent event, TServerClientWinSocket& client) = 0;
    // Whoever records the server's events, or nullptr.
    virtual ServerObserver* Observer() = 0;

    virtual Poller& Readiness() = 0;
    virtual BatchLines& Lines() = 0;
    virtual OutputBudget& Budget() = 0;
    // The server's figures, which the connection adds to as it reads and writes.
    virtual ServerCounters& Counters() = 0;
    // Makes room in the budget for bytes more of client's, shedding the connections with the
    // most bytes waiting first, client among them; false when client itself was shed.
    virtual bool MakeRoom(std::size_t bytes, TServerClientWinSocket& client) = 0;
    // How long a lingering close may write before its descriptor is closed anyway.
    virtual std::chrono::milliseconds LingerTime() const = 0;
    // Reads per second a connection may make, 0 for no limit.
    virtual int ReadRate() const = 0;
    // client read past its rate: ResumeReading() it at when (or forget it if it is gone).
    virtual void ResumeReadingAt(TServerClientWinSocket& client,
                                 std::chrono::steady_clock::time_point when)
        = 0;

    // How long a transport's handshake (TLS) may take before the connection is closed.
    virtual std::chrono::milliseconds HandshakeTime() const = 0;
    // Whether handshake steps run on the io threads: then client asks for each with
    // StepHandshakeAway, unwatched until its handshake's Stepped follows on this thread.
    virtual bool StepsHandshakesAway() const = 0;
    virtual void StepHandshakeAway(TServerClientWinSocket& client) = 0;
    // client's handshake is done: it becomes a client, with its connect event. It is not
    // destroyed before this batch ends, even when its connect handler rejects it.
    virtual void HandshakeDone(TServerClientWinSocket& client) = 0;
    // client's handshake failed: it is closed without an event and reason is logged.
    virtual void HandshakeFailed(TServerClientWinSocket& client, const QString& reason) = 0;
    // At the end of this batch: read the bytes client's transport holds.
    virtual void ReadAtBatchEnd(TServerClientWinSocket& client) = 0;

    // At the end of this batch: write client's bytes once; run its decided close.
    virtual void WriteAtBatchEnd(TServerClientWinSocket& client) = 0;
    virtual void CloseAtBatchEnd(TServerClientWinSocket& client) = 0;

    // client went from one state to the other (already checked against the table).
    virtual void StateChanged(TServerClientWinSocket& client, ConnectionState from,
                              ConnectionState to)
        = 0;

protected:
    ~ConnectionHost() = default;
};

#pragma once

#include <cstddef>

class OutputBudget;
class Poller;
class ServerObserver;
class TServerClientWinSocket;
class WakeupLines;

// What a connection needs from the server that accepted it: the server keeps the list, the
// events and the work at the end of each wakeup; the connection keeps everything else.
class ConnectionHost {
public:
    enum class ClientEvent { Connect, Read, Disconnect };

    // Runs the component's handler for event; false when none is assigned.
    virtual bool Raise(ClientEvent event, TServerClientWinSocket& client) = 0;

    virtual Poller& Readiness() = 0;
    // Whoever records the server's events, or nullptr.
    virtual ServerObserver* Observer() = 0;
    virtual WakeupLines& Lines() = 0;
    virtual OutputBudget& Budget() = 0;
    // Makes room in the budget for bytes more of client's, shedding the connections with the
    // most bytes waiting first, client among them; false when client itself was shed.
    virtual bool MakeRoom(std::size_t bytes, TServerClientWinSocket& client) = 0;

    // At the end of this wakeup: write client's bytes once, or close it with its event.
    virtual void WriteAtBatchEnd(TServerClientWinSocket& client) = 0;
    virtual void CloseAtBatchEnd(TServerClientWinSocket& client) = 0;

    // client's disconnect event is about to run, or its handler refused the close.
    virtual void CloseBegun(TServerClientWinSocket& client) = 0;
    virtual void CloseRefused(TServerClientWinSocket& client) = 0;
    // client is closed as handlers see it: post its release request.
    virtual void Closed(TServerClientWinSocket& client) = 0;
    // client keeps writing what waits for it after its close, for a while.
    virtual void LingerStarted(TServerClientWinSocket& client) = 0;

protected:
    ~ConnectionHost() = default;
};

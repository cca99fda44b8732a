#pragma once

#include <QObject>

#include <csignal>
#include <functional>
#include <map>

class QSocketNotifier;

// Signals an operator sends a running program to ask something of it (SIGHUP to read its
// options again, SIGUSR1 to open its log file again), each turned into a call on the GUI
// thread's event loop. The handler only writes the signal's number to a pipe; the loop reads it.
// Signals that come while one is waiting to be handled are handled once.
class OperatorSignals : public QObject {
    Q_OBJECT

public:
    explicit OperatorSignals(QObject* parent = nullptr);
    // Gives every signal taken back the handling it had before.
    ~OperatorSignals() override;

    // From now on signal calls action, in place of whatever it did before.
    void Take(int signal, std::function<void()> action);

private:
    void Drain();

    QSocketNotifier* FNotifier = nullptr;
    std::map<int, std::function<void()>> FActions;
    std::map<int, struct sigaction> FBefore;
};

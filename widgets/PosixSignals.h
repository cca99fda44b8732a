#pragma once

#include <QObject>

#include <csignal>
#include <initializer_list>
#include <map>

class QSocketNotifier;

// Turns POSIX signals into a Qt signal on the GUI thread's event loop. The handler only writes
// the signal's number to this object's pipe; the loop reads it. A signal that comes again while
// it waits to be handled is handled once. Objects may overlap: a signal watched by a later one
// goes to the later one until that one is gone.
class PosixSignals : public QObject {
    Q_OBJECT

public:
    explicit PosixSignals(std::initializer_list<int> signalNumbers = {}, QObject* parent = nullptr);
    // Gives every signal watched the handling it had before.
    ~PosixSignals() override;

    // From now on signalNumber arrives here, in place of whatever it did before.
    void Watch(int signalNumber);

signals:
    void Arrived(int signalNumber);

private:
    void Drain();

    int FPipe[2] = {-1, -1};
    QSocketNotifier* FNotifier = nullptr;
    struct Before {
        struct sigaction Action;
        int Pipe;
    };
    std::map<int, Before> FBefore;
};

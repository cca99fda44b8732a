#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM, SIGHUP and SIGINT (the end of a session, a closed terminal, Ctrl+C) into a Qt
// signal on the GUI thread. The handler only writes a byte to a pipe; the event loop reads it.
class TerminationSignals : public QObject {
    Q_OBJECT

public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

signals:
    void Requested();

private:
    void Drain();

    QSocketNotifier* FNotifier = nullptr;
};

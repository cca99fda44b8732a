#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

// Watches for error boxes while a test runs: records each box's caption and text once, and
// dismisses it unless told to hold boxes open.
class ErrorBoxWatcher : public QObject {
    Q_OBJECT

public:
    struct Box {
        QString caption;
        QString text;
        bool critical = false;
        bool singleOkButton = false;
    };

    explicit ErrorBoxWatcher(QObject* parent = nullptr);

    void SetHoldOpen(bool hold) { FHoldOpen = hold; }
    int OpenCount() const;

    QList<Box> Seen() const { return FSeen; }
    QStringList Texts() const;

signals:
    // A box was seen for the first time; emitted from inside that box's event loop.
    void Appeared(const ErrorBoxWatcher::Box& box);

private:
    void Poll();
    // Dismisses the newest open box; false when none is open.
    bool DismissNewest();

    QTimer FTimer;
    QList<Box> FSeen;
    QList<QObject*> FRecorded;
    bool FHoldOpen = false;
};

// Queues count failures on the event loop, each an Exception with the message "failure <i>",
// i counting from 0, and each counted in raised as it is thrown. Each one's box runs a nested
// loop, in which the next one is thrown.
void ScheduleFailures(QObject* context, int count, int& raised);

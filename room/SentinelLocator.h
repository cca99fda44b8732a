#pragma once

#include "room/HostLookup.h"
#include "room/RedisUrl.h"
#include "room/SentinelConnection.h"

#include <QByteArray>
#include <QObject>
#include <QStringList>
#include <vector>

// Asks the sentinels, one after another, where the master of the given name is (SENTINEL
// get-master-addr-by-name), until one names it: a sentinel that cannot be reached, refuses the
// password or does not know the master is passed over. A sentinel's host name is looked up off
// the event loop (SentinelConnection).
class SentinelLocator final : public QObject {
    Q_OBJECT

public:
    SentinelLocator(std::vector<RedisEndpoint> sentinels, QByteArray master, QByteArray password,
                    HostLookup::Resolver resolver = {}, QObject* parent = nullptr);

    // Begins asking, from the first sentinel; Located or Failed follows, later, once. Asking
    // that is under way starts over.
    void Ask();
    // Stops asking, without a report.
    void Cancel();

signals:
    void Located(const QByteArray& host, int port);
    // No sentinel named the master; reason says what each one answered.
    void Failed(const QString& reason);

private:
    void AskNext();
    void Answered(const QByteArrayList& words);
    void PassOver(const QString& reason);

    std::vector<RedisEndpoint> FSentinels;
    QByteArray FMaster;
    SentinelConnection FAsker;
    std::size_t FNext = 0; // the sentinel asked now, or the next one
    QStringList FReasons;
    bool FAsking = false;
};

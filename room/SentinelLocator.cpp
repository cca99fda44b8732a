/*
 * Walks the list of sentinels over a single connection: AskNext opens the one at FNext, then
 * Answered accepts its address or PassOver notes the reason and moves on. FAsking gates both, so a
 * report that comes after Cancel or a result changes nothing.
 */
#include "room/SentinelLocator.h"

SentinelLocator::SentinelLocator(std::vector<RedisEndpoint> sentinels, QByteArray master,
                                 QByteArray password, HostLookup::Resolver resolver,
                                 QObject* parent)
    : QObject(parent)
    , FSentinels(std::move(sentinels))
    , FMaster(std::move(master))
    , FAsker(RedisConnection::Role::Asker, RedisAddress {}, std::move(password),
             std::move(resolver))
{
    FAsker.Connection().SetQuestion({"SENTINEL", "get-master-addr-by-name", FMaster});
    connect(&FAsker.Connection(), &RedisConnection::Answer, this, &SentinelLocator::Answered);
    connect(&FAsker, &SentinelConnection::Lost, this, &SentinelLocator::PassOver);
}

void SentinelLocator::Ask()
{
    Cancel();
    FAsking = true;
    FNext = 0;
    FReasons.clear();
    AskNext();
}

void SentinelLocator::Cancel()
{
    FAsking = false;
    FAsker.Close();
}

void SentinelLocator::AskNext()
{
    if (FNext == FSentinels.size()) {
        // Cancelled before the signal, so that a slot which calls Ask again does not have its new
        // round stopped here.
        Cancel();
        emit Failed(QStringLiteral("no sentinel named %1: %2")
                        .arg(QString::fromUtf8(FMaster), FReasons.join(QStringLiteral("; "))));
        return;
    }
    FAsker.Open(FSentinels[FNext]);
}

void SentinelLocator::Answered(const QByteArrayList& words)
{
    if (!FAsking)
        return;
    bool number = false;
    // A reply that is not two words leaves number false and is passed over, as is a port outside 1
    // to 65535.
    const int port = words.size() == 2 ? words[1].toInt(&number) : 0;
    if (!number || port < 1 || port > 65535 || words[0].isEmpty()) {
        PassOver(QStringLiteral("it does not know %1").arg(QString::fromUtf8(FMaster)));
        return;
    }
    Cancel();
    emit Located(words[0], port);
}

void SentinelLocator::PassOver(const QString& reason)
{
    if (!FAsking)
        return;
    FAsker.Close();
    // FNext must still point at the sentinel that failed here, so the reason is noted before it
    // advances.
    FReasons.append(FSentinels[FNext].Text() + QStringLiteral(": ") + reason);
    ++FNext;
    AskNext();
}

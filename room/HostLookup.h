#pragma once

#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <variant>

// Looks the room's host name up on a thread of its own, so that a resolver that is slow or does
// not answer at all never holds the event loop, and gives up after a deadline of its own. A
// lookup that is given up goes on in its thread until the resolver returns; its answer is then
// dropped.
class HostLookup final : public QObject {
    Q_OBJECT

public:
    // A host name's address as numeric text, or why there is none. It runs on the lookup's own
    // thread.
    using Resolver = std::function<std::variant<QByteArray, QString>(const QByteArray& host)>;
    static constexpr int kDeadlineMs = 5000;

    // resolver is the system's (System) unless given.
    explicit HostLookup(Resolver resolver = {}, QObject* parent = nullptr);
    ~HostLookup() override;

    // Begins looking host up; Found or Failed follows, later, once. A lookup still running is
    // given up.
    void Start(const QByteArray& host);
    // Gives up the lookup that is running, if any, without a report.
    void Cancel();
    // What each connection to a host begins with: an address is Found at once, before this
    // returns, and needs no thread; a name is looked up (Start).
    void Resolve(const QByteArray& host);

    // getaddrinfo's answer: the first IPv4 address, else the first IPv6 one, or its error text.
    static std::variant<QByteArray, QString> System(const QByteArray& host);
    // Whether host is an address already, which needs no lookup.
    static bool IsAddress(const QByteArray& host);

signals:
    void Found(const QByteArray& address);
    void Failed(const QString& reason);

private:
    struct Pending;

    void Answered();
    void FailLater(const QString& reason);
    void Finish(const std::variant<QByteArray, QString>& answer);

    Resolver FResolver;
    std::shared_ptr<Pending> FPending;
    // Readable once the lookup's thread has put its answer in FPending.
    std::unique_ptr<QSocketNotifier> FAnswered;
    QTimer FDeadline;
    std::uint64_t FLookups = 0; // lookups begun or given up, to tell a stale answer
};

// Refusals get a line of their own at most ten times a second for each reason; the rest are
// counted, and each second's count is due once that second is over, for that reason alone.
#include "app/RefusalThrottle.h"

#include <QtTest>

using namespace std::chrono_literals;

namespace {

using Clock = RefusalThrottle::Clock;

// How many of count refusals for reason at now get their line.
int Admitted(RefusalThrottle& throttle, Refusal reason, int count, Clock::time_point now)
{
    int admitted = 0;
    for (int i = 0; i < count; ++i)
        admitted += throttle.Admit(reason, now) ? 1 : 0;
    return admitted;
}

} // namespace

class TestRefusalThrottle : public QObject {
    Q_OBJECT

private slots:
    void tenLinesASecondThenTheCount()
    {
        RefusalThrottle throttle;
        const Clock::time_point start {};
        QCOMPARE(Admitted(throttle, Refusal::TooManyClients, 25, start), 10);
        QVERIFY(throttle.TakeHeld(start + 999ms).empty());
        QCOMPARE(throttle.NextDue(), std::optional(start + 1s));
        const std::vector<RefusalThrottle::Held> held = throttle.TakeHeld(start + 1s);
        QCOMPARE(held.size(), 1u);
        QCOMPARE(held[0].Reason, Refusal::TooManyClients);
        QCOMPARE(held[0].Count, 15);
        QVERIFY(!throttle.NextDue());
        // The next second has ten lines of its own.
        QCOMPARE(Admitted(throttle, Refusal::TooManyClients, 11, start + 1500ms), 10);
        QCOMPARE(throttle.TakeHeld(start + 2500ms).at(0).Count, 1);
    }

    void eachReasonItsOwnTen()
    {
        RefusalThrottle throttle;
        const Clock::time_point start {};
        QCOMPARE(Admitted(throttle, Refusal::NotAllowed, 12, start), 10);
        QCOMPARE(Admitted(throttle, Refusal::TooManyFromAddress, 10, start + 100ms), 10);
        QCOMPARE(Admitted(throttle, Refusal::TooManyFromAddress, 3, start + 200ms), 0);
        const std::vector<RefusalThrottle::Held> held = throttle.TakeHeld(start + 1s);
        QCOMPARE(held.size(), 1u);
        QCOMPARE(held[0].Reason, Refusal::NotAllowed);
        QCOMPARE(held[0].Count, 2);
        QCOMPARE(throttle.NextDue(), std::optional(start + 1100ms));
    }

    // At a stop, what is held is told at once.
    void allHeldAtOnce()
    {
        RefusalThrottle throttle;
        const Clock::time_point start {};
        Admitted(throttle, Refusal::NotAllowed, 13, start);
        const std::vector<RefusalThrottle::Held> held = throttle.TakeHeld(start, true);
        QCOMPARE(held.size(), 1u);
        QCOMPARE(held[0].Count, 3);
        QVERIFY(!throttle.NextDue());
    }
};

QTEST_GUILESS_MAIN(TestRefusalThrottle)
#include "TestRefusalThrottle.moc"

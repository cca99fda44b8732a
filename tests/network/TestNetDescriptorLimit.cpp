// The open-files limit is raised when the first server component is made, and only then. Its
// own executable, so that no other test has made a component before.
#include "network/TServerSocket.h"

#include <QtTest>
#include <sys/resource.h>

class TestNetDescriptorLimit : public QObject {
    Q_OBJECT

private slots:
    void firstComponentRaisesTheSoftLimitOnce()
    {
        rlimit saved {};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        if (saved.rlim_max <= 64)
            QSKIP("the hard limit leaves nothing to raise");
        rlimit low = saved;
        low.rlim_cur = 64;
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &low), 0);

        auto first = std::make_unique<TServerSocket>(nullptr);
        rlimit now {};
        ::getrlimit(RLIMIT_NOFILE, &now);
        const rlim_t raised = now.rlim_cur;

        ::setrlimit(RLIMIT_NOFILE, &low);
        auto second = std::make_unique<TServerSocket>(nullptr);
        ::getrlimit(RLIMIT_NOFILE, &now);
        const rlim_t afterSecond = now.rlim_cur;
        ::setrlimit(RLIMIT_NOFILE, &saved);

        QCOMPARE(raised, saved.rlim_max);
        QCOMPARE(afterSecond, rlim_t(64));
    }
};

QTEST_MAIN(TestNetDescriptorLimit)
#include "TestNetDescriptorLimit.moc"

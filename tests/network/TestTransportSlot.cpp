// Where a connection keeps its transport: the plain one inside the connection, a larger one on
// the heap, each destroyed once with the slot.
#include "network/internal/PlainTransport.h"
#include "network/internal/TransportSlot.h"

#include <QtTest>
#include <array>

namespace {

// A transport as small as the plain one that counts its destruction.
class CountingTransport : public Transport {
public:
    // The counter is taken by reference, so it has to outlive the transport; the tests declare
    // theirs outside the block that holds the slots.
    explicit CountingTransport(int& destroyed)
        : FDestroyed(destroyed)
    { }
    ~CountingTransport() override { ++FDestroyed; }

    bool HasHandshake() const override { return false; }
    std::size_t Kind() const override { return 0; }
    Step Handshake() override { return Step::Done; }
    QString HandshakeFailure() const override { return {}; }
    long Read(void*, std::size_t) override { return 0; }
    bool HoldsReadBytes() const override { return false; }
    QByteArrayView Frame(QByteArrayView line, std::string&) const override { return line; }
    long Write(const iovec*, int) override { return 0; }
    std::size_t HeldForWrite() const override { return 0; }
    bool ReadWantsWrite() const override { return false; }
    bool WriteWantsRead() const override { return false; }
    void End() noexcept override { }
    void Abort() noexcept override { }

private:
    int& FDestroyed;
};

// The same with state of its own beyond the room in the slot.
class LargeCountingTransport final : public CountingTransport {
public:
    using CountingTransport::CountingTransport;
    // Gives 64, unlike the base's 0, so a call through the slot shows that the larger type's own
    // override is reached.
    std::size_t Kind() const override { return sizeof Room; }

    // These 64 bytes come on top of the base class and push the type past the slot's room, which
    // is what sends it to the heap.
    std::array<char, 64> Room {};
};

// Tells whether the transport's address falls within the slot's own bytes, from its start up to
// but not including its end. std::less orders even pointers into unrelated objects, which the
// built-in comparison does not promise for a transport on the heap.
bool HeldInPlace(const TransportSlot& slot)
{
    const auto* at = reinterpret_cast<const char*>(&*slot);
    const auto* from = reinterpret_cast<const char*>(&slot);
    return !std::less<const char*>()(at, from) && std::less<const char*>()(at, from + sizeof slot);
}

} // namespace

class TestTransportSlot : public QObject {
    Q_OBJECT

private slots:
    void PlainTransportIsHeldInPlace()
    {
        // The descriptor is -1 because the test asks only for the address and the kind, and does
        // no reading or writing.
        const TransportSlot slot(std::in_place_type<PlainTransport>, -1);
        QVERIFY(HeldInPlace(slot));
        QCOMPARE(slot->Kind(), TransportLabel("tcp"));
    }

    void EachTransportIsDestroyedOnceWhereverItIs()
    {
        int small = 0;
        int large = 0;
        int given = 0;
        {
            const TransportSlot inPlace(std::in_place_type<CountingTransport>, small);
            const TransportSlot onHeap(std::in_place_type<LargeCountingTransport>, large);
            // This type would fit in place, but a transport handed over by unique_ptr stays where
            // it was allocated.
            const TransportSlot handed(std::make_unique<CountingTransport>(given));
            QVERIFY(HeldInPlace(inPlace));
            QVERIFY(!HeldInPlace(onHeap));
            QVERIFY(!HeldInPlace(handed));
            QCOMPARE(onHeap->Kind(), std::size_t(64));
            // Still 0 after construction: no temporary copy was destroyed on the way into a slot.
            QCOMPARE(small + large + given, 0);
        }
        QCOMPARE(small, 1);
        QCOMPARE(large, 1);
        QCOMPARE(given, 1);
    }
};

QTEST_GUILESS_MAIN(TestTransportSlot)
#include "TestTransportSlot.moc"

#pragma once

#include "network/internal/LayerOnly.h"

#include "network/internal/Transport.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

// Where a connection keeps its transport: in place when it is no bigger than two pointers (the
// plain one is), so that the commonest connection is one allocation rather than two, and on the
// heap otherwise. The connection sees only a Transport.
class TransportSlot {
public:
    static constexpr std::size_t kInPlace = 2 * sizeof(void*);

    explicit TransportSlot(std::unique_ptr<Transport> transport) noexcept
        : FTransport(transport.release())
    { }
    template <class T, class... Args>
    explicit TransportSlot(std::in_place_type_t<T>, Args&&... args)
    {
        static_assert(std::is_base_of_v<Transport, T>);
        if constexpr (sizeof(T) <= kInPlace && alignof(T) <= alignof(void*))
            FTransport = new (FPlace) T(std::forward<Args>(args)...);
        else
            FTransport = new T(std::forward<Args>(args)...);
    }
    ~TransportSlot()
    {
        if (InPlace())
            FTransport->~Transport();
        else
            delete FTransport;
    }
    TransportSlot(const TransportSlot&) = delete;
    TransportSlot& operator=(const TransportSlot&) = delete;

    Transport& operator*() const { return *FTransport; }
    Transport* operator->() const { return FTransport; }

private:
    bool InPlace() const
    {
        const std::less<const void*> before;
        return !before(FTransport, FPlace) && before(FTransport, FPlace + kInPlace);
    }

    alignas(void*) std::byte FPlace[kInPlace];
    Transport* FTransport;
};

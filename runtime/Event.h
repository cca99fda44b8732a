#pragma once

#include <QMetaMethod>
#include <QObject>
#include <QPointer>
#include <functional>

// Every component is a QObject; handlers receive the sending component under its usual name.
using TObject = QObject;

// An event slot of a component, as the form reader sees it: bound by name to a method of the
// form, checked against the event's parameter types when it is bound.
class TEventBase {
public:
    virtual ~TEventBase() = default;
    // Binds the event to an invokable method of target; false when the method's parameters
    // don't match the event's.
    virtual bool Bind(QObject* target, const QMetaMethod& method) = 0;
};

// A typed event: either a method of a form, bound from the form description, or a function set
// from code (tests and tools). Calling an unassigned event does nothing.
template <class... Args> class TEvent final : public TEventBase {
public:
    TEvent() = default;
    TEvent& operator=(std::function<void(Args...)> function)
    {
        FTarget = nullptr;
        FMethodIndex = -1;
        FFunction = std::move(function);
        return *this;
    }

    bool Bind(QObject* target, const QMetaMethod& method) override
    {
        if (!target || method.parameterCount() != int(sizeof...(Args)))
            return false;
        const QMetaType expected[] = {QMetaType::fromType<Args>()..., QMetaType()};
        for (int i = 0; i < method.parameterCount(); ++i)
            if (method.parameterMetaType(i) != expected[i])
                return false;
        FFunction = nullptr;
        FTarget = target;
        FMethodIndex = method.methodIndex();
        return true;
    }

    explicit operator bool() const { return FFunction || (FTarget && FMethodIndex >= 0); }

    void operator()(Args... args) const
    {
        if (FFunction) {
            FFunction(args...);
        } else if (FTarget && FMethodIndex >= 0) {
            void* argv[] = {nullptr, static_cast<void*>(&args)...};
            QMetaObject::metacall(FTarget.data(), QMetaObject::InvokeMetaMethod, FMethodIndex,
                                  argv);
        }
    }

private:
    std::function<void(Args...)> FFunction;
    QPointer<QObject> FTarget;
    int FMethodIndex = -1;
};

using TNotifyEvent = TEvent<TObject*>;

Q_DECLARE_METATYPE(TEventBase*)

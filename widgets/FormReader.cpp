/*
 * Turns a form's JSON description into live components in two passes. The first creates each
 * component, hands it to the form, sets its plain values, binds its events and stores it in the
 * form's field; values that name another component are queued. The second pass writes the queued
 * references once the name table is complete. A mismatch raises an exception at once, with no
 * rollback: components already inserted stay with the form, whose destructor deletes them.
 */
#include "widgets/FormReader.h"

#include "runtime/Event.h"
#include "runtime/Exceptions.h"
#include "widgets/TForm.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaProperty>

namespace {

// Keys every control carries that place it rather than configure it.
const QStringList kDesignKeys
    = {QStringLiteral("Left"), QStringLiteral("Top"), QStringLiteral("Width"),
       QStringLiteral("Height"), QStringLiteral("TabOrder")};

[[noreturn]] void failReading(const QString& where, const QString& what)
{
    throw EReadError(QStringLiteral("Error reading %1: %2").arg(where, what));
}

// A resource that cannot be opened raises EResNotFound; one that opens but holds no JSON object
// raises EReadError, so callers can tell the two apart.
QJsonObject loadDescription(const QString& className)
{
    QFile file(QStringLiteral(":/forms/%1.json").arg(className));
    if (!file.open(QIODevice::ReadOnly))
        throw EResNotFound(QStringLiteral("Resource %1 not found").arg(className));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        failReading(className, error.errorString());
    return document.object();
}

bool isComponentReference(const QMetaProperty& property)
{
    return property.metaType().flags().testFlag(QMetaType::PointerToQObject);
}

// Writes a component into a property of pointer-to-component type, provided the component is of
// that class; QObject is every component's first base, so the pointer needs no adjustment.
bool writeComponent(QObject* target, const QMetaProperty& property, QObject* component)
{
    const QMetaObject* wanted = property.metaType().metaObject();
    // A null component, as an unknown name yields, is refused here, so callers need no check of
    // their own.
    if (!component || !wanted || !component->metaObject()->inherits(wanted))
        return false;
    // QVariant copies the value found at the given address, hence the address of the pointer;
    // tagged with the property's own type, it needs no conversion.
    return property.write(target, QVariant(property.metaType(), &component));
}

class Reader {
public:
    explicit Reader(TForm* form)
        : FForm(form)
    { }

    void Read()
    {
        // metaObject() is virtual, so the form must be past TForm's constructor by now; called
        // from there, this would give TForm instead of the derived class.
        const QString className = QString::fromLatin1(FForm->metaObject()->className());
        const QJsonObject root = loadDescription(className);
        if (root.value(u"class").toString() != className)
            failReading(className, QStringLiteral("Invalid stream format"));
        FFormName = root.value(u"name").toString();
        FForm->setObjectName(FFormName);
        SetProperties(FForm, FFormName, root.value(u"properties").toObject());
        for (const QJsonValue& entry : root.value(u"components").toArray())
            ReadComponent(entry.toObject());
        ResolveReferences();
    }

private:
    void ReadComponent(const QJsonObject& entry)
    {
        const QString name = entry.value(u"name").toString();
        const QString className = entry.value(u"class").toString();
        const QString where = FFormName + u'.' + name;

        const QMetaObject* formClass = FForm->metaObject();
        // The form must declare a property with the component's name; its pointer type supplies
        // the class to create, and the class named in the description has to match it exactly.
        const int fieldIndex = formClass->indexOfProperty(name.toLatin1().constData());
        if (fieldIndex < 0)
            failReading(where, QStringLiteral("Field %1 not found").arg(name));
        const QMetaProperty field = formClass->property(fieldIndex);
        const QMetaObject* componentClass = field.metaType().metaObject();
        if (!componentClass || QLatin1String(componentClass->className()) != className)
            failReading(where, QStringLiteral("Class %1 not found").arg(className));

        // newInstance finds only constructors marked Q_INVOKABLE and returns null when none of
        // them takes a QObject*.
        QObject* component = componentClass->newInstance(Q_ARG(QObject*, FForm));
        if (!component)
            failReading(where, QStringLiteral("Class %1 cannot be created").arg(className));
        component->setObjectName(name);

        const QJsonObject properties = entry.value(u"properties").toObject();
        TForm::ControlDesign design;
        design.control = qobject_cast<QWidget*>(component);
        design.bounds
            = QRect(properties.value(u"Left").toInt(), properties.value(u"Top").toInt(),
                    properties.value(u"Width").toInt(), properties.value(u"Height").toInt());
        // Without a TabOrder key the value is -1, and ApplyTabOrder skips negative ones.
        design.tabOrder = properties.value(u"TabOrder").toInt(-1);
        FForm->InsertComponent(component, design);
        FComponents.insert(name, component);

        QJsonObject settings = properties;
        // SetProperties refuses names the class does not declare, so the placing keys have to go
        // first.
        for (const QString& key : kDesignKeys)
            settings.remove(key);
        SetProperties(component, where, settings);
        // Bound after the plain values, so setting those does not reach the handlers named here;
        // references are written later, with handlers already bound.
        BindEvents(component, where, entry.value(u"events").toObject());

        if (!writeComponent(FForm, field, component))
            failReading(where, QStringLiteral("Field %1 not found").arg(name));
    }

    // Properties are set in the order their class declares them, whatever their order in the
    // file (JSON objects keep none): a class declares a property that acts on others, such as a
    // server's Active, after the ones it acts on.
    void SetProperties(QObject* target, const QString& where, const QJsonObject& properties)
    {
        const QMetaObject* meta = target->metaObject();
        // Checked up front because the loop below walks the declared properties and would pass
        // over an unknown key in silence; a misspelt key thus fails before any value of this
        // object is written.
        for (auto it = properties.begin(); it != properties.end(); ++it)
            if (meta->indexOfProperty(it.key().toLatin1().constData()) < 0)
                failReading(where + u'.' + it.key(),
                            QStringLiteral("Property %1 does not exist").arg(it.key()));
        for (int index = 0; index < meta->propertyCount(); ++index) {
            const QMetaProperty property = meta->property(index);
            const QString name = QString::fromLatin1(property.name());
            const auto value = properties.constFind(name);
            if (value == properties.constEnd())
                continue;
            if (isComponentReference(property)) {
                FReferences.append({target, property, value->toString(), where + u'.' + name});
                continue;
            }
            // write returns false for a read-only property or a value that cannot be converted to
            // its type.
            if (!property.write(target, value->toVariant()))
                failReading(where + u'.' + name, QStringLiteral("Invalid property value"));
        }
    }

    void BindEvents(QObject* component, const QString& where, const QJsonObject& events)
    {
        const QMetaObject* meta = component->metaObject();
        for (auto it = events.begin(); it != events.end(); ++it) {
            const QString eventWhere = where + u'.' + it.key();
            const int index = meta->indexOfProperty(it.key().toLatin1().constData());
            // A property of another type converts to null here and is reported just like a missing
            // one.
            TEventBase* event
                = index < 0 ? nullptr : meta->property(index).read(component).value<TEventBase*>();
            if (!event)
                failReading(eventWhere, QStringLiteral("Property %1 does not exist").arg(it.key()));
            const QMetaMethod handler = FindHandler(it.value().toString());
            if (!handler.isValid() || !event->Bind(FForm, handler))
                failReading(eventWhere, QStringLiteral("Invalid property value"));
        }
    }

    QMetaMethod FindHandler(const QString& name) const
    {
        const QMetaObject* meta = FForm->metaObject();
        const QByteArray wanted = name.toLatin1();
        // Starting at methodOffset leaves out inherited methods, so a name such as close cannot
        // bind QWidget's slot; among overloads the first declared is taken.
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i)
            if (meta->method(i).name() == wanted)
                return meta->method(i);
        return QMetaMethod();
    }

    // References name components that may be created later, so they are set once all exist.
    void ResolveReferences()
    {
        // The form itself is not in the table, so a reference naming it fails like an unknown
        // name.
        for (const Reference& reference : FReferences) {
            QObject* component = FComponents.value(reference.componentName);
            if (!writeComponent(reference.target, reference.property, component))
                failReading(reference.where, QStringLiteral("Invalid property value"));
        }
    }

    struct Reference {
        QObject* target;
        QMetaProperty property;
        QString componentName;
        QString where;
    };

    TForm* FForm;
    QString FFormName;
    QHash<QString, QObject*> FComponents;
    QList<Reference> FReferences;
};

} // namespace

namespace FormReader {

void Read(TForm* form)
{
    Reader(form).Read();
}

} // namespace FormReader

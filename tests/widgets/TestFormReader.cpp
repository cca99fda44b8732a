// Reading a form description: components made from the form's fields, properties set in the
// order their class declares them, events bound by name with their parameters checked, and the
// failures a broken description gives.

#include "runtime/Exceptions.h"
#include "support/TestMain.h"
#include "widgets/TButton.h"
#include "widgets/TForm.h"

#include <memory>

// Records the order its properties are written in.
class TOrderProbe : public QObject {
    Q_OBJECT
    // Declared out of alphabetical order, which is the order a JSON object gives its keys in.
    Q_PROPERTY(int Middle READ Value WRITE SetMiddle)
    Q_PROPERTY(int Zeta READ Value WRITE SetZeta)
    Q_PROPERTY(int Alpha READ Value WRITE SetAlpha)
    Q_PROPERTY(TEventBase* OnClick READ OnClickSlot)

public:
    // Q_INVOKABLE lets the constructor be called through the meta-object, by code that knows the
    // class only at run time.
    Q_INVOKABLE explicit TOrderProbe(QObject* AOwner)
        : QObject(AOwner)
    { }
    // Serves as the getter of all three properties; the test looks at the writes alone.
    int Value() const { return 0; }
    // The setters drop the value and note their own name, so Writes holds the order of the calls.
    void SetAlpha(int) { Writes << "Alpha"; }
    void SetMiddle(int) { Writes << "Middle"; }
    void SetZeta(int) { Writes << "Zeta"; }

    QStringList Writes;
    TNotifyEvent OnClick;

private:
    // Hands out the address of OnClick, so a property without a setter is enough to reach the
    // event and bind a handler to it.
    TEventBase* OnClickSlot() { return &OnClick; }
};

class TProbeForm : public TForm {
    Q_OBJECT
    Q_PROPERTY(TOrderProbe* Probe1 MEMBER Probe1)
    Q_PROPERTY(TButton* Button1 MEMBER Button1)

public:
    using TForm::TForm;
    // Null until the form is read, so a non-null pointer in the test shows that the reader filled
    // the field through its property.
    TOrderProbe* Probe1 = nullptr;
    TButton* Button1 = nullptr;
    QList<QObject*> Clicks;
    Q_INVOKABLE void Probe1Click(TObject* Sender) { Clicks << Sender; }
};

// The broken descriptions below each describe a form with one button.
class TOneButtonForm : public TForm {
    Q_OBJECT
    Q_PROPERTY(TButton* Button1 MEMBER Button1)

public:
    using TForm::TForm;
    TButton* Button1 = nullptr;
};

// Adds nothing to its base: the class exists for its name, which selects the description to read.
class TUnknownPropertyForm : public TOneButtonForm {
    Q_OBJECT

public:
    using TOneButtonForm::TOneButtonForm;
};

class TWrongHandlerForm : public TOneButtonForm {
    Q_OBJECT

public:
    using TOneButtonForm::TOneButtonForm;
    // A handler without the sender parameter that OnClick passes, so binding it must be refused
    // although the method exists.
    Q_INVOKABLE void TakesNothing() { }
};

class TWrongClassForm : public TOneButtonForm {
    Q_OBJECT

public:
    using TOneButtonForm::TOneButtonForm;
};

class TestFormReader : public QObject {
    Q_OBJECT

private slots:
    void componentsComeFromTheFieldsAndBindTheirEvents();
    void propertiesAreSetInDeclarationOrder();
    void brokenDescriptionsFailWithTheirPlace_data();
    void brokenDescriptionsFailWithTheirPlace();
};

void TestFormReader::componentsComeFromTheFieldsAndBindTheirEvents()
{
    std::unique_ptr<TProbeForm> form(TForm::Create<TProbeForm>(nullptr));
    QVERIFY(form->Probe1);
    QVERIFY(form->Button1);
    QCOMPARE(form->objectName(), QStringLiteral("ProbeForm"));
    QCOMPARE(form->windowTitle(), QStringLiteral("probe"));
    QCOMPARE(form->Button1->objectName(), QStringLiteral("Button1"));
    QCOMPARE(form->Button1->text(), QStringLiteral("Go"));
    // A visual component is parented to the client area, while the probe, a plain QObject, is
    // parented to the form itself.
    QCOMPARE(form->Button1->parentWidget(), form->ClientArea());
    QCOMPARE(form->Probe1->parent(), form.get());

    form->Button1->click();
    // The button's event is fired by a click and the probe's by a direct call. Both end in
    // Probe1Click, and the recorded senders tell them apart.
    form->Probe1->OnClick(form->Probe1);
    QCOMPARE(form->Clicks, (QList<QObject*> {form->Button1, form->Probe1}));
}

void TestFormReader::propertiesAreSetInDeclarationOrder()
{
    std::unique_ptr<TProbeForm> form(TForm::Create<TProbeForm>(nullptr));
    // The order of declaration in TOrderProbe; going by sorted keys would give Alpha, Middle,
    // Zeta.
    QCOMPARE(form->Probe1->Writes, (QStringList {"Middle", "Zeta", "Alpha"}));
}

// The message begins with the path to the fault. It ends at the property for the first two rows
// and at the component for the third, where the class is refused before a property is set.
void TestFormReader::brokenDescriptionsFailWithTheirPlace_data()
{
    QTest::addColumn<int>("form");
    QTest::addColumn<QString>("message");
    QTest::newRow("unknown property")
        << 0 << "Error reading UnknownPropertyForm.Button1.Colour: Property Colour does not exist";
    QTest::newRow("handler of the wrong kind")
        << 1 << "Error reading WrongHandlerForm.Button1.OnClick: Invalid property value";
    QTest::newRow("class other than the field's")
        << 2 << "Error reading WrongClassForm.Button1: Class TEdit not found";
}

void TestFormReader::brokenDescriptionsFailWithTheirPlace()
{
    QFETCH(int, form);
    QFETCH(QString, message);
    try {
        switch (form) {
        case 0:
            // Create is expected to throw, so the delete matters just when it returns a form,
            // which QFAIL then reports.
            delete TForm::Create<TUnknownPropertyForm>(nullptr);
            break;
        case 1:
            delete TForm::Create<TWrongHandlerForm>(nullptr);
            break;
        default:
            delete TForm::Create<TWrongClassForm>(nullptr);
            break;
        }
        QFAIL("the broken description was read");
    } catch (const EReadError& failure) {
        QCOMPARE(failure.Message(), message);
    }
}

VORNEL_TEST_MAIN(TestFormReader)
#include "TestFormReader.moc"

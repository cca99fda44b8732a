#pragma once

#include <QList>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QWidget>
#include <memory>

class FormScrollArea;
class FormClientArea;

// A form: a top-level window built from its description, a resource named after its class.
// The controls live in a scrollable client area; non-visual components are owned by the form.
class TForm : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString Caption READ windowTitle WRITE setWindowTitle)
    Q_PROPERTY(int Left MEMBER FLeft)
    Q_PROPERTY(int Top MEMBER FTop)
    Q_PROPERTY(int Width MEMBER FWidth)
    Q_PROPERTY(int Height MEMBER FHeight)
    Q_PROPERTY(QString Color MEMBER FColor)
    Q_PROPERTY(QVariantMap Font MEMBER FFont)
    Q_PROPERTY(int PixelsPerInch MEMBER FPixelsPerInch)
    Q_PROPERTY(int TextHeight MEMBER FTextHeight)
    Q_PROPERTY(QString BorderStyle MEMBER FBorderStyle)
    Q_PROPERTY(QStringList BorderIcons MEMBER FBorderIcons)
    Q_PROPERTY(QString Position MEMBER FPosition)
    Q_PROPERTY(QString WindowState MEMBER FWindowState)
    Q_PROPERTY(bool AutoScroll MEMBER FAutoScroll)
    Q_PROPERTY(bool Scaled MEMBER FScaled)

public:
    explicit TForm(QObject* AOwner);
    ~TForm() override;

    // Constructs a form of class Form and reads its description into it.
    template <class Form> static Form* Create(QObject* owner)
    {
        std::unique_ptr<Form> form(new Form(owner));
        form->ReadDescription();
        return form.release();
    }

    // The widget that parents the controls and scrolls inside the window.
    QWidget* ClientArea() const;

    // Design geometry of a control, in design units; set by the reader before layout.
    struct ControlDesign {
        QWidget* control = nullptr;
        QRect bounds;
        int tabOrder = -1;
    };

    // Takes a component read from the description: controls into the client area, others
    // owned by the form.
    void InsertComponent(QObject* component, const ControlDesign& design);

signals:
    // The window was closed by the operator.
    void Closed();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;

private:
    void ReadDescription();
    void Loaded();
    void ApplyWindowSettings();
    void ApplyFont();
    void LayOutControls();
    void ApplyTabOrder();
    void ScheduleReveal(QWidget* focused);
    void RevealFocusedControl(QWidget* focused);
    void FitOuterSizeToFrame();

    int FLeft = 0;
    int FTop = 0;
    int FWidth = 0;
    int FHeight = 0;
    QString FColor;
    QVariantMap FFont;
    int FPixelsPerInch = 96;
    int FTextHeight = 0;
    QString FBorderStyle = QStringLiteral("bsSizeable");
    QStringList FBorderIcons;
    QString FPosition = QStringLiteral("poDesigned");
    QString FWindowState = QStringLiteral("wsNormal");
    bool FAutoScroll = true;
    bool FScaled = true;

    FormScrollArea* FScrollArea = nullptr;
    FormClientArea* FClientArea = nullptr;
    QList<ControlDesign> FControls; // in creation order
    QList<QObject*> FNonVisual; // in creation order
    bool FOuterSizeFitted = false;
    bool FRevealAfterFit = false;
};

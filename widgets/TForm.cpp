/*
 * Builds a top-level window from a description and keeps its focused control in view.
 * ReadDescription has the reader fill the settings and both component lists, then Loaded applies
 * them in a fixed order: window, font, control geometry, tab order. After that events drive it: a
 * focus change queues a reveal, and the first Show, Move or Resize at which the frame is known
 * corrects the size once and prompts another reveal. Controls live in the client area inside the
 * scroll area, other components directly under the form.
 */
#include "widgets/TForm.h"

#include "widgets/Accessibility.h"
#include "widgets/FormLayout.h"
#include "widgets/FormReader.h"
#include "widgets/FormScrollArea.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>

namespace {

bool isDockedBottom(const QWidget* control)
{
    return control->property("Align").toString() == QLatin1String("alBottom");
}

QColor systemColour(const QString& name, const QPalette& palette)
{
    if (name == QLatin1String("clBtnFace"))
        return palette.color(QPalette::Button);
    if (name == QLatin1String("clWindowText"))
        return palette.color(QPalette::WindowText);
    if (name == QLatin1String("clWindow"))
        return palette.color(QPalette::Base);
    // Other names go to QColor's own parser, for example #ff0000; an unknown one gives an invalid
    // colour.
    return QColor(name);
}

// The part of a control inside its border, which focusing brings into view.
QRect innerRect(const QWidget* control)
{
    int border = 0;
    if (const auto* field = qobject_cast<const QLineEdit*>(control); field && field->hasFrame())
        border = control->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, control);
    return control->rect().adjusted(border, border, -border, -border);
}

} // namespace

TForm::TForm(QObject*)
    : QWidget(nullptr, Qt::Window)
{
    Accessibility::InstallInterfaces();
    FScrollArea = new FormScrollArea(this);
    FClientArea = new FormClientArea;
    FScrollArea->setWidget(FClientArea);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(FScrollArea);
    connect(qApp, &QApplication::focusChanged, this,
            [this](QWidget*, QWidget* now) { ScheduleReveal(now); });
}

TForm::~TForm()
{
    // Hiding the window or deleting a focused control changes the focus, which would otherwise
    // call back into a form being torn down.
    disconnect(qApp, nullptr, this, nullptr);
    hide();
    // Controls go the last created first, then the non-visual components.
    while (!FControls.isEmpty())
        delete FControls.takeLast().control;
    while (!FNonVisual.isEmpty())
        delete FNonVisual.takeLast();
}

QWidget* TForm::ClientArea() const
{
    return FClientArea;
}

void TForm::ReadDescription()
{
    FormReader::Read(this);
    Loaded();
}

void TForm::InsertComponent(QObject* component, const ControlDesign& design)
{
    if (design.control) {
        design.control->setParent(FClientArea);
        FControls.append(design);
    } else {
        component->setParent(this);
        FNonVisual.append(component);
    }
}

// The font must be set before the layout, which measures text with it.
void TForm::Loaded()
{
    ApplyWindowSettings();
    ApplyFont();
    LayOutControls();
    ApplyTabOrder();
}

void TForm::ApplyWindowSettings()
{
    Qt::WindowFlags flags = Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;
    if (FBorderIcons.contains(QLatin1String("biSystemMenu")))
        flags |= Qt::WindowSystemMenuHint;
    if (FBorderIcons.contains(QLatin1String("biMinimize")))
        flags |= Qt::WindowMinimizeButtonHint;
    if (FBorderIcons.contains(QLatin1String("biMaximize")))
        flags |= Qt::WindowMaximizeButtonHint;
    setWindowFlags(flags);
    if (FBorderStyle != QLatin1String("bsSizeable"))
        setFixedSize(FWidth, FHeight);

    move(FLeft, FTop);
    resize(FWidth, FHeight);

    QPalette colours = palette();
    colours.setColor(QPalette::Window, systemColour(FColor, colours));
    colours.setColor(QPalette::WindowText,
                     systemColour(FFont.value(QStringLiteral("Color")).toString(), colours));
    setPalette(colours);
    FScrollArea->setHorizontalScrollBarPolicy(FAutoScroll ? Qt::ScrollBarAsNeeded
                                                          : Qt::ScrollBarAlwaysOff);
    FScrollArea->setVerticalScrollBarPolicy(FAutoScroll ? Qt::ScrollBarAsNeeded
                                                        : Qt::ScrollBarAlwaysOff);
}

void TForm::ApplyFont()
{
    if (FFont.isEmpty())
        return; // the application's font, as it is
    const int designHeight = FFont.value(QStringLiteral("Height")).toInt();
    const int height = FScaled
        ? FormLayout::ScaledFontHeight(designHeight, logicalDpiY(), FPixelsPerInch)
        : designHeight;
    // Qt refuses a pixel size of 0, hence the floor of 1 below; the sign of the height makes no
    // difference to the size.
    QFont font(FFont.value(QStringLiteral("Name")).toString());
    // A negative height is the character height without internal leading: Qt's pixel size.
    font.setPixelSize(std::max(1, std::abs(height)));
    setFont(font);
}

void TForm::LayOutControls()
{
    const QFontMetrics metrics(font());
    const int textHeight = metrics.height();
    QList<QRect> undocked;
    for (const ControlDesign& design : std::as_const(FControls)) {
        QWidget* control = design.control;
        // The docked control ignores its design bounds and stays out of the list; ContentExtent
        // adds its height instead.
        if (isDockedBottom(control)) {
            FClientArea->SetDockedBottom(control, FormLayout::kStatusBarHeight);
            continue;
        }
        QRect bounds = FScaled ? FormLayout::ScaleEdges(design.bounds, textHeight, FTextHeight)
                               : design.bounds;
        // Text decides these sizes: a field keeps its scaled width but is 24 high for text of 16
        // (16 + 8 * 1), and a label shrinks or grows to its caption, its design size unused.
        if (qobject_cast<QLineEdit*>(control))
            bounds.setHeight(FormLayout::EditHeight(textHeight));
        else if (const auto* label = qobject_cast<QLabel*>(control))
            bounds.setSize(QSize(metrics.horizontalAdvance(label->text()), textHeight));
        control->setGeometry(bounds);
        undocked.append(bounds);
    }
    // The scroll area shrinks the client area no further than this, so a smaller view has
    // something to scroll.
    FClientArea->setMinimumSize(
        FormLayout::ContentExtent(undocked.constData(), int(undocked.size())));
}

void TForm::ApplyTabOrder()
{
    QList<ControlDesign> stops;
    for (const ControlDesign& design : std::as_const(FControls))
        if (design.tabOrder >= 0 && (design.control->focusPolicy() & Qt::TabFocus))
            stops.append(design);
    // Stable, so controls with equal tab orders keep their creation order.
    std::stable_sort(stops.begin(), stops.end(),
                     [](const auto& a, const auto& b) { return a.tabOrder < b.tabOrder; });
    for (qsizetype i = 1; i < stops.size(); ++i)
        QWidget::setTabOrder(stops[i - 1].control, stops[i].control);
}

// The view is measured once pending layout has settled: the first focus arrives while the
// scroll bars and the window manager's frame may still be on their way.
void TForm::ScheduleReveal(QWidget* focused)
{
    QMetaObject::invokeMethod(
        this,
        [this, control = QPointer<QWidget>(focused)] {
            // By the time the queued call runs the control may be deleted, which empties the
            // QPointer, or have lost the focus; then nothing scrolls.
            if (control && control->hasFocus())
                RevealFocusedControl(control);
        },
        Qt::QueuedConnection);
}

void TForm::RevealFocusedControl(QWidget* focused)
{
    if (!focused || !FClientArea->isAncestorOf(focused))
        return;
    const QRect inner = innerRect(focused);
    // In client area coordinates, which do not depend on the scroll position and match the scroll
    // bars' values.
    const QRect area(focused->mapTo(FClientArea, inner.topLeft()), inner.size());
    const QSize view = FScrollArea->viewport()->size();
    QScrollBar* across = FScrollArea->horizontalScrollBar();
    QScrollBar* down = FScrollArea->verticalScrollBar();
    // left + width, since QRect's right() is one less and RevealOffset wants an exclusive end. For
    // a view of 300 at 0, an item from 280 to 340 gives 40; one from 100 to 500 is too long and
    // gives 100.
    across->setValue(FormLayout::RevealOffset(across->value(), view.width(), area.left(),
                                              area.left() + area.width()));
    down->setValue(FormLayout::RevealOffset(down->value(), view.height(), area.top(),
                                            area.top() + area.height()));
}

// Closing ends the application; the window stays on screen until the teardown destroys it.
void TForm::closeEvent(QCloseEvent* event)
{
    event->ignore();
    emit Closed();
}

bool TForm::event(QEvent* event)
{
    const bool handled = QWidget::event(event);
    const auto type = event->type();
    // Tested before the fitting below sets the flag, so the event that starts the fitting is not
    // taken for the resize it causes.
    if (FRevealAfterFit && type == QEvent::Resize) {
        // The window has just reached its designed outer size: its view is final only now.
        FRevealAfterFit = false;
        ScheduleReveal(focusWidget());
    }
    if (!FOuterSizeFitted && isVisible()
        && (type == QEvent::Show || type == QEvent::Move || type == QEvent::Resize))
        FitOuterSizeToFrame();
    return handled;
}

// The designed size is the outer size, frame included; Qt sizes the client area, and the frame
// is known only once the window manager has decorated the window.
void TForm::FitOuterSizeToFrame()
{
    const QSize frame = frameGeometry().size();
    const QSize client = size();
    // Maximised or minimised, the frame says nothing about the normal size: wait for that.
    if (frame == client || windowState() != Qt::WindowNoState)
        return;
    // Both flags must be set before resize, which can deliver its Resize event from within the
    // call: the first stops a second fitting, the second lets that event queue the reveal.
    FOuterSizeFitted = true;
    FRevealAfterFit = true;
    // For a sizeable form designed 400 wide whose frame adds 10, this asks for 390.
    resize(FWidth - (frame.width() - client.width()), FHeight - (frame.height() - client.height()));
}

#include "widgets/Accessibility.h"

#include "widgets/TStatusBar.h"

#include <QAccessibleWidget>

namespace {

// A top-level form: a frame whose name is the window's caption, as Qt gives a window's name.
class FormInterface : public QAccessibleWidget {
public:
    explicit FormInterface(QWidget* form)
        : QAccessibleWidget(form, QAccessible::Window)
    { }
};

class StatusLineInterface : public QAccessibleWidget {
public:
    explicit StatusLineInterface(TStatusBar* line)
        : QAccessibleWidget(line, QAccessible::StatusBar)
    { }

    // Qt's notice for each new text finds no interface to report and is dropped; the line
    // raises its own, paced.
    bool isValid() const override { return QAccessibleWidget::isValid() && !Line()->TakingText(); }

    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Name)
            return Line()->currentMessage();
        return QAccessibleWidget::text(kind);
    }

private:
    TStatusBar* Line() const { return static_cast<TStatusBar*>(widget()); }
};

QAccessibleInterface* interfaceFor(const QString& className, QObject* object)
{
    if (className == QLatin1String("TForm"))
        return new FormInterface(static_cast<QWidget*>(object));
    if (className == QLatin1String("TStatusBar"))
        return new StatusLineInterface(static_cast<TStatusBar*>(object));
    return nullptr;
}

} // namespace

namespace Accessibility {

void InstallInterfaces()
{
    static const bool installed = [] {
        QAccessible::installFactory(interfaceFor);
        return true;
    }();
    (void)installed;
}

} // namespace Accessibility

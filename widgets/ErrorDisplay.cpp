#include "widgets/ErrorDisplay.h"

#include "runtime/EventLog.h"
#include "widgets/FrameText.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>

namespace {
int openBoxes = 0;
bool showBoxes = true;
} // namespace

namespace ErrorDisplay {

void Show(const QString& caption, const QString& message)
{
    const QString text = ErrorBoxText(message);
    if (!showBoxes) {
        EventLog::Error(text, true);
        return;
    }
    const bool shown = openBoxes < kMaxOpenBoxes;
    // Logged as the box opens, not when it is dismissed; a dropped failure is logged too.
    EventLog::Error(text, shown);
    if (!shown)
        return;

    QPointer<QWidget> previouslyActive = QApplication::activeWindow();
    QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::Ok, previouslyActive);
    box.setWindowModality(Qt::ApplicationModal);
    box.setLayoutDirection(Qt::LeftToRight);

    ++openBoxes;
    box.exec();
    --openBoxes;

    if (previouslyActive)
        previouslyActive->activateWindow();
}

void SetShowBoxes(bool show)
{
    showBoxes = show;
}

int OpenBoxes()
{
    return openBoxes;
}

} // namespace ErrorDisplay

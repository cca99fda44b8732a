#include "ErrorDisplay.h"

#include "FrameText.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>

namespace {
int openBoxes = 0;
}

namespace ErrorDisplay {

void Show(const QString& caption, const QString& message)
{
    if (openBoxes >= kMaxOpenBoxes)
        return;

    QPointer<QWidget> previouslyActive = QApplication::activeWindow();
    QMessageBox box(QMessageBox::Critical, caption, ErrorBoxText(message), QMessageBox::Ok,
                    previouslyActive);
    box.setWindowModality(Qt::ApplicationModal);
    box.setLayoutDirection(Qt::LeftToRight);

    ++openBoxes;
    box.exec();
    --openBoxes;

    if (previouslyActive)
        previouslyActive->activateWindow();
}

int OpenBoxes()
{
    return openBoxes;
}

} // namespace ErrorDisplay

/*
 * Finds message boxes by polling the application's top-level windows from a timer, which also
 * fires inside the nested event loop of an open box. Each poll first records and announces the
 * visible boxes it has not met before, then, unless boxes are held open, closes them from the top
 * down. Windows already recorded are remembered by address, so a box that stays open over many
 * polls is reported once.
 */
#include "support/ErrorBoxWatcher.h"

#include "runtime/Exceptions.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>

namespace {

QList<QMessageBox*> openBoxes()
{
    QList<QMessageBox*> boxes;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(window); box && box->isVisible())
            boxes.append(box);
    return boxes;
}

} // namespace

ErrorBoxWatcher::ErrorBoxWatcher(QObject* parent)
    : QObject(parent)
{
    connect(&FTimer, &QTimer::timeout, this, &ErrorBoxWatcher::Poll);
    FTimer.start(5);
}

void ErrorBoxWatcher::Poll()
{
    const QList<QMessageBox*> boxes = openBoxes();
    for (QMessageBox* box : boxes) {
        if (FRecorded.contains(box))
            continue;
        FRecorded.append(box);
        // Forgetting the address on destruction lets a later box allocated at the same place count
        // as new.
        connect(box, &QObject::destroyed, this, [this, box] { FRecorded.removeAll(box); });
        const auto buttons = box->buttons();
        FSeen.append({box->windowTitle(), box->text(), box->icon() == QMessageBox::Critical,
                      buttons.size() == 1 && box->standardButtons() == QMessageBox::Ok});
        emit Appeared(FSeen.last());
    }
    // Closing the top box makes the one beneath it the active modal, so the loop works down the
    // stack.
    if (!FHoldOpen)
        while (DismissNewest()) { }
}

bool ErrorBoxWatcher::DismissNewest()
{
    // The newest box is the one on top: the application-modal box that is not blocked.
    QWidget* modal = QApplication::activeModalWidget();
    auto* box = qobject_cast<QMessageBox*>(modal);
    if (!box || !box->isVisible())
        return false;
    box->done(QMessageBox::Ok);
    return true;
}

int ErrorBoxWatcher::OpenCount() const
{
    return int(openBoxes().size());
}

QStringList ErrorBoxWatcher::Texts() const
{
    QStringList texts;
    for (const Box& box : FSeen)
        texts.append(box.text);
    return texts;
}

void ScheduleFailures(QObject* context, int count, int& raised)
{
    // The calls hold raised by reference, so it must outlive them; destroying context cancels
    // those still queued.
    for (int i = 0; i < count; ++i)
        QTimer::singleShot(0, context, [i, &raised] {
            ++raised;
            throw Exception(QStringLiteral("failure %1").arg(i));
        });
}

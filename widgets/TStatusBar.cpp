/*
 * Moves status text along in two paced steps. SetSimpleText hands it to FText, whose callback
 * TakeText shows it; TakeText then prompts FAnnouncements, whose callback AnnounceText notifies
 * assistive technology.
 */
#include "widgets/TStatusBar.h"

#include "widgets/Accessibility.h"

#include <QAccessible>
#include <QApplication>

using namespace std::chrono_literals;

namespace {
// A screen reader speaks each notice; under a flood of events a few a second is all it can say.
constexpr auto kAnnouncementInterval = 250ms;
} // namespace

TStatusBar::TStatusBar(QObject* AOwner)
    : QStatusBar(qobject_cast<QWidget*>(AOwner))
    , FText(
          this, [this] { return currentMessage(); },
          [this](const QString& text) { TakeText(text); })
    , FAnnouncements(kAnnouncementInterval, [this] { AnnounceText(); })
{
    Accessibility::InstallInterfaces();
    setSizeGripEnabled(true);
    setFocusPolicy(Qt::NoFocus);
    setFont(QApplication::font("QStatusBar"));
}

void TStatusBar::SetSimpleText(const QString& text)
{
    if (FText.Set(text))
        emit LatestTextChanged(text);
}

void TStatusBar::TakeText(const QString& text)
{
    // The flag spans showMessage alone, because Qt sends its own change notice from inside that
    // call.
    FTakingText = true;
    showMessage(text);
    FTakingText = false;
    if (QAccessible::isActive())
        FAnnouncements.Changed();
}

void TStatusBar::AnnounceText()
{
    // If the text goes from A to B and back to A between announcements, it equals FAnnounced and
    // nothing is sent.
    if (currentMessage() == FAnnounced || !QAccessible::isActive())
        return;
    FAnnounced = currentMessage();
    QAccessibleEvent event(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
}

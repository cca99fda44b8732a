// How texts reach the window's fields and status line: the latest set reads back at once, the
// widget takes it at most once per pass of the event loop; what assistive technology reads of
// the window and the status line, and the pace at which it hears of changes.

#include "forms/Unit1.h"
#include "network/TServerWinSocket.h"
#include "support/ErrorBoxWatcher.h"
#include "support/LoopbackClient.h"
#include "support/TestMain.h"
#include "widgets/ErrorDisplay.h"
#include "widgets/Pacer.h"

#include <QAccessible>
#include <QElapsedTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <functional>
#include <memory>
#include <poll.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

// One kind of text control, seen through what the program calls and what the widget shows.
struct TextControl {
    std::function<void(TForm1&, const QString&)> set;
    std::function<QString(TForm1&)> latest;
    std::function<QString(TForm1&)> shown;
    // The widget's own signal for a change of what it shows.
    std::function<std::unique_ptr<QSignalSpy>(TForm1&)> spyOnShown;
};

TextControl field()
{
    return {[](TForm1& form, const QString& text) { form.Edit2->SetText(text); },
            [](TForm1& form) { return form.Edit2->Text(); },
            [](TForm1& form) { return form.Edit2->text(); },
            [](TForm1& form) {
                return std::make_unique<QSignalSpy>(form.Edit2, &QLineEdit::textChanged);
            }};
}

TextControl statusLine()
{
    return {[](TForm1& form, const QString& text) { form.StatusBar1->SetSimpleText(text); },
            [](TForm1& form) { return form.StatusBar1->SimpleText(); },
            [](TForm1& form) { return form.StatusBar1->currentMessage(); },
            [](TForm1& form) {
                return std::make_unique<QSignalSpy>(form.StatusBar1, &QStatusBar::messageChanged);
            }};
}

} // namespace

Q_DECLARE_METATYPE(TextControl)

class TestWindowUpdates : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void controls_data();
    void manySetsInOnePassGiveOneUpdateWithTheLast_data() { controls_data(); }
    void manySetsInOnePassGiveOneUpdateWithTheLast();
    void anEqualTextChangesNothing_data() { controls_data(); }
    void anEqualTextChangesNothing();
    void aSetIsShownInsideAnErrorBoxLoop_data() { controls_data(); }
    void aSetIsShownInsideAnErrorBoxLoop();
    void aSetWaitingWhenTheWindowGoesIsDropped_data() { controls_data(); }
    void aSetWaitingWhenTheWindowGoesIsDropped();
    void typingMeetsTheLatestText();
    void readsInOneWakeupShowTheLastReadWhole();
    void theWindowIsAFrameNamedByItsCaption();
    void theStatusLineReadsAsItsText();
    void aPacerRunsAFewTimesASecondTheLatestLast();

private:
    std::unique_ptr<TForm1> FForm;
};

void TestWindowUpdates::init()
{
    FForm.reset(TForm::Create<TForm1>(nullptr));
    FForm->show();
    QVERIFY(QTest::qWaitForWindowExposed(FForm.get()));
}

void TestWindowUpdates::cleanup()
{
    FForm.reset();
}

void TestWindowUpdates::controls_data()
{
    QTest::addColumn<TextControl>("control");
    QTest::newRow("field") << field();
    QTest::newRow("status line") << statusLine();
}

void TestWindowUpdates::manySetsInOnePassGiveOneUpdateWithTheLast()
{
    QFETCH(TextControl, control);
    TForm1& form = *FForm;
    const auto updates = control.spyOnShown(form);
    for (int i = 1; i <= 1000; ++i) {
        const QString text = QStringLiteral("text %1").arg(i);
        control.set(form, text);
        QCOMPARE(control.latest(form), text);
    }
    // Nothing drawn yet: the pass has not ended.
    QCOMPARE(control.shown(form), QString());
    QCOMPARE(updates->count(), 0);

    QCoreApplication::processEvents();
    QCOMPARE(control.shown(form), QStringLiteral("text 1000"));
    QCOMPARE(updates->count(), 1);
    QCOMPARE(control.latest(form), QStringLiteral("text 1000"));
    PumpTurns(5);
    QCOMPARE(updates->count(), 1);
}

void TestWindowUpdates::anEqualTextChangesNothing()
{
    QFETCH(TextControl, control);
    TForm1& form = *FForm;
    control.set(form, QStringLiteral("shown"));
    QTRY_COMPARE(control.shown(form), QStringLiteral("shown"));
    const auto updates = control.spyOnShown(form);

    control.set(form, QStringLiteral("shown"));
    PumpTurns(5);
    QCOMPARE(updates->count(), 0);
    // Away and back within one pass: the widget is never touched.
    control.set(form, QStringLiteral("other"));
    control.set(form, QStringLiteral("shown"));
    QCOMPARE(control.latest(form), QStringLiteral("shown"));
    PumpTurns(5);
    QCOMPARE(updates->count(), 0);
    QCOMPARE(control.shown(form), QStringLiteral("shown"));
}

// An error box runs its own loop on top of the handler's stack; what was set before it opened
// is on the screen while it is up.
void TestWindowUpdates::aSetIsShownInsideAnErrorBoxLoop()
{
    QFETCH(TextControl, control);
    TForm1& form = *FForm;
    ErrorBoxWatcher boxes;
    QString shownInsideTheBox;
    boxes.SetHoldOpen(true);
    connect(&boxes, &ErrorBoxWatcher::Appeared, this, [&] {
        PumpUntil([&] { return control.shown(form) == QStringLiteral("before the box"); });
        shownInsideTheBox = control.shown(form);
        boxes.SetHoldOpen(false);
    });
    control.set(form, QStringLiteral("before the box"));
    ErrorDisplay::Show(QStringLiteral("caption"), QStringLiteral("a failure"));
    QCOMPARE(boxes.Seen().size(), 1);
    QCOMPARE(shownInsideTheBox, QStringLiteral("before the box"));
}

// The window goes with a text still waiting: the widget never takes it, neither as it goes nor
// in a pass of the loop after it has gone.
void TestWindowUpdates::aSetWaitingWhenTheWindowGoesIsDropped()
{
    QFETCH(TextControl, control);
    const auto updates = control.spyOnShown(*FForm);
    const QPointer<QWidget> window(FForm.get());
    control.set(*FForm, QStringLiteral("never shown"));
    QCOMPARE(control.latest(*FForm), QStringLiteral("never shown"));
    QCOMPARE(control.shown(*FForm), QString());
    FForm.reset();
    QVERIFY(window.isNull());
    PumpTurns(5);
    QCOMPARE(updates->count(), 0);
}

// The operator's keys act on the text last set, as if it had been drawn at once.
void TestWindowUpdates::typingMeetsTheLatestText()
{
    TEdit* message = FForm->Edit2;
    message->setFocus(Qt::OtherFocusReason);
    QTRY_VERIFY(message->hasFocus());
    message->SetText(QStringLiteral("set"));
    QTest::keyClick(message, Qt::Key_X);
    QCOMPARE(message->text(), QStringLiteral("setx"));
    QCOMPARE(message->Text(), QStringLiteral("setx"));
    PumpTurns(5);
    QCOMPARE(message->text(), QStringLiteral("setx"));

    // A text put into the widget directly after a set comes later, so it stays.
    message->SetText(QStringLiteral("from the program"));
    message->setText(QStringLiteral("direct"));
    QCOMPARE(message->Text(), QStringLiteral("direct"));
    PumpTurns(5);
    QCOMPARE(message->text(), QStringLiteral("direct"));
}

// Three clients' messages wait before the loop turns, so one wakeup reads all three: the
// window then shows the last read's message, its sender and its byte count, each taken once.
void TestWindowUpdates::readsInOneWakeupShowTheLastReadWhole()
{
    TForm1& form = *FForm;
    form.Edit1->setText(QStringLiteral("0"));
    form.Button1->click();
    const int port = form.ServerSocket1->Socket()->LocalPort();
    QVERIFY(port > 0);
    const std::vector<std::pair<const char*, QByteArray>> talkers
        = {{"127.0.0.2", "a"}, {"127.0.0.3", "bb"}, {"127.0.0.4", "ccc"}};
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (const auto& [address, text] : talkers) {
        clients.push_back(std::make_unique<LoopbackClient>(address));
        QVERIFY(clients.back()->Connect(port));
        const int expected = int(clients.size());
        QVERIFY(PumpUntil(
            [&] { return form.ServerSocket1->Socket()->ActiveConnections() == expected; }));
    }
    PumpTurns(5);
    QCOMPARE(form.Edit4->text(), QStringLiteral("3"));

    QStringList senders;
    connect(form.Edit3, &TEdit::LatestTextChanged, this,
            [&](const QString& sender) { senders << sender; });
    QSignalSpy messagesShown(form.Edit2, &QLineEdit::textChanged);
    QSignalSpy sendersShown(form.Edit3, &QLineEdit::textChanged);
    QSignalSpy statusShown(form.StatusBar1, &QStatusBar::messageChanged);
    for (std::size_t i = 0; i < talkers.size(); ++i) {
        QVERIFY(clients[i]->Send(talkers[i].second));
        QVERIFY(WaitForReadiness(form.ServerSocket1->Socket()->Connections(int(i))->SocketHandle(),
                                 POLLIN));
    }
    QVERIFY(PumpUntil([&] { return senders.size() == 3; }));
    PumpTurns(5);

    const QString lastSender = senders.last();
    const auto last = std::find_if(talkers.begin(), talkers.end(),
                                   [&](const auto& talker) { return lastSender == talker.first; });
    QVERIFY(last != talkers.end());
    QCOMPARE(form.Edit2->text(), QString::fromLatin1(last->second));
    QCOMPARE(form.Edit3->text(), lastSender);
    QCOMPARE(form.StatusBar1->currentMessage(),
             QStringLiteral("%1 bytes received!").arg(last->second.size()));
    QCOMPARE(form.Edit4->text(), QStringLiteral("3"));
    QCOMPARE(messagesShown.count(), 1);
    QCOMPARE(sendersShown.count(), 1);
    QCOMPARE(statusShown.count(), 1);
}

void TestWindowUpdates::theWindowIsAFrameNamedByItsCaption()
{
    QAccessibleInterface* window = QAccessible::queryAccessibleInterface(FForm.get());
    QVERIFY(window);
    QCOMPARE(window->role(), QAccessible::Window);
    QCOMPARE(window->text(QAccessible::Name), QStringLiteral("Vornel TCP Message Server"));
}

void TestWindowUpdates::theStatusLineReadsAsItsText()
{
    TStatusBar* line = FForm->StatusBar1;
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(line);
    QVERIFY(iface);
    QCOMPARE(iface->role(), QAccessible::StatusBar);
    QCOMPARE(iface->text(QAccessible::Name), QString());
    line->SetSimpleText(QStringLiteral("Server Started! Listening ..."));
    QTRY_COMPARE(iface->text(QAccessible::Name), QStringLiteral("Server Started! Listening ..."));
    line->SetSimpleText(QString());
    QTRY_COMPARE(iface->text(QAccessible::Name), QString());
}

// A flood of changes, one per pass for well over a second: the first runs at once, then at most
// one run per interval, and the last change is always followed by a run that sees it.
void TestWindowUpdates::aPacerRunsAFewTimesASecondTheLatestLast()
{
    int latest = 0;
    QList<int> seen;
    Pacer pacer(250ms, [&] { seen << latest; });
    QElapsedTimer flood;
    flood.start();
    while (flood.elapsed() < 1200) {
        ++latest;
        pacer.Changed();
        if (latest == 1)
            QCOMPARE(seen, QList<int> {1});
        QCoreApplication::processEvents();
    }
    const qint64 floodMs = flood.elapsed();
    QTRY_COMPARE(seen.last(), latest);
    QTest::qWait(300);
    QCOMPARE(seen.last(), latest);
    QVERIFY2(seen.size() <= floodMs / 250 + 2,
             qPrintable(QStringLiteral("%1 runs for %2 changes in %3 ms")
                            .arg(seen.size())
                            .arg(latest)
                            .arg(floodMs)));
    QVERIFY(seen.size() >= 2);
    QVERIFY(std::is_sorted(seen.begin(), seen.end()));
}

VORNEL_TEST_MAIN(TestWindowUpdates)
#include "TestWindowUpdates.moc"

// How texts reach the window's fields and status line: the latest set reads back at once, the
// widget takes it at most once per frame of the screen and never while it is not shown; what
// assistive technology reads of the window and the status line, and the pace at which it hears
// of changes.

#include "forms/Unit1.h"
#include "network/TServerWinSocket.h"
#include "support/ErrorBoxWatcher.h"
#include "support/LoopbackClient.h"
#include "support/TestMain.h"
#include "widgets/ErrorDisplay.h"
#include "widgets/FrameClock.h"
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
using namespace Qt::StringLiterals;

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

// The same field set as the read handler sets it: as bytes, the text made only when needed.
TextControl fieldFromBytes()
{
    TextControl control = field();
    control.set
        = [](TForm1& form, const QString& text) { form.Edit2->SetLocal8BitText(text.toUtf8()); };
    return control;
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

// Presses Start with port 0 typed in; the port the system chose.
int StartListening(TForm1& form)
{
    form.Edit1->setText(QStringLiteral("0"));
    form.Button1->click();
    return form.ServerSocket1->Socket()->LocalPort();
}

// Turns the loop for a few frames, for checks that nothing more is shown.
void PumpFrames(int frames)
{
    QTest::qWait(int(frames * FrameClock::kFrame.count()));
}

} // namespace

Q_DECLARE_METATYPE(TextControl)

// What comes between two sets of the same bytes.
using Between = std::function<void(TEdit*)>;
Q_DECLARE_METATYPE(Between)

class TestWindowUpdates : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void controls_data();
    void manySetsInOneFrameGiveOneUpdateWithTheLast_data() { controls_data(); }
    void manySetsInOneFrameGiveOneUpdateWithTheLast();
    void aStreamOfSetsIsShownOncePerFrameTheLastLast_data() { controls_data(); }
    void aStreamOfSetsIsShownOncePerFrameTheLastLast();
    void aHiddenWindowTakesNoTextUntilItIsShown_data() { controls_data(); }
    void aHiddenWindowTakesNoTextUntilItIsShown();
    void anEqualTextChangesNothing_data() { controls_data(); }
    void anEqualTextChangesNothing();
    void aSetIsShownInsideAnErrorBoxLoop_data() { controls_data(); }
    void aSetIsShownInsideAnErrorBoxLoop();
    void aSetWaitingWhenTheWindowGoesIsDropped_data() { controls_data(); }
    void aSetWaitingWhenTheWindowGoesIsDropped();
    void typingMeetsTheLatestText();
    void bytesSetAgainAfterAnotherTextAreShown_data();
    void bytesSetAgainAfterAnotherTextAreShown();
    void bytesShowTheirTextUpToTheFirstZero();
    void readsInOneWakeupShowTheLastReadWhole();
    void aBurstOfReadsEndsWithTheLastReadShown();
    void readsIntoAHiddenWindowLayNothingOut();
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
    QTest::newRow("field from bytes") << fieldFromBytes();
    QTest::newRow("status line") << statusLine();
}

void TestWindowUpdates::manySetsInOneFrameGiveOneUpdateWithTheLast()
{
    QFETCH(TextControl, control);
    TForm1& form = *FForm;
    const auto updates = control.spyOnShown(form);
    for (int i = 1; i <= 1000; ++i) {
        const QString text = QStringLiteral("text %1").arg(i);
        control.set(form, text);
        QCOMPARE(control.latest(form), text);
    }
    // Nothing drawn yet: the loop has not turned.
    QCOMPARE(control.shown(form), QString());
    QCOMPARE(updates->count(), 0);

    QTRY_COMPARE(control.shown(form), QStringLiteral("text 1000"));
    QCOMPARE(updates->count(), 1);
    QCOMPARE(control.latest(form), QStringLiteral("text 1000"));
    PumpFrames(3);
    QCOMPARE(updates->count(), 1);
}

// A set on every turn of the loop for well over a second: the widget takes the first at once,
// then at most one a frame, and the last one set once the stream ends.
void TestWindowUpdates::aStreamOfSetsIsShownOncePerFrameTheLastLast()
{
    QFETCH(TextControl, control);
    TForm1& form = *FForm;
    const auto updates = control.spyOnShown(form);
    int sets = 0;
    QElapsedTimer stream;
    stream.start();
    while (stream.elapsed() < 1200) {
        control.set(form, QStringLiteral("text %1").arg(++sets));
        QCoreApplication::processEvents();
    }
    const qint64 streamMs = stream.elapsed();
    const QString last = QStringLiteral("text %1").arg(sets);
    QTRY_COMPARE(control.shown(form), last);
    const qsizetype shownAtTheEnd = updates->count();
    PumpFrames(3);
    QCOMPARE(control.shown(form), last);
    QCOMPARE(updates->count(), shownAtTheEnd);
    QVERIFY2(shownAtTheEnd <= streamMs / FrameClock::kFrame.count() + 2,
             qPrintable(QStringLiteral("%1 updates for %2 sets in %3 ms")
                            .arg(shownAtTheEnd)
                            .arg(sets)
                            .arg(streamMs)));
    // Shown during the stream too, not only after it.
    QVERIFY(shownAtTheEnd >= 2);
}

// A window that was never shown lays out none of the texts set on it; showing it shows the last.
void TestWindowUpdates::aHiddenWindowTakesNoTextUntilItIsShown()
{
    QFETCH(TextControl, control);
    std::unique_ptr<TForm1> hidden(TForm::Create<TForm1>(nullptr));
    const QString before = control.shown(*hidden);
    const auto updates = control.spyOnShown(*hidden);
    for (int i = 1; i <= 1000; ++i)
        control.set(*hidden, QStringLiteral("text %1").arg(i));
    PumpFrames(3);
    QCOMPARE(updates->count(), 0);
    QCOMPARE(control.shown(*hidden), before);
    QCOMPARE(control.latest(*hidden), QStringLiteral("text 1000"));

    // Taken as the window is shown, before its first paint.
    hidden->show();
    QCOMPARE(control.shown(*hidden), QStringLiteral("text 1000"));
    QCOMPARE(updates->count(), 1);
    // Hidden again, a set waits for the next show.
    hidden->hide();
    control.set(*hidden, QStringLiteral("while hidden again"));
    PumpFrames(3);
    QCOMPARE(updates->count(), 1);
    hidden->show();
    QCOMPARE(control.shown(*hidden), QStringLiteral("while hidden again"));
    QCOMPARE(updates->count(), 2);
}

void TestWindowUpdates::anEqualTextChangesNothing()
{
    QFETCH(TextControl, control);
    TForm1& form = *FForm;
    control.set(form, QStringLiteral("shown"));
    QTRY_COMPARE(control.shown(form), QStringLiteral("shown"));
    const auto updates = control.spyOnShown(form);

    control.set(form, QStringLiteral("shown"));
    PumpFrames(3);
    QCOMPARE(updates->count(), 0);
    // Away and back within one pass: the widget is never touched.
    control.set(form, QStringLiteral("other"));
    control.set(form, QStringLiteral("shown"));
    QCOMPARE(control.latest(form), QStringLiteral("shown"));
    PumpFrames(3);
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
    PumpFrames(3);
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
    PumpFrames(3);
    QCOMPARE(message->text(), QStringLiteral("setx"));

    // A text put into the widget directly after a set comes later, so it stays.
    message->SetText(QStringLiteral("from the program"));
    message->setText(QStringLiteral("direct"));
    QCOMPARE(message->Text(), QStringLiteral("direct"));
    PumpFrames(3);
    QCOMPARE(message->text(), QStringLiteral("direct"));
}

// The bytes of the latest text change nothing when set again; once another text came between,
// however it came, they are shown again.
void TestWindowUpdates::bytesSetAgainAfterAnotherTextAreShown_data()
{
    QTest::addColumn<Between>("between");
    QTest::addColumn<int>("updates");
    QTest::newRow("nothing") << Between([](TEdit*) {}) << 0;
    QTest::newRow("put in directly")
        << Between([](TEdit* edit) { edit->setText(u"direct"_s); }) << 2;
    QTest::newRow("set as a text, shown") << Between([](TEdit* edit) {
        edit->SetText(u"other"_s);
        PumpFrames(2);
    }) << 2;
    QTest::newRow("set as a text, waiting")
        << Between([](TEdit* edit) { edit->SetText(u"other"_s); }) << 0;
}

void TestWindowUpdates::bytesSetAgainAfterAnotherTextAreShown()
{
    QFETCH(Between, between);
    QFETCH(int, updates);
    TEdit* message = FForm->Edit2;
    message->SetLocal8BitText("bytes");
    QTRY_COMPARE(message->text(), u"bytes"_s);
    QSignalSpy shown(message, &QLineEdit::textChanged);
    between(message);
    message->SetLocal8BitText("bytes");
    QCOMPARE(message->Text(), u"bytes"_s);
    PumpFrames(3);
    QCOMPARE(message->text(), u"bytes"_s);
    QCOMPARE(shown.count(), updates);
}

// As SetText(QString::fromLocal8Bit(bytes)) shows them: up to the first zero, and other bytes
// that make the text shown leave the field as it is.
void TestWindowUpdates::bytesShowTheirTextUpToTheFirstZero()
{
    TEdit* message = FForm->Edit2;
    message->SetLocal8BitText(QByteArrayView("ab\0cd", 5));
    QCOMPARE(message->Text(), u"ab"_s);
    QTRY_COMPARE(message->text(), u"ab"_s);
    message->SetLocal8BitText("\xff");
    QTRY_COMPARE(message->text(), QString::fromLocal8Bit("\xff"));
    QSignalSpy shown(message, &QLineEdit::textChanged);
    message->SetLocal8BitText("\xfe");
    QCOMPARE(message->Text(), QString::fromLocal8Bit("\xff"));
    PumpFrames(3);
    QCOMPARE(shown.count(), 0);
}

// Three clients' messages wait before the loop turns, so one wakeup reads all three: the
// window then shows the last read's message, its sender and its byte count, each taken once.
void TestWindowUpdates::readsInOneWakeupShowTheLastReadWhole()
{
    TForm1& form = *FForm;
    const int port = StartListening(form);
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
    QTRY_COMPARE(form.Edit4->text(), QStringLiteral("3"));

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
    QTRY_COMPARE(statusShown.count(), 1);
    PumpFrames(3);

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

// Two clients take turns sending, one read after another over many frames: once the burst
// ends, every field and the status line show what the last read wrote into them.
void TestWindowUpdates::aBurstOfReadsEndsWithTheLastReadShown()
{
    TForm1& form = *FForm;
    const int port = StartListening(form);
    QVERIFY(port > 0);
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (const char* address : {"127.0.0.2", "127.0.0.3"}) {
        clients.push_back(
            LoopbackClient::ConnectAccepted(*form.ServerSocket1->Socket(), port, address));
        QVERIFY(clients.back());
    }
    // What the handler last wrote into each, in the order it wrote.
    QString message;
    QString sender;
    QString status;
    connect(form.Edit2, &TEdit::LatestTextChanged, this, [&](const QString& t) { message = t; });
    connect(form.Edit3, &TEdit::LatestTextChanged, this, [&](const QString& t) { sender = t; });
    connect(form.StatusBar1, &TStatusBar::LatestTextChanged, this,
            [&](const QString& t) { status = t; });

    constexpr int kReads = 300;
    qsizetype sent = 0;
    for (int i = 0; i < kReads; ++i) {
        const QByteArray text = QByteArray::number(i).rightJustified(4 + i % 7, '.');
        QVERIFY(clients[std::size_t(i % 2)]->Send(text));
        sent += text.size();
        PumpTurns(1);
    }
    // Reads may join texts, so count the text relayed, not the lines; then one last read, which
    // the server takes after every other.
    const auto textRelayed = [&] {
        const QByteArray& got = clients[0]->Received();
        return got.size() - got.count(": ") * QByteArrayLiteral("127.0.0.2: ").size();
    };
    QVERIFY(PumpUntil([&] { return textRelayed() >= sent; }));
    QVERIFY(clients[1]->Send("the end"));
    QVERIFY(PumpUntil([&] { return message == QStringLiteral("the end"); }));
    QCOMPARE(sender, QStringLiteral("127.0.0.3"));
    QTRY_COMPARE(form.Edit2->text(), message);
    QCOMPARE(form.Edit3->text(), sender);
    QCOMPARE(form.StatusBar1->currentMessage(), status);
    QCOMPARE(form.StatusBar1->currentMessage(), QStringLiteral("7 bytes received!"));
    QCOMPARE(form.Edit4->text(), QStringLiteral("2"));
}

// A window that is never shown, as without a display: the handlers write every field, and none
// of them is laid out.
void TestWindowUpdates::readsIntoAHiddenWindowLayNothingOut()
{
    std::unique_ptr<TForm1> hidden(TForm::Create<TForm1>(nullptr));
    QSignalSpy messagesShown(hidden->Edit2, &QLineEdit::textChanged);
    QSignalSpy sendersShown(hidden->Edit3, &QLineEdit::textChanged);
    QSignalSpy countsShown(hidden->Edit4, &QLineEdit::textChanged);
    QSignalSpy statusShown(hidden->StatusBar1, &QStatusBar::messageChanged);
    const int port = StartListening(*hidden);
    QVERIFY(port > 0);
    auto client
        = LoopbackClient::ConnectAccepted(*hidden->ServerSocket1->Socket(), port, "127.0.0.2");
    QVERIFY(client);
    for (int i = 0; i < 50; ++i) {
        const QByteArray text = "read " + QByteArray::number(i);
        QVERIFY(client->Send(text));
        QVERIFY(client->WaitForBytes(QByteArrayLiteral("127.0.0.2: ").size() + text.size()));
        QVERIFY(PumpUntil([&] { return hidden->Edit2->Text() == QString::fromLatin1(text); }));
        client->Take();
    }
    PumpFrames(3);
    QCOMPARE(hidden->Edit3->Text(), QStringLiteral("127.0.0.2"));
    QCOMPARE(hidden->StatusBar1->SimpleText(), QStringLiteral("7 bytes received!"));
    QCOMPARE(hidden->Edit4->Text(), QStringLiteral("1"));
    QCOMPARE(messagesShown.count(), 0);
    QCOMPARE(sendersShown.count(), 0);
    QCOMPARE(countsShown.count(), 0);
    QCOMPARE(statusShown.count(), 0);
    QCOMPARE(hidden->Edit2->text(), QString());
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

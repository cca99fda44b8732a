// The main window as the operator meets it: its initial state, layout, keyboard focus and the
// Start and Stop buttons with the status line, the connections field and the error box.

#include "forms/Unit1.h"
#include "network/TServerWinSocket.h"
#include "support/ErrorBoxWatcher.h"
#include "support/LoopbackClient.h"
#include "support/TestMain.h"
#include "widgets/FormLayout.h"

#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <memory>

namespace {

// Drives a real TForm1 through its widgets and checks what they show and where the focus goes.
// Before each test a new form is made and shown, and the test waits until its window is active,
// since simulated keys and focus depend on that. Start plays the operator who enters a port and
// clicks the button; pressKey sends a key to the widget with the focus, or to the active window
// when none has it. A test that watches for error boxes makes its ErrorBoxWatcher before the Start
// it checks.
void pressKey(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QWidget* target = QApplication::focusWidget();
    if (!target)
        target = QApplication::activeWindow();
    QTest::keyClick(target, key, modifiers);
}

} // namespace

class TestMainWindow : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void initialState();
    void layoutFollowsTheMeasuredTextHeight();
    void statusLineIsDockedAcrossTheBottom();
    void tabCycle_data();
    void tabCycle();
    void startAndStopFollowTheButtonsStatusAndCount();
    void disablingTheFocusedButtonLeavesTheFocusOnTheWindow();
    void badPortTextShowsTheConversionBox_data();
    void badPortTextShowsTheConversionBox();
    void portInUseShowsTheBindBoxAndStartWorksAfterwards();
    void startStopStartOnTheSamePort();
    void settingAnEqualTextChangesNothing();
    void operatorTextStaysUntilTheNextEvent();

private:
    void ShowForm();
    void Start(const QString& portText);

    std::unique_ptr<TForm1> FForm;
};

void TestMainWindow::init()
{
    FForm.reset(TForm::Create<TForm1>(nullptr));
    ShowForm();
}

void TestMainWindow::cleanup()
{
    FForm.reset();
}

// A QVERIFY that fails here returns from this helper only, but it marks the test as failed during
// init, and Qt Test then does not run the test function.
void TestMainWindow::ShowForm()
{
    FForm->show();
    FForm->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(FForm.get()));
}

// click() runs the button's handler before it returns, so callers can check the server's state on
// the next line. On a disabled button it does nothing, so the server must be stopped when this is
// called.
void TestMainWindow::Start(const QString& portText)
{
    FForm->Edit1->setText(portText);
    FForm->Button1->click();
}

void TestMainWindow::initialState()
{
    TForm1& form = *FForm;
    QCOMPARE(form.windowTitle(), QStringLiteral("Vornel TCP Message Server"));
    QCOMPARE(form.Edit1->text(), QStringLiteral("4000"));
    // The focus arrives with the window's activation, so it is waited for; the selection is
    // checked only after that.
    QTRY_VERIFY(form.Edit1->hasFocus());
    QCOMPARE(form.Edit1->selectedText(), QStringLiteral("4000"));
    QCOMPARE(form.Edit2->text(), QString());
    QCOMPARE(form.Edit3->text(), QString());
    QCOMPARE(form.Edit4->text(), QStringLiteral("0"));
    QVERIFY(form.Button1->isEnabled());
    QVERIFY(!form.Button2->isEnabled());
    QCOMPARE(form.StatusBar1->SimpleText(), QString());
    QCOMPARE(form.StatusBar1->currentMessage(), QString());
    QVERIFY(!form.ServerSocket1->Active());
    QCOMPARE(form.Label1->text(), QStringLiteral("Port Number:"));
    QCOMPARE(form.Label3->text(), QStringLiteral("From: "));
    QCOMPARE(form.Label4->text(), QStringLiteral("Connections: "));
    QCOMPARE(form.Button1->text(), QStringLiteral("Start"));
    QCOMPARE(form.Button2->text(), QStringLiteral("Stop"));
    // For a window, both of these include the frame, so the size is that of the whole window and
    // not of its client area.
    QCOMPARE(form.pos(), QPoint(223, 114));
    QCOMPARE(form.frameGeometry().size(), QSize(238, 192));
    // Each field is announced by its label's caption.
    QCOMPARE(form.Edit1->accessibleName(), QStringLiteral("Port Number:"));
    // The caption's trailing blank is not part of the name: "Connections: " is announced as
    // "Connections:".
    QCOMPARE(form.Edit4->accessibleName(), QStringLiteral("Connections:"));
}

// The offscreen screen reports 96 pixels per inch: the font becomes 11 pixels high, which
// measures 13, and every edge moves by 13/16.
void TestMainWindow::layoutFollowsTheMeasuredTextHeight()
{
    TForm1& form = *FForm;
    QCOMPARE(form.logicalDpiY(), 96);
    QCOMPARE(form.font().pixelSize(), 11);
    // The literal positions below hold only for a text height of 13. Another font fails here
    // first, with a clear cause, and not later as a wrong coordinate.
    const int h = QFontMetrics(form.font()).height();
    QCOMPARE(h, 13);

    QCOMPARE(form.Edit1->geometry(), QRect(72, 8, 225 - 72, FormLayout::EditHeight(h)));
    // The four rows are 24 pixels apart: 8, 32, 56 and 80. Each label checked below shares its top
    // with the field beside it.
    QCOMPARE(form.Edit2->y(), 32);
    QCOMPARE(form.Edit3->y(), 56);
    QCOMPARE(form.Edit4->y(), 80);
    QCOMPARE(form.Label1->pos(), QPoint(8, 8));
    QCOMPARE(form.Label4->pos(), QPoint(8, 80));
    QCOMPARE(form.Label1->height(), h);
    QCOMPARE(form.Label1->width(), QFontMetrics(form.font()).horizontalAdvance("Port Number:"));
    // Each caption's last visible character ends within the border of the field to its right,
    // not under its text: the window's narrow font is there.
    const std::pair<QLabel*, QLineEdit*> rows[] = {{form.Label1, form.Edit1},
                                                   {form.Label2, form.Edit2},
                                                   {form.Label3, form.Edit3},
                                                   {form.Label4, form.Edit4}};
    for (const auto& [label, field] : rows) {
        // Trimmed, because the blank that ends some captions draws nothing and may run under the
        // field. For the first row, the label at 8 and the field at 72 leave at most 66 pixels of
        // text: 8 + 66 = 72 + 2.
        const int inkEnd
            = label->x() + label->fontMetrics().horizontalAdvance(label->text().trimmed());
        QVERIFY2(inkEnd <= field->x() + 2, qPrintable(label->text()));
    }
    QCOMPARE(form.Button1->geometry(), QRect(32, 112, 75, 25));
    QCOMPARE(form.Button2->geometry(), QRect(120, 112, 75, 25));
    // The rows fill this height exactly: the buttons end at 112 + 25 = 137, and the 19 pixel
    // status line of a 156 pixel area starts at 156 - 19 = 137.
    QCOMPARE(form.ClientArea()->minimumSize(), QSize(225, 156));
    // The content fits the window's client area, so neither scroll bar shows.
    auto* scroller = form.findChild<QScrollArea*>();
    QVERIFY(scroller);
    QVERIFY(!scroller->horizontalScrollBar()->isVisible());
    QVERIFY(!scroller->verticalScrollBar()->isVisible());
}

void TestMainWindow::statusLineIsDockedAcrossTheBottom()
{
    TForm1& form = *FForm;
    QWidget* area = form.ClientArea();
    // Worked out from the area's current size, so the check holds even where the area is larger
    // than its minimum.
    QCOMPARE(form.StatusBar1->geometry(), QRect(0, area->height() - 19, area->width(), 19));
    QVERIFY(form.StatusBar1->isSizeGripEnabled());

    // Shrunk below its content, the window scrolls and the status line stays at the bottom of
    // the scrollable area.
    form.resize(150, 100);
    auto* scroller = form.findChild<QScrollArea*>();
    // The scroll bars appear only once the resize has been laid out, hence the retries. The area
    // itself must not shrink with the window: it stays at its minimum of 225 by 156.
    QTRY_VERIFY(scroller->horizontalScrollBar()->isVisible());
    QTRY_VERIFY(scroller->verticalScrollBar()->isVisible());
    QCOMPARE(area->size(), QSize(225, 156));
    QCOMPARE(form.StatusBar1->geometry(), QRect(0, 156 - 19, 225, 19));

    // A control that takes the focus is scrolled into view: the connections field's inner area
    // (inside its border of a pixel or two) is wider than the view, so the view starts at its
    // left edge; vertically it fits and is brought in whole.
    form.Edit4->setFocus(Qt::TabFocusReason);
    // Lets pending events run, so that the scroll positions read next are the settled ones.
    QTest::qWait(0);
    const QScrollBar* across = scroller->horizontalScrollBar();
    const QScrollBar* down = scroller->verticalScrollBar();
    // The scroll bar values are the view's top left corner in the area's own coordinates, the same
    // ones that geometry() gives for the field, so the two rectangles can be compared directly.
    const QRect view(across->value(), down->value(), scroller->viewport()->width(),
                     scroller->viewport()->height());
    const QRect field = form.Edit4->geometry();
    // A precondition of the next check: if the field fitted the view, the view would have no need
    // to start at the field's left edge.
    QVERIFY2(field.width() > view.width(), "the field is wider than the view");
    QVERIFY(view.left() > field.left() && view.left() <= field.left() + 2);
    QVERIFY(view.top() <= field.top() + 2 && view.bottom() >= field.bottom() - 2);

    // Back to the port field: its top lies before the view, so the view moves back to it.
    form.Edit1->setFocus(Qt::TabFocusReason);
    // With the port field at y 8, a value from 1 to 10 passes: the view moves back just far enough
    // to show the field, not all the way to the top.
    QTRY_VERIFY(down->value() > 0 && down->value() <= form.Edit1->y() + 2);
}

void TestMainWindow::tabCycle_data()
{
    QTest::addColumn<bool>("listening");
    QTest::addColumn<QStringList>("forwards");
    // The walk starts on Edit1, so Edit1 comes last, when the cycle closes. Only the enabled one
    // of the two buttons is a stop, which is why the rows differ in that one name.
    QTest::newRow("stopped") << false
                             << QStringList {"Edit2", "Edit3", "Button1", "Edit4", "Edit1"};
    QTest::newRow("listening") << true
                               << QStringList {"Edit2", "Edit3", "Button2", "Edit4", "Edit1"};
}

void TestMainWindow::tabCycle()
{
    QFETCH(bool, listening);
    QFETCH(QStringList, forwards);
    if (listening) {
        Start(QStringLiteral("0"));
        QVERIFY(FForm->ServerSocket1->Active());
    }
    FForm->Edit1->setFocus(Qt::TabFocusReason);
    QStringList visited;
    for (int i = 0; i < forwards.size(); ++i) {
        pressKey(Qt::Key_Tab);
        // With no focus at all, a placeholder goes into the list, so the comparison shows where
        // the focus was lost and no null pointer is followed.
        visited.append(QApplication::focusWidget() ? QApplication::focusWidget()->objectName()
                                                   : QStringLiteral("(none)"));
    }
    QCOMPARE(visited, forwards);

    QStringList backwards;
    // Derived from the forward list. When stopped, its reverse is Edit1, Edit4, Button1, Edit3,
    // Edit2; the walk already stands on Edit1, so that one moves from the front to the end.
    QStringList expectedBackwards = forwards;
    std::reverse(expectedBackwards.begin(), expectedBackwards.end());
    expectedBackwards.removeFirst();
    expectedBackwards.append(QStringLiteral("Edit1"));
    for (int i = 0; i < expectedBackwards.size(); ++i) {
        pressKey(Qt::Key_Backtab, Qt::ShiftModifier);
        backwards.append(QApplication::focusWidget() ? QApplication::focusWidget()->objectName()
                                                     : QStringLiteral("(none)"));
    }
    QCOMPARE(backwards, expectedBackwards);
    // A field reached by the keyboard has its whole text selected.
    QCOMPARE(FForm->Edit1->selectedText(), FForm->Edit1->text());
}

void TestMainWindow::startAndStopFollowTheButtonsStatusAndCount()
{
    TForm1& form = *FForm;
    Start(QStringLiteral("0"));
    QVERIFY(form.ServerSocket1->Active());
    QVERIFY(!form.Button1->isEnabled());
    QVERIFY(form.Button2->isEnabled());
    QCOMPARE(form.StatusBar1->SimpleText(), QStringLiteral("Server Started! Listening ..."));
    // SimpleText holds the new text at once, while the message on display may follow only when
    // events run, so this one is retried.
    QTRY_COMPARE(form.StatusBar1->currentMessage(),
                 QStringLiteral("Server Started! Listening ..."));
    QCOMPARE(form.Edit4->text(), QStringLiteral("0"));

    form.Button2->click();
    QVERIFY(!form.ServerSocket1->Active());
    QVERIFY(form.Button1->isEnabled());
    QVERIFY(!form.Button2->isEnabled());
    QCOMPARE(form.StatusBar1->SimpleText(), QStringLiteral("Server Stopped!"));
    QCOMPARE(form.Edit4->text(), QStringLiteral("0"));
}

void TestMainWindow::disablingTheFocusedButtonLeavesTheFocusOnTheWindow()
{
    TForm1& form = *FForm;
    form.Edit1->setText(QStringLiteral("0"));
    form.Button1->setFocus(Qt::TabFocusReason);
    QVERIFY(form.Button1->hasFocus());
    // Pressed from the keyboard so that Start holds the focus at the moment its own handler
    // disables it.
    pressKey(Qt::Key_Space);
    QTRY_VERIFY(form.ServerSocket1->Active());
    // Qt by itself passes the focus of a widget being disabled on to the next one in the tab
    // chain. If Stop received it, a second Space would stop the server just started.
    QVERIFY(!form.Button2->hasFocus());
    // The window's own record of its focused child, which must be empty;
    // QApplication::focusWidget() would instead tell which widget of the whole program has the
    // focus.
    QCOMPARE(form.focusWidget(), nullptr);
    // From the window itself, Tab starts the cycle again at the first control.
    pressKey(Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), form.Edit1);

    // Stop from the keyboard: the focus again stays with the window, not on Start.
    form.Button2->setFocus(Qt::TabFocusReason);
    pressKey(Qt::Key_Space);
    QTRY_VERIFY(!form.ServerSocket1->Active());
    QVERIFY(!form.Button1->hasFocus());
    QCOMPARE(form.focusWidget(), nullptr);

    // The next activation gives the focus to the port field, its text selected.
    QWidget other;
    // A second window takes the activation away, so that the form is really activated again when
    // it comes back.
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    QTRY_VERIFY(form.Edit1->hasFocus());
    QCOMPARE(form.Edit1->selectedText(), QStringLiteral("0"));
}

void TestMainWindow::badPortTextShowsTheConversionBox_data()
{
    QTest::addColumn<QString>("portText");
    QTest::addColumn<QString>("message");
    // The text is not trimmed before it is converted: a single trailing blank is refused, and the
    // box quotes the text exactly as it was entered, blank included.
    QTest::newRow("letter inside") << "4x00"
                                   << "'4x00' is not a valid integer value.";
    QTest::newRow("trailing blank") << "4000 "
                                    << "'4000 ' is not a valid integer value.";
    QTest::newRow("empty") << ""
                           << "'' is not a valid integer value.";
}

void TestMainWindow::badPortTextShowsTheConversionBox()
{
    QFETCH(QString, portText);
    QFETCH(QString, message);
    TForm1& form = *FForm;
    ErrorBoxWatcher boxes;
    Start(portText);
    QTRY_COMPARE(boxes.Texts(), QStringList {message});
    QCOMPARE(boxes.Seen().first().caption, Application->Title());
    // A refused start leaves the form as it was: not listening, Start still enabled, and no status
    // text.
    QVERIFY(!form.ServerSocket1->Active());
    QVERIFY(form.Button1->isEnabled());
    QVERIFY(!form.Button2->isEnabled());
    QCOMPARE(form.StatusBar1->SimpleText(), QString());

    // A good port then works in the same form, and the count of boxes staying at 1 shows that this
    // second start raised none.
    Start(QStringLiteral("0"));
    QVERIFY(form.ServerSocket1->Active());
    QCOMPARE(boxes.Seen().size(), 1);
}

void TestMainWindow::portInUseShowsTheBindBoxAndStartWorksAfterwards()
{
    TForm1& form = *FForm;
    ErrorBoxWatcher boxes;
    int port = 0;
    {
        // Occupies the port until the end of this block, so the start inside it must fail at bind.
        // Once the holder is gone, the same number has to work, which is why port is declared
        // outside.
        PortHolder holder;
        QVERIFY(holder.Port() > 0);
        port = holder.Port();
        Start(QString::number(port));
        QTRY_COMPARE(boxes.Texts(),
                     QStringList {QStringLiteral(
                         "Windows socket error: Address already in use (98), on API 'bind'")});
        QCOMPARE(boxes.Seen().first().caption, Application->Title());
        QVERIFY(!form.ServerSocket1->Active());
        QVERIFY(form.Button1->isEnabled());
        QVERIFY(!form.Button2->isEnabled());
        QCOMPARE(form.StatusBar1->SimpleText(), QString());
    }
    Start(QString::number(port));
    QVERIFY(form.ServerSocket1->Active());
    QCOMPARE(form.ServerSocket1->Socket()->LocalPort(), port);
}

void TestMainWindow::startStopStartOnTheSamePort()
{
    TForm1& form = *FForm;
    Start(QStringLiteral("0"));
    // Read while the server listens: the kernel chose this number, and the second start has to ask
    // for it by name.
    const int port = form.ServerSocket1->Socket()->LocalPort();
    QVERIFY(port > 0);
    form.Button2->click();
    ErrorBoxWatcher boxes;
    Start(QString::number(port));
    QVERIFY(form.ServerSocket1->Active());
    QCOMPARE(form.ServerSocket1->Socket()->LocalPort(), port);
    QCOMPARE(boxes.Seen().size(), 0);
}

void TestMainWindow::settingAnEqualTextChangesNothing()
{
    TEdit* field = FForm->Edit2;
    field->setFocus();
    // Typed key by key, because QLineEdit::setText would leave no undo history to lose. The cursor
    // then goes to 2, away from the end at 5, where setting a text would put it.
    QTest::keyClicks(field, QStringLiteral("hello"));
    field->setCursorPosition(2);
    QVERIFY(field->isUndoAvailable());
    field->SetText(QStringLiteral("hello"));
    // Gives a change that was put off until the event loop runs the chance to land before the
    // cursor and the undo history are checked.
    QCoreApplication::processEvents();
    QCOMPARE(field->cursorPosition(), 2);
    QVERIFY(field->isUndoAvailable());
    // The counterpart: a different text does replace the contents, and the undo history goes with
    // it.
    field->SetText(QStringLiteral("other"));
    QTRY_COMPARE(field->text(), QStringLiteral("other"));
    QVERIFY(!field->isUndoAvailable());
}

void TestMainWindow::operatorTextStaysUntilTheNextEvent()
{
    TForm1& form = *FForm;
    // Set straight on the line edit, in place of an operator typing over the count. No client
    // connects, so the count is 0 before and after Start, yet the field must still go back to
    // showing it.
    form.Edit4->setText(QStringLiteral("typed"));
    Start(QStringLiteral("0"));
    QTRY_COMPARE(form.Edit4->text(), QStringLiteral("0"));
}

VORNEL_TEST_MAIN(TestMainWindow)
#include "TestMainWindow.moc"

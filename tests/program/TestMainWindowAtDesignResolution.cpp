// The main window on a screen of 120 dots per inch, the resolution it was designed at: nothing
// is scaled, the content is larger than the window, and the window opens scrolled to show the
// end of the focused port field.

#include "forms/Unit1.h"
#include "support/TestMain.h"

#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <memory>

// Checks the main form's layout in fixed pixels, then its scroll position. Every test gets a newly
// created form that is shown, active and has focus in Edit1 before the test body runs, so no
// scroll position carries over from one test to the next. The expected figures hold only for the
// resolution passed to the main macro at the end.
class TestMainWindowAtDesignResolution : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void nothingIsScaled();
    void contentLargerThanTheWindowScrolls();
    void viewOpensAtTheEndOfThePortField();

private:
    std::unique_ptr<TForm1> FForm;
};

void TestMainWindowAtDesignResolution::init()
{
    FForm.reset(TForm::Create<TForm1>(nullptr));
    FForm->show();
    FForm->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(FForm.get()));
    // Focus can arrive after activation, and the opening scroll position depends on it, so this
    // polls instead of checking once.
    QTRY_VERIFY(FForm->Edit1->hasFocus());
}

void TestMainWindowAtDesignResolution::cleanup()
{
    FForm.reset();
}

void TestMainWindowAtDesignResolution::nothingIsScaled()
{
    TForm1& form = *FForm;
    QCOMPARE(form.logicalDpiY(), 120);
    QCOMPARE(form.font().pixelSize(), 14);
    QCOMPARE(QFontMetrics(form.font()).height(), 16);
    // The window keeps its designed pixels at any resolution.
    QCOMPARE(form.pos(), QPoint(223, 114));
    QCOMPARE(form.frameGeometry().size(), QSize(238, 192));

    QCOMPARE(form.Edit1->geometry(), QRect(89, 10, 188, 24));
    QCOMPARE(form.Edit4->geometry(), QRect(89, 98, 188, 24));
    QCOMPARE(form.Button1->geometry(), QRect(39, 138, 93, 31));
    QCOMPARE(form.Button2->geometry(), QRect(148, 138, 92, 31));
    QCOMPARE(form.Label1->pos(), QPoint(10, 10));
    QCOMPARE(form.Label4->pos(), QPoint(10, 98));
}

void TestMainWindowAtDesignResolution::contentLargerThanTheWindowScrolls()
{
    TForm1& form = *FForm;
    auto* scroller = form.findChild<QScrollArea*>();
    QVERIFY(scroller);
    QCOMPARE(form.ClientArea()->size(), QSize(277, 188));
    QVERIFY(scroller->horizontalScrollBar()->isVisible());
    // The 277 content width exceeds even the 238 frame, but the 188 height is below the frame's
    // 192. This bar therefore depends on the space the window frame and the horizontal bar take.
    QVERIFY(scroller->verticalScrollBar()->isVisible());
    // 169 + 19 = 188, so the bar ends exactly at the content's bottom edge.
    QCOMPARE(form.StatusBar1->geometry(), QRect(0, 169, 277, 19));
}

void TestMainWindowAtDesignResolution::viewOpensAtTheEndOfThePortField()
{
    TForm1& form = *FForm;
    auto* scroller = form.findChild<QScrollArea*>();
    const int border
        = form.Edit1->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, form.Edit1);
    // With a border of 2, for example, this is 89 + 188 - 2 = 275, just short of the 277 content
    // width.
    const int innerRight = form.Edit1->x() + form.Edit1->width() - border;
    const QScrollBar* across = scroller->horizontalScrollBar();
    QTRY_VERIFY(across->value() > 0);
    // Scroll offset plus visible width gives the content x at the view's right edge.
    QCOMPARE(across->value() + scroller->viewport()->width(), innerRight);
    QCOMPARE(scroller->verticalScrollBar()->value(), 0);
}

VORNEL_TEST_MAIN_AT_DPI(TestMainWindowAtDesignResolution, 120)
#include "TestMainWindowAtDesignResolution.moc"

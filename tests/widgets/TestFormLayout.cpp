// The layout arithmetic of the main window: rounding, font scaling, moving the edges of the
// designed controls, field heights, the content's extent, scrolling and bringing a focused
// control into view.

#include "widgets/FormLayout.h"

#include <QList>
#include <QRect>
#include <QSize>
#include <QTest>

#include <climits>

using namespace FormLayout;

namespace {

// The main window's undocked controls as designed: left, top, width, height at the design
// resolution. The status line is docked and takes no part in edge scaling.
struct DesignedControl {
    // The key for designOf and part of the row names in the test data.
    const char* name;
    QRect rect;
    bool isField;
};

const DesignedControl kDesign[] = {
    {"Label1", QRect(10, 10, 78, 16), false},    {"Label2", QRect(10, 39, 60, 16), false},
    {"Label3", QRect(10, 69, 37, 16), false},    {"Label4", QRect(10, 98, 80, 16), false},
    {"Edit1", QRect(89, 10, 188, 24), true},     {"Edit2", QRect(89, 39, 188, 24), true},
    {"Edit3", QRect(89, 69, 188, 24), true},     {"Button1", QRect(39, 138, 93, 31), false},
    {"Button2", QRect(148, 138, 92, 31), false}, {"Edit4", QRect(89, 98, 188, 24), true},
};

// Looks a control up by its exact name. An unknown name is a mistake in the test data, so qFatal
// ends the run, and no return is needed after it.
const QRect& designOf(const char* name)
{
    for (const auto& control : kDesign)
        if (qstrcmp(control.name, name) == 0)
            return control.rect;
    qFatal("no control %s", name);
}

// The controls as the layout places them for a measured text height and a font cell height:
// edges moved, and each field's height taken from its font.
QList<QRect> placedControls(int textHeight, int fontCellHeight)
{
    QList<QRect> placed;
    for (const auto& control : kDesign) {
        QRect rect = ScaleEdges(control.rect, textHeight);
        // The font's height replaces the one that edge scaling gave. For Edit1 at text height 13
        // the scaled edges 8 and 28 leave 20 pixels, while EditHeight(13) gives 21.
        if (control.isField)
            rect.setHeight(EditHeight(fontCellHeight));
        placed.append(rect);
    }
    return placed;
}

} // namespace

class TestFormLayout : public QObject {
    Q_OBJECT

private slots:
    void mulDiv_data();
    void mulDiv();
    void scaledFontHeight_data();
    void scaledFontHeight();
    void scaleEdges_data();
    void scaleEdges();
    void editHeight_data();
    void editHeight();
    void editHeightUsesOnePixelBorders();
    void contentExtent_data();
    void contentExtent();
    void revealOffset_data();
    void revealOffset();
};

// The expected value is a * b / c rounded to the nearest integer, with halves going away from
// zero. So 10 * 20 / 16 = 12.5 gives 13, and -12.5 gives -13.
void TestFormLayout::mulDiv_data()
{
    QTest::addColumn<int>("a");
    QTest::addColumn<int>("b");
    QTest::addColumn<int>("c");
    QTest::addColumn<int>("expected");

    QTest::newRow("exact") << 6 << 4 << 3 << 8;
    QTest::newRow("zero") << 0 << 13 << 16 << 0;
    QTest::newRow("a third rounds down") << 1 << 1 << 3 << 0;
    QTest::newRow("two thirds round up") << 2 << 1 << 3 << 1;
    QTest::newRow("half up") << 1 << 1 << 2 << 1;
    QTest::newRow("one and a half up") << 3 << 1 << 2 << 2;
    QTest::newRow("negative half away from zero") << -1 << 1 << 2 << -1;
    QTest::newRow("negative one and a half") << -3 << 1 << 2 << -2;
    // The pair around a negative half: -7/15 is about -0.47 and gives 0, while -8/15 is about
    // -0.53 and gives -1.
    QTest::newRow("negative just under a half") << -7 << 1 << 15 << 0;
    QTest::newRow("negative just over a half") << -8 << 1 << 15 << -1;
    // The sign of the result must decide the direction of rounding, not the sign of one operand: 5
    // / -2 = -2.5 gives -3, and -5 / -2 = 2.5 gives 3.
    QTest::newRow("negative divisor half") << 5 << 1 << -2 << -3;
    QTest::newRow("both negative half") << -5 << 1 << -2 << 3;
    QTest::newRow("negative factor half") << 5 << -1 << 2 << -3;
    QTest::newRow("12.5 rounds to 13") << 10 << 20 << 16 << 13;
    QTest::newRow("-12.5 rounds to -13") << -10 << 20 << 16 << -13;
    QTest::newRow("-10.5 rounds to -11") << -14 << 90 << 120 << -11;
    // The product here and in the next row does not fit in 32 bits although the quotient does, so
    // the multiplication has to be done in a wider type.
    QTest::newRow("product beyond 32 bits") << INT_MAX << 2 << 2 << INT_MAX;
    QTest::newRow("negative product beyond 32 bits") << INT_MIN << 3 << 3 << INT_MIN;
    QTest::newRow("large half") << 1000000001 << 1 << 2 << 500000001;
}

void TestFormLayout::mulDiv()
{
    QFETCH(int, a);
    QFETCH(int, b);
    QFETCH(int, c);
    QFETCH(int, expected);
    QCOMPARE(MulDiv(a, b, c), expected);
}

// The expected height is -14 * pixelsPerInch / 120, rounded as in MulDiv. At 96 that is -11.2,
// giving -11; at 168 it is -19.6, giving -20.
void TestFormLayout::scaledFontHeight_data()
{
    QTest::addColumn<int>("pixelsPerInch");
    QTest::addColumn<int>("expected");

    QTest::newRow("design resolution") << 120 << -14;
    QTest::newRow("96") << 96 << -11;
    QTest::newRow("144") << 144 << -17;
    QTest::newRow("192") << 192 << -22;
    QTest::newRow("72") << 72 << -8;
    // -14 * 90 / 120 is exactly -10.5, which goes away from zero to -11.
    QTest::newRow("90, a half") << 90 << -11;
    QTest::newRow("168") << 168 << -20;
    QTest::newRow("240") << 240 << -28;
}

void TestFormLayout::scaledFontHeight()
{
    QFETCH(int, pixelsPerInch);
    QFETCH(int, expected);
    QCOMPARE(ScaledFontHeight(-14, pixelsPerInch), expected);
}

// All four edges are scaled by textHeight / 16 and rounded separately, and the size is what lies
// between them. At 13, Edit1 runs from 8 to 28 and Edit2 from 32 to 51, so two fields of the same
// designed height of 24 come out 20 and 19 high. Scaling the height by itself would give both the
// same.
void TestFormLayout::scaleEdges_data()
{
    QTest::addColumn<QRect>("design");
    QTest::addColumn<int>("textHeight");
    QTest::addColumn<int>("left");
    QTest::addColumn<int>("top");
    QTest::addColumn<int>("right");
    QTest::addColumn<int>("bottom");

    // At the design text height nothing moves.
    for (const auto& control : kDesign) {
        const QRect& r = control.rect;
        // Right and bottom are position plus size, one past the last pixel. QRect::right() and
        // bottom() are one less and would not match.
        QTest::addRow("h=16 %s", control.name)
            << r << 16 << r.x() << r.y() << r.x() + r.width() << r.y() + r.height();
    }

    struct Expected {
        const char* name;
        int textHeight, left, top, right, bottom;
    };
    const Expected rows[] = {
        // Text height 13: the labels and fields at tops 8, 32, 56, 80; the fields from 72 to
        // 225; the buttons 75 by 25 at (32, 112) and (120, 112).
        {"Label1", 13, 8, 8, 72, 21},
        {"Label2", 13, 8, 32, 57, 45},
        {"Label3", 13, 8, 56, 38, 69},
        {"Label4", 13, 8, 80, 73, 93},
        {"Edit1", 13, 72, 8, 225, 28},
        {"Edit2", 13, 72, 32, 225, 51},
        {"Edit3", 13, 72, 56, 225, 76},
        {"Edit4", 13, 72, 80, 225, 99},
        {"Button1", 13, 32, 112, 107, 137},
        {"Button2", 13, 120, 112, 195, 137},
        // Text height 20: edges at x.5 round away from zero.
        {"Label1", 20, 13, 13, 110, 33},
        {"Edit1", 20, 111, 13, 346, 43},
        {"Button1", 20, 49, 173, 165, 211},
        {"Button2", 20, 185, 173, 300, 211},
        // Text height 24: every odd edge is a half.
        {"Edit1", 24, 134, 15, 416, 51},
        {"Button2", 24, 222, 207, 360, 254},
    };
    // The text height is part of the row name because the same control appears at several heights.
    for (const auto& row : rows) {
        QTest::addRow("h=%d %s", row.textHeight, row.name)
            << designOf(row.name) << row.textHeight << row.left << row.top << row.right
            << row.bottom;
    }
    // The edges are -10, -2, -6 and 2. Times 20/16 they become -12.5, -2.5, -7.5 and 2.5, so all
    // four are halves and the rectangle crosses zero from top to bottom.
    QTest::newRow("h=20 negative edges, halves away from zero")
        << QRect(-10, -2, 4, 4) << 20 << -13 << -3 << -8 << 3;
}

void TestFormLayout::scaleEdges()
{
    QFETCH(QRect, design);
    QFETCH(int, textHeight);
    QFETCH(int, left);
    QFETCH(int, top);
    QFETCH(int, right);
    QFETCH(int, bottom);
    const QRect scaled = ScaleEdges(design, textHeight);
    QCOMPARE(scaled.x(), left);
    QCOMPARE(scaled.y(), top);
    QCOMPARE(scaled.x() + scaled.width(), right);
    QCOMPARE(scaled.y() + scaled.height(), bottom);
}

// The expected values are the cell height plus eight times the border height: 16 + 8 = 24 with
// one-pixel borders and 16 + 16 = 32 with two-pixel ones.
void TestFormLayout::editHeight_data()
{
    QTest::addColumn<int>("cellHeight");
    QTest::addColumn<int>("borderHeight");
    QTest::addColumn<int>("expected");

    QTest::newRow("design font") << 16 << 1 << 24;
    QTest::newRow("font of 13") << 13 << 1 << 21;
    QTest::newRow("two-pixel borders") << 16 << 2 << 32;
    QTest::newRow("no borders") << 16 << 0 << 16;
}

void TestFormLayout::editHeight()
{
    QFETCH(int, cellHeight);
    QFETCH(int, borderHeight);
    QFETCH(int, expected);
    QCOMPARE(EditHeight(cellHeight, borderHeight), expected);
}

// Calls without the second argument, which placedControls relies on too, so a change of the
// default would show here.
void TestFormLayout::editHeightUsesOnePixelBorders()
{
    QCOMPARE(EditHeight(16), 24);
}

void TestFormLayout::contentExtent_data()
{
    QTest::addColumn<QList<QRect>>("controls");
    QTest::addColumn<int>("statusBarHeight");
    QTest::addColumn<QSize>("expected");

    // Across: the fields' right edges; down: the buttons' bottom edge plus the status line.
    QTest::newRow("h=16, nothing scaled") << placedControls(16, 16) << 19 << QSize(277, 188);
    // The right edge is 277 * 13/16 = 225.06, giving 225. The buttons end at 169 * 13/16 = 137.3,
    // giving 137, and the status line of 19 makes 156.
    QTest::newRow("h=13") << placedControls(13, 13) << 19 << QSize(225, 156);
    QTest::newRow("no controls, the status line alone") << QList<QRect>() << 19 << QSize(0, 19);
    // Width and height come from different controls: 300 from the first, and 200 + 20 = 220 from
    // the second, plus 19.
    QTest::newRow("the lowest control need not be the widest")
        << QList<QRect> {QRect(0, 0, 300, 10), QRect(5, 200, 10, 20)} << 19 << QSize(300, 239);
    // Only the height changes: the buttons' bottom edge at 169 plus 25 is 194.
    QTest::newRow("a taller status line") << placedControls(16, 16) << 25 << QSize(277, 194);
}

void TestFormLayout::contentExtent()
{
    QFETCH(QList<QRect>, controls);
    QFETCH(int, statusBarHeight);
    QFETCH(QSize, expected);
    QCOMPARE(ContentExtent(controls.constData(), int(controls.size()), statusBarHeight), expected);
    // The same extent must come out when the height is left to the default argument.
    if (statusBarHeight == kStatusBarHeight)
        QCOMPARE(ContentExtent(controls.constData(), int(controls.size())), expected);
}

// The expected value is the new start of the view. An item already in view leaves it alone, one
// before it moves the start to the item's start, and one after it moves just far enough to show
// the item's end: 150 - 100 = 50. An item longer than the view is shown from its start.
void TestFormLayout::revealOffset_data()
{
    QTest::addColumn<int>("viewStart");
    QTest::addColumn<int>("viewLength");
    QTest::addColumn<int>("itemStart");
    QTest::addColumn<int>("itemEnd");
    QTest::addColumn<int>("expected");

    QTest::newRow("already visible") << 0 << 100 << 10 << 40 << 0;
    // An item as long as the view counts as fitting, so the offset stays at 20.
    QTest::newRow("exactly filling the view") << 20 << 100 << 20 << 120 << 20;
    QTest::newRow("wholly before the view") << 50 << 100 << 10 << 40 << 10;
    QTest::newRow("partly before the view") << 50 << 100 << 40 << 80 << 40;
    QTest::newRow("wholly after the view") << 0 << 100 << 120 << 150 << 50;
    QTest::newRow("partly after the view") << 0 << 100 << 80 << 120 << 20;
    QTest::newRow("larger than the view, after its start") << 0 << 100 << 50 << 250 << 50;
    QTest::newRow("larger than the view, before its start") << 100 << 100 << 50 << 250 << 50;
    // The view lies wholly inside the item and still moves back, from 60 to the item's start at
    // 50.
    QTest::newRow("larger than the view, covering it") << 60 << 100 << 50 << 250 << 50;
    // The item is 184 long and fits in 221, so its end decides: 275 - 221 = 54.
    QTest::newRow("port field's inner area, first activation") << 0 << 221 << 91 << 275 << 54;
}

void TestFormLayout::revealOffset()
{
    QFETCH(int, viewStart);
    QFETCH(int, viewLength);
    QFETCH(int, itemStart);
    QFETCH(int, itemEnd);
    QFETCH(int, expected);
    QCOMPARE(RevealOffset(viewStart, viewLength, itemStart, itemEnd), expected);
}

// The functions under test are plain arithmetic on integers and rectangles, so no application
// object is created.
QTEST_APPLESS_MAIN(TestFormLayout)
#include "TestFormLayout.moc"

/*
 * Stateless integer arithmetic for a form's geometry: scaling design fonts and rectangles,
 * measuring the controls' extent, and choosing a scroll position. Both scaling functions round
 * through MulDiv and return early on a design measure of zero or less, which keeps its divisor
 * nonzero.
 */
#include "widgets/FormLayout.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace FormLayout {

int MulDiv(int a, int b, int c)
{
    const int64_t product = int64_t {a} * b;
    // Adding half the divisor before dividing rounds halves away from zero: 5 * 1 / 2 gives 3, and
    // -5 gives -3.
    const int64_t magnitude
        = (std::llabs(product) * 2 + std::llabs(int64_t {c})) / (2 * std::llabs(int64_t {c}));
    return static_cast<int>(((product < 0) != (c < 0)) ? -magnitude : magnitude);
}

int ScaledFontHeight(int designFontHeight, int screenPixelsPerInch, int designPixelsPerInch)
{
    if (screenPixelsPerInch == designPixelsPerInch || designPixelsPerInch <= 0)
        return designFontHeight;
    return MulDiv(designFontHeight, screenPixelsPerInch, designPixelsPerInch);
}

QRect ScaleEdges(const QRect& design, int textHeight, int designTextHeight)
{
    if (textHeight == designTextHeight || designTextHeight <= 0)
        return design;
    // Edges are scaled, not sizes, so controls that touch still touch: at 15/13, x 10 and width 10
    // become 12 and 11.
    const auto scale = [=](int edge) { return MulDiv(edge, textHeight, designTextHeight); };
    const int left = scale(design.x());
    const int top = scale(design.y());
    const int right = scale(design.x() + design.width());
    const int bottom = scale(design.y() + design.height());
    return QRect(left, top, right - left, bottom - top);
}

int EditHeight(int fontCellHeight, int borderHeight)
{
    return fontCellHeight + 8 * borderHeight;
}

QSize ContentExtent(const QRect* controls, int count, int statusBarHeight)
{
    int right = 0;
    int bottom = 0;
    for (int i = 0; i < count; ++i) {
        right = std::max(right, controls[i].x() + controls[i].width());
        bottom = std::max(bottom, controls[i].y() + controls[i].height());
    }
    return QSize(right, bottom + statusBarHeight);
}

int RevealOffset(int viewStart, int viewLength, int itemStart, int itemEnd)
{
    if (itemStart < viewStart)
        return itemStart;
    // An item longer than the view shows its start: view 0 to 100, item 50 to 200 gives 50, not
    // 100.
    if (itemEnd > viewStart + viewLength)
        return std::min(itemEnd - viewLength, itemStart);
    return viewStart;
}

} // namespace FormLayout

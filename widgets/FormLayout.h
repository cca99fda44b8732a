#pragma once

#include <QRect>
#include <QSize>

// The arithmetic of laying out a form designed at one resolution and text height on a screen of
// another. Pure functions, so each rule can be checked on its own.
namespace FormLayout {

constexpr int kDesignPixelsPerInch = 120;
constexpr int kDesignTextHeight = 16;
constexpr int kStatusBarHeight = 19;
constexpr int kEditBorderHeight = 1;

// a * b / c to the nearest whole number, halves away from zero; c must not be 0.
int MulDiv(int a, int b, int c);

// The font height (negative: a character height without internal leading) for the screen;
// unchanged when the design resolution is unknown (0).
int ScaledFontHeight(int designFontHeight, int screenPixelsPerInch,
                     int designPixelsPerInch = kDesignPixelsPerInch);

// A control's rectangle after moving each of its edges by textHeight / designTextHeight;
// unchanged when the design text height is unknown (0).
QRect ScaleEdges(const QRect& design, int textHeight, int designTextHeight = kDesignTextHeight);

// A one-line field's height: its font's character cell plus eight border heights.
int EditHeight(int fontCellHeight, int borderHeight = kEditBorderHeight);

// The extent of the content: the largest right edge and the largest bottom edge among the
// undocked controls, the latter plus the docked status line.
QSize ContentExtent(const QRect* controls, int count, int statusBarHeight = kStatusBarHeight);

// The new start of the view on one axis that brings [itemStart, itemEnd) into a view of length
// viewLength now starting at viewStart: back to the item's start when that lies before the view,
// else forward until the item's end meets the view's end, never past the item's start.
int RevealOffset(int viewStart, int viewLength, int itemStart, int itemEnd);

} // namespace FormLayout

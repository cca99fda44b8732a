#pragma once

#include <QString>
#include <cstdint>

// Text to a signed 32-bit integer: optional leading spaces, then either a decimal number with an
// optional sign, or a hexadecimal one after $, x, X, 0x or 0X read as 32-bit two's complement.
// Anything else raises EConvertError("'<text>' is not a valid integer value").
int32_t StrToInt(const QString& text);

// Decimal digits with a minus sign when negative; no grouping, no padding.
QString IntToStr(int64_t value);

/*
 * Makes received bytes readable in a failure line. The limit counts input bytes, not output
 * characters: a carriage return counts once though it is written as the four characters \x0D.
 */
#include "StreamCheck.h"

#include <cstdio>

namespace loadgen {

std::string Printable(const char* data, size_t length, size_t limit)
{
    std::string text;
    for (size_t i = 0; i < length && i < limit; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == '\n') {
            text += "\\n";
        } else if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            text += hex;
        } else {
            text += char(c);
        }
    }
    if (length > limit)
        text += "...";
    return text;
}

} // namespace loadgen

// The port field's reader, StrToInt, against the rules the README and the manual page give the
// operator, read here afresh: any text on which the two disagree, in the value, in the port its
// low 16 bits name, or in the rejection and its message, aborts the run as a finding.
//
// The input's bytes are read as UTF-8, so ASCII inputs are the texts themselves and other bytes
// reach characters beyond ASCII, such as other scripts' digits, which the rules do not accept.

#include "runtime/Exceptions.h"
#include "runtime/IntegerText.h"

#include <QString>
#include <QStringView>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace {

// What the operator is told a port text means: a 32-bit value and the TCP port it names.
struct Reading {
    int32_t value;
    uint16_t port;
    bool operator==(const Reading&) const = default;
};

bool isDecimalDigit(QChar c)
{
    return c.unicode() >= u'0' && c.unicode() <= u'9';
}

bool isHexDigit(QChar c)
{
    const char16_t u = c.unicode();
    return isDecimalDigit(c) || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F');
}

int hexDigitValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u <= u'9')
        return u - u'0';
    return (u | 0x20) - u'a' + 10;
}

// One or more digits, all of them of the kind asked for.
bool allDigits(QStringView digits, bool (*isDigit)(QChar))
{
    if (digits.isEmpty())
        return false;
    for (const QChar c : digits) {
        if (!isDigit(c))
            return false;
    }
    return true;
}

// Leading zeros carry no value; "0000" is the number 0, written "0".
QStringView significant(QStringView digits)
{
    while (digits.size() > 1 && digits.front() == u'0')
        digits = digits.sliced(1);
    return digits;
}

// Whether a magnitude written without leading zeros is at most `limit`, compared as text: a
// shorter number is smaller, and numbers of one length compare digit by digit. No arithmetic, so
// no bound on how long the text may be.
bool atMost(QStringView digits, QStringView limit)
{
    if (digits.size() != limit.size())
        return digits.size() < limit.size();
    return digits.compare(limit, Qt::CaseInsensitive) <= 0;
}

// "$FA0", "0xFA0" or "xFA0" (either case of x), one or more hexadecimal digits up to the end,
// at most 32 bits, read as two's complement: eight F digits are -1. The port is the last four
// digits.
std::optional<Reading> readHexadecimal(QStringView digits)
{
    if (!allDigits(digits, isHexDigit))
        return std::nullopt;
    digits = significant(digits);
    if (!atMost(digits, u"FFFFFFFF"))
        return std::nullopt;
    uint32_t bits = 0;
    for (const QChar c : digits)
        bits = bits << 4 | uint32_t(hexDigitValue(c));
    uint16_t port = 0;
    for (const QChar c : digits.last(std::min<qsizetype>(4, digits.size())))
        port = uint16_t(port << 4 | hexDigitValue(c));
    return Reading {int32_t(bits), port};
}

// An optional sign, then one or more decimal digits up to the end, from -2147483648 to
// 2147483647; a leading zero does not make it octal. The port is the number modulo 65536, so
// 70000 listens on 4464 and -1 on 65535, worked out here digit by digit.
std::optional<Reading> readDecimal(QStringView text)
{
    const bool negative = text.startsWith(u'-');
    if (negative || text.startsWith(u'+'))
        text = text.sliced(1);
    if (!allDigits(text, isDecimalDigit))
        return std::nullopt;
    const QStringView digits = significant(text);
    if (!atMost(digits, negative ? u"2147483648" : u"2147483647"))
        return std::nullopt;
    int64_t magnitude = 0;
    uint32_t modulo = 0;
    for (const QChar c : digits) {
        magnitude = magnitude * 10 + (c.unicode() - u'0');
        modulo = (modulo * 10 + (c.unicode() - u'0')) % 65536;
    }
    const int64_t value = negative ? -magnitude : magnitude;
    const uint16_t port = uint16_t(negative ? (65536 - modulo) % 65536 : modulo);
    return Reading {int32_t(value), port};
}

// The rules as the README and the manual page give them. A rejected text is std::nullopt.
std::optional<Reading> portTextRules(QStringView text)
{
    // Blanks before the number are skipped: spaces only, not tabs or other white space.
    while (text.startsWith(u' '))
        text = text.sliced(1);
    // A hexadecimal prefix; no sign may stand before it. "0x" first: "0" alone is a digit.
    for (const QStringView prefix : {u"0x", u"0X", u"$", u"x", u"X"}) {
        if (text.startsWith(prefix))
            return readHexadecimal(text.sliced(prefix.size()));
    }
    return readDecimal(text);
}

QString describe(const std::optional<Reading>& reading)
{
    if (!reading)
        return QStringLiteral("rejected");
    return QStringLiteral("%1 (port %2)").arg(reading->value).arg(reading->port);
}

[[noreturn]] void disagree(const QString& text, const QString& rules, const QString& reader)
{
    std::fprintf(stderr, "port text \"%s\" (%lld UTF-16 units): the rules say %s, StrToInt %s\n",
                 qUtf8Printable(text), static_cast<long long>(text.size()), qUtf8Printable(rules),
                 qUtf8Printable(reader));
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text
        = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const std::optional<Reading> expected = portTextRules(text);
    try {
        const int32_t value = StrToInt(text);
        // The server listens on the low 16 bits of the value the reader gives.
        const Reading actual {value, uint16_t(uint32_t(value) & 0xFFFF)};
        if (expected != actual)
            disagree(text, describe(expected), describe(actual));
    } catch (const EConvertError& error) {
        const QString message
            = QLatin1Char('\'') + text + QStringLiteral("' is not a valid integer value");
        if (expected)
            disagree(text, describe(expected), QStringLiteral("rejected it"));
        if (error.Message() != message)
            disagree(text, QStringLiteral("the message \"%1\"").arg(message),
                     QStringLiteral("gave the message \"%1\"").arg(error.Message()));
    }
    return 0;
}

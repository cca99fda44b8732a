/*
 * Converts between text and integers. StrToInt leaves the work to parse(), which skips spaces,
 * chooses the base from the prefix and gives readDigits() the largest magnitude allowed; a failure
 * at any step comes back as an empty optional, and StrToInt alone turns it into an exception.
 */
#include "runtime/IntegerText.h"

#include "runtime/Exceptions.h"

#include <optional>

namespace {

std::optional<int> digitValue(QChar c, int base)
{
    const char16_t u = c.unicode();
    int value = -1;
    if (u >= u'0' && u <= u'9')
        value = u - u'0';
    else if (u >= u'a' && u <= u'f')
        value = u - u'a' + 10;
    else if (u >= u'A' && u <= u'F')
        value = u - u'A' + 10;
    if (value < 0 || value >= base)
        return std::nullopt;
    return value;
}

// Reads digits from pos to the end of the text. Stops being valid as soon as the magnitude
// passes limit, so no overflow can happen however long the text is.
std::optional<uint64_t> readDigits(const QString& text, qsizetype pos, int base, uint64_t limit)
{
    if (pos >= text.size())
        return std::nullopt;
    uint64_t value = 0;
    for (; pos < text.size(); ++pos) {
        const auto digit = digitValue(text[pos], base);
        if (!digit)
            return std::nullopt;
        // Before this step value is at most limit, which is below 2^32, so the product and sum fit
        // easily in 64 bits.
        value = value * base + *digit;
        if (value > limit)
            return std::nullopt;
    }
    return value;
}

std::optional<int32_t> parse(const QString& text)
{
    qsizetype pos = 0;
    while (pos < text.size() && text[pos] == u' ')
        ++pos;

    const QStringView rest = QStringView(text).mid(pos);
    qsizetype prefix = 0;
    if (rest.startsWith(u"0x") || rest.startsWith(u"0X"))
        prefix = 2;
    else if (rest.startsWith(u'$') || rest.startsWith(u'x') || rest.startsWith(u'X'))
        prefix = 1;
    // A sign is looked for only without a prefix, so "-$10" fails at the '$', which is no decimal
    // digit.
    if (prefix > 0) {
        const auto value = readDigits(text, pos + prefix, 16, UINT32_MAX);
        if (!value)
            return std::nullopt;
        // The bits are kept and the sign follows from the top one: "$FFFFFFFF" gives -1 and
        // "$7FFFFFFF" gives 2147483647.
        return static_cast<int32_t>(static_cast<uint32_t>(*value));
    }

    bool negative = false;
    if (pos < text.size() && (text[pos] == u'+' || text[pos] == u'-')) {
        negative = text[pos] == u'-';
        ++pos;
    }
    // The negative range reaches one further: "-2147483648" is valid, "2147483648" is not.
    const uint64_t limit = negative ? uint64_t {1} << 31 : (uint64_t {1} << 31) - 1;
    const auto magnitude = readDigits(text, pos, 10, limit);
    if (!magnitude)
        return std::nullopt;
    // Negated in 64 bits, because 2147483648 has no positive int32_t form.
    const int64_t value
        = negative ? -static_cast<int64_t>(*magnitude) : static_cast<int64_t>(*magnitude);
    return static_cast<int32_t>(value);
}

} // namespace

int32_t StrToInt(const QString& text)
{
    if (const auto value = parse(text))
        return *value;
    throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(text));
}

QString IntToStr(int64_t value)
{
    return QString::number(value);
}

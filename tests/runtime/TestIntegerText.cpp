// The port text conversion: the accepted forms, the rejected ones with their exact message, and
// a fuzz check of StrToInt against a second reading of the same rules written here from scratch.

#include "runtime/Exceptions.h"
#include "runtime/IntegerText.h"

#include <QTest>

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <regex>
#include <string>

namespace {

// Joins the pieces as they are, so blanks, percent signs and apostrophes of the rejected text
// appear unchanged in the message.
QString invalidIntegerMessage(const QString& text)
{
    return QLatin1Char('\'') + text + QStringLiteral("' is not a valid integer value");
}

// The second reading: one regular expression decides the form, std::from_chars the value.
std::optional<int32_t> referenceStrToInt(const std::string& text)
{
    // Group 1 is the hex prefix, 2 the hex digits, 3 the sign and 4 the decimal digits. The sign
    // belongs to the decimal branch alone, so "-$FA0" matches neither. Only blanks may lead, not
    // tabs, and nothing may follow the digits.
    static const std::regex form(R"(^ *(?:(\$|0[xX]|[xX])([0-9A-Fa-f]+)|([+-]?)([0-9]+))$)");
    std::smatch match;
    if (!std::regex_match(text, match, form))
        return std::nullopt;
    // Drops leading zeros, so that the length limits below count significant digits: "0004000"
    // becomes "4000". Zeros alone become "0", because from_chars needs at least one digit.
    const auto significant = [](std::string digits) {
        const auto first = digits.find_first_not_of('0');
        return first == std::string::npos ? std::string("0") : digits.substr(first);
    };
    // Group 2 takes part only in the hex branch, so it tells which of the two forms matched.
    if (match[2].matched) {
        const std::string digits = significant(match[2].str());
        // Eight hex digits fill 32 bits. "$100000000" has nine and is refused, while
        // "$0000000000000FFFFFFFF" comes down to eight and passes.
        if (digits.size() > 8)
            return std::nullopt;
        // Unsigned, because FFFFFFFF is out of range for a signed 32-bit read and would be
        // reported as an error.
        uint32_t value = 0;
        const auto result
            = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
        if (result.ec != std::errc() || result.ptr != digits.data() + digits.size())
            return std::nullopt;
        // The same 32 bits read as a signed number: FFFFFFFF becomes -1 and 80000000 the smallest
        // int32_t.
        return static_cast<int32_t>(value);
    }
    const std::string digits = significant(match[4].str());
    // Both ends of the int32_t range have ten digits. What passes is at most 9999999999, which
    // fits the 64-bit magnitude with room to spare.
    if (digits.size() > 10)
        return std::nullopt;
    int64_t magnitude = 0;
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (result.ec != std::errc() || result.ptr != digits.data() + digits.size())
        return std::nullopt;
    // The sign is applied before the range check because the range is lopsided: 2147483648 is
    // valid with a minus and too large without one.
    const int64_t value = match[3].str() == "-" ? -magnitude : magnitude;
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(value);
}

// StrToInt's verdict in the same shape as the reference's; a rejection must carry the message.
std::optional<int32_t> actualStrToInt(const QString& text, bool* messageRight)
{
    *messageRight = true;
    // Only EConvertError counts as a rejection; another kind of exception leaves this function and
    // is not mistaken for one.
    try {
        return StrToInt(text);
    } catch (const EConvertError& error) {
        *messageRight = error.Message() == invalidIntegerMessage(text);
        return std::nullopt;
    }
}

} // namespace

// The tables fix single forms and the edges of the range, with accepted and rejected rows on
// either side of the same limits. The last slot then tries mixed forms that no table lists.
class TestIntegerText : public QObject {
    Q_OBJECT

private slots:
    void acceptedForms_data();
    void acceptedForms();
    void rejectedForms_data();
    void rejectedForms();
    void rejectionMessage_data();
    void rejectionMessage();
    void intToStr_data();
    void intToStr();
    void agreesWithSecondReading();
};

void TestIntegerText::acceptedForms_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("expected");

    QTest::newRow("decimal") << "4000" << 4000;
    QTest::newRow("one blank before") << " 4000" << 4000;
    QTest::newRow("blanks before") << "     4000" << 4000;
    QTest::newRow("plus sign") << "+4000" << 4000;
    QTest::newRow("minus sign") << "-4000" << -4000;
    QTest::newRow("blanks before the sign") << "  -4000" << -4000;
    // Larger than a port can be, yet accepted: the conversion is bound by the 32-bit range, not by
    // what the number is used for.
    QTest::newRow("beyond 16 bits") << "70000" << 70000;
    QTest::newRow("zero") << "0" << 0;
    QTest::newRow("minus zero") << "-0" << 0;
    QTest::newRow("plus zero") << "+0" << 0;
    // A leading zero does not change the base, so this is 4000 and not the octal value 2048.
    QTest::newRow("leading zeros are not octal") << "0004000" << 4000;
    QTest::newRow("010 is ten") << "010" << 10;
    QTest::newRow("largest") << "2147483647" << std::numeric_limits<int32_t>::max();
    QTest::newRow("smallest") << "-2147483648" << std::numeric_limits<int32_t>::min();
    // Far more than ten digits as written but ten significant ones, so a limit on the raw length
    // would wrongly refuse it.
    QTest::newRow("smallest with leading zeros")
        << "-000000000002147483648" << std::numeric_limits<int32_t>::min();
    QTest::newRow("largest with leading zeros")
        << "+000000000002147483647" << std::numeric_limits<int32_t>::max();
    // 15 * 256 + 10 * 16 + 0 = 4000.
    QTest::newRow("dollar hex") << "$FA0" << 4000;
    QTest::newRow("0x hex") << "0xFA0" << 4000;
    QTest::newRow("0X hex") << "0XFA0" << 4000;
    QTest::newRow("x hex") << "xFA0" << 4000;
    QTest::newRow("X hex") << "XFA0" << 4000;
    QTest::newRow("lower-case hex digits") << "$fa0" << 4000;
    QTest::newRow("mixed-case hex digits") << "0xaBcDeF" << 0xABCDEF;
    QTest::newRow("blanks before hex") << "   $FA0" << 4000;
    QTest::newRow("hex zero") << "$0" << 0;
    QTest::newRow("0x0") << "0x0" << 0;
    QTest::newRow("$FFFFFFFF is -1") << "$FFFFFFFF" << -1;
    QTest::newRow("0xFFFFFFFF is -1") << "0xFFFFFFFF" << -1;
    // Hex text names a bit pattern: this one is 2147483648 unsigned and -2147483648 as an int32_t.
    // The same number written in decimal is in the rejected table.
    QTest::newRow("top bit set") << "$80000000" << std::numeric_limits<int32_t>::min();
    QTest::newRow("largest hex") << "$7FFFFFFF" << std::numeric_limits<int32_t>::max();
    // Zeros in front do not count towards the eight digits, so this equals $FFFFFFFF.
    QTest::newRow("hex with many leading zeros") << "$0000000000000FFFFFFFF" << -1;
    QTest::newRow("0x with leading zeros") << "0x00000000FA0" << 4000;
}

void TestIntegerText::acceptedForms()
{
    QFETCH(QString, text);
    QFETCH(int, expected);
    QCOMPARE(StrToInt(text), expected);
}

void TestIntegerText::rejectedForms_data()
{
    QTest::addColumn<QString>("text");

    QTest::newRow("empty") << "";
    QTest::newRow("one blank") << " ";
    QTest::newRow("blanks only") << "    ";
    // Blanks are skipped in front only; the same ones after the number make it invalid.
    QTest::newRow("trailing blank") << "4000 ";
    QTest::newRow("blank inside") << "40 00";
    // Leading white space means the plain blank alone: tab, line feed and no-break space are each
    // refused.
    QTest::newRow("tab before") << "\t4000";
    QTest::newRow("tab after") << "4000\t";
    QTest::newRow("line feed before") << "\n4000";
    QTest::newRow("line feed after") << "4000\n";
    QTest::newRow("no-break space before") << QStringLiteral("\u00A04000");
    QTest::newRow("blank after minus") << "- 12";
    QTest::newRow("blank after plus") << "+ 12";
    QTest::newRow("lone minus") << "-";
    QTest::newRow("lone plus") << "+";
    QTest::newRow("two signs") << "+-1";
    QTest::newRow("double minus") << "--1";
    QTest::newRow("sign after digits") << "12-";
    // One above the largest value; the next row is one below the smallest.
    QTest::newRow("2147483648") << "2147483648";
    QTest::newRow("-2147483649") << "-2147483649";
    // Two to the power of 32: arithmetic that wrapped at 32 bits would give 0 here instead of a
    // rejection.
    QTest::newRow("4294967296") << "4294967296";
    // Too large for 64 bits as well, so a wider accumulator alone would not catch the overflow.
    QTest::newRow("twenty digits") << "99999999999999999999";
    QTest::newRow("lone dollar") << "$";
    QTest::newRow("lone 0x") << "0x";
    QTest::newRow("lone 0X") << "0X";
    QTest::newRow("lone x") << "x";
    QTest::newRow("lone X") << "X";
    // A sign goes with decimal digits only; this row and the next four put one before each kind of
    // prefix.
    QTest::newRow("minus before dollar") << "-$FA0";
    QTest::newRow("plus before dollar") << "+$FA0";
    QTest::newRow("minus before 0x") << "-0xFA0";
    QTest::newRow("plus before 0x") << "+0x10";
    QTest::newRow("minus before x") << "-x10";
    QTest::newRow("sign after prefix") << "$-1";
    QTest::newRow("blank after prefix") << "$ 10";
    QTest::newRow("blank after 0x") << "0x 10";
    QTest::newRow("trailing blank after hex") << "$FA0 ";
    QTest::newRow("nine significant hex digits") << "$100000000";
    QTest::newRow("overlong 0x") << "0x1FFFFFFFF";
    // As a 64-bit pattern this is -1, so cutting it to 32 bits would make it look valid.
    QTest::newRow("sixteen F digits") << "$FFFFFFFFFFFFFFFF";
    // Hex digits count only after a prefix; nothing is guessed from the letters.
    QTest::newRow("hex digits without prefix") << "FA0";
    QTest::newRow("eight F digits without prefix") << "FFFFFFFF";
    QTest::newRow("letter inside") << "4x00";
    QTest::newRow("letter after") << "12a";
    QTest::newRow("non-hex after 0x") << "0x12g";
    QTest::newRow("non-hex after dollar") << "$G";
    QTest::newRow("two prefixes") << "$$10";
    QTest::newRow("x after 0x") << "0xx10";
    QTest::newRow("prefix inside hex") << "x0x10";
    // The prefix allows exactly one zero before the x.
    QTest::newRow("00x prefix") << "00x10";
    QTest::newRow("dollar after zero") << "0$10";
    QTest::newRow("binary prefix") << "0b101";
    QTest::newRow("decimal point") << "1.0";
    QTest::newRow("exponent") << "1e3";
    QTest::newRow("digit grouping") << "4,000";
    // The zero is added as a character and counts in the string's length. A conversion that
    // stopped there, as C string functions do, would read 12.
    QTest::newRow("zero byte after digits") << QString(QStringLiteral("12") + QChar(0));
    // Unicode has many more digits than 0 to 9, and QChar::isDigit says yes to this one. The rows
    // from here on demand ASCII digits, letters and prefixes.
    QTest::newRow("arabic-indic digit") << QStringLiteral("\u0663");
    QTest::newRow("fullwidth digits") << QStringLiteral("\uFF14\uFF10\uFF10\uFF10");
    QTest::newRow("superscript two") << QStringLiteral("\u00B2");
    QTest::newRow("fullwidth hex digit") << QStringLiteral("$\uFF21");
    QTest::newRow("fullwidth dollar") << QStringLiteral("\uFF04FA0");
}

void TestIntegerText::rejectedForms()
{
    QFETCH(QString, text);
    try {
        const int32_t value = StrToInt(text);
        // Reached only if nothing was thrown; the accepted value is shown to help find the wrong
        // reading.
        QFAIL(qPrintable(QStringLiteral("accepted as %1").arg(value)));
    } catch (const EConvertError& error) {
        QCOMPARE(error.Message(), invalidIntegerMessage(text));
    }
}

void TestIntegerText::rejectionMessage_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message");

    QTest::newRow("empty") << ""
                           << "'' is not a valid integer value";
    QTest::newRow("4x00") << "4x00"
                          << "'4x00' is not a valid integer value";
    // The message quotes the text as given, not a trimmed form of it.
    QTest::newRow("blanks kept") << "  4000 "
                                 << "'  4000 ' is not a valid integer value";
    // A percent sign followed by a digit is a place marker to QString::arg, so this text would
    // show one being filled in by mistake.
    QTest::newRow("percent sign kept") << "%1"
                                       << "'%1' is not a valid integer value";
    // The apostrophe is neither doubled nor escaped, which makes three in a row.
    QTest::newRow("apostrophe kept") << "'"
                                     << "''' is not a valid integer value";
    QTest::newRow("non-ASCII kept")
        << QStringLiteral("\u00C4") << QStringLiteral("'\u00C4' is not a valid integer value");
}

void TestIntegerText::rejectionMessage()
{
    QFETCH(QString, text);
    QFETCH(QString, message);
    try {
        // The result is dropped because the call has to throw; coming back at all is the failure.
        StrToInt(text);
        QFAIL("accepted");
    } catch (const Exception& error) {
        // Caught through the family's base: the error display only knows Exception.
        QVERIFY(dynamic_cast<const EConvertError*>(&error) != nullptr);
        QCOMPARE(error.Message(), message);
        // what() must carry the same message in UTF-8; the non-ASCII row would show another
        // encoding.
        QCOMPARE(QString::fromUtf8(error.what()), message);
    }
}

void TestIntegerText::intToStr_data()
{
    // 64 bits wide, since IntToStr also has to write values that StrToInt cannot return.
    QTest::addColumn<qint64>("value");
    QTest::addColumn<QString>("expected");

    QTest::newRow("zero") << qint64(0) << "0";
    QTest::newRow("one") << qint64(1) << "1";
    QTest::newRow("minus one") << qint64(-1) << "-1";
    QTest::newRow("no grouping") << qint64(1234567) << "1234567";
    QTest::newRow("int32 min") << qint64(std::numeric_limits<int32_t>::min()) << "-2147483648";
    QTest::newRow("int32 max") << qint64(std::numeric_limits<int32_t>::max()) << "2147483647";
    // Its magnitude is one more than the largest qint64, so negating the value before writing the
    // digits would overflow.
    QTest::newRow("int64 min") << std::numeric_limits<qint64>::min() << "-9223372036854775808";
    QTest::newRow("int64 max") << std::numeric_limits<qint64>::max() << "9223372036854775807";
}

void TestIntegerText::intToStr()
{
    QFETCH(qint64, value);
    QFETCH(QString, expected);
    QCOMPARE(IntToStr(value), expected);
}

// Each random text goes to both readings, which must agree on the verdict and the value; a
// rejection must also carry the right message. The first disagreement ends the slot and prints the
// text.
void TestIntegerText::agreesWithSecondReading()
{
    // Besides the valid characters there are near misses: g and G just past the hex digits, and a
    // tab that is not a blank.
    static const char alphabet[] = " +-$xX0123456789aAfFgG\t";
    // Leaves out the literal's closing zero byte, which must not be drawn.
    constexpr size_t alphabetSize = sizeof(alphabet) - 1;
    // Entries are repeated to weight the draw: three of eight give no prefix, and two of the four
    // signs are empty.
    static const char* const prefixes[] = {"", "", "", "$", "x", "X", "0x", "0X"};
    static const char* const signs[] = {"", "", "+", "-"};
    static const char digits[] = "0123456789abcdefABCDEF";

    // The seed is fixed and the standard defines this generator's output exactly, so each run
    // tries the same texts and a failure can be repeated.
    std::mt19937 random(20240611u);
    // n must not be zero, as the remainder would be undefined. The slight bias of the remainder
    // does not matter here.
    const auto below = [&random](size_t n) { return static_cast<size_t>(random() % n); };

    constexpr int cases = 40000;
    int accepted = 0;
    int rejected = 0;
    int hexAccepted = 0;
    for (int i = 0; i < cases; ++i) {
        std::string text;
        // Even turns take loose strings, which are mostly invalid; odd turns build texts close to
        // the rules, so 20000 cases come from each.
        if (i % 2 == 0) {
            // Any string of the alphabet, up to 14 characters.
            const size_t length = below(15);
            for (size_t k = 0; k < length; ++k)
                text += alphabet[below(alphabetSize)];
        } else {
            // Near an accepted form: blanks, sign, prefix and digits, then perhaps one mutation.
            text.append(below(3), ' ');
            // Sign and prefix are drawn apart, so forbidden pairs such as "-$" come up as well.
            text += signs[below(4)];
            text += prefixes[below(8)];
            // From 0 to 12 digits: none leaves a bare sign or prefix, and the longer ones pass the
            // limits of eight hex and ten decimal digits.
            const size_t length = below(13);
            // The first ten entries are the decimal digits, so half of these texts stay purely
            // decimal and the other half draw from all 22.
            const size_t digitRange = below(2) == 0 ? 10 : sizeof(digits) - 1;
            for (size_t k = 0; k < length; ++k)
                text += digits[below(digitRange)];
            // One text in three gets a character replaced. An empty one is left out, since
            // below(0) must not be called.
            if (below(3) == 0 && !text.empty())
                text[below(text.size())] = alphabet[below(alphabetSize)];
            // One in eight gets an extra character. The + 1 allows a place after the last one and
            // keeps the range above zero for an empty text.
            if (below(8) == 0)
                text.insert(below(text.size() + 1), 1, alphabet[below(alphabetSize)]);
        }

        const QString qtext = QString::fromLatin1(text.data(), qsizetype(text.size()));
        const std::optional<int32_t> expected = referenceStrToInt(text);
        bool messageRight = false;
        const std::optional<int32_t> actual = actualStrToInt(qtext, &messageRight);
        // Two optionals are equal when both are empty or both hold the same value, so one
        // comparison covers verdict and number.
        if (actual != expected || !messageRight) {
            const QString describe = [](const std::optional<int32_t>& v) {
                return v ? QString::number(*v) : QStringLiteral("rejected");
            }(expected);
            QFAIL(
                qPrintable(QStringLiteral("\"%1\": expected %2, got %3%4")
                               .arg(qtext, describe,
                                    actual ? QString::number(*actual) : QStringLiteral("rejected"),
                                    messageRight ? QString() : QStringLiteral(", wrong message"))));
        }
        if (expected) {
            ++accepted;
            // In an accepted text one of these characters can only be the prefix, so finding it
            // marks the hex form.
            if (text.find_first_of("$xX") != std::string::npos)
                ++hexAccepted;
        } else {
            ++rejected;
        }
    }
    // The generator must reach both verdicts and both forms often enough to mean something.
    QVERIFY2(accepted > cases / 10, qPrintable(QString::number(accepted)));
    QVERIFY2(rejected > cases / 10, qPrintable(QString::number(rejected)));
    // With 40000 cases the limits are more than 4000 accepted, more than 4000 rejected and more
    // than 800 accepted in hex.
    QVERIFY2(hexAccepted > cases / 50, qPrintable(QString::number(hexAccepted)));
}

// Creates no application object: the conversions are plain function calls and need no event loop.
QTEST_APPLESS_MAIN(TestIntegerText)
#include "TestIntegerText.moc"

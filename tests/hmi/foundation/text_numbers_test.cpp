#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include <QString>

#include <cmath>
#include <stdexcept>

#include "foundation/text_numbers.h"

namespace {

struct NumberCase {
    const char* text;
    int base;
    std::optional<std::int64_t> expected;
};

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();

const NumberCase kNumberCases[] = {
    {"2064", 16, 0x2064},
    {" 52a4\t", 16, 0x52A4},
    {"0x10", 16, 0x10},
    {"0X1f", 16, 0x1F},
    {"-0x10", 16, -0x10},
    {"+7", 10, 7},
    {" -5 ", 10, -5},
    {"99999999999999999999999", 10, kMax},
    {"-ffffffffffffffffffff", 16, -kMax},
    {"", 16, std::nullopt},
    {"-", 10, std::nullopt},
    {"0x", 16, std::nullopt},
    {"1 2", 10, std::nullopt},
    {"12G", 16, std::nullopt},
    {"1a", 10, std::nullopt},
    {"0x1", 10, std::nullopt},
    {"+-1", 10, std::nullopt},
    {"zz", 16, std::nullopt},
};

TEST(TextNumbers, WholeNumbersInBaseTenAndSixteen) {
    for (const auto& c : kNumberCases) {
        EXPECT_EQ(parse_whole_number(c.text, c.base), c.expected) << "'" << c.text << "' base " << c.base;
    }
}

// The refusals every caller shares, one table: overflow, sign, hexadecimal
// forms, empty text, blanks and full-width digits (no digits to this reader).
struct SignedCase {
    const char* text;
    int base;
    NumberSign sign;
    std::optional<std::int64_t> expected;
};

const SignedCase kSignedCases[] = {
    {"80", 16, NumberSign::Refused, 0x80},
    {" 0x3E8 ", 16, NumberSign::Refused, 0x3E8},
    {"ffffffffffffffffffff", 16, NumberSign::Refused, kMax},
    {"+80", 16, NumberSign::Refused, std::nullopt},
    {"-1", 16, NumberSign::Refused, std::nullopt},
    {"0x", 16, NumberSign::Refused, std::nullopt},
    {"", 16, NumberSign::Refused, std::nullopt},
    {"\uff11", 16, NumberSign::Refused, std::nullopt},  // a full-width 1
    {"3", 10, NumberSign::Optional, 3},
    {"+-5", 10, NumberSign::Optional, std::nullopt},
    {"-99999999999999999999", 10, NumberSign::Optional, -kMax},
    {"\uff17", 10, NumberSign::Optional, std::nullopt},  // a full-width 7
    {"1\uff10", 10, NumberSign::Optional, std::nullopt},
    {"\xc2\xa0"
     "5",
     10, NumberSign::Optional, std::nullopt},  // a no-break space is not a blank here
};

TEST(TextNumbers, WholeNumbersWithAndWithoutASign) {
    for (const auto& c : kSignedCases) {
        EXPECT_EQ(parse_whole_number(c.text, c.base, c.sign), c.expected) << "'" << c.text << "' base " << c.base;
    }
}

// What users type: the blanks Qt sees around it go (an ideographic space
// too), the rest is read as the plain text is.
struct TypedCase {
    const char* typed;
    std::optional<std::int64_t> whole;
    std::optional<double> floating;
};

constexpr double kInf = std::numeric_limits<double>::infinity();

const TypedCase kTypedCases[] = {
    {"7", 7, 7.0},
    {" 300 ", 300, 300.0},
    {"\u3000300\u3000", 300, 300.0},
    {"+11", 11, 11.0},
    {"-5", -5, -5.0},
    {"3.5", std::nullopt, 3.5},
    {".5", std::nullopt, 0.5},
    {"1e-3", std::nullopt, 1e-3},
    {"1e999", std::nullopt, kInf},
    {"-1e999", std::nullopt, -kInf},
    {"1e-999", std::nullopt, 0.0},
    {"inf", std::nullopt, kInf},
    {"99999999999999999999", kMax, 99999999999999999999.0},
    {"-99999999999999999999", -kMax, -99999999999999999999.0},
    {"0x10", std::nullopt, std::nullopt},
    {"+-1", std::nullopt, std::nullopt},
    {"++1", std::nullopt, std::nullopt},
    {"", std::nullopt, std::nullopt},
    {"-", std::nullopt, std::nullopt},
    {"   ", std::nullopt, std::nullopt},
    {"1 2", std::nullopt, std::nullopt},
    {"abc", std::nullopt, std::nullopt},
    {"\uff11\uff10", std::nullopt, std::nullopt},  // full-width digits
};

TEST(TextNumbers, TypedTextReadsAsWholeAndFloatingNumbers) {
    for (const auto& c : kTypedCases) {
        const QString typed = QString::fromUtf8(c.typed);
        EXPECT_EQ(parse_int_text(typed), c.whole) << "'" << c.typed << "'";
        EXPECT_EQ(parse_float_text(typed), c.floating) << "'" << c.typed << "'";
    }
    const auto nan = parse_float_text("nan");
    ASSERT_TRUE(nan.has_value());
    EXPECT_TRUE(std::isnan(*nan));
}

// A decimal text as a whole number of 10^-places units, counted on its
// digits: exact where the double-precision product falls short (2.01 A is
// 2010 mA), the digits beyond the places cut off toward zero, an exponent
// moving the point; what parse_floating_number reads as no finite number is
// none here too.
struct DecimalCase {
    const char* text;
    int places;
    std::optional<std::int64_t> expected;
};

const DecimalCase kDecimalCases[] = {
    {"2.01", 3, 2010},
    {"0.29", 3, 290},
    {"1.2345", 3, 1234},
    {"3.5", 3, 3500},
    {"1.005", 3, 1005},
    {"-1.2345", 3, -1234},
    {"-0.0009", 3, 0},
    {"-0.0", 3, 0},
    {" 2.01\t", 3, 2010},
    {"+.5", 3, 500},
    {"1.", 3, 1000},
    {"000123.4", 1, 1234},
    {"1e-3", 3, 1},
    {"2.01E1", 3, 20100},
    {"201e-2", 3, 2010},
    {"1.7", 6, 1700000},
    {"7", 0, 7},
    {"0e999999999", 3, 0},
    {"5e-999999999", 3, 0},
    {"99999999999999999999", 3, kMax},
    {"-1e30", 0, -kMax},
    {"1e999999999", 3, kMax},
    {"inf", 3, std::nullopt},
    {"nan", 3, std::nullopt},
    {"0x10", 3, std::nullopt},
    {"", 3, std::nullopt},
    {".", 3, std::nullopt},
    {"-", 3, std::nullopt},
    {"1e", 3, std::nullopt},
    {"1e+", 3, std::nullopt},
    {"1 2", 3, std::nullopt},
    {"+-1", 3, std::nullopt},
    {"1.2.3", 3, std::nullopt},
    {"abc", 3, std::nullopt},
    {"\uff12.01", 3, std::nullopt},  // a full-width 2
};

TEST(TextNumbers, DecimalTextsAreCountedOnTheirDigits) {
    for (const auto& c : kDecimalCases) {
        EXPECT_EQ(parse_decimal_fixed(c.text, c.places), c.expected) << "'" << c.text << "' places " << c.places;
    }
    // Typed: the blanks Qt sees go, an ideographic space among them.
    EXPECT_EQ(parse_decimal_text(QString::fromUtf8("\u30002.01\u3000"), 3), 2010);
    EXPECT_EQ(parse_decimal_text(QStringLiteral("abc"), 3), std::nullopt);
}

TEST(TextNumbers, IntTextOrThrowNamesTheTypedText) {
    EXPECT_EQ(int_text_or_throw(" 4 "), 4);
    try {
        int_text_or_throw("4.5");
        FAIL() << "no refusal";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "invalid literal for int() with base 10: '4.5'");
    }
}

TEST(TextNumbers, TrimmedTakesTheAsciiBlanksAtBothEnds) {
    EXPECT_EQ(trimmed(" \t\r\n\f\vab c \n"), "ab c");
    EXPECT_EQ(trimmed("  \n"), "");
    EXPECT_EQ(trimmed("kelohub: error\n"), "kelohub: error");
    EXPECT_EQ(trimmed("\xc2\xa0x"), "\xc2\xa0x");  // a no-break space is not ASCII
}

}  // namespace

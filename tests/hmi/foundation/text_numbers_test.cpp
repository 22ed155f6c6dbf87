#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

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

TEST(TextNumbers, TrimmedTakesTheAsciiBlanksAtBothEnds) {
    EXPECT_EQ(trimmed(" \t\r\n\f\vab c \n"), "ab c");
    EXPECT_EQ(trimmed("  \n"), "");
    EXPECT_EQ(trimmed("kelohub: error\n"), "kelohub: error");
    EXPECT_EQ(trimmed("\xc2\xa0x"), "\xc2\xa0x");  // a no-break space is not ASCII
}

}  // namespace

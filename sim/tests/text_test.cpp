// The command line's and the input files' number syntax, and how outside text appears in messages.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "util/text.h"

using namespace ksim;

TEST(Text, DecimalNumbersAreStrict)
{
    struct Case { const char* text; std::optional<double> value; };
    // Underflow is accepted and overflow is not: 1e-320 stays a subnormal, 1e-400 becomes 0, and
    // 1e400 is refused instead of turning into infinity.
    const Case cases[] = {
        {"1", 1.0}, {"-2.5", -2.5}, {"0.25", 0.25}, {".5", 0.5}, {"5.", 5.0}, {"1e3", 1000.0}, {"-1.5E-3", -1.5e-3},
        {"2e+2", 200.0}, {"007", 7.0}, {"1e-320", 1e-320}, {"1e-400", 0.0},
        {"", std::nullopt}, {"-", std::nullopt}, {".", std::nullopt}, {"+1", std::nullopt}, {" 1", std::nullopt},
        {"1 ", std::nullopt}, {"0x10", std::nullopt}, {"1e", std::nullopt}, {"1e+", std::nullopt},
        {"inf", std::nullopt}, {"nan", std::nullopt}, {"-infinity", std::nullopt}, {"1e400", std::nullopt},
        {"-1e400", std::nullopt}, {"1,5", std::nullopt}, {"1.2.3", std::nullopt}, {"--1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto v = parse_decimal(c.text);
        // This has to stop the test on a mismatch, because the value comparison dereferences both
        // optionals.
        ASSERT_EQ(v.has_value(), c.value.has_value());
        if (v) {
            EXPECT_EQ(*v, *c.value);
        }
    }
    // The explicit length keeps the NUL inside the view; a plain literal would end before it and
    // be read as a valid "1".
    EXPECT_FALSE(parse_decimal(std::string_view("1\0", 2)));
}

TEST(Text, UnsignedNumbersAreStrict)
{
    constexpr uint64_t max64 = std::numeric_limits<uint64_t>::max();
    struct Case { const char* text; uint64_t max; bool hex; std::optional<uint64_t> value; };
    // The maximum is inclusive, and the 0x prefix is accepted only when the hex flag is set.
    // 18446744073709551616 is 2^64 and must be refused, not wrapped to 0.
    const Case cases[] = {
        {"0", 10, false, 0},          {"4095", 4095, false, 4095},  {"4096", 4095, false, std::nullopt},
        {"0x1F", 100, true, 31},      {"0X1f", 100, true, 31},      {"0x1F", 100, false, std::nullopt},
        {"18446744073709551615", max64, false, max64},              {"18446744073709551616", max64, false, std::nullopt},
        {"0xFFFFFFFF", 0xFFFF'FFFF, true, 0xFFFF'FFFFu},            {"0x100000000", 0xFFFF'FFFF, true, std::nullopt},
        {"", 10, true, std::nullopt}, {"0x", 10, true, std::nullopt}, {"-1", 10, true, std::nullopt},
        {"+1", 10, true, std::nullopt}, {" 1", 10, true, std::nullopt}, {"1 ", 10, true, std::nullopt},
        {"1.0", 10, true, std::nullopt}, {"0x-1", 10, true, std::nullopt}, {"1e2", 1000, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_unsigned(c.text, c.max, c.hex), c.value);
    }
}

TEST(Text, OutsideTextIsEscapedAndCut)
{
    EXPECT_EQ(quote("abc"), "'abc'");
    EXPECT_EQ(quote("a'b\\c"), "'a\\'b\\\\c'");
    // The length of 6 includes the final NUL. Tab has a short escape, while newline is written as
    // \x0A.
    EXPECT_EQ(quote(std::string_view("\x01\n\t\x7F\xFF\0", 6)), "'\\x01\\x0A\\t\\x7F\\xFF\\x00'");
    // The limit counts source characters, and the dots go after the closing quote, which tells a
    // cut from dots in the text. Text of exactly the limit is left whole.
    EXPECT_EQ(quote("abcdef", 3), "'abc'...");
    EXPECT_EQ(quote("abc", 3), "'abc'");
    EXPECT_EQ(escape("a\nb"), "a\\x0Ab");
    // escape() adds no quotes, so its dots directly follow the kept characters.
    EXPECT_EQ(escape(std::string(1000, 'x'), 10), std::string(10, 'x') + "...");
    EXPECT_EQ(hex32(0x0800'0188u), "0x08000188");
}

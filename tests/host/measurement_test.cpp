// Group ratio, window publication, result conversion, frequency figure and the
// switch stepping of the quarter period: the inline code of measurement.h that the
// sample handler and the measurement loop run.

#include "measurement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

// Checks the inline arithmetic between raw quarter samples and the displayed figures by calling
// each function on the host with hand-worked inputs. Tables of named cases drive the pure
// functions through parameterized tests, where a struct holds input and expected output and a
// PrintTo overload makes failures readable. The window tests instead share a fixture that owns the
// counter, sum, published value and flag, and feed it group by group, so the order of calls
// matters there. Expected floats are compared exactly, because rounding and special values are
// part of what is being pinned down.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// The last group of a window publishes and is not summed, so a window of ones yields 2047, not
// 2048.
constexpr unsigned kGroupsPerWindow = 2048;

// ---------------------------------------------------------------------------
// Group ratio
// ---------------------------------------------------------------------------
struct RatioCase {
    // Becomes part of the test name, so it must be unique within its table and use only letters,
    // digits and underscores.
    const char* name;
    // Samples indexed by quarter. The ratio is (r[0] - r[2]) / (r[1] - r[3]), so {2500, 3000,
    // 1500, 1000} gives 1000 / 2000 = 0.5.
    int r[4];
    float expected;  // NaN: expect NaN
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// the struct; otherwise failures show raw bytes.
void PrintTo(const RatioCase& c, std::ostream* os)
{
    *os << "{" << c.r[0] << ", " << c.r[1] << ", " << c.r[2] << ", " << c.r[3] << "}";
}

class GroupRatioTest : public testing::TestWithParam<RatioCase> {};

TEST_P(GroupRatioTest, IsHalfPeriodDifferenceQuotient)
{
    const RatioCase& c = GetParam();
    const float ratio = GroupRatio(c.r);
    // NaN compares unequal even to itself, so EXPECT_EQ could not pass for that case.
    if (std::isnan(c.expected)) {
        EXPECT_TRUE(std::isnan(ratio)) << ratio;
    } else {
        // Exact comparison still treats the two zeros as equal: quarter3_first computes 0 / -1000,
        // which is -0.0, and matches 0.0f.
        EXPECT_EQ(ratio, c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, GroupRatioTest,
    testing::Values(RatioCase{"exact_one", {3000, 3000, 1000, 1000}, 1.0f},
                    RatioCase{"minus_one", {1000, 3000, 3000, 1000}, -1.0f},
                    RatioCase{"half", {2500, 3000, 1500, 1000}, 0.5f},
                    RatioCase{"full_scale", {4095, 4095, 0, 0}, 1.0f},
                    RatioCase{"zero_denominator_positive", {3000, 2000, 1000, 2000}, kInf},
                    RatioCase{"zero_denominator_negative", {1000, 2000, 3000, 2000}, -kInf},
                    RatioCase{"all_equal_is_nan", {2048, 2048, 2048, 2048}, kNaN},
                    // Quarter 3 sampled before any other: the zeros still in the array count.
                    RatioCase{"quarter3_first", {0, 0, 0, 1000}, 0.0f},
                    RatioCase{"quarters2_3_only", {0, 0, 500, 1000}, 0.5f}),
    [](const testing::TestParamInfo<RatioCase>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// Window: sum of 2047 ratios, publication on the 2048th group
// ---------------------------------------------------------------------------
class WindowTest : public testing::Test {
protected:
    // Advances by 2 per group, so it reads 4094 after 2047 groups and returns to 0 on publication.
    // GoogleTest builds a new fixture for each test, so windows start aligned.
    unsigned int avgs = 0;
    float sum = 0.0f;
    volatile float safe = 0.0f;
    volatile unsigned int flag = 0;

    void group(float ratio) { WindowStep(ratio, avgs, sum, safe, flag); }
    void groups(unsigned n, float ratio)
    {
        for (unsigned i = 0; i < n; ++i) group(ratio);
    }
    // A whole window whose group `odd_index` (0-based) has ratio `odd`, all others `usual`.
    void window_with(unsigned odd_index, float odd, float usual)
    {
        // Passing kGroupsPerWindow as odd_index matches no group and gives a uniform window.
        for (unsigned i = 0; i < kGroupsPerWindow; ++i) group(i == odd_index ? odd : usual);
    }
};

TEST_F(WindowTest, NothingPublishedBeforeThe2048thGroup)
{
    groups(kGroupsPerWindow - 1, 1.0f);
    EXPECT_EQ(flag, 0u);
    EXPECT_EQ(safe, 0.0f);
    EXPECT_EQ(avgs, 4094u);
    EXPECT_EQ(sum, 2047.0f);
}

TEST_F(WindowTest, ExactOnePublishes2047)
{
    groups(kGroupsPerWindow, GroupRatio({3000, 3000, 1000, 1000}));
    EXPECT_EQ(flag, 1u);
    EXPECT_EQ(safe, 2047.0f);
}

TEST_F(WindowTest, StateAfterPublicationAndNextGroup)
{
    groups(kGroupsPerWindow, 0.25f);
    EXPECT_EQ(avgs, 0u);
    EXPECT_EQ(sum, 0.0f);
    EXPECT_EQ(flag, 1u);

    group(0.75f);
    EXPECT_EQ(avgs, 2u);
    // Exactly 0.75 shows that neither the old sum nor the publishing group's 0.25 leaked into the
    // new window.
    EXPECT_EQ(sum, 0.75f);
    EXPECT_EQ(flag, 1u) << "only the loop clears the flag";
    // The product is exact here: partial sums are multiples of 0.25 up to 511.75, so no addition
    // rounds.
    EXPECT_EQ(safe, 0.25f * 2047.0f);
}

TEST_F(WindowTest, PublishingGroupRatioIsDropped)
{
    window_with(kGroupsPerWindow - 1, kInf, 1.0f);
    EXPECT_EQ(safe, 2047.0f);
    // This second window also proves that the infinity dropped just before was not carried over
    // into the new sum.
    window_with(kGroupsPerWindow - 1, kNaN, 1.0f);
    EXPECT_EQ(safe, 2047.0f);
}

TEST_F(WindowTest, InfiniteRatioSpoilsOnlyItsWindow)
{
    // The ratio is 2000 / 0, and adding finite ratios to infinity leaves it infinite, so one bad
    // group decides the whole published sum.
    window_with(100, GroupRatio({3000, 2000, 1000, 2000}), 1.0f);
    EXPECT_EQ(safe, kInf);
    window_with(kGroupsPerWindow, 0.0f, 1.0f);
    EXPECT_EQ(safe, 2047.0f);
}

TEST_F(WindowTest, NaNRatioSpoilsOnlyItsWindow)
{
    window_with(0, GroupRatio({2048, 2048, 2048, 2048}), 1.0f);
    EXPECT_TRUE(std::isnan(safe));
    // NaN would survive any further addition, so a finite result here depends on the sum being
    // reset to zero at publication.
    window_with(kGroupsPerWindow, 0.0f, -1.0f);
    EXPECT_EQ(safe, -2047.0f);
}

TEST_F(WindowTest, ConstantRatioIsSingleSumAccumulatedInOrder)
{
    const float r = 0.1f;
    float reference = 0.0f;
    // Repeats the additions one by one in single precision, since 0.1f is inexact and each step
    // rounds on its own.
    for (unsigned i = 0; i < kGroupsPerWindow - 1; ++i) reference += r;
    groups(kGroupsPerWindow, r);
    EXPECT_EQ(safe, reference);
    EXPECT_NE(safe, 2047.0f * r) << "a single product would round differently";
}

TEST_F(WindowTest, UnclearedFlagIsOverwrittenByNextWindow)
{
    groups(kGroupsPerWindow, 1.0f);
    groups(kGroupsPerWindow, 2.0f);
    EXPECT_EQ(flag, 1u);
    // 2047 * 2 = 4094: the second window replaces the first value rather than adding to it, even
    // with the flag still set.
    EXPECT_EQ(safe, 4094.0f);
}

// ---------------------------------------------------------------------------
// Result conversion
// ---------------------------------------------------------------------------
struct ConversionCase {
    const char* name;
    float in;
    std::int32_t out;
};

void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.in << " -> " << c.out; }

class ResultValueTest : public testing::TestWithParam<ConversionCase> {};

TEST_P(ResultValueTest, ScalesAndSaturates) { EXPECT_EQ(ResultValue(GetParam().in), GetParam().out); }

// The scale is in / 4096 * 5000, then truncation: 2047 gives 2498.78, hence 2498. For 1.0e9f the
// exact 1220703125 is not representable; floats of that size are 128 apart, so 1220703104 results.
// Values wider than five digits pass through unreduced.
INSTANTIATE_TEST_SUITE_P(
    Table, ResultValueTest,
    testing::Values(ConversionCase{"ratio_one_window", 2047.0f, 2498},
                    ConversionCase{"minus_4096", -4096.0f, -5000},
                    ConversionCase{"zero", 0.0f, 0},
                    ConversionCase{"small_negative_truncates_to_zero", -0.5f, 0},
                    ConversionCase{"plus_inf", kInf, INT32_MAX},
                    ConversionCase{"minus_inf", -kInf, INT32_MIN},
                    ConversionCase{"nan", kNaN, 0},
                    ConversionCase{"large_in_range", 1.0e9f, 1220703104},
                    ConversionCase{"large_positive", 1.0e10f, INT32_MAX},
                    ConversionCase{"large_negative", -1.0e10f, INT32_MIN},
                    ConversionCase{"beyond_field_width", 100000.0f, 122070}),
    [](const testing::TestParamInfo<ConversionCase>& p) { return std::string(p.param.name); });

class Float2Int32Test : public testing::TestWithParam<ConversionCase> {};

TEST_P(Float2Int32Test, TruncatesTowardZeroAndSaturates) { EXPECT_EQ(Float2Int32(GetParam().in), GetParam().out); }

// Brackets both ends of the range. 2147483520 is the largest float below 2^31, while 2^31 itself
// must saturate because INT32_MAX is one less. -2^31 fits exactly, and -2147483904 is the next
// float below it.
INSTANTIATE_TEST_SUITE_P(
    Table, Float2Int32Test,
    testing::Values(ConversionCase{"positive_fraction", 2.9f, 2},
                    ConversionCase{"negative_fraction", -2.9f, -2},
                    ConversionCase{"largest_below_2p31", 2147483520.0f, 2147483520},
                    ConversionCase{"exactly_2p31", 2147483648.0f, INT32_MAX},
                    ConversionCase{"exactly_minus_2p31", -2147483648.0f, INT32_MIN},
                    ConversionCase{"below_minus_2p31", -2147483904.0f, INT32_MIN},
                    ConversionCase{"max_float", std::numeric_limits<float>::max(), INT32_MAX},
                    ConversionCase{"lowest_float", std::numeric_limits<float>::lowest(), INT32_MIN},
                    ConversionCase{"negative_nan", -kNaN, 0}),
    [](const testing::TestParamInfo<ConversionCase>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// Frequency figure: 168 MHz / (4 (QuPer + 1)), truncated
// ---------------------------------------------------------------------------
struct FreqCase {
    unsigned quper;
    unsigned hz;
};

void PrintTo(const FreqCase& c, std::ostream* os) { *os << "QuPer " << c.quper; }

class FreqFigureTest : public testing::TestWithParam<FreqCase> {};

TEST_P(FreqFigureTest, IsExcitationFrequency) { EXPECT_EQ(FreqFigure(GetParam().quper), GetParam().hz); }

// For 3588 the figure is 168000000 / (4 * 3589) = 11702.4, truncated to 11702.
INSTANTIATE_TEST_SUITE_P(Table, FreqFigureTest,
                         testing::Values(FreqCase{3000, 13995}, FreqCase{3588, 11702}, FreqCase{3589, 11699},
                                         FreqCase{4000, 10497}),
                         [](const testing::TestParamInfo<FreqCase>& p) { return "QuPer_" + std::to_string(p.param.quper); });

TEST(FreqFigure, FallsAsPeriodRises)
{
    // Stops one short of QUPER_MAX because q + 1 is evaluated too. The drop stays strict after
    // truncation: even near 4000 one tick changes the quotient by about 2.6 Hz.
    for (unsigned q = QUPER_MIN; q < QUPER_MAX; ++q) ASSERT_GT(FreqFigure(q), FreqFigure(q + 1)) << q;
}

// ---------------------------------------------------------------------------
// Quarter period stepping by the switches
// ---------------------------------------------------------------------------
struct StepCase {
    unsigned from;
    bool up;
    bool down;
    unsigned to;
};

void PrintTo(const StepCase& c, std::ostream* os)
{
    *os << c.from << (c.up ? " S370" : "") << (c.down ? " S371" : "") << " -> " << c.to;
}

class StepQuPerTest : public testing::TestWithParam<StepCase> {};

TEST_P(StepQuPerTest, MovesOneTickWithinLimits)
{
    const StepCase& c = GetParam();
    EXPECT_EQ(StepQuPer(c.from, c.up, c.down), c.to);
}

// The cases with both switches at a limit fix the order, up before down. From 4000 the up step is
// held at the limit and down then gives 3999; from 3000, up gives 3001 and down returns to 3000.
// The reverse order would end at 4000 and 3001.
INSTANTIATE_TEST_SUITE_P(Table, StepQuPerTest,
                         testing::Values(StepCase{3588, false, false, 3588}, StepCase{3588, true, false, 3589},
                                         StepCase{3588, false, true, 3587}, StepCase{3588, true, true, 3588},
                                         StepCase{3999, true, false, 4000}, StepCase{4000, true, false, 4000},
                                         StepCase{3001, false, true, 3000}, StepCase{3000, false, true, 3000},
                                         StepCase{4000, true, true, 3999}, StepCase{3000, true, true, 3000}),
                         [](const testing::TestParamInfo<StepCase>& p) {
                             std::string name = std::to_string(p.param.from);
                             name += p.param.up ? "_up" : "";
                             name += p.param.down ? "_down" : "";
                             name += !p.param.up && !p.param.down ? "_none" : "";
                             return name;
                         });

TEST(StepQuPer, HeldSwitchWalksToTheLimitAndStays)
{
    unsigned up = 3588, down = 3588;
    // The limits are 412 steps up and 588 steps down from 3588, so most of the 2000 iterations
    // test that the value stays put.
    for (int window = 0; window < 2000; ++window) {
        up = StepQuPer(up, true, false);
        down = StepQuPer(down, false, true);
    }
    EXPECT_EQ(up, QUPER_MAX);
    EXPECT_EQ(down, QUPER_MIN);
    EXPECT_EQ(FreqFigure(up), 10497u);
    EXPECT_EQ(FreqFigure(down), 13995u);
}

}  // namespace

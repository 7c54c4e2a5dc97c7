/*
 * Checks the simulated sensors, which turn a sampling instant into a code in 0..4095. Most tests
 * build instants with quarter_start(), one per quarter of the excitation period, and compare the
 * codes with values worked out by hand. The sine tests also recover the phase from a group of four
 * codes, as differences between opposite quarters. The waveform tests go from text through the
 * parser to a sensor, whose time base decides whether simulated time or the position in the period
 * selects the code. Noisy sensors carry generator state, so comparisons between them need equal
 * seeds and equal numbers of calls.
 */
#include "board/sensor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.h"

namespace ksim {
namespace {

// Excitation period at the start-up setting: four quarters of 3590 ticks at 168 MHz.
constexpr double kPeriod = 4.0 * 3590.0 / 168e6;

// Only the position within the period moves with q: quarter 1 lies 3590 ticks, about 21.4 us,
// after the start at the default period. The time `now` stays the same for the four quarters, and
// `excited` keeps its default.
SampleInstant quarter_start(unsigned q, double period = kPeriod, double now = 0.0)
{
    return {now, q * period / 4.0, period, q};
}

std::array<int, 4> sample_group(Sensor& s, double period = kPeriod)
{
    std::array<int, 4> r{};
    for (unsigned q = 0; q < 4; ++q) r[q] = s.code(quarter_start(q, period));
    return r;
}

// With code = offset + A*sin(angle + phase), r0 - r2 is 2A*sin(phase) and r1 - r3 is
// 2A*cos(phase). atan2 takes the two separately and so keeps the quadrant: 150 degrees comes back
// as 150, where the bare ratio would give -30.
double phase_of(const std::array<int, 4>& r)
{
    return std::atan2(r[0] - r[2], r[1] - r[3]) * 180.0 / std::numbers::pi;
}

// --- sine ------------------------------------------------------------------------------------------

TEST(SineSensor, FourQuarterRatioGivesTheTangentOfThePhase)
{
    for (double phase : {0.0, 30.0, 90.0, -60.0, 150.0}) {
        SCOPED_TRACE(phase);
        SineSensor s(phase, 1000.0, 2048.0);
        // The shape follows the period: the same codes at two excitation frequencies.
        for (double period : {kPeriod, 4.0 * 4001.0 / 168e6}) {
            const auto r = sample_group(s, period);
            // Rounding shifts a code by up to 0.5 and a difference by up to 1. On a length of 2000
            // that is at most about 0.04 degrees and 1.4 codes, inside both tolerances.
            EXPECT_NEAR(phase_of(r), phase, 0.1);
            // Offset cancels in both differences; amplitude shows in their length.
            EXPECT_NEAR(std::hypot(r[0] - r[2], r[1] - r[3]), 2000.0, 2.0);
        }
    }
}

TEST(SineSensor, Phase30RatioIsTan30)
{
    SineSensor s(30.0, 1000.0, 2048.0);
    const auto r = sample_group(s);
    // The codes are 2548, 2914, 1548 and 1182, so the ratio is 1000 / 1732 = 0.57737 against
    // 0.57735. The cast matters: integer division would give 0.
    EXPECT_NEAR(double(r[0] - r[2]) / (r[1] - r[3]), std::tan(std::numbers::pi / 6.0), 1e-3);
}

TEST(SineSensor, Phase0And90ZeroOneDifference)
{
    SineSensor zero(0.0, 1000.0, 2048.0);
    auto r = sample_group(zero);
    // Exact equality holds because the tiny floating-point residue of the sine at half a period
    // vanishes when the code is rounded.
    EXPECT_EQ(r[0], r[2]);
    EXPECT_EQ(r[1] - r[3], 2000);

    SineSensor ninety(90.0, 1000.0, 2048.0);
    r = sample_group(ninety);
    EXPECT_EQ(r[1], r[3]);   // ratio is +infinity in the firmware
    EXPECT_EQ(r[0] - r[2], 2000);
}

TEST(SineSensor, RoundsToNearestAndClamps)
{
    struct Case {
        double amplitude, offset;
        unsigned quarter;
        uint16_t expected;
    };
    // Amplitude 0 isolates the rounding and clamping of the offset. At phase 0, quarter 1 is the
    // crest and quarter 3 the trough: offset 3500 gives 4500, clamped to 4095, and 2500; offset
    // 300 gives 1300 and -700, clamped to 0.
    const Case cases[] = {
        {0.0, 2047.4, 0, 2047},  {0.0, 2047.6, 0, 2048}, {0.0, -5.0, 0, 0},     {0.0, 5000.0, 0, 4095},
        {1000.0, 3500.0, 1, 4095}, {1000.0, 3500.0, 3, 2500}, {1000.0, 300.0, 3, 0}, {1000.0, 300.0, 1, 1300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.amplitude << " " << c.offset << " q" << c.quarter);
        SineSensor s(0.0, c.amplitude, c.offset);
        EXPECT_EQ(s.code(quarter_start(c.quarter)), c.expected);
    }
}

std::vector<uint16_t> noisy_run(uint64_t seed, double rms, std::size_t n)
{
    // Amplitude 0 leaves only noise around 2048. Building the sensor here restarts its generator
    // from the seed on each call, which the repeatability test depends on.
    SineSensor s(0.0, 0.0, 2048.0, rms, seed);
    std::vector<uint16_t> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(s.code(quarter_start(i % 4)));
    return out;
}

TEST(SineSensor, NoiseIsRepeatablePerSeedAndDiffersAcrossSeeds)
{
    const auto a = noisy_run(7, 20.0, 2000);
    EXPECT_EQ(a, noisy_run(7, 20.0, 2000));
    EXPECT_NE(a, noisy_run(8, 20.0, 2000));
    // Seeds 0 and 1 must differ as well, so a zero seed may not be folded into 1.
    EXPECT_NE(noisy_run(0, 20.0, 2000), noisy_run(1, 20.0, 2000));
}

TEST(SineSensor, NoiseIsGaussianWithTheGivenRms)
{
    constexpr double rms = 20.0;
    // The fixed seed makes the statistics the same on each run. Clamping plays no part, since the
    // limits are over 100 sigma from 2048.
    const auto v = noisy_run(12345, rms, 40000);
    double sum = 0, sq = 0;
    std::size_t within_1sigma = 0;
    for (uint16_t c : v) {
        const double d = c - 2048.0;
        sum += d;
        sq += d * d;
        // Codes are whole numbers, so a distance of 20 takes in noise up to 20.5, or 1.025 sigma.
        // The expected share is therefore about 0.695, still within the tolerance below.
        if (std::abs(d) <= rms) ++within_1sigma;
    }
    const double n = static_cast<double>(v.size());
    // The mean of 40000 draws has a standard error of 20 / 200 = 0.1, and the rms one of about
    // 0.07, so limits of 0.5 leave ample room.
    EXPECT_NEAR(sum / n, 0.0, 0.5);
    EXPECT_NEAR(std::sqrt(sq / n), rms, 0.5);
    // A uniform spread of the same rms would put 58 % inside one sigma; a gaussian 68 %.
    EXPECT_NEAR(static_cast<double>(within_1sigma) / n, 0.683, 0.015);
}

TEST(SineSensor, RejectsBadParameters)
{
    EXPECT_THROW(SineSensor(0.0, 1.0, 2048.0, -1.0), std::invalid_argument);
    EXPECT_THROW(SineSensor(NAN, 1.0, 2048.0), std::invalid_argument);
    EXPECT_THROW(SineSensor(0.0, INFINITY, 2048.0), std::invalid_argument);
    SineSensor s(0.0, 1.0, 2048.0);
    // The period arrives with each instant, so a zero period is refused by code() and not by the
    // constructor.
    EXPECT_THROW(s.code({0.0, 0.0, 0.0, 0}), std::invalid_argument);
}

// Without excitation on PB8 the sine term is gone: the offset alone, with the noise still on it.
TEST(SineSensor, WithoutExcitationGivesItsOffset)
{
    struct Case { double phase, amplitude, offset, noise; };
    // Offset 5000 with amplitude 2000 would dip to 3000 in quarter 2 if the sine were still there;
    // without it the code stays clamped at 4095.
    const Case cases[] = {{30, 1000, 2048, 0}, {-60, 400, 1500.4, 0}, {90, 2000, 5000, 0}, {30, 1000, 2048, 15}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.phase << " " << c.offset << " noise " << c.noise);
        SineSensor idle(c.phase, c.amplitude, c.offset, c.noise, 3);
        SineSensor flat(0.0, 0.0, c.offset, c.noise, 3);   // the same noise draws around the same offset
        for (unsigned q = 0; q < 4; ++q) {
            SampleInstant at = quarter_start(q);
            at.excited = false;
            at.period_s = 0.0;   // meaningless without excitation: not checked
            // Both sensors are read once per quarter, which keeps their noise generators in step.
            EXPECT_EQ(idle.code(at), flat.code(quarter_start(q)));
        }
    }
}

// --- fixed codes -----------------------------------------------------------------------------------

TEST(CodesSensor, GivesTheCodeOfTheQuarterIndex)
{
    CodesSensor s({3000, 2000, 1000, 4095});
    EXPECT_EQ(s.code(quarter_start(0)), 3000);
    EXPECT_EQ(s.code(quarter_start(1)), 2000);
    EXPECT_EQ(s.code(quarter_start(2)), 1000);
    EXPECT_EQ(s.code(quarter_start(3)), 4095);
    // Only the index counts, not the time.
    EXPECT_EQ(s.code({1.0, 0.0, kPeriod, 2}), 1000);
    EXPECT_EQ(s.code({1.0, 0.0, 0.0, 1, false}), 2000) << "nor whether PB8 toggles";
    // A quarter index past 3 is out_of_range at the read, while a code above 4095 is
    // invalid_argument at construction.
    EXPECT_THROW(s.code({0.0, 0.0, kPeriod, 4}), std::out_of_range);
    EXPECT_THROW(CodesSensor({0, 0, 4096, 0}), std::invalid_argument);
}

TEST(ParseCodes, AcceptsFourCodes)
{
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // in the template arguments.
    EXPECT_EQ(parse_codes("3000,2000,1000,2000"), (std::array<uint16_t, 4>{3000, 2000, 1000, 2000}));
    EXPECT_EQ(parse_codes(" 0 , 4095,7 ,  12 "), (std::array<uint16_t, 4>{0, 4095, 7, 12}));
}

TEST(ParseCodes, RejectsMalformedText)
{
    struct Case {
        const char* text;
        const char* message_part;
    };
    // Empty fields count: empty text is one field, and a trailing comma adds a fifth. A number
    // that parses but exceeds 4095 is reported bare; one too large for 64 bits is quoted as
    // unreadable text.
    const Case cases[] = {
        {"", "got 1"},
        {"1,2,3", "got 3"},
        {"1,2,3,4,5", "got 5"},
        {"1,2,3,4,", "got 5"},
        {"1,,3,4", "quarter 1 value ''"},
        {"a,2,3,4", "quarter 0 value 'a'"},
        {"1,2,-3,4", "quarter 2 value '-3'"},
        {"1.5,2,3,4", "quarter 0 value '1.5'"},
        {"1,2,3,4096", "quarter 3 value 4096 is outside 0..4095"},
        {"1,2,3,99999999999999999999", "quarter 3 value '99999999999999999999'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parse_codes(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
        }
    }
}

// --- waveform --------------------------------------------------------------------------------------

// A waveform file in the test's own folder.
class WaveformFile : public testing::Test {
protected:
    std::string write(const std::string& text) const { return dir_.write("wave.txt", text); }
    std::string missing() const { return dir_.file("no_such_wave.txt"); }

private:
    // gtest builds a new fixture for each test, so each gets its own folder, and missing() names a
    // file that nothing has written.
    ktest::TempDir dir_;
};

TEST_F(WaveformFile, LoadsSecondsFileWithCommentsBlankLinesAndCrlf)
{
    const auto path = write("# PA1 trace\r\n"
                            "\r\n"
                            "0.001  1000   # ramp up\r\n"
                            "0.002  3000\r\n"
                            "0.002  500\r\n"   // step down
                            "\t0.004 500\r\n");
    const auto w = load_waveform(path);
    ASSERT_EQ(w->points().size(), 4u);
    EXPECT_EQ(w->time_base(), WaveformSensor::TimeBase::seconds);
    EXPECT_NE(w->describe().find(path), std::string::npos);

    struct Case {
        double t;
        uint16_t expected;
    };
    // Codes are interpolated between points and held outside them: 0.0015 is halfway from 1000 to
    // 3000, and 0.0019999 gives 2999.8, rounded to 3000. Where two points share a time, the later
    // one applies from that instant, hence 500 at 0.002.
    const Case cases[] = {
        {0.0, 1000},   {0.001, 1000}, {0.0015, 2000}, {0.00175, 2500}, {0.0019999, 3000},
        {0.002, 500},  {0.003, 500},  {0.004, 500},   {10.0, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        // Seconds files follow simulated time; the position in the period does not matter.
        EXPECT_EQ(w->code({c.t, kPeriod / 2.0, kPeriod, 2}), c.expected);
    }
}

TEST_F(WaveformFile, MissingFileIsNamed)
{
    const std::string path = missing();
    try {
        load_waveform(path);
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
}

TEST(Waveform, RejectsBadFilesNamingFileAndLine)
{
    struct Case {
        const char* text;
        const char* where;
        const char* message_part;
    };
    const Case cases[] = {
        {"", "w.txt:1:", "no samples"},
        {"# nothing\n\n", "w.txt:2:", "no samples"},
        {"0 100\nabc 5\n", "w.txt:2:", "time 'abc' is not a number"},
        {"nan 5\n", "w.txt:1:", "not a number"},
        {"inf 5\n", "w.txt:1:", "not a number"},
        {"0 100\n0.1\n", "w.txt:2:", "expected 'TIME CODE'"},
        {"0 100 7\n", "w.txt:1:", "expected 'TIME CODE'"},
        {"seconds\n0 1\n", "w.txt:1:", "expected 'TIME CODE'"},
        {"0 4096\n", "w.txt:1:", "code 4096 is outside 0..4095"},
        {"0 -1\n", "w.txt:1:", "code '-1' is not a decimal integer"},
        {"0 1.5\n", "w.txt:1:", "code '1.5'"},
        {"0.2 10\n\n0.1 20\n", "w.txt:3:", "before the previous"},
        {"-1 5\n", "w.txt:1:", "negative"},
        {"period\n0 1\n1.5 2\n", "w.txt:3:", "outside the period fraction"},
        {"0 1\nperiod\n", "w.txt:2:", "before the first sample"},
        {"period\nperiod\n0 1\n", "w.txt:2:", "twice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::istringstream in(c.text);
        try {
            parse_waveform(in, "w.txt");
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            const std::string what = e.what();
            // rfind with position 0 can match only at the start, so this tests that the message
            // begins with file and line.
            EXPECT_EQ(what.rfind(c.where, 0), 0u) << what;
            EXPECT_NE(what.find(c.message_part), std::string::npos) << what;
        }
    }
}

TEST(Waveform, PeriodRelativeShapeRepeatsAndFollowsThePeriod)
{
    std::istringstream in("period\n"
                          "0    0\n"
                          "0.5  4000\n"
                          "1    0\n");
    const auto w = parse_waveform(in, "tri.txt");
    ASSERT_EQ(w->time_base(), WaveformSensor::TimeBase::period);
    // Quarters fall at fractions 0, 0.25, 0.5 and 0.75, and those at 0.25 and 0.75 lie halfway
    // along a ramp.
    const std::array<uint16_t, 4> expected{0, 2000, 4000, 2000};
    for (double period : {kPeriod, 4.0 * 3001.0 / 168e6}) {
        for (double now : {0.0, 0.123, 7.5}) {   // any period, any time: same shape
            for (unsigned q = 0; q < 4; ++q) {
                SCOPED_TRACE(testing::Message() << period << " " << now << " q" << q);
                EXPECT_EQ(w->code(quarter_start(q, period, now)), expected[q]);
            }
        }
    }
    // An eighth into the period, halfway up the first ramp.
    EXPECT_EQ(w->code({0.0, kPeriod / 8.0, kPeriod, 0}), 1000);
}

// Without excitation a period shape rests at its mean over one period; a seconds trace goes on.
TEST(Waveform, WithoutExcitationAPeriodShapeRestsAtItsMean)
{
    struct Case { const char* text; uint16_t rest; };
    const Case cases[] = {
        {"period\n0 0\n0.5 4000\n1 0\n", 2000},            // triangle
        {"period\n0 1000\n0.25 1000\n0.25 3000\n1 3000\n", 2500},   // step: a quarter at 1000
        {"period\n0.5 100\n", 100},                          // one point holds everywhere
        {"period\n0.2 1000\n0.6 2000\n", 1600},              // held before and after: 0.2*1000 + 0.4*1500 + 0.4*2000
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::istringstream in(c.text);
        const auto w = parse_waveform(in, "w.txt");
        EXPECT_EQ(w->rest_code(), c.rest);
        for (unsigned q = 0; q < 4; ++q) {
            SampleInstant at = quarter_start(q);
            at.excited = false;
            EXPECT_EQ(w->code(at), c.rest);
        }
    }
    std::istringstream in("0 100\n1 200\n");
    const auto trace = parse_waveform(in, "t.txt");
    // Halfway between 100 and 200 is 150, even with a zero period and no excitation.
    EXPECT_EQ(trace->code({0.5, 0.0, 0.0, 0, false}), 150);
}

TEST(Waveform, ConstructorChecksPoints)
{
    using P = WaveformSensor::Point;
    using TB = WaveformSensor::TimeBase;
    // Points passed directly obey the same rules as a file: at least one, times not decreasing,
    // codes up to 4095. Time 2.0 is refused only as a period fraction; in seconds it is valid.
    EXPECT_THROW(WaveformSensor({}, TB::seconds), std::invalid_argument);
    EXPECT_THROW(WaveformSensor({P{0.2, 1}, P{0.1, 1}}, TB::seconds), std::invalid_argument);
    EXPECT_THROW(WaveformSensor({P{0.0, 4096}}, TB::seconds), std::invalid_argument);
    EXPECT_THROW(WaveformSensor({P{2.0, 1}}, TB::period), std::invalid_argument);
    EXPECT_NO_THROW(WaveformSensor({P{2.0, 1}}, TB::seconds));
}

TEST(Waveform, FormatHelpDescribesTheDirectiveAndLineFormat)
{
    const auto help = WaveformSensor::format_help();
    EXPECT_NE(help.find("period"), std::string_view::npos);
    EXPECT_NE(help.find("TIME CODE"), std::string_view::npos);
    // The example in the help is itself a valid file.
    const auto ex = help.substr(help.find("Example:\n") + 9);
    // Braces are needed, since parentheses here would declare a function. The example is taken to
    // run to the end of the help, so text added after it would be parsed as waveform lines.
    std::istringstream in{std::string(ex)};
    EXPECT_EQ(parse_waveform(in, "help")->points().size(), 4u);
}

}  // namespace
}  // namespace ksim

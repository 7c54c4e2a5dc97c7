// The sensor on PA1 follows the excitation PB8 actually carries: the real image's start-up, and copies of
// the image whose excitation is broken.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "firmware_fixture.h"

using namespace ktest;

namespace {

// The ratio of every finished group, and every PA1 sample, of a run.
struct Recorder {
    explicit Recorder(FirmwareBoard& fw) : fw_(fw)
    {
        phase_ = fw.sym("phase");
        avgs_ = fw.sym("Avgs");
        fw.board.on_sample = [this](Cycle, uint16_t code, unsigned quarter) { samples.push_back({code, quarter}); };
        auto count_windows = fw.board.cpu().on_exception_return;
        fw.board.cpu().on_exception_return = [this, count_windows](unsigned n, Cycle start, Cycle done) {
            if (n == exc::irq(18)) {
                const uint32_t a = fw_.board.cpu().read32(avgs_);
                if (a != last_avgs_) ratios.push_back(std::bit_cast<float>(fw_.board.cpu().read32(phase_)));
                last_avgs_ = a;
            }
            count_windows(n, start, done);
        };
        fw.board.on_pin([this](char port, unsigned pin, std::optional<bool> level, Cycle) {
            if (port == 'B' && pin == 8 && level.value_or(false)) ++pb8_rises;
        });
    }
    struct Sample { uint16_t code; unsigned quarter; };
    std::vector<Sample> samples;
    std::vector<float> ratios;   // one per group, in order
    unsigned pb8_rises = 0;

private:
    FirmwareBoard& fw_;
    uint32_t phase_ = 0, avgs_ = 0, last_avgs_ = 0;
};

// The image starts TIM4 after TIM1, so the converter's first sample is already in quarter 1 (quarter 0's
// slot keeps the 0 it has from reset), and PB8 first rises as the second group begins. The sensor sees no
// excitation until PB8 has made one full period, at the start of the third group:
//   group 1: r = 0, 2048, 2048, 2048 -> -2048 / 0 = -inf
//   group 2: r = 2048 x 4            ->  0 / 0    = NaN
// so the first window's sum is NaN, which the display shows as 0. From the third group on the sensor is
// excited; the second window shows what the excited sensor gives ever after.
TEST(Excitation, FirstWindowBeforePb8HasMadeAPeriod)
{
    FirmwareBoard fw;
    Recorder rec(fw);
    ASSERT_TRUE(fw.run_windows(1));
    ASSERT_GE(rec.samples.size(), 11u);
    EXPECT_EQ(rec.samples[0].quarter, 1u) << "no sample in the very first quarter";
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(rec.samples[i].code, 2048) << "sample " << i << " without excitation";
    ASSERT_EQ(rec.samples[7].quarter, 0u);
    std::array<int, 4> r{};
    for (size_t i = 7; i < 11; ++i) r[rec.samples[i].quarter] = rec.samples[i].code;
    EXPECT_NEAR(std::atan2(r[0] - r[2], r[1] - r[3]) * 180.0 / M_PI, 30.7, 0.1) << "the third group is excited";

    ASSERT_GE(rec.ratios.size(), 3u);
    EXPECT_TRUE(std::isinf(rec.ratios[0]) && rec.ratios[0] < 0) << rec.ratios[0];
    EXPECT_TRUE(std::isnan(rec.ratios[1])) << rec.ratios[1];
    EXPECT_NEAR(rec.ratios[2], std::tan((30.0 + 0.7) * M_PI / 180.0), 0.01);
    EXPECT_TRUE(std::isnan(fw.f32("PhaseSafe")));
    EXPECT_EQ(fw.line(0), "Result =      0 ");

    ASSERT_TRUE(fw.run_windows(3));
    EXPECT_EQ(fw.line(0), "Result =   1484 ");
    EXPECT_EQ(fw.line(1), "f[Hz]  =  11702 ");
}

// A firmware fault that leaves PB8 still must show: the sensor rests at its level without excitation, every
// group is 0/0 and the result 0. The real image in the same run shows that the check can tell.
TEST(Excitation, BrokenExcitationCollapsesTheReading)
{
    struct Image { const char* what; const char* elf; bool excited; };
    const Image images[] = {
        {"real image", KESTREL_ELF, true},
        {"TIM4 channel 3 never enabled", MUTANT_NO_TIM4_CH3_ELF, false},
        {"PB8 on alternate function 1", MUTANT_PB8_AF1_ELF, false},
    };
    struct Probe { const char* what; std::function<std::unique_ptr<Sensor>()> make; uint16_t rest; };
    const Probe sensors[] = {
        {"sine", [] { return std::make_unique<SineSensor>(30.0, 1000.0, 2048.0); }, 2048},
        {"waveform per period",
         [] {
             using P = WaveformSensor::Point;
             return std::make_unique<WaveformSensor>(std::vector<P>{{0, 1000}, {0.25, 3000}, {0.75, 1000}, {1, 1000}},
                                                     WaveformSensor::TimeBase::period);
         },
         1750},
    };
    for (const auto& img : images) {
        for (const auto& s : sensors) {
            SCOPED_TRACE(std::string(img.what) + ", " + s.what);
            BoardConfig cfg;
            cfg.sensor = s.make();
            FirmwareBoard fw(std::move(cfg), img.elf);
            Recorder rec(fw);
            ASSERT_TRUE(fw.run_windows(3));
            EXPECT_EQ(fw.line(1), "f[Hz]  =  11702 ");
            const size_t groups = rec.ratios.size();
            ASSERT_GE(groups, 3u * 2048u - 1);
            if (img.excited) {
                EXPECT_GT(rec.pb8_rises, 6000u);
                EXPECT_TRUE(std::isfinite(fw.f32("PhaseSafe")));
                EXPECT_NE(fw.line(0), "Result =      0 ");
                continue;
            }
            EXPECT_EQ(rec.pb8_rises, 0u);
            size_t off_rest = 0;
            for (const auto& x : rec.samples) off_rest += x.code != s.rest;
            EXPECT_EQ(off_rest, 0u) << "of " << rec.samples.size() << " samples";
            size_t not_nan = 0;
            for (size_t g = 1; g < groups; ++g) not_nan += !std::isnan(rec.ratios[g]);
            EXPECT_EQ(not_nan, 0u) << "groups after the first that are not 0/0";
            EXPECT_TRUE(std::isnan(fw.f32("PhaseSafe")));
            EXPECT_EQ(fw.line(0), "Result =      0 ");
        }
    }
}

// A part on the board driving PB8 against TIM4 for a while: each rise of the timer's output meets it, counted as
// contention, and the sensor goes on seeing the pin, the same whether PB8 is recorded as it changes or only the
// sensor looks at it (when the chip works its edges out from the timer between catch-ups).
TEST(Excitation, PartDrivingPb8AgainstTheTimerMeetsEveryRise)
{
    struct Course {
        uint64_t contentions = 0;
        std::vector<std::pair<Cycle, uint16_t>> samples;
    };
    auto run = [](bool record) {
        FirmwareBoard fw;
        Course c;
        unsigned edges = 0;
        if (record) fw.board.on_pin('B', 1u << 8, [&edges](char, unsigned, std::optional<bool>, Cycle) { ++edges; });
        fw.board.on_sample = [&c](Cycle when, uint16_t code, unsigned) { c.samples.emplace_back(when, code); };
        EXPECT_TRUE(fw.run_until(0.1));
        fw.board.chip.drive({'B', 8}, false, fw.board.chip.clock.now());
        EXPECT_TRUE(fw.run_until(0.2));
        fw.board.chip.drive({'B', 8}, std::nullopt, fw.board.chip.clock.now());
        EXPECT_TRUE(fw.run_until(0.3));
        c.contentions = fw.board.gpio('B').contentions();
        if (record) {
            EXPECT_GT(edges, 5000u) << "every edge recorded";
        }
        return c;
    };
    const Course looked = run(false), recorded = run(true);
    EXPECT_GT(recorded.contentions, 900u) << "a rise a period for 0.1 s";
    EXPECT_EQ(looked.contentions, recorded.contentions);
    EXPECT_EQ(looked.samples, recorded.samples);
}

}  // namespace

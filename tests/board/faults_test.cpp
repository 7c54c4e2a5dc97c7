// Faults of the board and what the firmware does with each.
#include <gtest/gtest.h>

#include "firmware_fixture.h"

using namespace ktest;

namespace {

BoardConfig with_faults(std::initializer_list<const char*> faults)
{
    BoardConfig c;
    for (const char* f : faults) c.faults.push_back(parse_fault(f));
    return c;
}

const std::string kBlank(16, ' ');

// No crystal: the clock bring-up waits for HSERDY for ever; the display never gets its labels.
TEST(BoardFaults, DeadCrystalKeepsTheFirmwareInClockBringUp)
{
    FirmwareBoard fw(with_faults({"hse-dead"}));
    uint32_t last_block = 0;
    fw.board.cpu().on_block = [&](uint32_t addr, Cycle, uint32_t) { last_block = addr; };
    ASSERT_TRUE(fw.run_until(0.5));
    EXPECT_EQ(fw.image.function_at(last_block).first, "SystemClock_Config");
    EXPECT_EQ(fw.line(0), kBlank);
    EXPECT_EQ(fw.line(1), kBlank);
    EXPECT_EQ(fw.windows, 0u);
    EXPECT_EQ(fw.board.chip.clock.hz(), 16'000'000u) << "still on the HSI";
}

// A stuck input gives r0 = r2 and r1 = r3 in every group: 0/0, a NaN sum, result 0.
TEST(BoardFaults, StuckInputShowsResultZero)
{
    FirmwareBoard fw(with_faults({"adc-stuck:1000"}));
    ASSERT_TRUE(fw.run_windows(3));
    EXPECT_TRUE(std::isnan(fw.f32("PhaseSafe")));
    EXPECT_EQ(fw.line(0), "Result =      0 ");
    EXPECT_EQ(fw.line(1), "f[Hz]  =  11702 ");
}

// From 0.5 s on PA1 is stuck at mid-scale: the windows before it show the sensor's phase, those after it 0.
TEST(BoardFaults, InputStuckLaterChangesOnlyLaterWindows)
{
    FirmwareBoard fw(with_faults({"adc-stuck:2048@0.5"}));
    ASSERT_TRUE(fw.run_windows(2));
    EXPECT_EQ(fw.line(0), "Result =   1484 ") << "30 degrees before the fault";
    ASSERT_TRUE(fw.run_until(1.2));
    EXPECT_EQ(fw.line(0), "Result =      0 ");
}

// The sensor loses its excitation at 0.5 s: it gives its offset alone, so every later group is 0/0.
TEST(BoardFaults, OpenExcitationCollapsesTheReading)
{
    FirmwareBoard fw(with_faults({"excitation-open@0.5"}));
    ASSERT_TRUE(fw.run_windows(2));
    EXPECT_EQ(fw.line(0), "Result =   1484 ");
    ASSERT_TRUE(fw.run_until(1.2));
    EXPECT_TRUE(std::isnan(fw.f32("PhaseSafe")));
    EXPECT_EQ(fw.line(0), "Result =      0 ");
}

// A floating input: noise about mid-scale; the firmware goes on measuring garbage without faulting.
TEST(BoardFaults, OpenInputGivesNoiseButTheFirmwareRunsOn)
{
    FirmwareBoard fw(with_faults({"adc-open"}));
    ASSERT_TRUE(fw.run_windows(4));
    EXPECT_FALSE(fw.board.cpu().fault());
    EXPECT_EQ(fw.line(0).substr(0, 9), "Result = ");
    EXPECT_EQ(fw.line(1), "f[Hz]  =  11702 ");
}

// The display unplugged at 0.5 s keeps nothing new: the firmware's later windows never reach it.
TEST(BoardFaults, UnpluggedDisplayFreezesWhileTheFirmwareRunsOn)
{
    FirmwareBoard fw(with_faults({"lcd-unplugged@0.5"}));
    ASSERT_TRUE(fw.run_until(0.5));
    const auto before = fw.board.lcd.lines();
    const uint64_t updates = fw.board.lcd.updates();
    const uint64_t windows = fw.windows;
    ASSERT_TRUE(fw.run_until(1.5));
    EXPECT_GT(fw.windows, windows + 4);
    EXPECT_EQ(fw.board.lcd.lines(), before);
    EXPECT_EQ(fw.board.lcd.updates(), updates);
}

// The loop reads the switches once per window, so chatter only matters when that read falls into it: a held
// switch still moves the period one tick per window.
TEST(BoardFaults, BouncingSwitchStillStepsThePeriod)
{
    auto run = [](bool bounce) {
        BoardConfig c = bounce ? with_faults({"switch-bounce:5"}) : BoardConfig{};
        c.switches.push_back({4, 0.3, 1.3});   // S371
        FirmwareBoard fw(std::move(c));
        EXPECT_TRUE(fw.run_until(1.6));
        return fw.u32("QuPer");
    };
    const uint32_t clean = run(false), bouncy = run(true);
    EXPECT_LT(clean, 3588u);
    EXPECT_LE(clean > bouncy ? clean - bouncy : bouncy - clean, 1u);
}

TEST(BoardFaults, BadFaultTextsAreRefused)
{
    for (const char* bad : {"bogus", "adc-stuck", "adc-stuck:4096", "adc-stuck:12x", "hse-dead@1", "adc-open:3",
                            "switch-bounce:1001", "lcd-unplugged@-1", "lcd-unplugged@x"})
        EXPECT_THROW(parse_fault(bad), std::invalid_argument) << bad;
    EXPECT_EQ(parse_fault("adc-stuck:12@1.5").param, 12u);
    EXPECT_EQ(parse_fault("adc-stuck:12@1.5").at_s, 1.5);
}

}  // namespace

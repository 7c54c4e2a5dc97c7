// The firmware image on the virtual board: reset state, bring-up register state, display, switches,
// the timer chain's signals and the sample handler's timing.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "firmware_fixture.h"

using namespace ktest;

namespace {

constexpr uint32_t RCC = 0x4002'3800, FLASH = 0x4002'3C00, PWR = 0x4000'7000;
constexpr uint32_t GPIOA = 0x4002'0000, GPIOB = 0x4002'0400, GPIOD = 0x4002'0C00, GPIOE = 0x4002'1000;
constexpr uint32_t TIM1 = 0x4001'0000, TIM4 = 0x4000'0800, ADC1 = 0x4001'2000, ADC2 = 0x4001'2100,
                   ADCC = 0x4001'2300;
constexpr uint32_t SCB = 0xE000'ED00, NVIC = 0xE000'E100, SYST = 0xE000'E010;

TEST(Firmware, ResetStateBeforeMain)
{
    FirmwareBoard fw;
    ASSERT_TRUE(fw.run_to("main"));
    EXPECT_EQ(fw.u32("QuPer"), 3588u);
    EXPECT_EQ(fw.u32("SystemCoreClock"), 16'000'000u);
    for (const char* zero : {"phase", "PhaseSum", "PhaseSafe", "Avgs", "MyFlag"}) EXPECT_EQ(fw.u32(zero), 0u) << zero;
    for (unsigned q = 0; q < 4; ++q) EXPECT_EQ(fw.board.cpu().read32(fw.sym("ADCresult") + 4 * q), 0u);
    EXPECT_EQ(fw.reg(SCB + 0x08), 0x0800'0000u);              // VTOR
    EXPECT_EQ(fw.reg(SCB + 0x88) & 0x00F0'0000, 0x00F0'0000u); // CP10, CP11 full access
    EXPECT_EQ(fw.board.cpu().reg(CoreReg::MSP) & ~0xFFu, 0x2001'FF00u);
}

// The settings the bring-up leaves, once the measurement loop runs.
TEST(Firmware, RegisterStateAfterBringUp)
{
    FirmwareBoard fw;
    ASSERT_TRUE(fw.run_to("ADC_IRQHandler"));
    struct Reg { const char* what; uint32_t addr; uint32_t mask; uint32_t value; };
    const Reg regs[] = {
        {"RCC_CR HSEON HSERDY PLLON PLLRDY", RCC + 0x00, 0x0303'0000, 0x0303'0000},
        {"RCC_PLLCFGR src HSE M8 N336 P2", RCC + 0x04, 0x0043'7FFF, 0x0040'0000 | (336u << 6) | 8u},
        {"RCC_CFGR SW SWS PLL, AHB/1, APB1/4, APB2/2", RCC + 0x08, 0x0000'FCFF, 0x0000'940A},
        {"RCC_AHB1ENR GPIOA-E,H", RCC + 0x30, 0x9F, 0x9F},
        {"RCC_APB1ENR TIM4 PWR", RCC + 0x40, 0x1000'0004, 0x1000'0004},
        {"RCC_APB2ENR TIM1 ADC1 ADC2 SYSCFG", RCC + 0x44, 0x4301, 0x4301},
        {"FLASH_ACR 5 wait states, prefetch and caches off", FLASH, 0x707, 5},
        {"PWR_CR VOS scale 1", PWR, 1u << 14, 1u << 14},
        {"SCB_AIRCR PRIGROUP 7", SCB + 0x0C, 0x700, 0x700},
        {"NVIC_ISER0 ADC only", NVIC, 0xFFFF'FFFF, 1u << 18},
        {"NVIC_IPR18 priority 0", NVIC + 0x300 + 16, 0xFF0000, 0},
        {"SysTick CTRL HCLK, on, no interrupt", SYST, 0x7, 0x5},
        {"SysTick LOAD", SYST + 4, 0xFFFFFF, 167'999},
        {"GPIOA_MODER PA1 PA2 analog, PA8 AF", GPIOA, 0x0003'003C, 0x0002'003C},
        {"GPIOA_AFRH PA8 AF1", GPIOA + 0x24, 0xF, 1},
        {"GPIOB_MODER PB2 input, PB8 AF", GPIOB, 0x0003'0030, 0x0002'0000},
        {"GPIOB_AFRH PB8 AF2", GPIOB + 0x24, 0xF, 2},
        {"GPIOD_MODER LCD pins and LEDs outputs", GPIOD, 0xFF00'F0FF, 0x5500'5055},
        {"GPIOD_ODR LEDs low", GPIOD + 0x14, 0xF000, 0},
        {"GPIOE_MODER PE3-6 input, PE8 output", GPIOE, 0x0003'3FC0, 0x0001'0000},
        {"GPIOE_PUPDR PE3-6 pull-down", GPIOE + 0x0C, 0x3FC0, 0x2A80},
        {"TIM1_CR1 CEN, up, no ARPE", TIM1 + 0x00, 0x3FF, 0x001},
        {"TIM1_CR2 MMS update, idle low", TIM1 + 0x04, 0x7FFF, 0x020},
        {"TIM1_SMCR internal clock", TIM1 + 0x08, 0xFFFF, 0},
        {"TIM1_DIER none", TIM1 + 0x0C, 0xFFFF, 0},
        {"TIM1_CCMR1 PWM1 fast, no preload", TIM1 + 0x18, 0xFF, 0x64},
        {"TIM1_CCER CC1E", TIM1 + 0x20, 0xFFFF, 0x1},
        {"TIM1_PSC", TIM1 + 0x28, 0xFFFF, 0},
        {"TIM1_ARR", TIM1 + 0x2C, 0xFFFF, 3589},
        {"TIM1_RCR", TIM1 + 0x30, 0xFF, 0},
        {"TIM1_CCR1", TIM1 + 0x34, 0xFFFF, 10},
        {"TIM1_BDTR MOE, break polarity high, rest off", TIM1 + 0x44, 0xFFFF, 0xA000},
        {"TIM4_CR1 CEN", TIM4 + 0x00, 0x3FF, 0x001},
        {"TIM4_CR2 TRGO reset", TIM4 + 0x04, 0xFF, 0},
        {"TIM4_SMCR ext clock 1 from ITR0", TIM4 + 0x08, 0xFFFF, 0x0007},
        {"TIM4_DIER none", TIM4 + 0x0C, 0xFFFF, 0},
        {"TIM4_CCMR2 CH3 PWM1 preload", TIM4 + 0x1C, 0xFF, 0x68},
        {"TIM4_CCER CC3E", TIM4 + 0x20, 0xFFFF, 0x100},
        {"TIM4_ARR", TIM4 + 0x2C, 0xFFFF, 3},
        {"TIM4_CCR3", TIM4 + 0x3C, 0xFFFF, 2},
        {"ADC1_CR1 EOCIE, 12 bit, no scan", ADC1 + 0x04, 0x07FF'FFFF, 0x20},
        {"ADC1_CR2 ADON EOCS TIM1_CC1 rising", ADC1 + 0x08, 0x7F7F'0F03, 0x1000'0401},
        {"ADC1_SMPR2 3 cycles", ADC1 + 0x10, 0x3FFF'FFFF, 0},
        {"ADC1_SQR1 one conversion", ADC1 + 0x2C, 0x00F0'0000, 0},
        {"ADC1_SQR3 channel 1", ADC1 + 0x34, 0x1F, 1},
        {"ADC2_CR1 no interrupt", ADC2 + 0x04, 0x07FF'FFFF, 0},
        {"ADC2_CR2 ADON EOCS, no trigger", ADC2 + 0x08, 0x7F7F'0F03, 0x0000'0401},
        {"ADC2_SQR3 channel 2", ADC2 + 0x34, 0x1F, 2},
        {"ADC_CCR PCLK2/4, dual regular simultaneous, delay 5", ADCC + 0x04, 0x0003'EF1F, 0x0001'0006},
    };
    for (const auto& r : regs) EXPECT_EQ(fw.reg(r.addr) & r.mask, r.value) << r.what;
    EXPECT_EQ(fw.board.chip.clock.hz(), 168'000'000u);
    EXPECT_EQ(fw.u32("SystemCoreClock"), 168'000'000u);
}

TEST(Firmware, LabelsBeforeTheFirstWindowThenFields)
{
    FirmwareBoard fw;
    ASSERT_TRUE(fw.run_to("ADC_IRQHandler"));
    EXPECT_EQ(fw.line(0), "Result =        ");
    EXPECT_EQ(fw.line(1), "f[Hz]  =        ");
    ASSERT_TRUE(fw.run_windows(2));
    EXPECT_EQ(fw.line(1), "f[Hz]  =  11702 ");
    EXPECT_TRUE(fw.board.lcd.violations().empty()) << fw.board.lcd.violations().front().what;
    // The board notices only what the chip and the display do with this image: TIM1's OC1REF rises once during set-up while
    // ADC1 is still off; ADC2's result is never read, so its second conversion overruns and from then on it
    // ignores every trigger of the pair (EOCS = 1 detects overruns).
    std::map<std::pair<std::string, std::string>, uint64_t> seen;
    for (const auto& e : fw.board.chip.diag.entries()) seen[{e.source, e.kind}] += e.count;
    const uint64_t ignored = seen[{"ADC2", "trigger-overrun"}];
    EXPECT_GT(ignored, 1000u);
    const std::map<std::pair<std::string, std::string>, uint64_t> expected{
        {{"ADC1", "trigger-off"}, 1},
        {{"ADC2", "overrun"}, 1},
        {{"ADC2", "trigger-overrun"}, ignored},
        {{"ADC_COMMON", "slave-missed"}, ignored},
        // The display powers up with the chip: its internal reset swallows the first 0x3.
        {{"LCD", std::string(Hd44780::kIgnored)}, 1},
    };
    EXPECT_EQ(seen, expected);
}

// Result field for fixed codes per quarter, from the second window on (the first window's first group
// may use the zero left in quarter 0's slot).
TEST(Firmware, ResultForFixedCodes)
{
    struct Case { std::array<uint16_t, 4> codes; const char* line; };
    const Case cases[] = {
        {{3000, 3000, 1000, 1000}, "Result =   2498 "},   // ratio 1.0: 2047/4096*5000
        {{1000, 3000, 3000, 1000}, "Result = - 2498 "},   // ratio -1.0
        {{3000, 2000, 1000, 2000}, "Result =  17727 "},   // +inf saturates, low 27 bits shown
        {{1000, 2000, 3000, 2000}, "Result = -    0 "},   // -inf
        {{2048, 2048, 2048, 2048}, "Result =      0 "},   // NaN gives 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        FirmwareBoard fw(with_codes(c.codes));
        ASSERT_TRUE(fw.run_windows(2));
        EXPECT_EQ(fw.line(0), c.line);
        EXPECT_EQ(fw.line(1), "f[Hz]  =  11702 ");
        EXPECT_TRUE(fw.board.lcd.violations().empty());
    }
}

}  // namespace

namespace {

// QuPer follows the switches once per window within 3000..4000; TIM1's ARR follows QuPer.
TEST(Firmware, SwitchesMoveThePeriodWithinItsLimits)
{
    struct Case {
        const char* what;
        std::vector<unsigned> held;   // PE pins
        uint32_t start;               // QuPer set before the first window
        uint32_t windows;
        uint32_t expect;
    };
    const Case cases[] = {
        {"none", {}, 3588, 3, 3588},
        {"S370 raises", {3}, 3588, 3, 3591},
        {"S371 lowers", {4}, 3588, 3, 3585},
        {"S370 stops at 4000", {3}, 3998, 4, 4000},
        {"S371 stops at 3000", {4}, 3002, 4, 3000},
        {"both at 4000 step down", {3, 4}, 4000, 1, 3999},
        {"both at 3000 stay", {3, 4}, 3000, 2, 3000},
        {"S372 and S373 are not read", {5, 6}, 3588, 2, 3588},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BoardConfig cfg;
        for (unsigned pin : c.held) cfg.switches.push_back({pin, 0.0, std::numeric_limits<double>::infinity()});
        FirmwareBoard fw(std::move(cfg));
        ASSERT_TRUE(fw.run_to("ADC_IRQHandler"));
        fw.set_u32("QuPer", c.start);
        ASSERT_TRUE(fw.run_windows(c.windows, 0.005));
        EXPECT_EQ(fw.u32("QuPer"), c.expect);
        EXPECT_EQ(fw.reg(TIM1 + 0x2C), c.expect);
        const uint32_t f = 168'000'000u / (4 * (c.expect + 1));
        char line[32];
        std::snprintf(line, sizeof line, "f[Hz]  = %6u ", f);
        EXPECT_EQ(fw.line(1), line);
    }
}

TEST(Firmware, FrequencyFieldAtThePeriodLimits)
{
    struct Case { uint32_t quper; const char* line; };
    const Case cases[] = {{3000, "f[Hz]  =  13995 "}, {4000, "f[Hz]  =  10497 "}, {3588, "f[Hz]  =  11702 "}};
    for (const auto& c : cases) {
        FirmwareBoard fw;
        ASSERT_TRUE(fw.run_to("ADC_IRQHandler"));
        fw.set_u32("QuPer", c.quper);
        ASSERT_TRUE(fw.run_windows(1));
        EXPECT_EQ(fw.line(1), c.line);
    }
}

// Pin-level behaviour of the timer chain and the handler, from reset to the second window.
TEST(Firmware, TimerChainAndHandlerSignals)
{
    FirmwareBoard fw;
    struct Edge { char port; unsigned pin; bool level; Cycle when; };
    std::vector<Edge> edges;
    std::map<char, std::optional<bool>> last;
    // Edges between driven levels (not the release of a floating input at set-up).
    fw.board.on_pin([&](char port, unsigned pin, std::optional<bool> lv, Cycle when) {
        if (pin != 8 || (port != 'A' && port != 'B' && port != 'E')) return;
        const auto before = last[port];
        last[port] = lv;
        if (before && lv) edges.push_back({port, pin, *lv, when});
    });
    std::vector<std::pair<Cycle, Cycle>> isr;   // handler start, return
    Cycle isr_start = 0;
    fw.board.cpu().on_exception_entry = [&](unsigned n, Cycle, Cycle handler) { if (n == exc::irq(18)) isr_start = handler; };
    auto count_windows = fw.board.cpu().on_exception_return;
    fw.board.cpu().on_exception_return = [&](unsigned n, Cycle start, Cycle done) {
        if (n == exc::irq(18)) isr.emplace_back(isr_start, start);
        count_windows(n, start, done);
    };
    ASSERT_TRUE(fw.run_windows(2, 0));
    EXPECT_EQ(fw.reg(TIM1 + 0x2C), 3588u);

    auto of = [&](char port) {
        std::vector<Edge> v;
        for (const auto& e : edges) if (e.port == port) v.push_back(e);
        return v;
    };
    // PA8: high for 10 ticks (10 core cycles at 168 MHz) at the start of every quarter.
    const auto pa8 = of('A');
    ASSERT_GT(pa8.size(), 1000u);
    unsigned highs = 0;
    for (size_t i = 1; i + 1 < pa8.size(); ++i) {
        if (pa8[i].level || !pa8[i - 1].level) continue;
        EXPECT_EQ(pa8[i].when - pa8[i - 1].when, 10u);
        ++highs;
    }
    EXPECT_GT(highs, 1000u);
    // PB8: the first rise comes only with the fifth quarter; then 4 x (ARR + 1) periods, 50 % duty.
    const auto pb8 = of('B');
    ASSERT_GT(pb8.size(), 10u);
    // The outputs are enabled after TIM1's first 10 ticks: the first rise seen on PA8 is the start of
    // quarter 1. PB8 stays low through quarters 0 to 3 and first rises with the fifth quarter.
    EXPECT_TRUE(pa8.front().level);
    EXPECT_TRUE(pb8.front().level);
    EXPECT_EQ(pb8.front().when - pa8.front().when, 3u * 3590u);
    for (size_t i = 2; i + 2 < pb8.size() && i < 20; ++i)
        EXPECT_EQ(pb8[i].when - pb8[i - 1].when, 2u * 3590u) << i;
    // PE8 high only inside the handler, once per quarter. The run may end inside the handler: its rise then
    // has no fall yet.
    auto pe8 = of('E');
    if (fw.board.chip.ex.active.test(exc::irq(18)) && fw.board.gpio('E').level(8) == true) {
        ASSERT_TRUE(pe8.back().level);
        pe8.pop_back();
    }
    ASSERT_EQ(pe8.size() % 2, 0u);
    ASSERT_GE(isr.size(), 2u * 8192u);
    EXPECT_EQ(pe8.size() / 2, isr.size());
    for (size_t i = 0; i + 1 < pe8.size() && i / 2 < isr.size(); i += 2) {
        ASSERT_TRUE(pe8[i].level);
        ASSERT_FALSE(pe8[i + 1].level);
        EXPECT_GE(pe8[i].when, isr[i / 2].first);
        EXPECT_LE(pe8[i + 1].when, isr[i / 2].second);
    }
    // One handler run per TIM1 period: exactly one handler start between two quarter starts.
    std::vector<Cycle> quarter_starts;
    for (const auto& e : pa8) if (e.level) quarter_starts.push_back(e.when);
    size_t k = 0;
    while (k < isr.size() && isr[k].first < quarter_starts.front()) ++k;
    for (size_t q = 0; q + 1 < quarter_starts.size() && k < isr.size(); ++q) {
        size_t n = 0;
        while (k < isr.size() && isr[k].first < quarter_starts[q + 1]) { ++n; ++k; }
        ASSERT_EQ(n, 1u) << "quarter " << q;
    }
    EXPECT_TRUE(fw.board.lcd.violations().empty());
}

// The timers and the converters are computed, not ticked: with nobody recording a pin at its time, a quarter
// costs the scheduler one event, the converter's end of conversion (the display's settle checks come on top);
// the samples the sensor gives and the interrupts are those of a run with PA8 and PB8 recorded at their time,
// where the timers put out every edge as it comes. The sine sensor follows PB8's edges, which reach it caught
// up at each sample in the first run and as they come in the second.
TEST(Firmware, TimersAndConvertersAreComputedNotTicked)
{
    struct Run {
        std::vector<std::pair<Cycle, uint16_t>> samples;
        std::vector<Cycle> handlers;
        uint64_t events = 0, quarters = 0;
    };
    for (const bool codes : {true, false}) {
        SCOPED_TRACE(codes ? "fixed codes" : "sine sensor");
        auto run = [codes](bool record_pins) {
            FirmwareBoard fw(codes ? with_codes({3500, 3100, 700, 900}) : BoardConfig{});
            Run c;
            uint64_t pin_edges = 0;
            if (record_pins)
                for (const char port : {'A', 'B'})
                    fw.board.on_pin(port, 1u << 8, [&](char, unsigned, std::optional<bool>, Cycle) { ++pin_edges; });
            fw.board.on_sample = [&](Cycle when, uint16_t code, unsigned) { c.samples.emplace_back(when, code); };
            fw.board.cpu().on_exception_entry = [&](unsigned n, Cycle, Cycle handler) {
                if (n == exc::irq(18)) c.handlers.push_back(handler);
            };
            EXPECT_TRUE(fw.run_until(0.1));
            const uint64_t events = fw.board.chip.sched.executed();
            const uint64_t quarters = fw.board.cpu().entries()[exc::irq(18)];
            EXPECT_TRUE(fw.run_until(0.4));
            c.events = fw.board.chip.sched.executed() - events;
            c.quarters = fw.board.cpu().entries()[exc::irq(18)] - quarters;
            if (record_pins) {
                EXPECT_GT(pin_edges, c.quarters) << "every edge recorded";
            }
            return c;
        };
        const Run computed = run(false), recorded = run(true);
        ASSERT_GT(computed.quarters, 10'000u);
        EXPECT_LE(computed.events, computed.quarters + 20) << "one event a quarter and the display's settle checks";
        EXPECT_GT(recorded.events, 2 * recorded.quarters) << "recorded pins take events of their own";
        EXPECT_EQ(computed.samples, recorded.samples);
        EXPECT_EQ(computed.handlers, recorded.handlers);
    }
}

}  // namespace

namespace {

// The default sine sensor: the result follows tan(phase) (plus the converter's sampling delay of 25-32 timer
// ticks, about 0.7 degrees of the excitation period), whatever the offset and amplitude.
TEST(Firmware, SineSensorResultFollowsThePhase)
{
    struct Case { double phase, amplitude, offset; };
    const Case cases[] = {{30, 1000, 2048}, {30, 400, 1500}, {-20, 1000, 2048}, {60, 1500, 2048}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phase);
        BoardConfig cfg;
        cfg.sensor = std::make_unique<SineSensor>(c.phase, c.amplitude, c.offset);
        FirmwareBoard fw(std::move(cfg));
        ASSERT_TRUE(fw.run_windows(2));
        const std::string field = fw.line(0).substr(9, 6);   // sign, then five digits with blanked zeros
        const double shown = (field[0] == '-' ? -1.0 : 1.0) * std::stod(field.substr(1));
        const double ratio = shown / (2047.0 / 4096.0 * 5000.0);
        const double phase = std::atan(ratio) * 180.0 / M_PI;
        EXPECT_NEAR(phase, c.phase + 0.75, 0.25) << fw.line(0);
    }
}

}  // namespace

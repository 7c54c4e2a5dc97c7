/*
 * Drives two simulated timers, TIM1 and TIM4, through their registers and checks counters, flags,
 * interrupt requests, outputs and trigger pulses to the exact core cycle. A test builds its own
 * Bench, writes registers with wr, moves time with at, then reads registers back or compares the
 * edges that the bench's callbacks have recorded. Set-up writes can produce edges as well, so some
 * tests clear the vectors before the part they measure. Buffered registers need a UG write or an
 * overflow before their value counts, which fixes the order of many set-ups. The later tests look
 * at what the timer plans in the scheduler, since an event that is not needed costs simulation
 * time.
 */
#include "periph/timer.h"

#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <vector>

#include "periph_bench.h"
#include "test_support.h"

namespace ksim {
namespace {

// Register offsets and bits as the reference manual names them.
constexpr uint32_t CR1 = 0x00, CR2 = 0x04, SMCR = 0x08, DIER = 0x0C, SR = 0x10, EGR = 0x14, CCMR1 = 0x18,
                   CCMR2 = 0x1C, CCER = 0x20, CNT = 0x24, PSC = 0x28, ARR = 0x2C, RCR = 0x30, CCR1 = 0x34,
                   CCR3 = 0x3C, BDTR = 0x44, DCR = 0x48, DMAR = 0x4C;
constexpr uint32_t CEN = 1u << 0, URS = 1u << 2, OPM = 1u << 3, DIR = 1u << 4, ARPE = 1u << 7;
// UIF and CC1IF are also written to DIER, where the enable bits sit at the same positions as the
// flags in SR.
constexpr uint32_t UIF = 1u << 0, CC1IF = 1u << 1, UG = 1u << 0;
constexpr uint32_t MMS_RESET = 0u << 4, MMS_UPDATE = 2u << 4, MMS_OC1REF = 4u << 4;
constexpr uint32_t SMS_EXT1 = 7u, TS_ITR0 = 0u << 4;
constexpr uint32_t OC_PE = 1u << 3;
// Places the mode in the low half of a CCMR register, so it means channel 1 in CCMR1 and channel 3
// in CCMR2. PWM1 gives 6 << 4 = 0x60.
constexpr uint32_t oc_mode(uint32_t m) { return m << 4; }
constexpr uint32_t PWM1 = 6, PWM2 = 7;
// CCER has four bits per channel, so channel 3's bits are channel 1's shifted left by 8.
constexpr uint32_t CC1E = 1u << 0, CC1P = 1u << 1, CC3E = 1u << 8;
constexpr uint32_t MOE = 1u << 15, AOE = 1u << 14, OSSI = 1u << 10;

struct Edge {
    unsigned ch;
    bool level;
    Cycle when;
    // The cycle takes part in the comparison, so an edge with the right level at the wrong time
    // fails a test.
    bool operator==(const Edge&) const = default;
};
void PrintTo(const Edge& e, std::ostream* os) { *os << "{ch" << e.ch << (e.level ? " high @" : " low @") << e.when << "}"; }

// One advanced and one general-purpose timer on the bench, with every output recorded; the timer clock is HCLK on
// both buses.
struct Bench : ktest::PeriphBench {
    // The base class is constructed before these members, so clock, sched and clocks exist when
    // the timers take them.
    Timer tim1{{"TIM1", true, Apb::Apb2}, clock, sched, clocks};
    Timer tim4{{"TIM4", false, Apb::Apb1}, clock, sched, clocks};
    std::vector<Cycle> trgo1;
    std::vector<Edge> ref1, out1, ref4, out4;

    // With these dividers a timer tick is one core cycle. The expected times in the tests rest on
    // that: ARR 9 overflows 10 cycles after the start.
    Bench() : PeriphBench(2, 2)
    {
        // The callbacks capture this, so a Bench has to stay where it was built; a copy's
        // callbacks would still write to the original's vectors.
        tim1.on_trgo = [this](Cycle w) { trgo1.push_back(w); };
        tim1.on_oc_ref = [this](unsigned ch, bool l, Cycle w) { ref1.push_back({ch, l, w}); };
        tim1.on_output = [this](unsigned ch, bool l, Cycle w) { out1.push_back({ch, l, w}); };
        tim4.on_oc_ref = [this](unsigned ch, bool l, Cycle w) { ref4.push_back({ch, l, w}); };
        tim4.on_output = [this](unsigned ch, bool l, Cycle w) { out4.push_back({ch, l, w}); };
        tim1.attach(diag);   // the bench's diagnostics: what TIM1 reports
        // Both timers hear of a change on either bus, with the cycle at which it takes effect, so
        // that counts before that cycle keep the old tick length.
        clocks.on_change([this](Cycle w) {
            tim1.clocks_changed(w);
            tim4.clocks_changed(w);
        });
    }
};

// ------------------------------------------------------------------------------------------------------------
// Time base

struct PeriodCase {
    unsigned apb_div;     // 2: one core cycle per tick, 4: two
    uint32_t arr, psc;
    // The period is (arr + 1) * (psc + 1) * (apb_div / 2). For APB /4, ARR 9 and PSC 1 that is 10
    // * 2 * 2 = 40.
    Cycle period;         // core cycles between updates
};

void PrintTo(const PeriodCase& c, std::ostream* os)
{
    *os << "APB /" << c.apb_div << ", ARR " << c.arr << ", PSC " << c.psc;
}

class TimerPeriod : public ::testing::TestWithParam<PeriodCase> {};

// Starts the counter at a cycle other than 0, so that update times must be relative to the CEN
// write and not to the start of the simulation.
TEST_P(TimerPeriod, UpdatesEveryArrPlusOneCounts)
{
    const auto& p = GetParam();
    Bench b;
    b.clocks.set_div(Apb::Apb2, p.apb_div, 0);
    b.wr(b.tim1, ARR, p.arr);
    b.wr(b.tim1, PSC, p.psc);
    b.wr(b.tim1, EGR, UG);   // loads PSC
    b.wr(b.tim1, CR2, MMS_UPDATE);
    b.trgo1.clear();         // the UG pulse (MMS was 000)
    const Cycle t0 = 1000;
    b.at(t0);
    b.wr(b.tim1, CR1, CEN);
    // One cycle past the fifth update: a missing or an extra pulse both show in the size.
    b.at(t0 + 5 * p.period + 1);
    ASSERT_EQ(b.trgo1.size(), 5u);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(b.trgo1[i], t0 + (i + 1) * p.period) << i;
    // One counter step per (PSC + 1) timer clocks.
    const Cycle step = p.period / (p.arr + 1);
    // Three counter steps into the sixth period. With APB /4, ARR 9 and PSC 1 a step is 40 / 10 =
    // 4 cycles, so this is 12 cycles after the fifth update. The register and counter() must agree
    // on the count.
    b.at(t0 + 5 * p.period + 3 * step);
    EXPECT_EQ(b.rd(b.tim1, CNT), 3u);
    EXPECT_EQ(b.tim1.counter(t0 + 5 * p.period + 3 * step), 3u);
}

INSTANTIATE_TEST_SUITE_P(Timer, TimerPeriod,
                         ::testing::Values(PeriodCase{2, 3589, 0, 3590}, PeriodCase{4, 3589, 0, 7180},
                                           PeriodCase{2, 3, 2, 12}, PeriodCase{4, 9, 1, 40}),
                         ktest::NamedByPrintTo());

TEST(Timer, PrescalerIsLoadedOnlyAtUpdate)
{
    Bench b;
    b.wr(b.tim1, ARR, 9);
    b.wr(b.tim1, CR2, MMS_UPDATE);
    b.wr(b.tim1, CR1, CEN);
    b.wr(b.tim1, PSC, 3);   // no update yet: the first period still has 10 ticks
    // PSC reads back the written value at once, although the counter still runs with the old
    // prescaler.
    EXPECT_EQ(b.rd(b.tim1, PSC), 3u);
    b.at(100);
    ASSERT_GE(b.trgo1.size(), 3u);
    EXPECT_EQ(b.trgo1[0], 10u);
    // The update at 10 loads PSC 3, so a count now takes 4 ticks and a period 10 * 4 = 40: updates
    // follow at 50 and 90.
    EXPECT_EQ(b.trgo1[1], 50u);
    EXPECT_EQ(b.trgo1[2], 90u);
}

TEST(Timer, ClockTreeChangeRescalesTheTick)
{
    Bench b;
    b.wr(b.tim1, ARR, 99);
    b.wr(b.tim1, CR2, MMS_UPDATE);
    b.wr(b.tim1, CR1, CEN);
    b.at(50);
    b.clocks.set_div(Apb::Apb2, 4, 50);   // 2 cycles per tick from here: 50 counts left take 100 cycles
    b.at(400);
    ASSERT_GE(b.trgo1.size(), 2u);
    // 50 counts are done at cycle 50 and the other 50 take 2 cycles each, giving 150. The next
    // period is wholly at the slow rate, 100 * 2 = 200 cycles, giving 350.
    EXPECT_EQ(b.trgo1[0], 150u);
    EXPECT_EQ(b.trgo1[1], 350u);
}

struct ArrCase {
    const char* what;
    bool arpe;
    uint32_t new_arr;
    std::vector<Cycle> updates;   // first update times; ARR 100, write at count 50 (t = 50)
};

void PrintTo(const ArrCase& c, std::ostream* os) { *os << c.what; }

class TimerArrWrite : public ::testing::TestWithParam<ArrCase> {};

// Writes ARR in the middle of a period and compares the whole list of update times, so an extra
// update fails as surely as a late one.
TEST_P(TimerArrWrite, TakesEffectAsDocumented)
{
    const auto& p = GetParam();
    Bench b;
    // ARPE is set before ARR is written, so in the buffered case the 100 waits in the preload
    // register until the UG write moves it into force.
    b.wr(b.tim1, CR1, p.arpe ? ARPE : 0);
    b.wr(b.tim1, ARR, 100);
    b.wr(b.tim1, EGR, UG);
    b.wr(b.tim1, SR, 0);
    b.wr(b.tim1, CR2, MMS_UPDATE);
    b.trgo1.clear();
    // A write replaces the whole of CR1. Leaving ARPE out here would switch the buffering off
    // before the ARR write under test.
    b.wr(b.tim1, CR1, CEN | (p.arpe ? ARPE : 0));
    b.at(50);
    ASSERT_EQ(b.rd(b.tim1, CNT), 50u);
    b.wr(b.tim1, ARR, p.new_arr);
    EXPECT_EQ(b.rd(b.tim1, ARR), p.new_arr);
    b.at(p.updates.back());
    EXPECT_EQ(b.trgo1, p.updates) << p.what;
}

// Unbuffered, a new limit above the count ends the running period itself: ARR 200 gives 201, then
// 402. Buffered, the running period still ends at 101 with the old ARR, and the following ones
// take 21 cycles: 122 and 143.
INSTANTIATE_TEST_SUITE_P(
    Timer, TimerArrWrite,
    ::testing::Values(ArrCase{"raised, unbuffered", false, 200, {201, 402}},
                      ArrCase{"lowered above the count, unbuffered", false, 80, {81, 162}},
                      // Below the running count: on to 0xFFFF, wrap without update, then up to the new ARR.
                      ArrCase{"lowered below the count, unbuffered", false, 20, {50 + (0x10000 - 50) + 21, 50 + (0x10000 - 50) + 42}},
                      ArrCase{"lowered, buffered", true, 20, {101, 122, 143}}),
    ktest::NamedByPrintTo());

// The counter starts at cycle 0 with one tick per cycle, so until the wrap the count equals the
// cycle. The wrap at 0x10000 must leave UIF clear; 21 cycles later the counter passes ARR 20 in
// the normal way and sets it.
TEST(Timer, CounterBeyondArrWrapsAtSixteenBitsWithoutUpdate)
{
    Bench b;
    b.wr(b.tim1, ARR, 100);
    b.wr(b.tim1, CR1, CEN);
    b.at(50);
    b.wr(b.tim1, ARR, 20);
    b.at(50 + (0x10000 - 50) - 1);
    EXPECT_EQ(b.rd(b.tim1, CNT), 0xFFFFu);
    b.at(50 + (0x10000 - 50) + 1);
    EXPECT_EQ(b.rd(b.tim1, CNT), 1u);
    EXPECT_EQ(b.rd(b.tim1, SR) & UIF, 0u);
    b.at(50 + (0x10000 - 50) + 21);
    EXPECT_EQ(b.rd(b.tim1, CNT), 0u);
    EXPECT_EQ(b.rd(b.tim1, SR) & UIF, UIF);
}

TEST(Timer, PwmRefRisesAgainWhenCounterRollsOverPastArr)
{
    Bench b;
    b.wr(b.tim4, ARR, 100);
    b.wr(b.tim4, CCMR1, oc_mode(PWM1));
    // The four compare values are equal, but CCMR1 puts just channel 1 in PWM mode; the other
    // channels stay frozen and must add no edges to ref4.
    for (uint32_t ch = 0; ch < 4; ++ch) b.wr(b.tim4, CCR1 + 4 * ch, 10);
    b.wr(b.tim4, CR1, CEN);
    b.at(50);
    b.wr(b.tim4, ARR, 20);
    // Drops the edges of the first period, before the counter ran past the new ARR.
    b.ref4.clear();
    // The period that starts at 0x10000 + 21 would fall at 0x10000 + 31, so stopping at + 30
    // leaves exactly three edges.
    b.at(0x10000 + 30);
    EXPECT_EQ(b.ref4, (std::vector<Edge>{{1, true, 0x10000}, {1, false, 0x10000 + 10}, {1, true, 0x10000 + 21}}));
}

TEST(Timer, RepetitionCounterDividesUpdates)
{
    Bench b;
    b.wr(b.tim1, ARR, 9);
    b.wr(b.tim1, RCR, 2);
    b.wr(b.tim1, EGR, UG);   // loads the repetition counter
    b.wr(b.tim1, CR2, MMS_UPDATE);
    b.trgo1.clear();
    b.wr(b.tim1, CR1, CEN);
    b.at(100);
    // RCR 2 lets every third overflow through: 3 * 10 = 30 cycles between updates.
    EXPECT_EQ(b.trgo1, (std::vector<Cycle>{30, 60, 90}));
}

TEST(Timer, OnePulseModeStopsAtUpdate)
{
    Bench b;
    b.wr(b.tim1, ARR, 9);
    b.wr(b.tim1, CR1, CEN | OPM);
    // The overflow comes at cycle 10. A counter that went on would read 5 here, so a count of 0
    // shows that it really stopped.
    b.at(25);
    EXPECT_EQ(b.rd(b.tim1, CR1) & CEN, 0u);
    EXPECT_EQ(b.rd(b.tim1, CNT), 0u);
}

// ------------------------------------------------------------------------------------------------------------
// Update generation and flags

struct UgCase {
    uint32_t cr1;
    bool uif;
};

void PrintTo(const UgCase& c, std::ostream* os)
{
    *os << ((c.cr1 & URS) != 0 ? "ARPE and URS" : "ARPE") << (c.uif ? ", UG sets UIF" : ", UG leaves UIF clear");
}

class TimerUg : public ::testing::TestWithParam<UgCase> {};

// UG has to restart the count and load ARR and PSC in both cases; URS changes just whether UIF is
// set by it.
TEST_P(TimerUg, ClearsCounterAndLoadsShadows)
{
    const auto& p = GetParam();
    Bench b;
    // ARR is written before ARPE is set, so 1000 is in force at once and the counter cannot
    // overflow before cycle 500.
    b.wr(b.tim1, ARR, 1000);
    b.wr(b.tim1, CR1, CEN | p.cr1);
    b.at(500);
    b.wr(b.tim1, ARR, 9);     // buffered: waits for an update
    b.wr(b.tim1, PSC, 1);
    b.wr(b.tim1, CR2, MMS_RESET);
    b.wr(b.tim1, EGR, UG);
    EXPECT_EQ(b.trgo1, (std::vector<Cycle>{500}));   // MMS 000: UG is the trigger output
    EXPECT_EQ(b.rd(b.tim1, CNT), 0u);
    EXPECT_EQ((b.rd(b.tim1, SR) & UIF) != 0, p.uif);
    EXPECT_EQ(b.rd(b.tim1, EGR), 0u);
    // Clears a flag that UG may have left, so that UIF below can come from the overflow alone.
    b.wr(b.tim1, SR, 0);
    b.at(500 + 19);
    EXPECT_EQ(b.rd(b.tim1, CNT), 9u);    // PSC 1: two ticks per count
    EXPECT_EQ(b.rd(b.tim1, SR) & UIF, 0u);
    b.at(500 + 20);
    EXPECT_EQ(b.rd(b.tim1, CNT), 0u);    // new ARR 9 in force
    EXPECT_EQ(b.rd(b.tim1, SR) & UIF, UIF);
}

INSTANTIATE_TEST_SUITE_P(Timer, TimerUg, ::testing::Values(UgCase{ARPE, true}, UgCase{ARPE | URS, false}),
                         ktest::NamedByPrintTo());

TEST(Timer, UifSetAtOverflowAndClearedByWritingZero)
{
    Bench b;
    std::vector<std::pair<bool, Cycle>> irq;
    b.tim4.on_irq = [&](bool a, Cycle w) { irq.emplace_back(a, w); };
    b.wr(b.tim4, ARR, 99);
    b.wr(b.tim4, DIER, UIF);
    b.wr(b.tim4, CR1, CEN);
    EXPECT_EQ(b.sched.next_wake(), 100u);   // the interrupt wakes the CPU
    b.at(100);
    // The whole register is kept, since SR may hold other flags than UIF and the writes below must
    // leave those alone.
    const uint32_t flags = b.rd(b.tim4, SR);
    EXPECT_EQ(flags & UIF, UIF);
    b.wr(b.tim4, SR, 0xFFFF);               // writing 1 changes nothing
    EXPECT_EQ(b.rd(b.tim4, SR), flags);
    b.at(120);
    b.wr(b.tim4, SR, ~UIF);
    EXPECT_EQ(b.rd(b.tim4, SR), flags & ~UIF);
    // The request falls at 120, when software clears the flag, and not at some later event. The
    // write of ones at 100 added no entry.
    EXPECT_EQ(irq, (std::vector<std::pair<bool, Cycle>>{{true, 100}, {false, 120}}));
}

// ------------------------------------------------------------------------------------------------------------
// Master/slave chain

TEST(Timer, UpdateTrgoClocksSlaveInExternalClockMode)
{
    Bench b;
    // Replaces the bench's recorder: each TRGO pulse of TIM1 goes straight to TIM4 as trigger
    // input 0, with the cycle it happened.
    b.tim1.on_trgo = [&](Cycle w) { b.tim4.itr(0, w); };
    b.wr(b.tim1, ARR, 3589);
    b.wr(b.tim1, EGR, UG);
    b.wr(b.tim1, CR2, MMS_UPDATE);
    b.wr(b.tim4, ARR, 3);
    b.wr(b.tim4, EGR, UG);
    // External clock mode is selected before CEN is set on the slave; in the other order TIM4
    // would count the internal clock in between.
    b.wr(b.tim4, SMCR, SMS_EXT1 | TS_ITR0);
    b.wr(b.tim1, CR1, CEN);
    b.wr(b.tim4, CR1, CEN);
    const std::array<uint32_t, 6> expect{0, 1, 2, 3, 0, 1};
    for (size_t q = 0; q < expect.size(); ++q) {
        // Samples in the middle of each master period, 1795 = 3590 / 2, well away from the
        // overflow that steps the slave. With ARR 3 the slave wraps after four pulses.
        b.at(q * 3590 + 1795);
        EXPECT_EQ(b.rd(b.tim4, CNT), expect[q]) << "quarter " << q;
    }
    EXPECT_EQ(b.sched.next_any(), 6u * 3590);   // only TIM1's overflow is pending; the slave has no events
}

// The compare value 2 reaches the active register at the first overflow, on the fourth edge. Until
// then the active compare is 0, and PWM mode 1 is never high as no count is below 0. After it the
// output is high at counts 0 and 1.
TEST(Timer, BufferedCompareOnSlaveHoldsResetValueUntilFirstUpdate)
{
    Bench b;
    b.wr(b.tim4, ARR, 3);
    b.wr(b.tim4, EGR, UG);
    b.wr(b.tim4, CCMR2, oc_mode(PWM1) | OC_PE);
    b.wr(b.tim4, CCR3, 2);   // buffered, no update follows
    b.wr(b.tim4, CCER, CC3E);
    b.wr(b.tim4, SMCR, SMS_EXT1 | TS_ITR0);
    b.wr(b.tim4, CR1, CEN);
    // (count after the edge, OC3REF)
    const std::array<std::pair<uint32_t, bool>, 9> expect{
        {{1, false}, {2, false}, {3, false}, {0, true}, {1, true}, {2, false}, {3, false}, {0, true}, {1, true}}};
    for (size_t e = 0; e < expect.size(); ++e) {
        const Cycle w = 10 * (e + 1);
        // The bench is brought to the edge's cycle first, so that the edge is not in the timer's
        // future. Edges come at 10, 20, 30 and so on, which puts the fourth at 40.
        b.at(w);
        b.tim4.itr(0, w);
        EXPECT_EQ(b.rd(b.tim4, CNT), expect[e].first) << e;
        EXPECT_EQ(b.tim4.oc_ref(3), expect[e].second) << e;
        EXPECT_EQ(b.tim4.output(3), expect[e].second) << e;
    }
    EXPECT_EQ(b.rd(b.tim4, CCR3), 2u);
    // CC3E makes the pin driven (low) at once; the first high half starts with the fifth count.
    EXPECT_EQ(b.out4, (std::vector<Edge>{{3, false, 0}, {3, true, 40}, {3, false, 60}, {3, true, 80}}));
}

TEST(Timer, OtherTriggerInputsAreIgnored)
{
    Bench b;
    b.wr(b.tim4, ARR, 3);
    b.wr(b.tim4, SMCR, SMS_EXT1 | TS_ITR0);
    b.tim4.itr(1, 0);                         // not selected
    EXPECT_EQ(b.rd(b.tim4, CNT), 0u);
    b.tim4.itr(0, 0);                         // counter not enabled
    EXPECT_EQ(b.rd(b.tim4, CNT), 0u);
    b.wr(b.tim4, CR1, CEN);
    // The same input at the same cycle now counts, so the two calls before were dropped for the
    // channel and for CEN, not for some other fault of the set-up.
    b.tim4.itr(0, 0);
    EXPECT_EQ(b.rd(b.tim4, CNT), 1u);
}

// ------------------------------------------------------------------------------------------------------------
// Output compare

// TIM1 channel 1, PWM mode 1, CCR1 = 10, ARR = 99, counting from t = 0.
struct Pwm1Case {
    const char* what;
    uint32_t ccer, bdtr;
    // driven says whether the timer drives the pin at all; inverted says whether an active OC1REF
    // shows as a low pin.
    bool driven, inverted;
};

void PrintTo(const Pwm1Case& c, std::ostream* os) { *os << c.what; }

class TimerPwm : public ::testing::TestWithParam<Pwm1Case> {};

TEST_P(TimerPwm, RefHighBelowCompareAndPinGatedByEnables)
{
    const auto& p = GetParam();
    Bench b;
    b.wr(b.tim1, ARR, 99);
    b.wr(b.tim1, CCMR1, oc_mode(PWM1));
    b.wr(b.tim1, CCR1, 10);
    b.wr(b.tim1, CCER, p.ccer);
    b.wr(b.tim1, BDTR, p.bdtr);
    b.wr(b.tim1, CR1, CEN);
    b.at(250);
    // OC1REF is the same in all four cases: the enables and the polarity act on the pin behind it.
    EXPECT_EQ(b.ref1, (std::vector<Edge>{{1, true, 0}, {1, false, 10}, {1, true, 100}, {1, false, 110},
                                         {1, true, 200}, {1, false, 210}}));
    EXPECT_EQ(b.tim1.output_driven(1), p.driven) << p.what;
    if (!p.driven) {
        EXPECT_FALSE(b.tim1.output(1));
        // Changes may still be told for a pin that is not driven, but none may show it high.
        for (const auto& e : b.out1) EXPECT_FALSE(e.level) << p.what;
        return;
    }
    // From cycle 10 on the pin changes at 10, 100, 110, 200 and 210. What is recorded at cycle 0
    // depends on the order of the set-up writes, so just the last two edges are compared.
    ASSERT_GE(b.out1.size(), 5u) << p.what;
    const size_t n = b.out1.size();
    // OC1REF falls at 210, so the pin goes low, or high when CC1P inverts it.
    EXPECT_EQ(b.out1[n - 1], (Edge{1, p.inverted, 210})) << p.what;
    EXPECT_EQ(b.out1[n - 2], (Edge{1, !p.inverted, 200})) << p.what;
}

INSTANTIATE_TEST_SUITE_P(Timer, TimerPwm,
                         ::testing::Values(Pwm1Case{"CC1E and MOE", CC1E, MOE, true, false},
                                           Pwm1Case{"CC1E, CC1P and MOE", CC1E | CC1P, MOE, true, true},
                                           Pwm1Case{"CC1E without MOE", CC1E, 0, false, false},
                                           Pwm1Case{"MOE without CC1E", 0, MOE, false, false}),
                         ktest::NamedByPrintTo());

TEST(Timer, MainOutputOffWithOssiDrivesIdleLevel)
{
    Bench b;
    b.wr(b.tim1, ARR, 99);
    b.wr(b.tim1, CCMR1, oc_mode(PWM1));
    b.wr(b.tim1, CCR1, 10);
    b.wr(b.tim1, CR2, 1u << 8);   // OIS1 = 1
    b.wr(b.tim1, CCER, CC1E);
    b.wr(b.tim1, BDTR, OSSI);
    b.wr(b.tim1, CR1, CEN);
    // At 50 OC1REF is already low, since CCR1 is 10. A high pin can therefore come just from the
    // idle level OIS1.
    b.at(50);
    EXPECT_TRUE(b.tim1.output_driven(1));
    EXPECT_TRUE(b.tim1.output(1));
}

// With automatic output enable MOE comes on at the first update. A pin that is only looked at (the chip catches
// the timer up before its listeners look) sees the channel driven from that update, although OC1REF does not
// change there.
TEST(Timer, AutomaticOutputEnableDrivesTheChannelFromTheUpdateWhenCaughtUp)
{
    // Declared before the bench, so it is destroyed after the timer that is linked to it.
    struct Routes final : TimerRoutes {
        std::vector<Edge> edges;
        void output(const Timer&, unsigned ch, bool level, Cycle when) override { edges.push_back({ch, level, when}); }
        Need output_need(const Timer&, unsigned) const override { return Need::EveryEdge; }
    } routes;
    Bench b;
    // The bench's own callbacks are removed, because a listener there would give the timer a
    // reason to plan events.
    b.tim1.on_oc_ref = nullptr;
    b.tim1.on_output = nullptr;
    b.tim1.link_outputs(routes);
    b.wr(b.tim1, ARR, 99);
    b.wr(b.tim1, CCMR1, oc_mode(PWM1));   // CCR1 = 0: OC1REF stays low
    b.wr(b.tim1, CCER, CC1E | CC1P);      // active low: the pin is high once driven
    b.wr(b.tim1, BDTR, AOE);
    b.wr(b.tim1, CR1, CEN);
    EXPECT_FALSE(b.tim1.output_driven(1));
    EXPECT_EQ(b.sched.next_any(), Scheduler::kNever) << "nothing is planned for a pin only looked at";
    b.at(250);
    // No event ran for the timer while time moved to 250, so it has to be told to work through the
    // updates at 100 and 200.
    b.tim1.catch_up(250);
    EXPECT_TRUE(b.tim1.output_driven(1));
    // The edge carries the cycle of the update, not that of the catch-up. OC1REF is low and CC1P
    // inverts it, so the pin goes high as MOE comes on.
    EXPECT_EQ(routes.edges, (std::vector<Edge>{{1, true, 100}}));   // from the first update on
}

// An output whose pin's listeners look only at its latest edges: nothing is planned for it, its edges since any
// moment are worked out from the pattern as the timer tells them to listeners at their time, and catching up
// tells only the last two periods (the whole ones before are jumped over), ending where the other does.
TEST(Timer, LatestEdgeOutputIsWorkedOutFromThePattern)
{
    struct Routes final : TimerRoutes {
        explicit Routes(Need n) : need(n) {}
        Need need;
        std::vector<Edge> edges;
        void output(const Timer&, unsigned ch, bool level, Cycle when) override { edges.push_back({ch, level, when}); }
        Need output_need(const Timer&, unsigned) const override { return need; }
    };
    // Links the routes before the first register write, so that set-up edges reach them too. ARR 9
    // and CCR3 4 make OC3REF fall at 4, 14, 24 and rise at 10, 20, 30.
    auto start = [](Bench& b, Routes& r, uint32_t ccer) {
        b.tim4.on_oc_ref = nullptr;
        b.tim4.on_output = nullptr;
        b.tim4.link_outputs(r);
        b.wr(b.tim4, ARR, 9);
        b.wr(b.tim4, CCR3, 4);
        b.wr(b.tim4, CCMR2, oc_mode(PWM1));
        b.wr(b.tim4, CCER, ccer);
        b.wr(b.tim4, CR1, CEN);
    };
    for (const uint32_t ccer : {CC3E, CC3E | (CC1P << 8)}) {
        SCOPED_TRACE(ccer == CC3E ? "active high" : "active low");
        // Two timers get the same set-up and differ in the declared need alone. The one told at
        // each edge's time is the reference for the one that works its edges out later.
        Routes every(TimerRoutes::Need::AtTime), latest(TimerRoutes::Need::Latest);
        Bench told, worked;
        start(told, every, ccer);
        start(worked, latest, ccer);
        EXPECT_EQ(worked.sched.next_any(), Scheduler::kNever) << "nothing is planned for latest-edge listeners";
        constexpr Cycle kEnd = 1000;
        told.at(kEnd);
        // Two edges per 10 cycles make about 200 in all. The check keeps the comparisons below
        // from passing on an empty reference.
        ASSERT_GT(every.edges.size(), 100u);

        // Sample by sample (as the board's sensor asks), across long stretches and with a moment repeated.
        Cycle since = 0;
        for (const Cycle when : {Cycle{3}, Cycle{7}, Cycle{10}, Cycle{11}, Cycle{14}, Cycle{14}, Cycle{15}, Cycle{23},
                                 Cycle{57}, Cycle{58}, Cycle{100}, Cycle{333}, Cycle{334}, Cycle{600}, Cycle{999}}) {
            // Room for five edges: in a longer stretch the latest five are wanted, in order of
            // time. From 100 to 333 there are 46 edges, and those at 310, 314, 320, 324 and 330
            // remain.
            std::array<Timer::OutputEdge, 5> out{};
            const auto n = worked.tim4.output_edges(3, since, when, out);
            ASSERT_TRUE(n.has_value());
            std::vector<Edge> expect, got;
            for (const Edge& e : every.edges)
                if (e.when > since && e.when <= when) expect.push_back(e);
            if (expect.size() > out.size()) expect.erase(expect.begin(), expect.end() - static_cast<std::ptrdiff_t>(out.size()));
            for (size_t i = 0; i < *n; ++i) got.push_back({3, out[i].level, out[i].when});
            EXPECT_EQ(got, expect) << "edges in (" << since << ", " << when << "]";
            since = when;
        }

        worked.at(kEnd);
        // at() alone leaves this timer behind, as it has no planned events; the catch-up must
        // bring it to the same cycle as the other.
        worked.tim4.catch_up(kEnd);
        EXPECT_LT(latest.edges.size(), 12u) << "the whole periods before the last two are jumped over";
        // Needed before the step back of four from end(), which would be invalid on a shorter
        // vector.
        ASSERT_GE(latest.edges.size(), 4u);
        // With the end at 1000 these are the edges at 984, 990, 994 and 1000.
        EXPECT_EQ(std::vector<Edge>(latest.edges.end() - 4, latest.edges.end()),
                  std::vector<Edge>(every.edges.end() - 4, every.edges.end()))
            << "two rises and two falls told as they came";
        // Jumping over whole periods must leave the same pin level, count and flags as running
        // through them.
        EXPECT_EQ(worked.tim4.output(3), told.tim4.output(3));
        EXPECT_EQ(worked.rd(worked.tim4, CNT), told.rd(told.tim4, CNT));
        EXPECT_EQ(worked.rd(worked.tim4, SR), told.rd(told.tim4, SR));
    }
}

TEST(Timer, GeneralPurposeOutputNeedsOnlyCcxe)
{
    Bench b;
    b.wr(b.tim4, ARR, 99);
    b.wr(b.tim4, CCMR1, oc_mode(PWM2));
    b.wr(b.tim4, CCR1, 10);
    b.wr(b.tim4, CCER, CC1E);
    b.wr(b.tim4, CR1, CEN);
    b.at(5);
    EXPECT_FALSE(b.tim4.output(1));   // PWM2: inactive below the compare value
    b.at(15);
    // A high pin shows that TIM4 drives its output without any write to BDTR, a register it does
    // not have.
    EXPECT_TRUE(b.tim4.output(1));
}

// Compare modes, TIM4 channel 1, CCR1 = 3, ARR = 9: OC1REF after each of the first 12 counts (the first 10-count
// period ends on count 10, where the counter wraps to 0).
struct ModeCase {
    uint32_t mode;
    // ref[k - 1] is the level after k counts, so the first entry belongs to count 1 and not to the
    // start.
    std::array<bool, 12> ref;
};

void PrintTo(const ModeCase& c, std::ostream* os)
{
    static const char* const kModes[] = {"frozen",         "active on match", "inactive on match", "toggle",
                                         "force inactive", "force active",    "PWM1",              "PWM2"};
    *os << "OC1M " << c.mode << " " << (c.mode < 8 ? kModes[c.mode] : "?");
}

class TimerCompareMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(TimerCompareMode, RefFollowsMode)
{
    const auto& p = GetParam();
    Bench b;
    b.wr(b.tim4, ARR, 9);
    b.wr(b.tim4, CCMR1, oc_mode(p.mode));
    b.wr(b.tim4, CCR1, 3);
    b.wr(b.tim4, CR1, CEN);
    // Goes one count at a time and looks at the level at each, so a change that comes one count
    // early or late is caught.
    for (unsigned k = 1; k <= 12; ++k) {
        b.at(k);
        EXPECT_EQ(b.tim4.oc_ref(1), p.ref[k - 1]) << "mode " << p.mode << " count " << k;
    }
    // The match sets the flag in each of these modes, even where the frozen or forced reference
    // does not move.
    EXPECT_EQ(b.rd(b.tim4, SR) & CC1IF, CC1IF);
}

constexpr bool H = true, L = false;
// In the PWM1 row the first two entries are counts 1 and 2, below CCR1 3. The tenth is the wrap to
// 0, where the output goes high again.
INSTANTIATE_TEST_SUITE_P(Timer, TimerCompareMode,
                         ::testing::Values(ModeCase{0, {L, L, L, L, L, L, L, L, L, L, L, L}},    // frozen
                                           ModeCase{1, {L, L, H, H, H, H, H, H, H, H, H, H}},    // active on match
                                           ModeCase{3, {L, L, H, H, H, H, H, H, H, H, H, H}},    // toggle, once per period
                                           ModeCase{4, {L, L, L, L, L, L, L, L, L, L, L, L}},    // force inactive
                                           ModeCase{5, {H, H, H, H, H, H, H, H, H, H, H, H}},    // force active
                                           ModeCase{6, {H, H, L, L, L, L, L, L, L, H, H, H}},    // PWM1: CNT < 3
                                           ModeCase{7, {L, L, H, H, H, H, H, H, H, L, L, L}}),   // PWM2
                         ktest::NamedByPrintTo());

TEST(Timer, ToggleFlipsOncePerPeriod)
{
    Bench b;
    b.wr(b.tim4, ARR, 9);
    b.wr(b.tim4, CCMR1, oc_mode(3));
    b.wr(b.tim4, CCR1, 3);
    b.wr(b.tim4, CR1, CEN);
    b.at(35);
    // Matches come at count 3 of each 10-cycle period. The wrap to 0 does not flip the reference,
    // so a full output cycle takes two periods.
    EXPECT_EQ(b.ref4, (std::vector<Edge>{{1, true, 3}, {1, false, 13}, {1, true, 23}, {1, false, 33}}));
}

TEST(Timer, ClearingComparePreloadAppliesPendingValueAtOnce)
{
    Bench b;   // the set-up order of the firmware's TIM1 channel 1
    b.wr(b.tim1, ARR, 99);
    b.wr(b.tim1, EGR, UG);
    b.wr(b.tim1, CCMR1, OC_PE);
    b.wr(b.tim1, CCMR1, OC_PE | oc_mode(PWM1));
    // OC_PE is already set, so 10 stays in the preload register; no update follows that could load
    // it.
    b.wr(b.tim1, CCR1, 10);
    EXPECT_FALSE(b.tim1.oc_ref(1));   // buffered: active compare still 0
    b.wr(b.tim1, CCMR1, oc_mode(PWM1));
    // Clearing OC_PE puts 10 in force without an update. The stopped counter stands at 0, below
    // 10, so the reference rises at cycle 0.
    EXPECT_TRUE(b.tim1.oc_ref(1));
    b.wr(b.tim1, CR1, CEN);
    b.at(20);
    EXPECT_EQ(b.ref1, (std::vector<Edge>{{1, true, 0}, {1, false, 10}}));
}

TEST(Timer, OcRefTrgoPulsesOnRisingEdge)
{
    Bench b;
    b.wr(b.tim1, ARR, 99);
    b.wr(b.tim1, CCMR1, oc_mode(PWM1));
    b.wr(b.tim1, CCR1, 10);
    b.at(5);
    b.wr(b.tim1, CR2, MMS_OC1REF);   // OC1REF already high: that is a rising edge of TRGO
    b.wr(b.tim1, CR1, CEN);
    b.at(250);
    // The counter starts at cycle 5, so OC1REF rises again at 105 and 205. Its falls at 15, 115
    // and 215 give no pulse.
    EXPECT_EQ(b.trgo1, (std::vector<Cycle>{5, 105, 205}));
}

// ------------------------------------------------------------------------------------------------------------
// Scheduling

TEST(Timer, FirmwareSetupCostsTwoEventsPerPeriod)
{
    Bench b;
    b.wr(b.tim1, ARR, 3589);
    b.wr(b.tim1, CCMR1, oc_mode(PWM1));
    b.wr(b.tim1, CCR1, 10);
    b.wr(b.tim1, CR2, MMS_UPDATE);
    b.wr(b.tim1, CCER, CC1E);
    b.wr(b.tim1, BDTR, MOE);
    b.wr(b.tim1, CR1, CEN);
    // Read after the set-up, so that the events it may have cost do not count against the limit.
    const uint64_t before = b.sched.executed();
    b.at(1000 * 3590 + 5);
    // A period needs one event for the fall of OC1REF and one for the overflow, where the rise and
    // the update coincide. 1000 periods make 2000, and the limit leaves one to spare.
    EXPECT_LE(b.sched.executed() - before, 2001u);
    EXPECT_EQ(b.trgo1.size(), 1000u);
    EXPECT_EQ(b.sched.next_wake(), 1000u * 3590 + 10);   // the OC1REF edge is a conversion trigger
}

TEST(Timer, PureOutputEventsDoNotWakeTheCpu)
{
    Bench b;
    b.tim4.on_oc_ref = nullptr;   // only the pin listens
    b.wr(b.tim4, ARR, 99);
    b.wr(b.tim4, CCMR1, oc_mode(PWM1));
    b.wr(b.tim4, CCR1, 10);
    b.wr(b.tim4, CCER, CC1E);
    b.wr(b.tim4, CR1, CEN);
    // An event still has to be planned for the pin at cycle 10, but it must not count as a reason
    // to wake the CPU. With a listener on OC1REF, as in the test before, the same edge does count.
    EXPECT_EQ(b.sched.next_wake(), Scheduler::kNever);
    EXPECT_EQ(b.sched.next_any(), 10u);
    b.at(250);
    EXPECT_EQ(b.out4.back(), (Edge{1, false, 210}));
}

// ------------------------------------------------------------------------------------------------------------
// Register map

TEST(Timer, RegistersTheGeneralPurposeTimerLacksAreRejected)
{
    Bench b;
    // Both directions must refuse these offsets: read gives no value and write returns false.
    for (uint32_t off : {RCR, BDTR, DMAR, 0x50u, 0x3FCu}) {
        EXPECT_FALSE(b.tim4.read(off, 4).has_value()) << std::hex << off;
        EXPECT_FALSE(b.tim4.write(off, 0, 4)) << std::hex << off;
    }
    EXPECT_TRUE(b.tim1.read(RCR, 4).has_value());
    EXPECT_TRUE(b.tim1.read(BDTR, 4).has_value());
    EXPECT_TRUE(b.tim4.write(DCR, 0x0105, 4));
    EXPECT_EQ(b.rd(b.tim4, DCR), 0x0105u);
    EXPECT_FALSE(b.tim4.read(CNT, 2).has_value());   // word access only
}

TEST(Timer, ReservedBitsReadZero)
{
    Bench b;
    b.wr(b.tim4, CR2, 0xFFFFFFFF);
    EXPECT_EQ(b.rd(b.tim4, CR2), 0xF8u);   // CCDS, MMS, TI1S
    b.wr(b.tim4, CCER, 0xFFFFFFFF);
    // 0xB per channel: bits 0, 1 and 3 can be written and bit 2 reads 0. TIM1 keeps bit 2 for
    // channels 1 to 3 and has just two bits for channel 4, hence 0x3FFF below.
    EXPECT_EQ(b.rd(b.tim4, CCER), 0xBBBBu);
    b.wr(b.tim1, CCER, 0xFFFFFFFF);
    EXPECT_EQ(b.rd(b.tim1, CCER), 0x3FFFu);
    b.wr(b.tim4, CNT, 0x12345);
    // The counter is 16 bits wide, so the upper half of the written word is dropped.
    EXPECT_EQ(b.rd(b.tim4, CNT), 0x2345u);
    b.wr(b.tim4, EGR, 0xFF);
    EXPECT_EQ(b.rd(b.tim4, EGR), 0u);
}

TEST(Timer, LockFieldIsWriteOnce)
{
    Bench b;
    b.wr(b.tim1, BDTR, 1u << 8 | 0x20);   // LOCK level 1, DTG 0x20
    b.wr(b.tim1, BDTR, MOE);              // LOCK and DTG stay; MOE is free
    // The second write holds zeros in LOCK and DTG, yet both keep their first values: 0x8000 |
    // 0x100 | 0x20 = 0x8120.
    EXPECT_EQ(b.rd(b.tim1, BDTR), MOE | 1u << 8 | 0x20);
}

TEST(Timer, UnmodelledFeatureIsReportedOnce)
{
    Bench b;
    b.wr(b.tim1, CR1, DIR);
    // DIR is still set in the second write; neither a new entry nor a higher count may come of it.
    b.wr(b.tim1, CR1, DIR | CEN);
    ASSERT_EQ(b.diag.entries().size(), 1u);
    const Diagnostic& d = b.diag.entries()[0];
    EXPECT_EQ(d.source, "TIM1");
    EXPECT_EQ(d.kind, diag::UnmodelledField);
    EXPECT_EQ(d.count, 1u);
    // rfind from position 0 finds a match at the very start alone, which makes this a test for the
    // prefix and leaves the rest of the text free.
    EXPECT_EQ(d.detail.rfind("CR1.DIR=1", 0), 0u) << d.detail;
    EXPECT_EQ(b.tim1.gaps(), static_cast<uint32_t>(TimerGap::DownCounting));
}

// ------------------------------------------------------------------------------------------------------------
// Peek and reset

TEST(Timer, PeekShowsTheCountAndFlagsDueWithoutBringingTheCounterUpToDate)
{
    Bench b;
    b.wr(b.tim4, ARR, 999);
    b.wr(b.tim4, CCR1, 100);   // frozen mode, no interrupt: the match only sets CC1IF, with no event of its own
    b.wr(b.tim4, CR1, CEN);
    // Kept to show that the peeks below neither add an event nor move the planned one.
    const Cycle next = b.sched.next_any();
    b.at(150);
    // Repeated, because a peek that changed the timer's state could give a different answer the
    // second time.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(b.tim4.peek(CNT, 4), 150u);
        EXPECT_EQ(b.tim4.peek(SR, 4), CC1IF) << "the match is due";
    }
    EXPECT_EQ(b.sched.next_any(), next) << "peeks plan nothing";
    b.at(160);
    EXPECT_EQ(b.tim4.peek(CNT, 4), 160u);
    EXPECT_EQ(b.rd(b.tim4, SR), CC1IF) << "the read agrees with the peeks";
    EXPECT_EQ(b.rd(b.tim4, CNT), 160u);
    b.wr(b.tim4, SR, ~CC1IF & 0xFFFF);
    EXPECT_EQ(b.tim4.peek(SR, 4), 0u);
    EXPECT_FALSE(b.tim4.peek(DMAR, 4).has_value());
}

TEST(Timer, ResetStopsTheCounterAndDropsOutputsTriggerLevelAndRequest)
{
    Bench b;
    std::vector<std::pair<bool, Cycle>> irq;
    b.tim1.on_irq = [&](bool a, Cycle w) { irq.emplace_back(a, w); };
    b.wr(b.tim1, ARR, 99);
    b.wr(b.tim1, CCMR1, oc_mode(PWM1));
    b.wr(b.tim1, CCR1, 50);
    b.wr(b.tim1, CCER, CC1E);
    b.wr(b.tim1, BDTR, MOE);
    b.wr(b.tim1, CR2, MMS_OC1REF);
    b.wr(b.tim1, DIER, UIF);
    b.wr(b.tim1, CR1, CEN);
    // The count is 20 here, below CCR1 50, so the output and the reference are high and the reset
    // has something to drop.
    b.at(120);                  // past one update (UIF set) and into the next period, OC1 high
    ASSERT_EQ(irq.size(), 1u);
    ASSERT_TRUE(b.tim1.output(1));
    ASSERT_TRUE(b.tim1.oc_ref(1));
    b.out1.clear();
    b.ref1.clear();
    b.tim1.reset();
    // The reset must tell its listeners about each line it drops, at the current cycle; otherwise
    // they would go on with a high level.
    EXPECT_EQ(b.out1, (std::vector<Edge>{{1, false, 120}}));
    EXPECT_EQ(b.ref1, (std::vector<Edge>{{1, false, 120}}));
    EXPECT_EQ(irq.back(), (std::pair<bool, Cycle>{false, 120}));
    EXPECT_FALSE(b.tim1.output_driven(1));
    EXPECT_EQ(b.sched.next_any(), Scheduler::kNever) << "nothing left to count";
    // Peeked rather than read, so that the check itself does not bring the timer up to date.
    for (uint32_t off : {CR1, CR2, DIER, SR, CCMR1, CCER, CNT, PSC, ARR, CCR1, BDTR})
        EXPECT_EQ(b.tim1.peek(off, 4), 0u) << std::hex << off;
    b.at(1000);
    EXPECT_EQ(b.rd(b.tim1, CNT), 0u);
    // LOCK may be written again after a reset.
    b.wr(b.tim1, BDTR, 1u << 8);
    // Ignored, since LOCK has been written once; the level stays at 1 until the reset below.
    b.wr(b.tim1, BDTR, 2u << 8);
    EXPECT_EQ(b.rd(b.tim1, BDTR), 1u << 8);
    b.tim1.reset();
    b.wr(b.tim1, BDTR, 2u << 8);
    EXPECT_EQ(b.rd(b.tim1, BDTR), 2u << 8);
}

TEST(Timer, OnlyTheUpdateInterruptReachesTim1sLine)
{
    Bench b;
    std::vector<std::pair<bool, Cycle>> irq;
    b.tim1.on_irq = [&](bool a, Cycle w) { irq.emplace_back(a, w); };
    b.wr(b.tim1, ARR, 99);
    b.wr(b.tim1, CCR1, 10);
    b.wr(b.tim1, DIER, CC1IF);   // TIM1_CC is another interrupt line, not modelled
    b.wr(b.tim1, CR1, CEN);
    b.at(50);
    EXPECT_EQ(b.rd(b.tim1, SR) & CC1IF, CC1IF);
    EXPECT_TRUE(irq.empty());
    ASSERT_EQ(b.diag.entries().size(), 1u);
    EXPECT_EQ(b.diag.entries()[0].detail.rfind("DIER.CC1IE=1", 0), 0u) << b.diag.entries()[0].detail;
    // CC1IF is still set in SR at this point. The request must nevertheless wait for the update at
    // 100, so the list holds a single entry.
    b.wr(b.tim1, DIER, CC1IF | UIF);
    b.at(100);
    EXPECT_EQ(irq, (std::vector<std::pair<bool, Cycle>>{{true, 100}}));
}

}  // namespace
}  // namespace ksim

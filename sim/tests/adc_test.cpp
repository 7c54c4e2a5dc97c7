// ADC1/ADC2 and common-block model: timing, flags, dual regular simultaneous mode, overrun, set-up writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "periph/adc.h"
#include "periph_bench.h"

using namespace ksim;

namespace {

// Register offsets and bits as the reference manual names them: per converter...
constexpr uint32_t SR = 0x00, CR1 = 0x04, CR2 = 0x08, SMPR2 = 0x10, HTR = 0x24, LTR = 0x28, SQR1 = 0x2C,
                   SQR3 = 0x34, DR = 0x4C;
// ... and in the common block (ADC1 base + 0x300).
constexpr uint32_t CSR = 0x00, CCR = 0x04, CDR = 0x08;

// SR
constexpr uint32_t SR_EOC = 1u << 1, SR_STRT = 1u << 4, SR_OVR = 1u << 5;
// CR1
constexpr uint32_t CR1_EOCIE = 1u << 5, CR1_SCAN = 1u << 8, CR1_RES_POS = 24, CR1_OVRIE = 1u << 26;
// CR2
constexpr uint32_t CR2_ADON = 1u << 0, CR2_CONT = 1u << 1, CR2_EOCS = 1u << 10, CR2_ALIGN = 1u << 11,
                   CR2_EXTSEL_POS = 24, CR2_EXTEN_POS = 28, CR2_SWSTART = 1u << 30;
// SQR1
constexpr uint32_t SQR1_L_POS = 20;
// CCR
constexpr uint32_t CCR_MULTI = 0x1Fu, CCR_ADCPRE_POS = 16, CCR_TSVREFE = 1u << 23;
constexpr uint32_t MULTI_DUAL_REG_SIMULT = 0x06;

// The offsets in the tests are multiples of this, so it must agree with the ADCPRE value 1 that
// both set-up helpers write to CCR.
constexpr Cycle kAdcClk = 8;       // APB2 /2 and ADCPRE /4: 8 core cycles per ADC clock
constexpr Cycle kOnAt = 16;        // when the benches switch the converters on
constexpr Cycle kTstab = 504;      // 3 us at 168 MHz
// Cycle 520, the first at which a trigger is accepted. It is a multiple of 8 and so lies on an ADC
// clock edge itself.
constexpr Cycle kReady = kOnAt + kTstab;

// One change of an interrupt line: its new level and the cycle it happened.
struct Edge { bool active; Cycle when; };
// One call of a converter's analog source: the channel asked for and the cycle of sampling.
struct Sample { unsigned ch; Cycle when; };

// Two converters and the common block on the bench (APB2 /2), with their samples and interrupt lines recorded.
struct Bench : ktest::PeriphBench {
    Adc adc1{"ADC1", 1, clock, sched, clocks};
    Adc adc2{"ADC2", 2, clock, sched, clocks};
    // Declared after the converters because its constructor takes them, and members are built in
    // the order of declaration.
    AdcCommon common{adc1, adc2, nullptr, clocks};

    // Looked up at the moment of sampling, so a test may change an entry between two triggers and
    // the next conversion sees the new value.
    uint16_t code[19] = {};            // what each channel reads
    std::vector<Sample> samples1, samples2;
    // `irq1` and `irq2` hold each converter's own request, `line` the shared one that the common
    // block drives. Comparing them tells which converter caused an edge.
    std::vector<Edge> irq1, irq2, line;

    Bench()
    {
        clock.set_hz(168'000'000, 0);
        // The casts give the braced list a single element type; without them the loop could not
        // deduce one from three different classes.
        for (Peripheral* p : {static_cast<Peripheral*>(&adc1), static_cast<Peripheral*>(&adc2),
                              static_cast<Peripheral*>(&common)})
            p->attach(diag);   // the bench's diagnostics: what the three blocks report
        // The callbacks hold `this`, so a Bench has to stay where it was built. The modulo keeps
        // the index inside the 19 entries.
        adc1.analog = [this](unsigned ch, Cycle t) { samples1.push_back({ch, t}); return code[ch % 19]; };
        adc2.analog = [this](unsigned ch, Cycle t) { samples2.push_back({ch, t}); return code[ch % 19]; };
        adc1.on_irq = [this](bool a, Cycle t) { irq1.push_back({a, t}); };
        adc2.on_irq = [this](bool a, Cycle t) { irq2.push_back({a, t}); };
        common.on_irq = [this](bool a, Cycle t) { line.push_back({a, t}); };
    }

    // What the firmware's set-up and start step leave in the registers.
    void firmware_setup()
    {
        // Configuration comes first and ADON last: the model counts set-up writes made while a
        // converter is on, and the first test expects that count to be 0.
        wr(adc1, CR1, 0);
        wr(adc1, CR2, CR2_EOCS | (uint32_t{static_cast<uint8_t>(AdcTrigger::Tim1Cc1)} << CR2_EXTSEL_POS) |
                   (1u << CR2_EXTEN_POS));
        wr(adc1, SQR3, 1);
        wr(adc1, SMPR2, 0);
        wr(common, CCR, MULTI_DUAL_REG_SIMULT | (1u << CCR_ADCPRE_POS));
        wr(adc2, CR1, 0);
        // ADC2 gets no EXTEN bits, so no timer edge starts it directly; it converts when the
        // common block starts it along with ADC1. Its EOCIE stays clear as well, which is why its
        // results go unnoticed unless a test looks at them.
        wr(adc2, CR2, CR2_EOCS);
        wr(adc2, SQR3, 2);
        wr(adc2, SMPR2, 0);
        // Both converters go on at this cycle, so their stabilisation ends together at kReady.
        at(kOnAt);
        set(adc1, CR2, CR2_ADON);
        set(adc2, CR2, CR2_ADON);
        set(adc1, CR1, CR1_EOCIE);
    }
    // ADC1 alone, independent mode, started by SWSTART.
    void single_setup(uint32_t cr1 = 0, uint32_t cr2 = 0)
    {
        wr(common, CCR, 1u << CCR_ADCPRE_POS);
        wr(adc1, CR1, cr1);
        wr(adc1, CR2, cr2);
        wr(adc1, SQR3, 1);
        at(kOnAt);
        set(adc1, CR2, CR2_ADON);
        // Leaves the bench at the end of tSTAB, so a test can set SWSTART at once. The conversion
        // then starts at edge_after(kReady), cycle 528.
        at(kReady);
    }
    void edge(bool rising, Cycle t, AdcTrigger src = AdcTrigger::Tim1Cc1)
    {
        // Time moves to `t` before the trigger is delivered, so a conversion that is due to end by
        // then has done so and its flags are up to date.
        at(t);
        common.trigger(src, rising, t);
    }
    // The first ADC clock edge strictly after `t`: 523 gives 528, and 520, itself on an edge,
    // gives 528 as well. The tests use it to predict when a conversion starts.
    static Cycle edge_after(Cycle t) { return (t / kAdcClk + 1) * kAdcClk; }
};

// Follows one trigger through to the shared interrupt line. With t = 523 the start edge is 528,
// sampling ends 3 ADC clocks later at 552, and EOC comes after 12 more at 648.
TEST(Adc, FirmwareTriggerEndsBothConversions15AdcClocksAfterStartEdge)
{
    Bench b;
    b.code[1] = 0x123;
    b.code[2] = 0x456;
    b.firmware_setup();
    const Cycle t = kReady + 3;                  // off an ADC clock edge
    const Cycle start = Bench::edge_after(t);
    const Cycle eoc = start + 15 * kAdcClk;
    b.edge(true, t);

    // Looking one cycle before the end and again at the end pins EOC to an exact cycle. STRT is
    // already set at the first look.
    b.at(eoc - 1);
    EXPECT_EQ(b.adc1.status() & SR_EOC, 0u);
    EXPECT_EQ(b.adc2.status() & SR_EOC, 0u);
    EXPECT_NE(b.adc1.status() & SR_STRT, 0u);
    EXPECT_NE(b.adc2.status() & SR_STRT, 0u);
    b.at(eoc);
    EXPECT_NE(b.adc1.status() & SR_EOC, 0u);
    EXPECT_NE(b.adc2.status() & SR_EOC, 0u);

    ASSERT_EQ(b.samples1.size(), 1u);
    ASSERT_EQ(b.samples2.size(), 1u);
    EXPECT_EQ(b.samples1[0].ch, 1u);
    EXPECT_EQ(b.samples2[0].ch, 2u);
    EXPECT_EQ(b.samples1[0].when, start + 3 * kAdcClk);
    EXPECT_EQ(b.samples2[0].when, start + 3 * kAdcClk);

    ASSERT_EQ(b.irq1.size(), 1u);
    EXPECT_TRUE(b.irq1[0].active);
    EXPECT_EQ(b.irq1[0].when, eoc);
    EXPECT_TRUE(b.irq2.empty());                  // ADC2's EOCIE is clear
    // Both converters finish in the same cycle, yet the shared line shows one edge, because ADC1
    // alone has its request enabled.
    ASSERT_EQ(b.line.size(), 1u);
    EXPECT_TRUE(b.line[0].active);
    EXPECT_EQ(b.line[0].when, eoc);
    // CDR joins both results in one word, with ADC2's in the upper half and ADC1's in the lower.
    EXPECT_EQ(Bench::rd(b.common, CDR), (0x456u << 16) | 0x123u);
    EXPECT_EQ(b.common.stats().setup_writes_while_on, 0u);
    EXPECT_EQ(b.adc1.stats().setup_writes_while_on, 0u);
}

TEST(Adc, ReadingDrClearsEocAndDropsRequest)
{
    Bench b;
    b.code[1] = 0x7A5;
    b.firmware_setup();
    b.edge(true, kReady);
    // Past the end of the conversion: start 528 plus 120 cycles is 648, and this is 680.
    b.at(kReady + 20 * kAdcClk);
    ASSERT_TRUE(b.common.irq_active());
    const Cycle read_at = kReady + 30 * kAdcClk;
    b.at(read_at);
    EXPECT_EQ(Bench::rd(b.adc1, DR), 0x7A5u);     // 12-bit right-aligned, upper bits 0
    EXPECT_EQ(b.adc1.status() & SR_EOC, 0u);
    EXPECT_FALSE(b.adc1.irq_active());
    // The first entry is the rise at the end of conversion, the second the fall. The fall must
    // carry the cycle of the DR read, 760.
    ASSERT_EQ(b.line.size(), 2u);
    EXPECT_FALSE(b.line[1].active);
    EXPECT_EQ(b.line[1].when, read_at);
}

TEST(Adc, CodeAboveTwelveBitsIsClipped)
{
    Bench b;
    // The analog source returns 16 bits, so it can exceed what the converter can express; nothing
    // above bit 11 may reach DR.
    b.code[1] = 0xFFFF;
    b.single_setup();
    Bench::set(b.adc1, CR2, CR2_SWSTART);
    b.at(kReady + 20 * kAdcClk);
    EXPECT_EQ(Bench::rd(b.adc1, DR), 0x0FFFu);
}

TEST(Adc, TriggerEdgeAndSourceSelection)
{
    struct Case { uint32_t exten; AdcTrigger src; bool rising; bool converts; };
    // EXTEN 0 ignores both edges, 1 takes rising, 2 falling and 3 both. The last row sends an edge
    // of the right polarity from a source that EXTSEL does not select.
    const Case cases[] = {
        {1, AdcTrigger::Tim1Cc1, true, true},  {1, AdcTrigger::Tim1Cc1, false, false},
        {2, AdcTrigger::Tim1Cc1, true, false}, {2, AdcTrigger::Tim1Cc1, false, true},
        {3, AdcTrigger::Tim1Cc1, true, true},  {3, AdcTrigger::Tim1Cc1, false, true},
        {0, AdcTrigger::Tim1Cc1, true, false}, {1, AdcTrigger::Tim1Cc2, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "EXTEN " << c.exten << " src " << static_cast<int>(c.src)
                                        << (c.rising ? " rising" : " falling"));
        // A new bench for each row, so that counters and flags start from zero and time from the
        // beginning.
        Bench b;
        b.single_setup(0, CR2_EOCS | (c.exten << CR2_EXTEN_POS));   // EXTSEL 0: TIM1 CC1
        b.edge(c.rising, kReady, c.src);
        b.at(kReady + 20 * kAdcClk);
        EXPECT_EQ(b.adc1.stats().conversions, c.converts ? 1u : 0u);
        EXPECT_EQ((b.adc1.status() & SR_EOC) != 0, c.converts);
    }
}

TEST(Adc, TriggerIgnoredWhileOffOrStabilising)
{
    struct Case {
        // `counter` points to the Stats member that has to go up. It is null in the row where the
        // trigger is accepted, and that row expects no diagnostics at all.
        const char* what; bool on; Cycle trigger_at; uint64_t Adc::Stats::*counter; std::string_view kind; bool converts;
    };
    // The two rows with the converters on lie one cycle apart: a trigger at 519 is refused and one
    // at 520 is taken, so the boundary itself counts as stable.
    const Case cases[] = {
        {"off", false, kReady, &Adc::Stats::triggers_off, adc_diag::TriggerOff, false},
        {"within tSTAB", true, kReady - 1, &Adc::Stats::triggers_unstable, adc_diag::TriggerUnstable, false},
        {"after tSTAB", true, kReady, nullptr, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bench b;
        b.firmware_setup();
        // Both converters have to go off. If ADC2 stayed on, the row would no longer show master
        // and slave refused for the same reason.
        if (!c.on) {
            Bench::wr(b.adc1, CR2, Bench::rd(b.adc1, CR2) & ~CR2_ADON);
            Bench::wr(b.adc2, CR2, Bench::rd(b.adc2, CR2) & ~CR2_ADON);
        }
        b.edge(true, c.trigger_at);
        b.at(c.trigger_at + 20 * kAdcClk);
        EXPECT_EQ(b.adc1.stats().conversions, c.converts ? 1u : 0u);
        EXPECT_EQ(b.adc2.stats().conversions, c.converts ? 1u : 0u);
        EXPECT_EQ(b.line.empty(), !c.converts);
        if (c.counter) {
            EXPECT_EQ(b.adc1.stats().*c.counter, 1u);
            EXPECT_EQ(b.diag.count("ADC1", c.kind), 1u);
            // The slave is refused for the same reason: the master does not start it.
            EXPECT_EQ(b.diag.count("ADC_COMMON", adc_diag::SlaveMissed), 0u);
        } else {
            EXPECT_TRUE(b.diag.entries().empty());
        }
    }
}

TEST(Adc, AdonClearedDuringConversionAbortsIt)
{
    Bench b;
    b.firmware_setup();
    b.edge(true, kReady);
    // Cycle 560 lies after sampling (552) and before the end (648), so ADON is cleared while the
    // bits are being converted.
    b.at(kReady + 5 * kAdcClk);
    Bench::wr(b.adc1, CR2, Bench::rd(b.adc1, CR2) & ~CR2_ADON);
    b.at(kReady + 40 * kAdcClk);
    EXPECT_EQ(b.adc1.stats().conversions, 0u);
    EXPECT_EQ(b.adc1.status() & SR_EOC, 0u);
    EXPECT_EQ(b.adc2.stats().conversions, 1u);    // the slave runs on
    EXPECT_FALSE(b.adc1.converting());
}

TEST(Adc, UnreadSlaveOverrunsOnSecondConversionAndThenIgnoresTriggers)
{
    Bench b;
    b.firmware_setup();
    // Far longer than one conversion, so each has ended before the next trigger. It is not a
    // multiple of 8, so the three triggers fall at different points within an ADC clock.
    const Cycle quarter = 3590;
    // ADC1 is read in each round and ADC2 never. Round 0 leaves ADC2's EOC set, round 1 ends on
    // top of it and sets OVR, and in round 2 ADC2 refuses to start because OVR is still set.
    for (unsigned i = 0; i < 3; ++i) {
        b.code[1] = static_cast<uint16_t>(0x100 + i);
        b.code[2] = static_cast<uint16_t>(0x200 + i);
        const Cycle t = kReady + i * quarter;
        b.edge(true, t);
        b.at(t + 20 * kAdcClk);
        EXPECT_EQ(Bench::rd(b.adc1, DR), 0x100u + i) << "conversion " << i;   // the handler reads ADC1
        if (i == 1) {
            EXPECT_NE(b.adc2.status() & SR_OVR, 0u);
            EXPECT_EQ(b.adc2.data(), 0x201u);   // the newer result replaces the unread one
            // CSR shows ADC1's flags in its low byte and ADC2's eight bits higher, so the shifted
            // masks address the slave.
            const uint32_t csr = Bench::rd(b.common, CSR);
            EXPECT_NE(csr & (SR_OVR << 8), 0u);
            EXPECT_NE(csr & (SR_EOC << 8), 0u);
            EXPECT_EQ(csr & SR_OVR, 0u);
        }
    }
    EXPECT_EQ(b.adc1.stats().conversions, 3u);
    EXPECT_EQ(b.adc1.status() & SR_OVR, 0u);
    // One fewer than ADC1. The refused third trigger is counted twice, by ADC2 as triggers_overrun
    // and by the common block as slave_missed.
    EXPECT_EQ(b.adc2.stats().conversions, 2u);
    EXPECT_EQ(b.adc2.stats().overruns, 1u);
    EXPECT_EQ(b.adc2.stats().triggers_overrun, 1u);
    EXPECT_EQ(b.common.stats().slave_missed, 1u);
    EXPECT_EQ(b.diag.count("ADC2", adc_diag::Overrun), 1u);
    EXPECT_EQ(b.diag.count("ADC2", adc_diag::TriggerOverrun), 1u);
    EXPECT_EQ(b.diag.count("ADC_COMMON", adc_diag::SlaveMissed), 1u);
    EXPECT_TRUE(b.irq2.empty());                  // OVRIE clear: no request from ADC2

    // Clearing OVR alone lets the next trigger through; EOC still set, so it overruns again.
    Bench::wr(b.adc2, SR, ~SR_OVR);
    b.edge(true, kReady + 3 * quarter);
    b.at(kReady + 3 * quarter + 20 * kAdcClk);
    // The fourth trigger gives ADC2 its third conversion. No one read DR in between, so the
    // overrun count rises with it.
    EXPECT_EQ(b.adc2.stats().conversions, 3u);
    EXPECT_EQ(b.adc2.stats().overruns, 2u);
    EXPECT_EQ(b.diag.count("ADC2", adc_diag::Overrun), 2u);
    for (const auto& e : b.diag.entries()) EXPECT_EQ(e.pc, 0u) << e.kind << ": a converter's own events have no PC";
}

TEST(Adc, EocClearedBySoftwareAvoidsOverrun)
{
    Bench b;
    b.single_setup(CR1_EOCIE, CR2_EOCS);
    Bench::set(b.adc1, CR2, CR2_SWSTART);
    b.at(kReady + 20 * kAdcClk);
    ASSERT_TRUE(b.adc1.irq_active());
    // Clearing EOC through SR has to count as having taken the result, just as a DR read does;
    // otherwise the second conversion would set OVR.
    Bench::wr(b.adc1, SR, ~SR_EOC);                  // rc_w0: only EOC is cleared
    EXPECT_FALSE(b.adc1.irq_active());
    Bench::set(b.adc1, CR2, CR2_SWSTART);
    b.at(kReady + 40 * kAdcClk);
    EXPECT_EQ(b.adc1.stats().conversions, 2u);
    EXPECT_EQ(b.adc1.status() & SR_OVR, 0u);
    EXPECT_NE(b.adc1.status() & SR_STRT, 0u);        // writing 1 leaves flags alone
}

TEST(Adc, OverrunRaisesRequestWithOvrie)
{
    Bench b;
    b.firmware_setup();
    // ADC2 has OVRIE but not EOCIE, so its first conversion raises no request and the overrun at
    // the end of the second does.
    Bench::set(b.adc2, CR1, CR1_OVRIE);
    b.edge(true, kReady);
    b.at(kReady + 3000);
    EXPECT_TRUE(b.irq2.empty());
    b.edge(true, kReady + 3000);
    b.at(kReady + 3000 + 20 * kAdcClk);
    ASSERT_EQ(b.irq2.size(), 1u);
    EXPECT_TRUE(b.irq2[0].active);
}

TEST(Adc, ResolutionAndAlignment)
{
    struct Case { uint32_t res; bool left; uint16_t dr; unsigned clocks; };
    // The code 0xABC loses its low bits as the resolution falls: 10 bits give 0xABC >> 2 = 0x2AF,
    // 6 bits give 0x2A. Left alignment ends at bit 15 (0x2AF << 6 = 0xABC0), except that 6-bit
    // results end at bit 7 (0x2A << 2 = 0xA8). The length is 3 sampling clocks plus one per bit,
    // so 15, 13, 11 and 9.
    const Case cases[] = {
        {0, false, 0x0ABC, 15}, {0, true, 0xABC0, 15}, {1, false, 0x02AF, 13}, {1, true, 0xABC0, 13},
        {2, false, 0x00AB, 11}, {2, true, 0xAB00, 11}, {3, false, 0x002A, 9},  {3, true, 0x00A8, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "RES " << c.res << (c.left ? " left" : " right"));
        Bench b;
        b.code[1] = 0xABC;
        b.single_setup(c.res << CR1_RES_POS, c.left ? CR2_ALIGN : 0);
        Bench::set(b.adc1, CR2, CR2_SWSTART);
        const Cycle eoc = Bench::edge_after(kReady) + c.clocks * kAdcClk;
        b.at(eoc - 1);
        EXPECT_EQ(b.adc1.status() & SR_EOC, 0u);
        b.at(eoc);
        EXPECT_NE(b.adc1.status() & SR_EOC, 0u);
        EXPECT_EQ(Bench::rd(b.adc1, DR), c.dr);
    }
}

TEST(Adc, SamplingTimePerChannel)
{
    // Sampling time in ADC clocks, indexed by the SMP value.
    const unsigned cycles[8] = {3, 15, 28, 56, 84, 112, 144, 480};
    for (uint32_t smp = 0; smp < 8; ++smp) {
        SCOPED_TRACE(testing::Message() << "SMP " << smp);
        Bench b;
        b.single_setup();
        // Each channel has three bits in SMPR2, so channel 1, the one single_setup selects, starts
        // at bit 3.
        Bench::wr(b.adc1, SMPR2, smp << 3);          // SMP1
        Bench::set(b.adc1, CR2, CR2_SWSTART);
        const Cycle start = Bench::edge_after(kReady);
        // The 12 bits follow whatever the sampling time is: SMP 7 ends after 480 + 12 = 492 ADC
        // clocks.
        b.at(start + (cycles[smp] + 12) * kAdcClk);
        ASSERT_EQ(b.samples1.size(), 1u);
        EXPECT_EQ(b.samples1[0].when, start + cycles[smp] * kAdcClk);
        EXPECT_EQ(b.adc1.stats().conversions, 1u);
        EXPECT_EQ(b.adc1.status() & SR_EOC, SR_EOC);
    }
}

TEST(Adc, SwstartReadsSetUntilStartAndNeedsAdon)
{
    Bench b;
    b.single_setup();
    Bench::wr(b.adc1, CR2, CR2_SWSTART);             // ADON cleared by the same write: nothing starts
    EXPECT_EQ(Bench::rd(b.adc1, CR2) & CR2_SWSTART, 0u);
    EXPECT_EQ(b.adc1.stats().triggers_off, 1u);
    // Switching on again starts a new stabilisation time from this cycle; the earlier one does not
    // carry over. That is why the test waits for another kTstab.
    Bench::set(b.adc1, CR2, CR2_ADON);
    b.at(kReady + kTstab + 1);
    Bench::set(b.adc1, CR2, CR2_SWSTART);
    // The start request comes at cycle 1025 and the next ADC clock edge is 1032. In between,
    // SWSTART reads back as 1 because the conversion has yet to begin.
    EXPECT_NE(Bench::rd(b.adc1, CR2) & CR2_SWSTART, 0u);
    b.at(Bench::edge_after(kReady + kTstab + 1));
    EXPECT_EQ(Bench::rd(b.adc1, CR2) & CR2_SWSTART, 0u);
    EXPECT_NE(b.adc1.status() & SR_STRT, 0u);
}

TEST(Adc, ScanSequenceEocSelection)
{
    // `first_eoc_clocks` is the distance from the start edge to the first EOC: 15 for one
    // conversion, 30 for the whole sequence of two.
    struct Case { bool eocs; bool cont; uint64_t conversions; bool ovr; unsigned first_eoc_clocks; };
    const Case cases[] = {
        {false, false, 2, false, 30},   // EOC at the end of the sequence only, no overrun detection
        {true, false, 2, true, 15},     // EOC per conversion; unread first result -> overrun on the second
        {true, true, 2, true, 15},      // the overrun stops continuous conversion too
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "EOCS " << c.eocs << " CONT " << c.cont);
        Bench b;
        b.code[3] = 0x333;
        b.code[5] = 0x555;
        b.single_setup(CR1_SCAN, (c.eocs ? CR2_EOCS : 0) | (c.cont ? CR2_CONT : 0));
        // L holds the number of conversions less one.
        Bench::wr(b.adc1, SQR1, 1u << SQR1_L_POS);   // two conversions
        // Ranks take five bits each: channel 3 is first and channel 5 second.
        Bench::wr(b.adc1, SQR3, 3 | (5 << 5));
        Bench::set(b.adc1, CR2, CR2_SWSTART);
        const Cycle start = Bench::edge_after(kReady);
        b.at(start + c.first_eoc_clocks * kAdcClk - 1);
        EXPECT_EQ(b.adc1.status() & SR_EOC, 0u);
        b.at(start + c.first_eoc_clocks * kAdcClk);
        EXPECT_NE(b.adc1.status() & SR_EOC, 0u);
        // Long enough for several more rounds, so if the overrun failed to stop the continuous
        // row, it would show as extra conversions and samples.
        b.at(start + 200 * kAdcClk);
        EXPECT_EQ(b.adc1.stats().conversions, c.conversions);
        EXPECT_EQ((b.adc1.status() & SR_OVR) != 0, c.ovr);
        ASSERT_EQ(b.samples1.size(), 2u);
        EXPECT_EQ(b.samples1[0].ch, 3u);
        EXPECT_EQ(b.samples1[1].ch, 5u);
        // With or without an overrun, DR ends up holding the second result.
        EXPECT_EQ(b.adc1.data(), 0x555u);
        EXPECT_FALSE(b.adc1.converting());
    }
}

TEST(Adc, ContinuousWithoutScanRepeatsFirstRankWhileRead)
{
    Bench b;
    b.single_setup(0, CR2_EOCS | CR2_CONT);
    Bench::set(b.adc1, CR2, CR2_SWSTART);
    const Cycle start = Bench::edge_after(kReady);
    for (unsigned i = 1; i <= 4; ++i) {
        // Rounds follow each other without a gap, so the i-th one ends exactly i * 15 ADC clocks
        // after the start.
        b.at(start + i * 15 * kAdcClk);
        EXPECT_EQ(b.adc1.stats().conversions, i);
        // Read for its effect and not its value: it clears EOC, and without it the second
        // conversion would overrun and end the repetition.
        Bench::rd(b.adc1, DR);
    }
    EXPECT_EQ(b.adc1.status() & SR_OVR, 0u);
    EXPECT_TRUE(b.adc1.converting());
}

TEST(Adc, SetupWritesWhileOnAreAppliedAndCounted)
{
    struct Case {
        const char* what; bool common; uint32_t off; uint32_t bits; bool on; uint64_t counted;
    };
    // What counts is a change to how conversions are made (resolution, alignment, sampling time,
    // sequence length, clock) while the converter is on. The interrupt enable, the trigger edge
    // and TSVREFE may change at any time and are not counted.
    const Case cases[] = {
        {"CR1 RES while on", false, CR1, 1u << CR1_RES_POS, true, 1},
        {"CR1 RES while off", false, CR1, 1u << CR1_RES_POS, false, 0},
        {"CR1 EOCIE while on", false, CR1, CR1_EOCIE, true, 0},
        {"CR2 ALIGN while on", false, CR2, CR2_ALIGN, true, 1},
        {"CR2 EXTEN while on", false, CR2, 3u << CR2_EXTEN_POS, true, 0},
        {"SMPR2 while on", false, SMPR2, 7u << 3, true, 1},
        {"SQR1 L while on", false, SQR1, 1u << SQR1_L_POS, true, 1},
        {"CCR ADCPRE while on", true, CCR, 3u << CCR_ADCPRE_POS, true, 1},
        {"CCR ADCPRE while off", true, CCR, 3u << CCR_ADCPRE_POS, false, 0},
        {"CCR TSVREFE while on", true, CCR, CCR_TSVREFE, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bench b;
        b.single_setup();
        // ADC1 is the one converter that single_setup switches on, so this also makes the common
        // block see both as off.
        if (!c.on) Bench::wr(b.adc1, CR2, 0);
        Peripheral& p = c.common ? static_cast<Peripheral&>(b.common) : static_cast<Peripheral&>(b.adc1);
        Bench::set(p, c.off, c.bits);
        EXPECT_EQ(Bench::rd(p, c.off) & c.bits, c.bits);   // the hardware takes the write
        const uint64_t n = c.common ? b.common.stats().setup_writes_while_on : b.adc1.stats().setup_writes_while_on;
        EXPECT_EQ(n, c.counted);
    }
}

TEST(Adc, ResolutionChangedWhileOnTakesEffectAtNextConversion)
{
    Bench b;
    b.code[1] = 0xABC;
    b.single_setup();
    Bench::set(b.adc1, CR1, 1u << CR1_RES_POS);      // 10 bits
    Bench::set(b.adc1, CR2, CR2_SWSTART);
    // 3 sampling clocks plus 10 bits: the resolution written just before is the one in force at
    // this start.
    const Cycle eoc = Bench::edge_after(kReady) + 13 * kAdcClk;
    b.at(eoc);
    EXPECT_NE(b.adc1.status() & SR_EOC, 0u);
    EXPECT_EQ(Bench::rd(b.adc1, DR), 0x2AFu);
    EXPECT_EQ(b.adc1.stats().setup_writes_while_on, 1u);
}

TEST(Adc, SequenceWriteDuringConversionRestartsGroup)
{
    Bench b;
    b.code[1] = 0x111;
    b.code[5] = 0x555;
    b.single_setup();
    Bench::wr(b.adc1, SMPR2, 7u << 3);               // channel 1: 480 cycles
    Bench::set(b.adc1, CR2, CR2_SWSTART);
    // Cycle 1331, well inside the 480-clock sampling of channel 1 and off an ADC clock edge.
    const Cycle write_at = Bench::edge_after(kReady) + 100 * kAdcClk + 3;
    b.at(write_at);
    Bench::wr(b.adc1, SQR3, 5);                      // channel 5: 3 cycles
    // The group begins again on the next ADC clock edge, cycle 1336, with the new channel, so its
    // result is due 15 ADC clocks after that and not after the original start.
    const Cycle restart = Bench::edge_after(write_at);
    b.at(restart + 15 * kAdcClk);
    EXPECT_EQ(b.adc1.stats().sequence_restarts, 1u);
    EXPECT_EQ(b.adc1.stats().conversions, 1u);
    // The abandoned conversion never reached its sampling point, so channel 1 does not appear.
    ASSERT_EQ(b.samples1.size(), 1u);
    EXPECT_EQ(b.samples1[0].ch, 5u);
    EXPECT_EQ(Bench::rd(b.adc1, DR), 0x555u);
}

TEST(Adc, UnmodelledMultiModeStartsNothingAndIsCounted)
{
    Bench b;
    b.firmware_setup();
    const uint32_t ccr = Bench::rd(b.common, CCR);
    // Only the MULTI field changes; the prescaler is kept. Since the converters are on, the write
    // is counted as a set-up write.
    Bench::wr(b.common, CCR, (ccr & ~CCR_MULTI) | 0x07);   // dual interleaved
    EXPECT_FALSE(b.common.multi_mode_modelled());
    EXPECT_EQ(b.common.stats().setup_writes_while_on, 1u);
    b.edge(true, kReady);
    b.at(kReady + 40 * kAdcClk);
    // The trigger is counted by the common block and goes no further: in a mode the model lacks,
    // not even ADC1 converts.
    EXPECT_EQ(b.common.stats().unmodelled_mode_triggers, 1u);
    EXPECT_EQ(b.adc1.stats().conversions, 0u);
    EXPECT_EQ(b.adc2.stats().conversions, 0u);
}

TEST(Adc, SlaveOwnTriggerInDualModeStartsSlaveAlone)
{
    Bench b;
    b.firmware_setup();
    // ADC2 is given a trigger source of its own that ADC1 does not listen to, so the edge below
    // cannot start the master.
    Bench::set(b.adc2, CR2, (uint32_t{static_cast<uint8_t>(AdcTrigger::Tim2Cc2)} << CR2_EXTSEL_POS) |
                                (1u << CR2_EXTEN_POS));
    b.edge(true, kReady, AdcTrigger::Tim2Cc2);
    b.at(kReady + 20 * kAdcClk);
    EXPECT_EQ(b.adc1.stats().conversions, 0u);
    EXPECT_EQ(b.adc2.stats().conversions, 1u);
    EXPECT_EQ(b.adc2.stats().spurious_slave_starts, 1u);
}

TEST(Adc, IndependentModeLeavesSlaveAlone)
{
    Bench b;
    b.firmware_setup();
    // Clears MULTI but writes the same prescaler again, so the ADC clock stays as it was. The same
    // trigger now reaches ADC1 alone.
    Bench::wr(b.common, CCR, 1u << CCR_ADCPRE_POS);
    b.edge(true, kReady);
    b.at(kReady + 20 * kAdcClk);
    EXPECT_EQ(b.adc1.stats().conversions, 1u);
    EXPECT_EQ(b.adc2.stats().conversions, 0u);
}

TEST(Adc, RegisterMapAndResetValues)
{
    Bench b;
    Peripheral& a = b.adc1;
    Peripheral& c = b.common;
    EXPECT_EQ(Bench::rd(a, HTR), 0xFFFu);
    EXPECT_EQ(Bench::rd(a, LTR), 0u);
    // 0x50 is the first offset after DR and 0x0C the first after CDR. Accesses there are refused
    // through the return value.
    EXPECT_FALSE(a.read(0x50, 4).has_value());
    EXPECT_FALSE(a.write(0x50, 0, 4));
    EXPECT_FALSE(a.read(DR, 2).has_value());         // word accesses only
    EXPECT_FALSE(c.read(0x0C, 4).has_value());
    Bench::wr(a, CR1, 0xFFFFFFFF);
    EXPECT_EQ(Bench::rd(a, CR1), 0x07C0FFFFu);        // reserved bits read 0
    // DR cannot be written: the value is dropped and the attempt counted.
    Bench::wr(a, DR, 0x1234);
    EXPECT_EQ(Bench::rd(a, DR), 0u);
    EXPECT_EQ(b.adc1.stats().readonly_writes, 1u);
    Bench::wr(c, CCR, 0xFFFFFFFF);
    // The bits that stick are 0 to 4, 8 to 11, 13 to 17, 22 and 23.
    EXPECT_EQ(Bench::rd(c, CCR), 0x00C3EF1Fu);
}

TEST(Adc, PeekOfDrLeavesEocAndTheNextReadClearsIt)
{
    Bench b;
    b.code[1] = 0x321;
    b.single_setup(CR1_EOCIE, CR2_EOCS);
    Bench::set(b.adc1, CR2, CR2_SWSTART);
    b.at(kReady + 20 * kAdcClk);
    ASSERT_TRUE(b.adc1.irq_active());
    // Peeking repeatedly shows that looking at DR, SR, CSR or CDR has no side effect, whereas one
    // real read of DR clears EOC.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(b.adc1.peek(DR, 4), 0x321u);
        EXPECT_EQ(b.adc1.peek(SR, 4).value_or(0) & SR_EOC, SR_EOC) << "EOC stays set under peeks";
        EXPECT_EQ(b.common.peek(CSR, 4).value_or(0) & SR_EOC, SR_EOC);
        EXPECT_EQ(b.common.peek(CDR, 4), 0x321u);
    }
    EXPECT_TRUE(b.adc1.irq_active());
    // Still just the rising edge: the peeks caused no drop and no second rise.
    EXPECT_EQ(b.line.size(), 1u);
    EXPECT_EQ(Bench::rd(b.adc1, DR), 0x321u) << "the next real read sees the result...";
    EXPECT_EQ(b.adc1.status() & SR_EOC, 0u) << "...and clears EOC";
    EXPECT_FALSE(b.adc1.irq_active());
    // The unread flag went with the read: the next conversion does not overrun.
    Bench::set(b.adc1, CR2, CR2_SWSTART);
    b.at(kReady + 40 * kAdcClk);
    EXPECT_EQ(b.adc1.status() & SR_OVR, 0u);
}

TEST(Adc, ResetStopsTheConverterAndDropsItsRequest)
{
    Bench b;
    b.firmware_setup();
    b.edge(true, kReady);
    b.at(kReady + 20 * kAdcClk);
    ASSERT_TRUE(b.adc1.irq_active());
    // Started while the first result is still unread, so the reset meets a pending request and a
    // running conversion at once.
    b.edge(true, kReady + 30 * kAdcClk);           // a second conversion under way
    b.at(kReady + 32 * kAdcClk);
    ASSERT_TRUE(b.adc1.converting());
    // The second conversion started at cycle 768 and samples at 792; the bench is at 776, so its
    // sample is not yet among these.
    const size_t samples = b.samples1.size();
    const Cycle t = kReady + 32 * kAdcClk;
    b.adc1.reset();
    b.adc2.reset();
    b.common.reset();
    EXPECT_FALSE(b.adc1.converting());
    EXPECT_FALSE(b.adc1.irq_active());
    ASSERT_FALSE(b.irq1.empty());
    EXPECT_FALSE(b.irq1.back().active);
    // reset is given no time, so the edge has to carry the bench's present cycle.
    EXPECT_EQ(b.irq1.back().when, t);
    ASSERT_FALSE(b.line.empty());
    EXPECT_FALSE(b.line.back().active) << "the shared line drops with the converters' requests";
    EXPECT_EQ(b.sched.next_any(), Scheduler::kNever) << "no conversion event left";
    struct Reg { Peripheral* p; uint32_t offset; uint32_t value; };
    // HTR is the one register here that does not reset to 0. DR and CDR have to lose the unread
    // result too.
    const Reg resets[] = {
        {&b.adc1, SR, 0}, {&b.adc1, CR1, 0}, {&b.adc1, CR2, 0}, {&b.adc1, HTR, 0xFFF}, {&b.adc1, SQR3, 0},
        {&b.adc1, DR, 0}, {&b.common, CCR, 0}, {&b.common, CSR, 0}, {&b.common, CDR, 0},
    };
    for (const Reg& r : resets) EXPECT_EQ(r.p->peek(r.offset, 4), r.value) << r.p->name() << " " << r.offset;
    b.at(kReady + 100 * kAdcClk);
    // Time has run well past the sampling point at 792, so an unchanged count proves that the
    // interrupted conversion did not carry on.
    EXPECT_EQ(b.samples1.size(), samples);
}

}  // namespace

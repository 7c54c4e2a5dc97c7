// Inspecting the running image's registers through the bus's peek: a peek of ADC1_DR leaves EOC for the
// handler's own read, and a peek of SYST_CSR leaves COUNTFLAG for the next real read.
#include <gtest/gtest.h>

#include "firmware_fixture.h"

using namespace ktest;

namespace {

constexpr uint32_t ADC1_SR = 0x4001'2000, ADC1_DR = 0x4001'204C, ADC_CSR = 0x4001'2300, TIM4_CNT = 0x4000'0824;
constexpr uint32_t SYST_CSR = 0xE000'E010;
constexpr uint32_t EOC = 1u << 1, COUNTFLAG = 1u << 16;

uint32_t peek(FirmwareBoard& fw, uint32_t addr)
{
    const auto v = fw.board.chip.bus.peek(addr, 4);
    EXPECT_TRUE(v.has_value()) << std::hex << addr;
    return v.value_or(0xDEAD'BEEF);
}

TEST(Peek, AdcDrLeavesEocForTheHandlersRead)
{
    FirmwareBoard fw(with_codes({1111, 2222, 3333, 4000}));
    ASSERT_TRUE(fw.run_windows(1));
    ASSERT_TRUE(fw.run_to("ADC_IRQHandler"));     // the conversion that raised the interrupt is unread
    const uint32_t code = peek(fw, ADC1_DR);
    const uint32_t quarter = peek(fw, TIM4_CNT);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(peek(fw, ADC1_DR), code);
        EXPECT_EQ(peek(fw, ADC1_SR) & EOC, EOC) << "peek " << i;
        EXPECT_EQ(peek(fw, ADC_CSR) & EOC, EOC);
    }
    EXPECT_TRUE(fw.board.chip.adc_common.irq_active());
    const uint64_t returns = fw.isr_returns;
    while (fw.isr_returns == returns) ASSERT_NE(fw.board.chip.run(fw.board.chip.clock.now() + 200), StopReason::Fault);
    EXPECT_EQ(static_cast<uint32_t>(fw.board.cpu().read32(fw.sym("ADCresult") + 4 * quarter)), code)
        << "the handler read what the peeks showed";
    EXPECT_EQ(peek(fw, ADC1_SR) & EOC, 0u) << "and its read cleared EOC";
    // The run goes on as one without peeks.
    FirmwareBoard ref(with_codes({1111, 2222, 3333, 4000}));
    ASSERT_TRUE(fw.run_until(0.6));
    ASSERT_TRUE(ref.run_until(0.6));
    EXPECT_EQ(fw.u32("PhaseSafe"), ref.u32("PhaseSafe"));
    EXPECT_EQ(fw.line(0), ref.line(0));
    EXPECT_EQ(fw.board.cpu().entries(), ref.board.cpu().entries());
}

TEST(Peek, SysTickCtrlLeavesCountflagForTheNextRead)
{
    FirmwareBoard fw;
    ASSERT_TRUE(fw.run_to("ADC_IRQHandler"));     // SysTick has wrapped since the image started it
    for (int i = 0; i < 3; ++i) EXPECT_EQ(peek(fw, SYST_CSR), COUNTFLAG | 0x5u) << "peek " << i;
    EXPECT_EQ(fw.reg(SYST_CSR), COUNTFLAG | 0x5u) << "the next real read sees COUNTFLAG...";
    EXPECT_EQ(fw.reg(SYST_CSR), 0x5u) << "...and clears it";
    EXPECT_EQ(peek(fw, SYST_CSR), 0x5u);
}

}  // namespace

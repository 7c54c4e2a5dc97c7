// The core's debug controls on a small image: a BKPT with a debugger attached.
#include <gtest/gtest.h>

#include <cstdint>

#include "board/board.h"
#include "chip/stm32f407_map.h"

namespace {

// With a debugger attached the core halts before a BKPT at that instruction's time, halts there again when run
// on, and steps on once the PC is moved past it.
TEST(DebugCore, BkptHaltsBeforeItselfWithoutTimePassing)
{
    const ksim::ElfImage image = ksim::ElfImage::load(BKPT_ELF, ksim::stm32f407::kMemory);
    ksim::Board board{ksim::BoardConfig{}};
    board.load(image);
    board.reset();
    auto& cpu = board.cpu();
    cpu.set_debugger_attached(true);
    for (int again = 0; again < 2; ++again) {
        EXPECT_EQ(cpu.run(board.chip.clock.now() + 100000), ksim::StopReason::Breakpoint);
        EXPECT_EQ(cpu.reg(ksim::CoreReg::PC), 0x0800'0044u);
        EXPECT_LT(board.chip.clock.now(), 10u) << "halted at the BKPT's own time";
    }
    cpu.set_pc(0x0800'0046);
    const uint32_t expect[] = {0x0800'0048, 0x0800'004a, 0x0800'004c, 0x0800'004e, 0x0800'0048};
    for (const uint32_t pc : expect) {
        EXPECT_EQ(cpu.step(), ksim::StopReason::StepDone);
        EXPECT_EQ(cpu.reg(ksim::CoreReg::PC), pc);
    }
    EXPECT_FALSE(cpu.fault());
}

}  // namespace

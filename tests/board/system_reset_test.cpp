// AIRCR.SYSRESETREQ resets the chip and the core as the hardware does: the core starts again from the
// vector table, the memory keeps its contents, the request is reported.
#include <gtest/gtest.h>

#include <string>

#include "chip/stm32f407_map.h"
#include "board/board.h"
#include "run/session.h"

using namespace ksim;

namespace {

TEST(SystemReset, TheFirmwareBootsAgainWithTheMemoryKept)
{
    const ElfImage image = ElfImage::load(SYSRESET_ELF, stm32f407::kMemory);
    Session session(image, BoardConfig{});
    session.start();
    ASSERT_NE(session.run_until(0.001), Session::Stop::Fault);
    const Board& board = session.board();
    auto u32 = [&](const char* name, unsigned i = 0) { return board.cpu().read32(image.symbol(name)->value + 4 * i); };
    EXPECT_EQ(u32("boots"), 3u) << "two requested resets, then the image parks";
    EXPECT_EQ(board.chip.system_resets(), 2u);
    EXPECT_EQ(board.chip.diag.count("SCS", "system-reset"), 2u);
    EXPECT_FALSE(board.cpu().fault());
    EXPECT_EQ(board.cpu().reg(CoreReg::IPSR) & 0x1FF, 0u) << "thread mode";
    EXPECT_EQ(board.cpu().reg(CoreReg::PRIMASK), 1u) << "set again by the last boot";
    for (unsigned boot = 0; boot < 3; ++boot)
        EXPECT_EQ(u32("enr_at_boot", boot), 0x0010'0000u) << "RCC_AHB1ENR at its reset value at boot " << boot;
}

// SP_process is UNKNOWN after a reset (ARMv7-M); every core here gives it the same value at every reset, 0, as
// at power-on: what a firmware set before a system reset does not survive it, and the pair in lockstep agrees.
TEST(SystemReset, TheProcessStackPointerStartsAtZeroOnEveryCore)
{
    const ElfImage image = ElfImage::load(PSP_RESET_ELF, stm32f407::kMemory);
    for (const CoreKind core : {CoreKind::Fast, CoreKind::Unicorn, CoreKind::Lockstep}) {
        SCOPED_TRACE(std::string(to_string(core)));
        BoardConfig cfg;
        cfg.cpu.core = core;
        Session session(image, std::move(cfg));
        session.start();
        ASSERT_NE(session.run_until(0.001), Session::Stop::Fault) << session.fault_line(*session.fault());
        const Board& board = session.board();
        auto u32 = [&](const char* name, unsigned i = 0) { return board.cpu().read32(image.symbol(name)->value + 4 * i); };
        EXPECT_EQ(u32("boots"), 2u);
        EXPECT_EQ(board.chip.system_resets(), 1u);
        EXPECT_EQ(u32("psp_at_boot", 0), 0u) << "at power-on";
        EXPECT_EQ(u32("psp_at_boot", 1), 0u) << "after the system reset";
        EXPECT_EQ(board.cpu().reg(CoreReg::PSP), 0x2001'E000u) << "set again by the second boot";
    }
}

}  // namespace

// The core's debug controls on a small image (a BKPT with a debugger attached), and the board as the
// debugger's target.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"
#include "chip/stm32f407_map.h"
#include "debug/board_target.h"
#include "run/session.h"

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

namespace {

using ksim::debug::BoardTarget;

// The board as the debugger's target on the firmware image: what it reads and writes where, by address kind.
TEST(DebugCore, TargetMemoryByAddressKind)
{
    const ksim::ElfImage image = ksim::ElfImage::load(KESTREL_ELF, ksim::stm32f407::kMemory);
    ksim::Session session(image, ksim::BoardConfig{});
    session.start();
    std::vector<std::string> log;
    BoardTarget target(session, 1.0, [&](std::string_view l) { log.emplace_back(l); });
    struct Case {
        const char* what;
        uint32_t addr;
        uint32_t len;
        bool readable;
        bool zeros;      // reads as 0: no register there
        bool writable;   // zeros written back
    };
    const Case cases[] = {
        {"SRAM", 0x2000'0100, 4, true, false, true},
        {"CCM", 0x1000'0000, 4, true, false, true},
        {"flash (programmed, not written)", 0x0800'0100, 4, true, false, false},
        {"TIM4 ARR", 0x4000'082C, 4, true, false, true},
        {"TIM4's reserved word after ARR", 0x4000'0830, 4, true, true, false},
        {"no device", 0x4000'7C00, 8, true, true, false},
        {"nothing mapped", 0x3000'0000, 4, false, false, false},
        {"past the private peripheral bus", 0xFFFF'FFF8, 4, false, false, false},
        {"wrapping past the top", 0xFFFF'FFFE, 4, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes(c.len, 0xAA);
        EXPECT_EQ(target.read_memory(c.addr, bytes), c.readable);
        if (c.zeros) {
            EXPECT_EQ(bytes, std::vector<uint8_t>(c.len, 0));
        }
        const std::vector<uint8_t> zeros(c.len, 0);
        EXPECT_EQ(target.write_memory(c.addr, zeros), c.writable);
    }
    // Told once per range, however often read.
    std::vector<uint8_t> word(4);
    ASSERT_TRUE(target.read_memory(0x4000'0830, word));
    EXPECT_EQ(std::count(log.begin(), log.end(), "0x40000830-0x40000833 read as 0: no register of TIM4 there"), 1) << log.size();
    EXPECT_EQ(std::count(log.begin(), log.end(), "0x40007c00-0x40007c07 read as 0: no device there"), 1) << log.size();
}

// Flash programmed as gdb's `load` does it: the last sector erased keeps the core's return sentinel in its last
// bytes (no image loads there); the core runs what was written (its decoded code dropped).
TEST(DebugCore, TargetFlashProgramming)
{
    const ksim::ElfImage image = ksim::ElfImage::load(KESTREL_ELF, ksim::stm32f407::kMemory);
    ksim::Session session(image, ksim::BoardConfig{});
    session.start();
    BoardTarget target(session, 1.0, [](std::string_view) {});
    auto& cpu = session.board().cpu();
    const uint32_t last = 0x0810'0000 - 4;
    const uint32_t sentinel = cpu.read32(last);
    EXPECT_TRUE(target.erase_flash(0x080E'0000, 0x2'0000));
    EXPECT_EQ(cpu.read32(0x080E'0000), 0xFFFF'FFFFu);
    EXPECT_EQ(cpu.read32(last), sentinel);
    const uint8_t two[] = {0x12, 0x34};
    EXPECT_FALSE(target.write_flash(last, two)) << "the sentinel's reserve";
    EXPECT_FALSE(target.write_flash(0x2000'0000, two));
    // The first sector programmed again through the boot alias with a `b .` at the reset handler, which has run
    // (and been decoded) by then: after a reset the core spins there.
    ASSERT_NE(session.run_until(0.001), ksim::Session::Stop::Fault);
    const uint32_t reset = cpu.read32(4) & ~1u;
    std::vector<uint8_t> sector(0x4000);
    ASSERT_TRUE(cpu.read(0x0800'0000, sector.data(), sector.size()));
    sector[reset - 0x0800'0000] = 0xFE;
    sector[reset - 0x0800'0000 + 1] = 0xE7;
    EXPECT_TRUE(target.erase_flash(0, 0x4000));
    EXPECT_EQ(cpu.read32(reset), 0xFFFF'FFFFu);
    EXPECT_TRUE(target.write_flash(0, sector));
    session.reset();
    EXPECT_EQ(cpu.reg(ksim::CoreReg::PC), reset);
    ASSERT_NE(session.run_until(session.now() + 0.001), ksim::Session::Stop::Fault);
    EXPECT_EQ(cpu.reg(ksim::CoreReg::PC), reset) << "the new code ran";
}

// The single-precision registers are the halves of the doubles; a wrapped watch range is refused.
TEST(DebugCore, TargetRegistersAndWatchRanges)
{
    const ksim::ElfImage image = ksim::ElfImage::load(KESTREL_ELF, ksim::stm32f407::kMemory);
    ksim::Session session(image, ksim::BoardConfig{});
    session.start();
    BoardTarget target(session, 1.0, [](std::string_view) {});
    const auto regs = ksim::debug::registers();
    auto regnum = [&](std::string_view name) {
        for (unsigned n = 0; n < regs.size(); ++n)
            if (regs[n].name == name) return n;
        ADD_FAILURE() << name;
        return 0u;
    };
    EXPECT_TRUE(target.write_register(regnum("s5"), 0x3FC0'0000));   // 1.5f
    EXPECT_TRUE(target.write_register(regnum("s4"), 0x1234'5678));
    EXPECT_EQ(target.read_register(regnum("d2")), 0x3FC0'0000'1234'5678ull);
    EXPECT_EQ(session.board().cpu().reg(ksim::core_s(5)), 0x3FC0'0000u);
    EXPECT_TRUE(target.write_register(regnum("d15"), 0x4000'0000'0000'0001ull));
    EXPECT_EQ(target.read_register(regnum("s31")), 0x4000'0000u);
    EXPECT_EQ(target.read_register(regnum("s30")), 1u);
    EXPECT_FALSE(target.set_watchpoint(ksim::WatchKind::Write, 0xFFFF'FFF0, 0x1000, true));
    EXPECT_TRUE(target.set_watchpoint(ksim::WatchKind::Write, 0xFFFF'FFF0, 0x10, true));
    EXPECT_TRUE(target.set_watchpoint(ksim::WatchKind::Write, 0xFFFF'FFF0, 0x10, false));
}

}  // namespace

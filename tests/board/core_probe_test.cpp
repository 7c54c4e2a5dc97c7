// The core model against a purpose-built probe image: exception entry and return at arbitrary points keep
// every register of the interrupted code, and faults are reported at the instruction that caused them.
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <stdexcept>
#include <string>

#include "chip/stm32f407_map.h"
#include "board/board.h"

using namespace ksim;

namespace {

struct Probe : ::testing::Test {
    ElfImage image = ElfImage::load(PROBE_ELF, stm32f407::kMemory);
    Board board{BoardConfig{}};
    void SetUp() override
    {
        board.load(image);
        board.reset();
    }
    uint32_t addr(const char* name)
    {
        const ElfSymbol* s = image.symbol(name);
        if (!s) throw std::runtime_error(std::string("probe symbol missing: ") + name);
        return s->value;
    }
    bool call(const char* fn, std::initializer_list<uint32_t> args, Cycle budget = 50'000'000)
    {
        return board.cpu().call(addr(fn), args, budget);
    }
};

TEST_F(Probe, InterruptsAtEveryPointPreserveTheInterruptedState)
{
    ASSERT_TRUE(call("probe_enable_fpu", {}));
    ASSERT_TRUE(call("probe_work", {0, 20000}));
    const uint32_t quiet = board.cpu().reg(CoreReg::R0);
    ASSERT_TRUE(call("probe_work", {1, 20000}));
    const uint32_t interrupted = board.cpu().reg(CoreReg::R0);
    EXPECT_EQ(quiet, interrupted);
    const uint64_t ticks = board.cpu().read32(addr("ticks"));
    EXPECT_GT(ticks, 1000u) << "the SysTick interrupt must really have run";
    EXPECT_EQ(board.cpu().entries()[exc::SysTick], ticks);
    EXPECT_FALSE(board.cpu().fault());
}

TEST_F(Probe, FaultsAreReportedAtTheirInstruction)
{
    struct Case {
        const char* fn;
        std::initializer_list<uint32_t> args;
        const char* kind;
        uint32_t offset;   // of the faulting instruction within the function
        bool enable_fpu;
    };
    const Case cases[] = {
        {"probe_fp_add", {}, "NOCP", 0, false},
        {"probe_fp_mid", {1}, "NOCP", 2, false},
        {"probe_undefined", {}, "UNDEFINSTR", 0, true},
        {"probe_read", {0x6000'0000}, "BusFault", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fn);
        Board b{BoardConfig{}};
        b.load(image);
        b.reset();
        if (c.enable_fpu) {
            ASSERT_TRUE(b.cpu().call(addr("probe_enable_fpu"), {}, 1000));
        }
        EXPECT_FALSE(b.cpu().call(addr(c.fn), c.args, 100000));
        ASSERT_TRUE(b.cpu().fault());
        EXPECT_NE(b.cpu().fault()->kind.find(c.kind), std::string::npos) << b.cpu().fault()->kind;
        EXPECT_EQ(b.cpu().fault()->pc, addr(c.fn) + c.offset);
        EXPECT_EQ(b.cpu().reg(CoreReg::IPSR), exc::HardFault);
        EXPECT_TRUE(b.chip.scs.hfsr() & (1u << 30));
    }
}

// What no handler can take locks the core up: a fault at HardFault priority (FAULTMASK set), and an exception
// whose frame cannot be stacked. The record names the instruction and holds the registers there; nothing is
// escalated, and the core stays stopped until a reset.
TEST_F(Probe, WhatNoHandlerCanTakeLocksTheCoreUp)
{
    ASSERT_TRUE(call("probe_enable_fpu", {}));
    struct Case {
        const char* what;
        std::function<void(Board&)> cause;
        std::string kind;
        const char* at;   // the function whose first instruction the record names
    };
    const Case cases[] = {
        {"a fault with FAULTMASK set",
         [&](Board& b) {
             b.cpu().set_reg(CoreReg::FAULTMASK, 1);
             EXPECT_FALSE(b.cpu().call(addr("probe_undefined"), {}, 100'000));
         },
         "lockup (UsageFault: UNDEFINSTR", "probe_undefined"},
        {"an exception entry with the stack pointer where no memory is",
         [&](Board& b) {
             b.cpu().set_reg(CoreReg::SP, 0x3000'0000);
             b.chip.ex.pending.set(exc::PendSV);
             b.cpu().exceptions_changed();
             EXPECT_EQ(b.cpu().run(b.chip.clock.now() + 100'000), StopReason::Fault);
         },
         "lockup: exception stacking outside RAM", "probe_reset"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Board b{BoardConfig{}};
        b.load(image);
        b.reset();
        b.cpu().set_reg(CoreReg::R4, 0x4444'0004);
        c.cause(b);
        ASSERT_TRUE(b.cpu().fault());
        const CpuFault f = *b.cpu().fault();
        EXPECT_TRUE(b.cpu().locked_up());
        EXPECT_EQ(f.kind.substr(0, c.kind.size()), c.kind) << f.kind;
        EXPECT_EQ(f.pc, addr(c.at));
        EXPECT_EQ(f.r[4], 0x4444'0004u);
        EXPECT_NE(b.cpu().reg(CoreReg::IPSR), exc::HardFault);
        EXPECT_FALSE(b.chip.scs.hfsr() & (1u << 30)) << "nothing escalated";
        EXPECT_FALSE(b.cpu().continue_after_fault());
        EXPECT_EQ(b.cpu().run(b.chip.clock.now() + 1000), StopReason::Fault);
        b.reset();
        EXPECT_FALSE(b.cpu().fault());
        EXPECT_FALSE(b.cpu().locked_up());
    }
}

// The board halts the firmware (for something the chip cannot do): the run ends at the next instruction
// boundary as a fault of the kind given, with the registers there; the first reason asked for stands, and a
// debugger may go on.
TEST_F(Probe, AHaltAskedForByTheBoardEndsTheRunAsAFault)
{
    Cpu& cpu = board.cpu();
    const uint32_t pc = cpu.reg(CoreReg::PC);
    cpu.set_reg(CoreReg::R7, 0x7777'0007);
    cpu.halt("unsupported clock configuration: test", 0x0800'1234);
    cpu.halt("a later reason", 0);
    EXPECT_EQ(cpu.run(board.chip.clock.now() + 1000), StopReason::Fault);
    ASSERT_TRUE(cpu.fault());
    EXPECT_EQ(cpu.fault()->kind, "unsupported clock configuration: test");
    EXPECT_EQ(cpu.fault()->pc, 0x0800'1234u);
    EXPECT_EQ(cpu.fault()->r[7], 0x7777'0007u);
    EXPECT_EQ(cpu.fault()->r[15], pc);
    EXPECT_EQ(cpu.fault()->xpsr, cpu.reg(CoreReg::XPSR));
    EXPECT_EQ(cpu.fault()->when, board.chip.clock.now());
    EXPECT_FALSE(cpu.locked_up());
    EXPECT_TRUE(cpu.continue_after_fault());
    EXPECT_EQ(cpu.run(board.chip.clock.now() + 1000), StopReason::TimeReached);
    EXPECT_FALSE(cpu.fault());
}

}  // namespace

namespace {

// The debug controls of the core against the probe's straight-line code and loop, started as a call
// that returns into the probe's idle loop.
struct ProbeDebug : Probe {
    uint32_t data = 0, steps = 0, idle = 0;
    void SetUp() override
    {
        Probe::SetUp();
        data = addr("probe_data");
        steps = addr("probe_steps");
        idle = addr("probe_default");
        const uint32_t init[4] = {0x1111'1111, 0x2222'2222, 0, 0x4444'4444};
        ASSERT_TRUE(board.cpu().write(data, init, sizeof init));
    }
    Cpu& cpu() { return board.cpu(); }
    // Enters `fn` with arguments in r0.. and the return address in the probe's idle loop.
    void start(uint32_t fn, std::initializer_list<uint32_t> args = {})
    {
        unsigned i = 0;
        for (uint32_t a : args) cpu().set_reg(core_r(i++), a);
        cpu().set_reg(CoreReg::LR, idle | 1u);
        cpu().set_pc(fn);
    }
    StopReason run() { return cpu().run(board.chip.clock.now() + 100'000); }
    uint32_t pc() { return cpu().reg(CoreReg::PC); }
};

TEST_F(ProbeDebug, RegistersByNumber)
{
    struct Case { CoreReg r; uint32_t v; };
    const Case cases[] = {
        {CoreReg::R0, 0x1000'0001},  {CoreReg::R7, 0x7777'0007},   {CoreReg::R12, 0xC0DE'000C},
        {CoreReg::LR, 0x0800'0101},  {CoreReg::PSP, 0x2000'1000},  {CoreReg::PRIMASK, 1},
        {CoreReg::BASEPRI, 0x40},    {CoreReg::S0, 0x3FC0'0000},   {core_s(17), 0x4049'0FDB},
        {CoreReg::S31, 0xFF80'0000}, {CoreReg::FPSCR, 0xF0C0'0000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(core_reg_name(c.r)));
        cpu().set_reg(c.r, c.v);
        EXPECT_EQ(cpu().reg(c.r), c.v);
    }
    cpu().set_reg(CoreReg::PRIMASK, 0);
    cpu().set_reg(CoreReg::BASEPRI, 0);
    // The PC reads without the Thumb bit, and the core stays in Thumb state.
    cpu().set_pc(steps | 1u);
    EXPECT_EQ(pc(), steps);
    EXPECT_TRUE(cpu().reg(CoreReg::XPSR) & (1u << 24));
    EXPECT_EQ(cpu().reg(CoreReg::IPSR), 0u);
    // SP is the banked stack pointer that CONTROL.SPSEL selects.
    cpu().set_reg(CoreReg::MSP, 0x2001'0000);
    cpu().set_reg(CoreReg::PSP, 0x2000'8000);
    EXPECT_EQ(cpu().reg(CoreReg::SP), 0x2001'0000u);
    cpu().set_reg(CoreReg::CONTROL, 2);
    EXPECT_EQ(cpu().reg(CoreReg::SP), 0x2000'8000u);
    cpu().set_reg(CoreReg::CONTROL, 0);
    EXPECT_EQ(cpu().reg(CoreReg::SP), 0x2001'0000u);

    EXPECT_EQ(core_reg_name(CoreReg::SP), "sp");
    EXPECT_EQ(core_reg_name(core_s(17)), "s17");
    EXPECT_EQ(core_reg_name(CoreReg::FPSCR), "fpscr");
    EXPECT_TRUE(is_core_reg(static_cast<unsigned>(CoreReg::IPSR)));
    EXPECT_FALSE(is_core_reg(static_cast<unsigned>(CoreReg::IPSR) + 1));
    EXPECT_FALSE(is_core_reg(static_cast<unsigned>(CoreReg::FPSCR) + 1));
}

// The numbers name the registers the code uses: arguments in r0 and s0/s1, the result in s0.
TEST_F(ProbeDebug, RegisterNumbersReachTheCode)
{
    ASSERT_TRUE(call("probe_enable_fpu", {}));
    cpu().set_reg(CoreReg::S0, std::bit_cast<uint32_t>(1.5f));
    cpu().set_reg(core_s(1), std::bit_cast<uint32_t>(2.25f));
    start(addr("probe_fp_add"));
    ASSERT_EQ(run(), StopReason::TimeReached);
    EXPECT_EQ(std::bit_cast<float>(cpu().reg(CoreReg::S0)), 3.75f);
    cpu().set_reg(CoreReg::R0, 5);
    start(addr("probe_fp_mid"));
    ASSERT_EQ(run(), StopReason::TimeReached);
    EXPECT_EQ(std::bit_cast<float>(cpu().reg(CoreReg::S0)), 8.0f);
}

TEST_F(ProbeDebug, StepExecutesOneInstructionAtATime)
{
    start(steps, {data});
    cpu().set_reg(CoreReg::R3, 0);
    struct Expect { uint32_t pc; CoreReg r; uint32_t v; };
    const Expect after[] = {
        {steps + 2, CoreReg::R1, 1},
        {steps + 4, CoreReg::R1, 3},
        {steps + 6, CoreReg::R1, 12},
        {steps + 8, CoreReg::R1, 12},
        {steps + 10, CoreReg::R2, 0x2222'2222},
        {steps + 12, CoreReg::R2, 0x2222'2222},
        {steps + 14, CoreReg::R1, 12},
        {steps + 20, CoreReg::R3, 1},   // the IT block runs whole
        {steps + 22, CoreReg::R0, 13},
        {idle, CoreReg::R0, 13},
    };
    for (const auto& e : after) {
        SCOPED_TRACE(e.pc - steps);
        const Cycle before = board.chip.clock.now();
        ASSERT_EQ(cpu().step(), StopReason::StepDone);
        EXPECT_EQ(pc(), e.pc);
        EXPECT_EQ(cpu().reg(e.r), e.v);
        EXPECT_GT(board.chip.clock.now(), before);
    }
    EXPECT_EQ(cpu().read32(data + 8), 12u);
    EXPECT_EQ(cpu().read32(data), 0x1111'0C11u);
}

TEST_F(ProbeDebug, BreakpointsStopBeforeTheirInstruction)
{
    // Inside a block: the instructions before it ran, it did not.
    start(steps, {data});
    cpu().set_reg(CoreReg::R2, 0xDEAD);
    cpu().add_breakpoint(steps + 8);
    EXPECT_TRUE(cpu().has_breakpoint(steps + 8));
    ASSERT_EQ(run(), StopReason::Breakpoint);
    EXPECT_EQ(pc(), steps + 8);
    EXPECT_EQ(cpu().read32(data + 8), 12u);
    EXPECT_EQ(cpu().reg(CoreReg::R2), 0xDEADu);
    // Resumed, the breakpoint it stands on does not stop it again.
    ASSERT_EQ(run(), StopReason::TimeReached);
    EXPECT_EQ(cpu().reg(CoreReg::R0), 13u);
    EXPECT_EQ(pc(), idle);

    // In a loop: once per pass, then gone once removed.
    const uint32_t cmp = addr("probe_loop_cmp");
    cpu().remove_breakpoint(steps + 8);
    EXPECT_FALSE(cpu().has_breakpoint(steps + 8));
    cpu().add_breakpoint(cmp);
    start(addr("probe_loop"), {5});
    for (uint32_t pass = 1; pass <= 3; ++pass) {
        ASSERT_EQ(run(), StopReason::Breakpoint) << pass;
        EXPECT_EQ(pc(), cmp);
        EXPECT_EQ(cpu().reg(CoreReg::R1), pass);
    }
    cpu().remove_breakpoint(cmp);
    ASSERT_EQ(run(), StopReason::TimeReached);
    EXPECT_EQ(cpu().reg(CoreReg::R0), 5u);

    // At the start of a block, and two at once; clear_breakpoints removes all.
    cpu().add_breakpoint(addr("probe_loop_body"));
    cpu().add_breakpoint(cmp);
    start(addr("probe_loop"), {2});
    ASSERT_EQ(run(), StopReason::Breakpoint);
    EXPECT_EQ(pc(), addr("probe_loop_body"));
    EXPECT_EQ(cpu().reg(CoreReg::R1), 0u);
    ASSERT_EQ(run(), StopReason::Breakpoint);
    EXPECT_EQ(pc(), cmp);
    cpu().clear_breakpoints();
    ASSERT_EQ(run(), StopReason::TimeReached);
    EXPECT_EQ(cpu().reg(CoreReg::R0), 2u);
}

// The core cannot stop inside an IT block: a breakpoint there stops at the first instruction after it.
// Unicorn cannot stop inside an IT block: its core stops after the block. Ours stops at the instruction.
TEST_F(ProbeDebug, BreakpointInsideAnItBlockStopsAfterTheBlockOrAtIt)
{
    start(steps, {data});
    cpu().set_reg(CoreReg::R3, 0);
    cpu().add_breakpoint(steps + 16);
    ASSERT_EQ(run(), StopReason::Breakpoint);
    if (board.config().cpu.core == CoreKind::Fast) {
        EXPECT_EQ(pc(), steps + 16);
        EXPECT_EQ(cpu().reg(CoreReg::R3), 0u) << "moveq has not run";
        EXPECT_NE(cpu().reg(CoreReg::XPSR) & 0x0600'FC00u, 0u) << "inside the IT block";
    } else {
        EXPECT_EQ(pc(), steps + 20);
        EXPECT_EQ(cpu().reg(CoreReg::R3), 1u);
    }
    ASSERT_EQ(run(), StopReason::TimeReached);
    EXPECT_EQ(cpu().reg(CoreReg::R0), 13u);
    EXPECT_EQ(cpu().reg(CoreReg::R3), 1u);
}

TEST_F(ProbeDebug, WatchpointsReportTheAccessAndStopAfterIt)
{
    struct Hit { uint32_t pc; uint32_t addr; unsigned size; uint32_t value; bool write; };
    struct Case {
        const char* what;
        WatchKind kind;
        uint32_t offset, len;         // of the watched range in probe_data
        std::vector<Hit> hits;        // offsets: pc from probe_steps, addr from probe_data
    };
    const Case cases[] = {
        {"word write", WatchKind::Write, 8, 4, {{6, 8, 4, 12, true}}},
        {"word read", WatchKind::Read, 4, 4, {{8, 4, 4, 0x2222'2222, false}}},
        {"byte write", WatchKind::Write, 1, 1, {{10, 1, 1, 12, true}}},
        {"a read that starts before the range", WatchKind::Read, 5, 1, {{8, 4, 4, 0x2222'2222, false}}},
        {"every access to the array", WatchKind::Access, 0, 16,
         {{6, 8, 4, 12, true}, {8, 4, 4, 0x2222'2222, false}, {10, 1, 1, 12, true}}},
        {"reads only: the stores pass", WatchKind::Read, 0, 16, {{8, 4, 4, 0x2222'2222, false}}},
        {"a word nothing touches", WatchKind::Access, 12, 4, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t init[4] = {0x1111'1111, 0x2222'2222, 0, 0x4444'4444};
        ASSERT_TRUE(cpu().write(data, init, sizeof init));
        const Watchpoint w{data + c.offset, c.len, c.kind};
        cpu().add_watchpoint(w);
        start(steps, {data});
        for (const auto& h : c.hits) {
            ASSERT_EQ(run(), StopReason::Watchpoint);
            ASSERT_TRUE(cpu().last_watch());
            const WatchHit& got = *cpu().last_watch();
            EXPECT_EQ(got.watch, w);
            EXPECT_EQ(got.pc, steps + h.pc);
            EXPECT_EQ(got.addr, data + h.addr);
            EXPECT_EQ(got.size, h.size);
            EXPECT_EQ(got.value, h.value);
            EXPECT_EQ(got.write, h.write);
            EXPECT_EQ(pc(), steps + h.pc + 2) << "stopped right after the instruction";
        }
        ASSERT_EQ(run(), StopReason::TimeReached);
        EXPECT_EQ(cpu().reg(CoreReg::R0), 13u);
        cpu().remove_watchpoint(w);
    }
}

// Peripheral registers are watched on the bus path, with the value the register gave or took.
TEST_F(ProbeDebug, WatchpointsOnPeripheralRegisters)
{
    constexpr uint32_t kSystRvr = 0xE000'E014, kSystCvr = 0xE000'E018;
    cpu().add_watchpoint({kSystRvr, 4, WatchKind::Write});
    start(addr("probe_work"), {1, 10});
    ASSERT_EQ(run(), StopReason::Watchpoint);
    EXPECT_EQ(cpu().last_watch()->addr, kSystRvr);
    EXPECT_EQ(cpu().last_watch()->value, 97u);
    EXPECT_TRUE(cpu().last_watch()->write);
    EXPECT_EQ(board.chip.scs.systick().load(), 97u) << "the write was made before the stop";
    cpu().clear_watchpoints();

    cpu().add_watchpoint({kSystCvr, 4, WatchKind::Read});
    start(addr("probe_read"), {kSystCvr});
    ASSERT_EQ(run(), StopReason::Watchpoint);
    const WatchHit hit = *cpu().last_watch();
    EXPECT_EQ(hit.addr, kSystCvr);
    EXPECT_FALSE(hit.write);
    EXPECT_EQ(hit.pc, addr("probe_read"));
    ASSERT_EQ(run(), StopReason::TimeReached);
    EXPECT_EQ(cpu().reg(CoreReg::R0), hit.value) << "the value reported is the value the code read";
}

// run_to() stops only at its own address and passes over other breakpoints and watchpoints.
// A watchpoint covers at least one byte; the same one set twice is one, gone when removed once.
TEST_F(ProbeDebug, WatchpointsCoverAByteAndCountOnce)
{
    EXPECT_THROW(cpu().add_watchpoint({data, 0, WatchKind::Write}), std::invalid_argument);
    const Watchpoint w{data + 8, 4, WatchKind::Write};
    cpu().add_watchpoint(w);
    cpu().add_watchpoint(w);
    start(steps, {data});
    ASSERT_EQ(run(), StopReason::Watchpoint);
    ASSERT_TRUE(cpu().last_watch());
    EXPECT_EQ(cpu().last_watch()->watch, w);
    cpu().remove_watchpoint(w);
    EXPECT_EQ(run(), StopReason::TimeReached);
    EXPECT_EQ(cpu().reg(CoreReg::R0), 13u);
}

TEST_F(ProbeDebug, RunToPassesOverOtherStops)
{
    start(steps, {data});
    cpu().add_breakpoint(steps + 4);
    cpu().add_watchpoint({data + 8, 4, WatchKind::Write});
    EXPECT_TRUE(cpu().run_to(steps + 20, board.chip.clock.now() + 100'000));
    EXPECT_EQ(pc(), steps + 20);
    EXPECT_TRUE(cpu().has_breakpoint(steps + 4));
    EXPECT_FALSE(cpu().has_breakpoint(steps + 20));
    EXPECT_FALSE(cpu().run_to(steps, board.chip.clock.now() + 100'000)) << "never reached again";
}

}  // namespace

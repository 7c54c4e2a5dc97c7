// Our core on its own: the Cortex-M4 cycle costs it counts (pipelined loads, data-dependent division,
// taken branches, flash lines and wait states), the faults it raises and where, the primitives of exception
// entry and return with the basic, extended and lazily stacked frames, stores to code, and the points where
// it stops for its caller. Instruction bytes are arm-none-eabi-as output for Cortex-M4F, pasted.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/thumb/exec.h"

namespace ksim::thumb {
namespace {

constexpr uint32_t kFlash = 0x0800'0000, kSram = 0x2000'0000, kCcm = 0x1000'0000;
constexpr uint32_t kCode = kFlash + 0x200, kHandler = kFlash + 0x400;

class Waits final : public FlashTiming {
public:
    void set(unsigned n) { set_wait_states(n); }
};

// A peripheral space of plain registers; addresses in `refuse` answer with a bus error.
class Registers final : public DeviceBus {
public:
    std::map<uint32_t, uint32_t> regs;
    std::vector<std::pair<uint32_t, uint64_t>> log;   // address, time
    uint32_t refuse = 0;
    bool read(uint32_t addr, unsigned, uint32_t& v, const Access& at) override
    {
        if (addr == refuse) return false;
        log.emplace_back(addr, at.when);
        v = regs[addr];
        return true;
    }
    bool write(uint32_t addr, unsigned, uint32_t v, const Access& at) override
    {
        if (addr == refuse) return false;
        log.emplace_back(addr, at.when);
        regs[addr] = v;
        return true;
    }
};

struct Rig {
    std::vector<uint8_t> flash = std::vector<uint8_t>(0x1'0000, 0xFF), sram = std::vector<uint8_t>(0x8000, 0),
                         ccm = std::vector<uint8_t>(0x1'0000, 0);
    Waits waits;
    Registers devices;
    std::unique_ptr<Executor> x;

    Rig()
    {
        Executor::Config cfg;
        cfg.map.flash = {kFlash, 0x1'0000};
        cfg.map.boot_alias = {0, 0x1'0000};
        cfg.map.sram = {kSram, 0x8000};
        cfg.map.ccm = {kCcm, 0x1'0000};
        cfg.map.peripherals = {0x4000'0000, 0x2000'0000};
        cfg.map.system = {0xE000'0000, 0x10'0000};
        cfg.flash = flash.data();
        cfg.sram = sram.data();
        cfg.ccm = ccm.data();
        cfg.devices = &devices;
        cfg.flash_timing = &waits;
        x = std::make_unique<Executor>(cfg);
        x->system().cpacr = 0x00F0'0000;
        x->system_changed();
        // Vector table at the start of flash: SP, and every exception to the handler.
        const uint32_t sp = kSram + 0x7000;
        x->write_memory(kFlash, &sp, 4);
        for (unsigned n = 1; n < 32; ++n) {
            const uint32_t v = kHandler | 1u;
            x->write_memory(kFlash + 4 * n, &v, 4);
        }
        x->set_r(kSp, sp);
        x->set_reg(Reg::MSP, sp);
    }
    void code(uint32_t addr, std::initializer_list<uint16_t> hw)
    {
        std::vector<uint16_t> v(hw);
        x->write_memory(addr, v.data(), 2 * v.size());
    }
    // Runs from `from` until `until` is about to execute; the stop reason of the last instruction.
    Stop run(uint32_t from, uint32_t until, unsigned max = 10000)
    {
        x->set_pc(from | 1u);
        return resume(until, max);
    }
    Stop resume(uint32_t until, unsigned max = 10000)
    {
        Stop s = Stop::Limit;
        for (unsigned k = 0; k < max && x->pc() != until; ++k) {
            s = x->step();
            if (s != Stop::Limit && s != Stop::MaskChange) break;
        }
        return s;
    }
    uint32_t word(uint32_t addr) const
    {
        uint32_t v = 0;
        x->read_memory(addr, &v, 4);
        return v;
    }
};

// ---- timing ----------------------------------------------------------------------------------------------------

struct TimingCase {
    const char* name;
    std::vector<uint16_t> code;
    std::function<void(Rig&)> setup;
    uint64_t cycles;
};

TEST(ThumbTiming, InstructionCostsFollowTheCortexM4Tables)
{
    auto regs = [](const std::vector<std::pair<unsigned, uint32_t>>& rs) {
        return [rs](Rig& r) {
            for (auto [n, v] : rs) r.x->set_r(n, v);
        };
    };
    const uint32_t p = kSram + 0x100;
    const TimingCase cases[] = {
        // ldr r0,[r1]; ldr r2,[r3,#4]; str r2,[r1,#4]; str r0,[r1,#8]: nothing pipelines after a store
        {"load pipelining", {0x6808, 0x685a, 0x604a, 0x6088}, regs({{1, p}, {3, p}}), 2 + 1 + 1 + 2},
        // ldr r0,[r1]; ldr r2,[r0,r3]: the second needs the loaded register for its address
        {"address dependency", {0x6808, 0x58c2}, [p](Rig& r) { r.x->set_r(1, p); r.x->set_r(3, 0); std::memcpy(&r.sram[0x100], &p, 4); }, 2 + 2},
        // udiv r2,r0,r1: 2 for a zero quotient (or divisor), then 2 + ceil(10 q / 32) for q quotient bits
        {"udiv 100/200", {0xfbb0, 0xf2f1}, regs({{0, 100}, {1, 200}}), 2},
        {"udiv 1/1", {0xfbb0, 0xf2f1}, regs({{0, 1}, {1, 1}}), 3},
        {"udiv 1000/10", {0xfbb0, 0xf2f1}, regs({{0, 1000}, {1, 10}}), 5},
        {"udiv max/1", {0xfbb0, 0xf2f1}, regs({{0, 0xFFFF'FFFF}, {1, 1}}), 12},
        {"udiv by zero", {0xfbb0, 0xf2f1}, regs({{0, 1000}, {1, 0}}), 2},
        {"sdiv -1000/10", {0xfb90, 0xf2f1}, regs({{0, static_cast<uint32_t>(-1000)}, {1, 10}}), 5},
        {"sdiv min/-1", {0xfb90, 0xf2f1}, regs({{0, 0x8000'0000}, {1, 0xFFFF'FFFF}}), 12},
        // cmp r0,#0; beq (next); nop: a taken branch costs 1 + P
        {"branch taken", {0x2800, 0xd0ff, 0xbf00}, regs({{0, 0}}), 1 + 2 + 1},
        {"branch not taken", {0x2800, 0xd0ff, 0xbf00}, regs({{0, 1}}), 1 + 1 + 1},
        // push {r4,lr}: 1 + N
        {"push", {0xb510}, {}, 1 + 2},
        // vmov.f32 s3,#1.0; vadd.f32 s4,s3,s3
        {"fp", {0xeef7, 0x1a00, 0xee31, 0x2aa1}, {}, 1 + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        const uint32_t at = kSram + 0x1000;   // from SRAM: no flash wait states
        std::vector<uint16_t> code = c.code;
        r.x->write_memory(at, code.data(), 2 * code.size());
        if (c.setup) c.setup(r);
        const uint64_t t0 = r.x->cycles();
        EXPECT_EQ(r.run(at, at + 2 * static_cast<uint32_t>(code.size())), Stop::Limit);
        EXPECT_EQ(r.x->cycles() - t0, c.cycles);
    }
}

TEST(ThumbTiming, FlashLinesCostTheirWaitStates)
{
    const uint16_t nop = 0xbf00;
    struct Case {
        const char* name;
        uint32_t at;
        std::vector<uint16_t> code;
        uint32_t r2;
        uint32_t run;      // bytes of code to run
        uint64_t cycles;   // 5 wait states, entered by a jump
    } cases[] = {
        {"eight nops, one line", kFlash + 0x100, std::vector<uint16_t>(8, nop), 0, 16, 8 + 5},
        {"nine nops, two lines", kFlash + 0x100, std::vector<uint16_t>(9, nop), 0, 18, 9 + 10},
        {"a 32-bit instruction across lines", kFlash + 0x10E, {0xf100, 0x0001}, 0, 4, 1 + 10},   // add.w r0,r0,#1
        {"literal load", kFlash + 0x100, {0x4800, nop, 0x0000, 0x0000}, 0, 2, 2 + 5 + 5},         // ldr r0,[pc]; data
        {"load from flash through a register", kFlash + 0x100, {0x6810}, kFlash + 0x800, 2, 2 + 5 + 5},   // ldr r0,[r2]
        {"load from SRAM", kFlash + 0x100, {0x6810}, kSram + 0x100, 2, 2 + 5},
        {"code through the boot alias", 0x100, std::vector<uint16_t>(8, nop), 0, 16, 8 + 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.waits.set(5);
        std::vector<uint16_t> code = c.code;
        r.x->write_memory(c.at, code.data(), 2 * code.size());
        r.x->set_r(2, c.r2);
        const uint64_t t0 = r.x->cycles();
        EXPECT_EQ(r.run(c.at, c.at + c.run), Stop::Limit);
        EXPECT_EQ(r.x->cycles() - t0, c.cycles);
    }
}

TEST(ThumbTiming, TakenBranchesRefetchTheirTarget)
{
    Rig r;
    r.waits.set(5);
    r.code(kFlash + 0x100, {0xe7fe});   // b .
    r.x->set_pc(kFlash + 0x101);
    r.x->run(r.x->cycles() + 7 * 10);
    EXPECT_EQ(r.x->instructions(), 10u) << "each pass: the branch (1 + P) and the refetch of its line (5)";
    EXPECT_EQ(r.x->cycles(), 70u);
}

TEST(ThumbTiming, DeviceAccessesSeeTheirInstructionsStart)
{
    Rig r;
    r.waits.set(5);
    // ldr r0,[r2]; str r0,[r2,#4] at a line start: the load starts after the fetch, the store after the load
    r.code(kFlash + 0x100, {0x6810, 0x6050});
    r.x->set_r(2, 0x4000'1000);
    r.x->set_cycles(1000);
    EXPECT_EQ(r.run(kFlash + 0x100, kFlash + 0x104), Stop::Limit);
    ASSERT_EQ(r.devices.log.size(), 2u);
    EXPECT_EQ(r.devices.log[0], std::make_pair(0x4000'1000u, uint64_t{1005}));
    EXPECT_EQ(r.devices.log[1], std::make_pair(0x4000'1004u, uint64_t{1007}));
}

// ---- faults ------------------------------------------------------------------------------------------------------

struct FaultCase {
    const char* name;
    std::vector<uint16_t> code;
    std::function<void(Rig&)> setup;
    FaultKind kind;
    uint32_t pc;          // where the fault is taken
    uint32_t address = 0; // data address, where one applies
};

TEST(ThumbFaults, FaultsAreRaisedAtTheirInstruction)
{
    const uint32_t at = kCode;
    auto reg = [](unsigned n, uint32_t v) { return [n, v](Rig& r) { r.x->set_r(n, v); }; };
    const FaultCase cases[] = {
        {"udf", {0xbf00, 0xde00}, {}, FaultKind::UndefInstr, at + 2},
        {"double precision (vadd.f64)", {0xee31, 0x0b02}, {}, FaultKind::UndefInstr, at},
        {"bx with low bits set", {0x4701}, {}, FaultKind::Unpredictable, at},
        {"bx to an even address", {0x4700}, reg(0, kFlash + 0x300), FaultKind::InvState, kFlash + 0x300},
        {"fp with CP10/CP11 off", {0xbf00, 0xee30, 0x0a81},
         [](Rig& r) { r.x->system().cpacr = 0; r.x->system_changed(); }, FaultKind::NoCp, at + 2},
        {"fp unprivileged with privileged-only access", {0xee30, 0x0a81},
         [](Rig& r) { r.x->system().cpacr = 0x0050'0000; r.x->system_changed(); r.x->set_reg(Reg::CONTROL, 1); },
         FaultKind::NoCp, at},
        {"coprocessor 0 (mcr p0)", {0xee00, 0x0010}, {}, FaultKind::NoCp, at},
        {"ldrd unaligned", {0xe9d2, 0x0100}, reg(2, kSram + 0x102), FaultKind::Unaligned, at, kSram + 0x102},
        {"ldr unaligned with UNALIGN_TRP", {0x6810},
         [](Rig& r) { r.x->set_r(2, kSram + 0x101); r.x->system().ccr |= 1u << 3; }, FaultKind::Unaligned, at,
         kSram + 0x101},
        {"ldm unaligned", {0xca03}, reg(2, kSram + 0x102), FaultKind::Unaligned, at, kSram + 0x102},
        {"udiv by zero with DIV_0_TRP", {0xfbb0, 0xf2f1},
         [](Rig& r) { r.x->set_r(1, 0); r.x->system().ccr |= 1u << 4; }, FaultKind::DivByZero, at},
        {"load from nowhere", {0x6810}, reg(2, 0x6000'0000), FaultKind::BusData, at, 0x6000'0000},
        {"store to flash", {0x6010}, reg(2, kFlash + 0x800), FaultKind::FlashWrite, at, kFlash + 0x800},
        {"device bus error", {0x6810}, [](Rig& r) { r.x->set_r(2, 0x4000'2000); r.devices.refuse = 0x4000'2000; },
         FaultKind::BusData, at, 0x4000'2000},
        {"fetch from the peripherals", {0x4700}, reg(0, 0x4000'0001), FaultKind::ExecuteNever, 0x4000'0000},
        {"fetch from CCM (data only)", {0x4700}, reg(0, kCcm + 1), FaultKind::BusFetch, kCcm},
        {"fetch past the flash", {0x4700}, reg(0, kFlash + 0x1'0001), FaultKind::BusFetch, kFlash + 0x1'0000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        std::vector<uint16_t> code = c.code;
        r.x->write_memory(at, code.data(), 2 * code.size());
        if (c.setup) c.setup(r);
        r.x->set_pc(at | 1u);
        Stop s = Stop::Limit;
        for (int k = 0; k < 10 && s == Stop::Limit; ++k) s = r.x->step();
        ASSERT_EQ(s, Stop::Fault);
        EXPECT_EQ(r.x->fault().kind, c.kind) << fault_name(r.x->fault().kind);
        EXPECT_EQ(r.x->fault().pc, c.pc);
        EXPECT_EQ(r.x->pc(), c.pc) << "the faulting instruction does not complete";
        if (c.address) {
            EXPECT_EQ(r.x->fault().address, c.address);
        }
    }
}

TEST(ThumbFaults, WithoutTheTrapsUnalignedLoadsAndDivisionByZeroComplete)
{
    Rig r;
    r.code(kCode, {0x6810, 0xfbb0, 0xf2f1});   // ldr r0,[r2]; udiv r2,r0,r1
    const uint8_t bytes[] = {0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(&r.sram[0x101], bytes, sizeof bytes);
    r.x->set_r(2, kSram + 0x101);
    r.x->set_r(1, 0);
    EXPECT_EQ(r.run(kCode, kCode + 6), Stop::Limit);
    EXPECT_EQ(r.x->r(0), 0x4433'2211u);
    EXPECT_EQ(r.x->r(2), 0u);
}

TEST(ThumbFaults, AFaultingLoadMultipleLeavesTheRegisters)
{
    Rig r;
    r.code(kCode, {0xca03});   // ldmia r2!, {r0, r1}: the second word lies past the SRAM
    r.x->set_r(0, 0xAAAA'AAAA);
    r.x->set_r(2, kSram + 0x8000 - 4);
    r.x->set_pc(kCode | 1u);
    EXPECT_EQ(r.x->step(), Stop::Fault);
    EXPECT_EQ(r.x->fault().kind, FaultKind::BusData);
    EXPECT_EQ(r.x->r(0), 0xAAAA'AAAAu);
    EXPECT_EQ(r.x->r(2), kSram + 0x8000 - 4);
}

// ---- exception entry and return ------------------------------------------------------------------------------------

struct Context {
    const char* name;
    bool psp, handler, fpca, lazy;
    uint32_t sp;   // the stack the frame goes on
};

TEST(ThumbExceptions, EntryStacksTheContextAndReturnRestoresIt)
{
    const Context contexts[] = {
        {"thread, MSP", false, false, false, false, kSram + 0x6000},
        {"thread, MSP, 4 mod 8", false, false, false, false, kSram + 0x6004},
        {"thread, PSP", true, false, false, false, kSram + 0x5000},
        {"handler (nested)", false, true, false, false, kSram + 0x6000},
        {"thread with FP context", false, false, true, false, kSram + 0x6000},
        {"thread with FP context, lazy", false, false, true, true, kSram + 0x6004},
    };
    for (const auto& c : contexts) {
        SCOPED_TRACE(c.name);
        Rig r;
        Executor& x = *r.x;
        r.code(kHandler, {0x4770});   // bx lr
        x.system().fpccr = c.lazy ? 0xC000'0000 : 0x8000'0000;
        x.system_changed();
        if (c.handler) x.set_reg(Reg::XPSR, 0x0100'0000 | 11);   // in SVCall
        if (c.psp) {
            x.set_reg(Reg::PSP, c.sp);
            x.set_reg(Reg::CONTROL, 2);
        } else {
            x.set_reg(Reg::MSP, c.sp);
        }
        if (c.fpca) x.set_reg(Reg::CONTROL, x.control() | 4);
        for (unsigned n = 0; n <= 12; ++n) x.set_r(n, 0x1000 + n);
        x.set_r(kLr, 0x0800'0123);
        for (unsigned n = 0; n < 32; ++n) x.set_s(n, 0x3F80'0000 + n);
        x.set_fpscr(0x0340'0000);
        // flags, GE and the IT state of the second instruction of an ITTE block
        const uint32_t psr = 0xB80F'0000 | (0x0100'0000) | (0x1800) | (c.handler ? 11 : 0);
        x.set_reg(Reg::XPSR, psr);
        const uint32_t control = x.control(), ret = kCode + 0x40;

        ASSERT_EQ(x.enter_exception(15, kFlash, ret), Executor::Entry::Ok);
        const uint32_t frame = c.fpca ? 0x68 : 0x20;
        const uint32_t sp = (c.sp - frame) & ~7u;
        EXPECT_EQ(x.reg(Reg::MSP), c.psp ? kSram + 0x7000 : sp);
        if (c.psp) {
            EXPECT_EQ(x.reg(Reg::PSP), sp);
        }
        EXPECT_EQ(x.r(kSp), x.reg(Reg::MSP)) << "handlers run on MSP";
        const uint32_t words[8] = {0x1000, 0x1001, 0x1002, 0x1003, 0x100C, 0x0800'0123, ret,
                                   (psr & ~(1u << 9)) | ((c.sp & 4) ? 1u << 9 : 0u)};
        for (unsigned k = 0; k < 8; ++k) EXPECT_EQ(r.word(sp + 4 * k), words[k]) << "frame word " << k;
        uint32_t exc_return = c.handler ? 0xFFFF'FFF1 : c.psp ? 0xFFFF'FFFD : 0xFFFF'FFF9;
        if (c.fpca) exc_return &= ~0x10u;
        EXPECT_EQ(x.r(kLr), exc_return);
        EXPECT_EQ(x.ipsr(), 15u);
        EXPECT_EQ(x.control() & 6, 0u) << "no SPSEL, no FP context in the handler";
        EXPECT_EQ(x.pc(), kHandler);
        EXPECT_EQ(x.xpsr() & 0x0600'FC00, 0u) << "no IT state in the handler";
        if (c.fpca && !c.lazy) {
            EXPECT_TRUE(x.last_entry_stacked_fp());
            for (unsigned k = 0; k < 16; ++k) EXPECT_EQ(r.word(sp + 0x20 + 4 * k), 0x3F80'0000 + k);
            EXPECT_EQ(r.word(sp + 0x60), 0x0340'0000u);
        }
        if (c.lazy) {
            EXPECT_TRUE(x.last_entry_lazy_fp());
            EXPECT_EQ(x.system().fpcar, sp + 0x20);
            EXPECT_EQ(x.system().fpccr & 1, 1u) << "LSPACT";
            EXPECT_EQ(r.word(sp + 0x20), 0u) << "nothing pushed yet";
        }

        // Clobber what the frame holds, then return through BX LR.
        for (unsigned n = 0; n <= 3; ++n) x.set_r(n, 0xDEAD);
        x.set_r(12, 0xDEAD);
        ASSERT_EQ(r.resume(0xFFFF'FFFF, 3), Stop::ExceptionReturn);
        EXPECT_EQ(x.exc_return(), exc_return);
        ASSERT_TRUE(x.exception_return(x.exc_return()));
        for (unsigned n = 0; n <= 3; ++n) EXPECT_EQ(x.r(n), 0x1000 + n);
        EXPECT_EQ(x.r(12), 0x100Cu);
        EXPECT_EQ(x.r(kLr), 0x0800'0123u);
        EXPECT_EQ(x.pc(), ret);
        EXPECT_EQ(x.xpsr(), psr);
        EXPECT_EQ(x.control(), control);
        EXPECT_EQ(c.psp ? x.reg(Reg::PSP) : x.reg(Reg::MSP), c.sp);
        EXPECT_EQ(x.r(kSp), c.sp);
        EXPECT_EQ(x.system().fpccr & 1, 0u) << "LSPACT cleared";
    }
}

TEST(ThumbExceptions, LazyStackingPushesOnTheHandlersFirstFpInstruction)
{
    for (const bool handler_uses_fp : {true, false}) {
        SCOPED_TRACE(handler_uses_fp ? "handler uses FP" : "handler without FP");
        Rig r;
        Executor& x = *r.x;
        // vmov s0, r1; bx lr -- or only bx lr
        if (handler_uses_fp) r.code(kHandler, {0xee00, 0x1a10, 0x4770});
        else r.code(kHandler, {0x4770});
        x.set_reg(Reg::CONTROL, 4);
        for (unsigned n = 0; n < 16; ++n) x.set_s(n, 0x4000'0000 + n);
        x.set_fpscr(0x0080'0000);
        x.set_r(1, 0x1234'5678);
        ASSERT_EQ(x.enter_exception(15, kFlash, kCode), Executor::Entry::Ok);
        const uint32_t fpcar = x.system().fpcar;
        ASSERT_EQ(r.resume(0xFFFF'FFFF, 5), Stop::ExceptionReturn);
        if (handler_uses_fp) {
            EXPECT_EQ(x.lazy_fp_pushes(), 1u);
            for (unsigned k = 0; k < 16; ++k) EXPECT_EQ(r.word(fpcar + 4 * k), 0x4000'0000 + k);
            EXPECT_EQ(r.word(fpcar + 64), 0x0080'0000u);
            EXPECT_EQ(x.s(0), 0x1234'5678u);
        } else {
            EXPECT_EQ(x.lazy_fp_pushes(), 0u);
            EXPECT_EQ(r.word(fpcar), 0u);
        }
        ASSERT_TRUE(x.exception_return(x.exc_return()));
        EXPECT_EQ(x.last_return_restored_fp(), handler_uses_fp);
        for (unsigned k = 0; k < 16; ++k) EXPECT_EQ(x.s(k), 0x4000'0000 + k);
        EXPECT_EQ(x.fpscr(), 0x0080'0000u);
        EXPECT_EQ(x.control() & 4, 4u);
    }
}

TEST(ThumbExceptions, EntryAndReturnClearTheExclusiveMonitor)
{
    Rig r;
    Executor& x = *r.x;
    r.code(kCode, {0xe852, 0x0f00, 0xe842, 0x0100});   // ldrex r0,[r2]; strex r1,r0,[r2]
    r.code(kHandler, {0x4770});
    x.set_r(2, kSram + 0x200);
    EXPECT_EQ(r.run(kCode, kCode + 4), Stop::Limit);
    ASSERT_EQ(x.enter_exception(15, kFlash), Executor::Entry::Ok);
    ASSERT_EQ(r.resume(0xFFFF'FFFF, 3), Stop::ExceptionReturn);
    ASSERT_TRUE(x.exception_return(x.exc_return()));
    EXPECT_EQ(r.resume(kCode + 8), Stop::Limit);
    EXPECT_EQ(x.r(1), 1u) << "the store-exclusive fails after an exception";
    EXPECT_EQ(r.run(kCode, kCode + 8), Stop::Limit);
    EXPECT_EQ(x.r(1), 0u) << "and succeeds without one";
}

TEST(ThumbExceptions, StackingOutsideMemoryIsReported)
{
    Rig r;
    r.x->set_reg(Reg::MSP, 0x3000'0000);
    EXPECT_EQ(r.x->enter_exception(15, kFlash), Executor::Entry::StackFault);
    Rig v;
    EXPECT_EQ(v.x->enter_exception(15, 0x6000'0000), Executor::Entry::VectorFault);
}

// ---- code, stops ---------------------------------------------------------------------------------------------------

TEST(ThumbExec, StoresToCodeAreExecutedAsWritten)
{
    Rig r;
    const uint32_t at = kSram + 0x100;
    // strh r0,[r2]; nop; movs r1,#1; (end): the store rewrites the movs before it runs
    const uint16_t code[] = {0x8010, 0xbf00, 0x2101, 0xbf00};
    r.x->write_memory(at, code, sizeof code);
    r.x->set_r(2, at + 4);
    for (const uint16_t movs : {uint16_t{0x2101}, uint16_t{0x2102}, uint16_t{0x2103}}) {
        r.x->set_r(0, movs);
        EXPECT_EQ(r.run(at, at + 6), Stop::Limit);
        EXPECT_EQ(r.x->r(1), movs & 0xFFu);
    }
    // And a write from outside (a loader, a debugger).
    const uint16_t other = 0x2109;
    r.x->write_memory(at + 4, &other, 2);
    r.x->set_r(0, 0xbf00);
    r.x->set_r(2, at + 2);
    EXPECT_EQ(r.run(at, at + 6), Stop::Limit);
    EXPECT_EQ(r.x->r(1), 9u);
}

TEST(ThumbExec, StopsForItsCaller)
{
    struct Case {
        const char* name;
        std::vector<uint16_t> code;
        std::function<void(Rig&)> setup;
        Stop stop;
        uint32_t pc;   // after the stop
    } cases[] = {
        {"wfi", {0xbf30}, {}, Stop::Wfi, kCode + 2},
        {"wfe without an event", {0xbf20}, {}, Stop::Wfe, kCode + 2},
        {"svc", {0xdf03}, {}, Stop::Svc, kCode + 2},
        {"bkpt", {0xbe01}, {}, Stop::Bkpt, kCode},
        {"cpsie i", {0xb662}, [](Rig& r) { r.x->set_reg(Reg::PRIMASK, 1); }, Stop::MaskChange, kCode + 2},
        {"msr basepri", {0xf381, 0x8811}, [](Rig& r) { r.x->set_r(1, 0x40); }, Stop::MaskChange, kCode + 4},
        {"bkpt in a failing IT block", {0x2801, 0xbf08, 0xbe01}, [](Rig& r) { r.x->set_r(0, 0); }, Stop::Bkpt,
         kCode + 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        std::vector<uint16_t> code = c.code;
        r.x->write_memory(kCode, code.data(), 2 * code.size());
        if (c.setup) c.setup(r);
        r.x->set_pc(kCode | 1u);
        Stop s = Stop::Limit;
        for (int k = 0; k < 5 && s == Stop::Limit; ++k) s = r.x->step();
        EXPECT_EQ(s, c.stop);
        EXPECT_EQ(r.x->pc(), c.pc);
    }
}

TEST(ThumbExec, SevSetsTheEventThatWfeConsumes)
{
    Rig r;
    r.code(kCode, {0xbf40, 0xbf20, 0xbf20});   // sev; wfe; wfe
    r.x->set_pc(kCode | 1u);
    EXPECT_EQ(r.x->step(), Stop::Limit);
    EXPECT_TRUE(r.x->event_register());
    EXPECT_EQ(r.x->step(), Stop::Limit) << "the first WFE takes the event and goes on";
    EXPECT_FALSE(r.x->event_register());
    EXPECT_EQ(r.x->step(), Stop::Wfe);
}

TEST(ThumbExec, BreakpointsStopBeforeTheirInstruction)
{
    Rig r;
    r.code(kCode, {0x3001, 0x3001, 0x3001, 0xe7fb});   // adds r0,#1 (three times); b (to the start)
    r.x->set_r(0, 0);
    r.x->set_breakpoint(kCode + 4);
    r.x->set_pc(kCode | 1u);
    EXPECT_EQ(r.x->run(1000), Stop::Breakpoint);
    EXPECT_EQ(r.x->pc(), kCode + 4);
    EXPECT_EQ(r.x->r(0), 2u) << "the instruction at the breakpoint has not run";
    EXPECT_EQ(r.x->run(1000), Stop::Breakpoint) << "resuming runs it, and the loop comes round again";
    EXPECT_EQ(r.x->r(0), 5u);
    r.x->clear_breakpoint(kCode + 4);
    const uint64_t t = r.x->cycles();
    EXPECT_EQ(r.x->run(t + 50), Stop::Limit);
    EXPECT_GT(r.x->r(0), 10u);
}

TEST(ThumbExec, IdleLoopsAreFoundAndBusyOnesAreNot)
{
    struct Case {
        const char* name;
        std::vector<uint16_t> code;   // a loop back to its first instruction
        bool idle;
        uint64_t period;
    } cases[] = {
        // ldr r3,[r2]; cmp r3,#0; beq (loop): waits for a flag nothing but an interrupt could set
        {"flag poll", {0x6813, 0x2b00, 0xd0fc}, true, 2 + 1 + 2},
        // subs r0,#1; bne (loop): counts down
        {"delay loop", {0x3801, 0xd1fd}, false, 0},
        // str r3,[r2]; b (loop): stores each pass
        {"storing loop", {0x6013, 0xe7fd}, false, 0},
        // ldr r3,[r1]; b (loop): reads a peripheral each pass
        {"device poll", {0x680b, 0xe7fd}, false, 0},
        // vadd.f32 s0,s0,s1; b (loop): the FP registers change
        {"fp loop", {0xee30, 0x0a20, 0xe7fc}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        std::vector<uint16_t> code = c.code;
        const uint32_t at = kSram + 0x1000;
        r.x->write_memory(at, code.data(), 2 * code.size());
        r.x->set_r(0, 1000);
        r.x->set_r(1, 0x4000'0000);
        r.x->set_r(2, kSram + 0x100);
        r.x->set_s(1, 0x3F80'0000);
        r.x->set_idle_detection(true);
        r.x->set_pc(at | 1u);
        const Stop s = r.x->run(500);
        if (c.idle) {
            EXPECT_EQ(s, Stop::Idle);
            EXPECT_EQ(r.x->pc(), at);
            EXPECT_EQ(r.x->idle_period(), c.period);
            EXPECT_LT(r.x->cycles(), 3 * c.period);
        } else {
            EXPECT_EQ(s, Stop::Limit);
        }
    }
}

// A found idle loop stays found over passes jumped over, and every later pass is timed as one pass; time set
// from outside (not in whole passes) or an exception in between makes it be timed afresh.
TEST(ThumbExec, IdleLoopPeriodHoldsAfterSkippedPasses)
{
    // ldr r3,[r2]; cmp r3,#0; beq (loop): 5 cycles a pass from SRAM
    const std::vector<uint16_t> code = {0x6813, 0x2b00, 0xd0fc};
    constexpr uint64_t kPass = 2 + 1 + 2;
    const uint32_t at = kSram + 0x1000;
    auto parked = [&](Rig& r) {
        r.x->write_memory(at, code.data(), 2 * code.size());
        r.x->set_r(2, kSram + 0x100);
        r.x->set_reg(Reg::MSP, kSram + 0x8000);
        r.x->set_idle_detection(true);
        r.x->set_pc(at | 1u);
        EXPECT_EQ(r.x->run(500), Stop::Idle);
        EXPECT_EQ(r.x->idle_period(), kPass);
    };
    {
        SCOPED_TRACE("passes jumped over, then part of a pass and the rest");
        Rig r;
        parked(r);
        r.x->skip_idle_passes(1000);
        const uint64_t t = r.x->cycles();
        EXPECT_EQ(r.x->run(t + 3), Stop::Limit) << "stops inside the pass";
        EXPECT_EQ(r.x->run(t + 1000), Stop::Idle) << "still found: idle at the loop's next start";
        EXPECT_EQ(r.x->pc(), at);
        EXPECT_EQ(r.x->idle_period(), kPass);
        EXPECT_EQ(r.x->cycles(), t + kPass);
    }
    {
        SCOPED_TRACE("time set from outside");
        Rig r;
        parked(r);
        r.x->set_cycles(r.x->cycles() + 7);
        const uint64_t t = r.x->cycles();
        EXPECT_EQ(r.x->run(t + 1000), Stop::Idle);
        EXPECT_EQ(r.x->idle_period(), kPass);
        EXPECT_EQ(r.x->cycles(), t + 2 * kPass) << "found again over one whole pass";
    }
    {
        SCOPED_TRACE("an exception that changes nothing the loop sees");
        Rig r;
        parked(r);
        // The handler only returns: bx lr
        const uint16_t bx_lr = 0x4770;
        r.x->write_memory(kSram + 0x2000, &bx_lr, 2);
        const uint32_t handler = (kSram + 0x2000) | 1u;
        r.x->write_memory(kSram + 0x4000 + 4 * 16, &handler, 4);
        ASSERT_EQ(r.x->enter_exception(16, kSram + 0x4000), Executor::Entry::Ok);
        ASSERT_EQ(r.x->run(r.x->cycles() + 100), Stop::ExceptionReturn);
        ASSERT_TRUE(r.x->exception_return(r.x->exc_return()));
        const uint64_t t = r.x->cycles();
        EXPECT_EQ(r.x->run(t + 1000), Stop::Idle);
        EXPECT_EQ(r.x->idle_period(), kPass) << "a pass spans no handler";
        EXPECT_EQ(r.x->cycles(), t + 2 * kPass);
    }
}

// A counting loop (the display's delay(), a register counted down, a count up to a limit, a count down in
// steps to an unsigned limit) is jumped over with idle detection on: every state it leaves -- registers,
// flags, the stack slot it counts, cycles, instructions, blocks -- is the one of running it pass by pass, at
// every limit a run stops at (inside the loop too), and the loop runs to its end the same way.
TEST(ThumbExec, CountingLoopsAreJumpedOverExactly)
{
    const uint16_t bkpt = 0xbe00;
    struct Case {
        const char* name;
        std::vector<uint16_t> code;   // from the loop's function start; returns to (or falls into) a BKPT
        uint32_t r0, r1;
    } cases[] = {
        // sub sp,#8; str r0,[sp,#4]; (loop) ldr r3,[sp,#4]; subs r2,r3,#1; cmp r3,#0; str r2,[sp,#4]; bgt (loop);
        // add sp,#8; bx lr
        {"delay on a stack slot", {0xb082, 0x9001, 0x9b01, 0x1e5a, 0x2b00, 0x9201, 0xdcfa, 0xb002, 0x4770}, 5000, 0},
        // (loop) subs r0,#1; bne (loop)
        {"register count-down", {0x3801, 0xd1fd, bkpt}, 7000, 0},
        // (loop) adds r1,#1; cmp r1,#100; blt (loop)
        {"count up to a limit", {0x3101, 0x2964, 0xdbfc, bkpt}, 0, static_cast<uint32_t>(-3000)},
        // (loop) subs r0,#2; cmp r0,#10; bhi (loop)
        {"unsigned steps down", {0x3802, 0x280a, 0xd8fc, bkpt}, 9001, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t at = kFlash + 0x200;   // from flash, 5 wait states: the lines cost as they come
        const uint32_t end = c.code.back() == bkpt ? at + 2 * static_cast<uint32_t>(c.code.size() - 1) : kFlash + 0x400;
        Rig skip, plain;
        for (Rig* r : {&skip, &plain}) {
            r->waits.set(5);
            std::vector<uint16_t> code = c.code;
            r->x->write_memory(at, code.data(), 2 * code.size());
            r->x->write_memory(kFlash + 0x400, &bkpt, 2);
            r->x->set_r(0, c.r0);
            r->x->set_r(1, c.r1);
            r->x->set_r(kLr, (kFlash + 0x400) | 1u);
            r->x->set_pc(at | 1u);
        }
        skip.x->set_idle_detection(true);
        uint64_t limit = 0;
        for (const uint64_t slice : {97u, 1000u, 3333u, 10'000u, 50'000u, 1'000'000u}) {
            limit += slice;
            const Stop a = skip.x->run(limit), b = plain.x->run(limit);
            EXPECT_EQ(a, b);
            EXPECT_EQ(skip.x->pc(), plain.x->pc());
            EXPECT_EQ(skip.x->cycles(), plain.x->cycles());
            EXPECT_EQ(skip.x->instructions(), plain.x->instructions());
            EXPECT_EQ(skip.x->blocks(), plain.x->blocks());
            EXPECT_EQ(skip.x->xpsr(), plain.x->xpsr());
            for (unsigned n = 0; n < 15; ++n) EXPECT_EQ(skip.x->r(n), plain.x->r(n)) << "r" << n;
            EXPECT_EQ(skip.word(skip.x->r(kSp) - 4), plain.word(plain.x->r(kSp) - 4)) << "the delay's slot";
            if (b == Stop::Bkpt) break;
        }
        EXPECT_EQ(plain.x->pc(), end) << "the loop ran to its end";
        EXPECT_GT(skip.x->skipped_passes(), 0u) << "its passes were jumped over";
    }
}

// The idle loop's reads are known when it is found, and a store to them while they are watched (an
// exception's handler writing the flag it polls) is seen; otherwise the loop is found again at the end of
// the pass the return leads into, with the period it had.
TEST(ThumbExec, IdleLoopFoundAgainAfterAHandlerThatLeavesItAlone)
{
    // ldr r3,[r2]; cmp r3,#0; beq (loop): 5 cycles a pass from SRAM
    const std::vector<uint16_t> code = {0x6813, 0x2b00, 0xd0fc};
    constexpr uint64_t kPass = 2 + 1 + 2;
    const uint32_t at = kSram + 0x1000, flag = kSram + 0x100;
    struct Case {
        const char* name;
        std::vector<uint16_t> handler;
        bool written;
    } cases[] = {
        {"a handler that only returns", {0x4770}, false},   // bx lr
        {"a handler that sets the flag", {0x6011, 0x4770}, true},   // str r1,[r2]; bx lr
        {"a handler that stores elsewhere", {0x6051, 0x4770}, false},   // str r1,[r2,#4]; bx lr
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.x->write_memory(at, code.data(), 2 * code.size());
        r.x->set_r(1, 1);
        r.x->set_r(2, flag);
        r.x->set_reg(Reg::MSP, kSram + 0x6000);
        r.x->set_idle_detection(true);
        r.x->set_pc(at | 1u);
        ASSERT_EQ(r.x->run(500), Stop::Idle);
        ASSERT_TRUE(r.x->idle_reads_known());
        std::vector<uint16_t> h = c.handler;
        r.x->write_memory(kSram + 0x2000, h.data(), 2 * h.size());
        const uint32_t vector = (kSram + 0x2000) | 1u;
        r.x->write_memory(kSram + 0x4000 + 4 * 16, &vector, 4);
        r.x->watch_idle_reads(true);
        ASSERT_EQ(r.x->enter_exception(16, kSram + 0x4000), Executor::Entry::Ok);
        ASSERT_EQ(r.x->run(r.x->cycles() + 100), Stop::ExceptionReturn);
        ASSERT_TRUE(r.x->exception_return(r.x->exc_return()));
        EXPECT_EQ(r.x->idle_reads_written(), c.written);
        r.x->watch_idle_reads(false);
        if (c.written) continue;
        r.x->resume_idle();
        const uint64_t t = r.x->cycles();
        EXPECT_EQ(r.x->run(t + 1000), Stop::Idle);
        EXPECT_EQ(r.x->idle_period(), kPass);
        EXPECT_EQ(r.x->cycles(), t + kPass) << "found at the end of the pass it returned into";
    }
}

// An exception's frame is a store like any other: pushed over code the core has decoded in SRAM, that code
// then runs as the frame left it; pushed over what a watched idle loop reads, the loop is told.
TEST(ThumbExec, ExceptionFramesAreStoresLikeAnyOther)
{
    {
        SCOPED_TRACE("over decoded code");
        Rig r;
        const uint32_t at = kSram + 0x3000;
        r.code(at, {0x2001, 0x2101, 0xbe00});   // movs r0,#1; movs r1,#1; bkpt
        r.x->set_pc(at | 1u);
        ASSERT_EQ(r.x->run(1000), Stop::Bkpt);
        ASSERT_EQ(r.x->r(0), 1u);
        // The frame's first two words as code: movs r1,#5; movs r0,#7; bkpt; bkpt
        r.x->set_r(0, 0x2007'2105);
        r.x->set_r(1, 0xbe00'be00);
        r.x->set_r(kSp, at + 32);
        r.x->set_reg(Reg::MSP, at + 32);
        ASSERT_EQ(r.x->enter_exception(16, kFlash), Executor::Entry::Ok);
        r.x->set_r(0, 0);
        r.x->set_r(1, 0);
        r.x->set_pc(at | 1u);
        EXPECT_EQ(r.x->run(r.x->cycles() + 1000), Stop::Bkpt);
        EXPECT_EQ(r.x->r(1), 5u);
        EXPECT_EQ(r.x->r(0), 7u);
    }
    {
        SCOPED_TRACE("over what an idle loop reads");
        Rig r;
        const uint32_t at = kSram + 0x1000, flag = kSram + 0x5000;
        r.code(at, {0x6813, 0x2b00, 0xd0fc});   // ldr r3,[r2]; cmp r3,#0; beq (loop)
        r.x->set_r(2, flag);
        r.x->set_idle_detection(true);
        r.x->set_pc(at | 1u);
        ASSERT_EQ(r.x->run(500), Stop::Idle);
        r.x->set_r(kSp, flag + 8);   // the frame goes to [flag - 24, flag + 8)
        r.x->set_reg(Reg::MSP, flag + 8);
        r.x->watch_idle_reads(true);
        ASSERT_EQ(r.x->enter_exception(16, kFlash), Executor::Entry::Ok);
        EXPECT_TRUE(r.x->idle_reads_written());
    }
}

TEST(ThumbExec, WatchpointsStopAfterTheAccess)
{
    Rig r;
    // ldr r0,[r2]; str r0,[r2,#8]; ldr r1,[r2,#12]
    r.code(kCode, {0x6810, 0x6090, 0x68d1});
    r.x->set_r(2, kSram + 0x100);
    std::memcpy(&r.sram[0x100], "\x11\x22\x33\x44", 4);
    r.x->set_watchpoints({{kSram + 0x108, kSram + 0x10C, false, true}, {kSram + 0x100, kSram + 0x101, true, false}});
    r.x->set_pc(kCode | 1u);
    EXPECT_EQ(r.x->run(1000), Stop::Watchpoint);
    EXPECT_EQ(r.x->pc(), kCode + 2) << "after the load";
    EXPECT_EQ(r.x->watch_hit().watch, 1u);
    EXPECT_EQ(r.x->watch_hit().value, 0x4433'2211u);
    EXPECT_FALSE(r.x->watch_hit().write);
    EXPECT_EQ(r.x->run(1000), Stop::Watchpoint);
    EXPECT_EQ(r.x->pc(), kCode + 4) << "after the store";
    EXPECT_EQ(r.x->watch_hit().watch, 0u);
    EXPECT_EQ(r.x->watch_hit().addr, kSram + 0x108);
    EXPECT_TRUE(r.x->watch_hit().write);
    EXPECT_EQ(r.x->run(r.x->cycles() + 2), Stop::Limit) << "an access outside both ranges";
}

TEST(ThumbExec, BlocksAreReportedWithTheirCycles)
{
    Rig r;
    // movs r0,#3; (loop) subs r0,#1; bne (loop); nop
    r.code(kFlash + 0x200, {0x2003, 0x3801, 0xd1fd, 0xbf00});
    r.waits.set(0);
    std::vector<std::tuple<uint32_t, uint32_t, uint64_t, uint64_t>> blocks;
    r.x->set_block_observer(
        [](void* ctx, uint32_t addr, uint32_t size, uint64_t start, uint64_t cycles) {
            static_cast<decltype(blocks)*>(ctx)->emplace_back(addr, size, start, cycles);
        },
        &blocks);
    r.x->set_breakpoint(kCode + 8);
    r.x->set_pc(kCode | 1u);
    EXPECT_EQ(r.x->run(1000), Stop::Breakpoint);
    // No wait states: movs, subs, bne taken (1 + 1 + 2); subs, bne taken (3); then subs, bne not taken and
    // nop up to the breakpoint, where the run ends (3); each block's bytes up to its branch or to the stop
    const std::vector<std::tuple<uint32_t, uint32_t, uint64_t, uint64_t>> expected = {
        {kCode, 6, 0, 4}, {kCode + 2, 4, 4, 3}, {kCode + 2, 6, 7, 3}};
    EXPECT_EQ(blocks, expected);
    EXPECT_EQ(r.x->blocks(), 2u);
}

// Planned runs against the same code one instruction at a time: the same registers, flags, cycles, counts,
// memory, device accesses (with their times) and faults, with and without flash wait states. Runs go through
// IT blocks and conditional branches not taken, literal loads, FP stretches and device accesses without
// falling back to one instruction at a time.
struct RunCase {
    const char* name;
    std::vector<uint16_t> code;
    uint32_t end;   // offset of the instruction the run stops at
    std::function<void(Rig&)> setup;
};

std::vector<RunCase> run_cases()
{
    const uint32_t data = kSram + 0x100, dev = 0x4000'0000;
    return {
        {"an IT block with conditional loads, stores and flag-setting forms",
         // movs r0,#5; cmp r0,#5; ite eq; ldreq r1,[r2]; strne r1,[r2,#4]; adds r3,r0,#1; cmp r3,#7;
         // itte ne; addne r4,#1; movne r5,#9; streq r5,[r2,#8]; ldr r6,[r2,#12]; nop
         {0x2005, 0x2805, 0xbf0c, 0x6811, 0x6051, 0x1c43, 0x2b07, 0xbf1a, 0x3401, 0x2509, 0x6095, 0x68d6, 0xbf00},
         0x18,
         [&](Rig& r) {
             r.x->set_r(2, data);
             const uint32_t w[] = {0x1111, 0x2222, 0x3333, 0x4444};
             r.x->write_memory(data, w, sizeof w);
         }},
        {"conditional branches not taken inside a run, taken out of it",
         // movs r0,#3; movs r1,#0; (1) cmp r1,#7; beq (2); cbz r1,(3); adds r1,#2; (3) adds r1,#1; subs r0,#1;
         // bne (1); (2) nop
         {0x2003, 0x2100, 0x2907, 0xd004, 0xb101, 0x3102, 0x3101, 0x3801, 0xd1f8, 0xbf00},
         0x12,
         {}},
        {"FP instructions among core ones",
         // vmov.f32 s0,#1.0; vadd.f32 s1,s0,s0; vmul.f32 s2,s1,s1; adds r0,#1; vsub.f32 s3,s2,s0; vmov r1,s3; nop
         {0xeeb7, 0x0a00, 0xee70, 0x0a00, 0xee20, 0x1aa0, 0x3001, 0xee71, 0x1a40, 0xee11, 0x1a90, 0xbf00},
         0x16,
         {}},
        {"FP instructions with the FPU off fault at the first",
         {0x3001, 0xeeb7, 0x0a00, 0xee70, 0x0a00, 0xbf00},
         0xA,
         [](Rig& r) {
             r.x->system().cpacr = 0;
             r.x->system_changed();
         }},
        {"a fault after a load in the same run",
         // ldr r1,[r2]; adds r0,#1; ldr r3,[r2,#4]; vmov.f32 s0,#1.0 (the FPU off); nop
         {0x6811, 0x3001, 0x6853, 0xeeb7, 0x0a00, 0xbf00},
         0xA,
         [&](Rig& r) {
             r.x->set_r(2, data);
             r.x->system().cpacr = 0;
             r.x->system_changed();
         }},
        {"literal loads from flash",
         // ldr r0,[pc,#8]; ldr r1,[pc,#12]; adds r2,r0,r1; ldr r3,[r0]; nop; nop; .word data+0x10, 0x0badcafe
         {0x4802, 0x4903, 0x1842, 0x6803, 0xbf00, 0xbf00, 0x0110, 0x2000, 0xcafe, 0x0bad},
         0x8,
         [&](Rig& r) {
             const uint32_t w = 77;
             r.x->write_memory(data + 0x10, &w, 4);
         }},
        {"device accesses in the middle of a run",
         // ldr r1,[r6]; adds r1,#1; str r1,[r6,#4]; ldr r2,[r6,#4]; nop
         {0x6831, 0x3101, 0x6071, 0x6872, 0xbf00},
         0x8,
         [&](Rig& r) {
             r.x->set_r(6, dev);
             r.devices.regs[dev] = 41;
         }},
    };
}

void load_case(Rig& r, const RunCase& c, unsigned ws)
{
    r.waits.set(ws);
    r.x->write_memory(kCode, c.code.data(), 2 * c.code.size());
    if (c.setup) c.setup(r);
    r.x->set_pc(kCode | 1u);
}

TEST(ThumbExec, RunsAgreeWithOneInstructionAtATime)
{
    for (const RunCase& c : run_cases()) {
        for (const unsigned ws : {0u, 5u}) {
            SCOPED_TRACE(std::string(c.name) + ", wait states " + std::to_string(ws));
            Rig run, step;
            for (Rig* r : {&run, &step}) load_case(*r, c, ws);
            run.x->set_breakpoint(kCode + c.end);
            Stop s = Stop::Limit;
            for (int k = 0; k < 100 && s != Stop::Breakpoint && s != Stop::Fault; ++k) s = run.x->run(run.x->cycles() + 100'000);
            Stop t = Stop::Limit;
            for (int k = 0; k < 1000 && step.x->pc() != kCode + c.end && t != Stop::Fault; ++k) t = step.x->step();
            EXPECT_EQ(s == Stop::Fault, t == Stop::Fault);
            if (s == Stop::Fault) {
                EXPECT_EQ(run.x->fault().pc, step.x->fault().pc);
            }
            for (unsigned n = 0; n < 16; ++n) EXPECT_EQ(run.x->r(n), step.x->r(n)) << "r" << n;
            for (unsigned n = 0; n < 4; ++n) EXPECT_EQ(run.x->s(n), step.x->s(n)) << "s" << n;
            EXPECT_EQ(run.x->xpsr(), step.x->xpsr());
            EXPECT_EQ(run.x->cycles(), step.x->cycles());
            EXPECT_EQ(run.x->instructions(), step.x->instructions());
            EXPECT_EQ(run.x->flash_data_reads(), step.x->flash_data_reads());
            // The fetch and the load pipelining as the next instruction finds them (after a fault too: it did
            // not run, so they are those of the one before).
            EXPECT_EQ(run.x->carry().fetched_line, step.x->carry().fetched_line);
            EXPECT_EQ(run.x->carry().prev_load, step.x->carry().prev_load);
            EXPECT_EQ(run.sram, step.sram);
            EXPECT_EQ(run.devices.log, step.devices.log);
            EXPECT_EQ(run.x->stepped(), 0u) << "every instruction ran in a planned run";
        }
    }
}

// A run up to each limit in turn stops where one instruction at a time does: after the instruction that reaches
// the limit, never later (the runs' bounds, also after a conditional branch not taken, keep them exact).
TEST(ThumbExec, RunsStopAtEveryLimitAsStepsDo)
{
    for (const RunCase& c : run_cases()) {
        for (const unsigned ws : {0u, 5u}) {
            SCOPED_TRACE(std::string(c.name) + ", wait states " + std::to_string(ws));
            Rig step;
            load_case(step, c, ws);
            for (uint64_t limit = 1; step.x->pc() != kCode + c.end && limit < 400; ++limit) {
                Stop t = Stop::Limit;
                while (step.x->cycles() < limit && step.x->pc() != kCode + c.end && t != Stop::Fault) t = step.x->step();
                if (t == Stop::Fault) break;
                Rig run;
                load_case(run, c, ws);
                run.x->run(limit);
                ASSERT_EQ(run.x->pc(), step.x->pc()) << "limit " << limit;
                EXPECT_EQ(run.x->cycles(), step.x->cycles()) << "limit " << limit;
                EXPECT_EQ(run.x->instructions(), step.x->instructions()) << "limit " << limit;
                for (unsigned n = 0; n < 13; ++n) EXPECT_EQ(run.x->r(n), step.x->r(n)) << "r" << n << ", limit " << limit;
                EXPECT_EQ(run.x->xpsr(), step.x->xpsr()) << "limit " << limit;
            }
        }
    }
}

TEST(ThumbExec, RunStopsAtTheLimitBetweenInstructions)
{
    Rig r;
    r.code(kCode, {0xfbb0, 0xf2f1, 0xbf00, 0xbf00});   // udiv (12 cycles here); nop; nop
    r.x->set_r(0, 0xFFFF'FFFF);
    r.x->set_r(1, 1);
    r.x->set_pc(kCode | 1u);
    EXPECT_EQ(r.x->run(5), Stop::Limit);
    EXPECT_EQ(r.x->pc(), kCode + 4) << "the division runs to its end";
    EXPECT_EQ(r.x->cycles(), 12u);
    EXPECT_EQ(r.x->run(13), Stop::Limit);
    EXPECT_EQ(r.x->pc(), kCode + 6);
}

}  // namespace
}  // namespace ksim::thumb

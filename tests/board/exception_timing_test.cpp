// Exception timing of the board's own core, to the cycle: entry (12 cycles, plus 17 for an FP frame stacked
// at once, or 17 at the handler's first FP instruction when stacking is lazy), return (10, plus 17 when the
// FP registers come back), tail-chaining (6), late arrival, and the wait for the end of the instruction in
// progress. Exceptions are pended by events at chosen cycles; the code runs from SRAM (no wait states).
// Instruction bytes are arm-none-eabi-as output, pasted.
#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <vector>

#include "chip/stm32f407.h"

using namespace ksim;

namespace {

constexpr uint32_t kThread = 0x2000'0100, kHandlerA = 0x2000'0200, kHandlerB = 0x2000'0300, kHandlerFp = 0x2000'0400;
constexpr uint32_t kFpccr = 0xE000'EF34, kCpacr = 0xE000'ED88;

struct Event {
    bool entry;
    unsigned n;
    Cycle start, end;   // entry: request-to-entry start and handler start; return: start and done
    bool operator==(const Event&) const = default;
};

struct Rig {
    Stm32f407 chip{config()};
    std::vector<Event> events;
    std::vector<Cycle> lazy;

    static Stm32f407::Config config()
    {
        Stm32f407::Config c;
        c.cpu.core = CoreKind::Fast;
        c.cpu.idle_skip = false;
        return c;
    }
    Rig()
    {
        // Vectors in flash (at 0 through the boot alias): PendSV to handler A, SysTick to B.
        uint32_t vectors[16] = {0x2002'0000, kThread | 1};
        vectors[exc::PendSV] = kHandlerA | 1;
        vectors[exc::SysTick] = kHandlerB | 1;
        chip.cpu().write(0x0800'0000, vectors, sizeof vectors);
        // thread: nop x 6; b (back to the first nop)
        code(kThread, {0xbf00, 0xbf00, 0xbf00, 0xbf00, 0xbf00, 0xbf00, 0xe7f8});
        code(kHandlerA, {0xbf00, 0xbf00, 0x4770});   // nop; nop; bx lr
        code(kHandlerB, {0xbf00, 0x4770});           // nop; bx lr
        chip.reset();
        chip.ex.priority[exc::PendSV] = 0x80;
        chip.ex.priority[exc::SysTick] = 0x40;     // the higher of the two
        chip.cpu().on_exception_entry = [this](unsigned n, Cycle s, Cycle h) { events.push_back({true, n, s, h}); };
        chip.cpu().on_exception_return = [this](unsigned n, Cycle s, Cycle d) { events.push_back({false, n, s, d}); };
        chip.cpu().on_lazy_fp = [this](Cycle c) { lazy.push_back(c); };
    }
    void code(uint32_t at, std::vector<uint16_t> hw) { chip.cpu().write(at, hw.data(), 2 * hw.size()); }
    // An exception pended at a time of the test's choosing.
    struct Pend {
        Pend(Rig* r, unsigned e) : rig(r), n(e) {}
        Rig* rig;
        unsigned n;
        Scheduler::Event ev{this, [](void* p, Cycle) {
            auto* x = static_cast<Pend*>(p);
            x->rig->chip.ex.pending.set(x->n);
            x->rig->chip.cpu().exceptions_changed();
        }};
    };
    std::list<Pend> pends;
    void pend_at(Cycle when, unsigned n) { chip.sched.at(pends.emplace_back(this, n).ev, when, Wake::Cpu); }
    void run_until(Cycle end) { ASSERT_EQ(chip.run(end), StopReason::TimeReached); }
    void enable_fpu(bool lazy_stacking)
    {
        chip.bus.write(kCpacr, 0x00F0'0000, 4, 0, chip.clock.now());
        chip.bus.write(kFpccr, lazy_stacking ? 0xC000'0000 : 0x8000'0000, 4, 0, chip.clock.now());
    }
};

TEST(ExceptionTiming, EntryTakesTwelveCyclesAndReturnTen)
{
    Rig r;
    r.pend_at(1000, exc::PendSV);
    r.run_until(2000);
    // Pended at 1000 between two one-cycle NOPs (or during the two-cycle branch): entered at the next boundary.
    ASSERT_EQ(r.events.size(), 2u);
    const Event entry = r.events[0], ret = r.events[1];
    EXPECT_TRUE(entry.entry);
    EXPECT_EQ(entry.n, exc::PendSV);
    EXPECT_GE(entry.start, 1000u);
    EXPECT_LE(entry.start, 1001u);
    EXPECT_EQ(entry.end - entry.start, 12u);
    // Handler A: nop, nop, bx lr (a cycle each), then the return.
    EXPECT_EQ(ret, (Event{false, exc::PendSV, entry.end + 3, entry.end + 3 + 10}));
    EXPECT_EQ(r.chip.cpu().reg(CoreReg::IPSR), 0u);
}

TEST(ExceptionTiming, AnInterruptWaitsForTheInstructionInProgress)
{
    Rig r;
    // movw r0,#0xffff; movt r0,#0xffff; movs r1,#1; udiv r2,r0,r1 (12 cycles: a 32-bit quotient); b .
    r.code(kThread, {0xf64f, 0x70ff, 0xf6cf, 0x70ff, 0x2101, 0xfbb0, 0xf2f1, 0xe7fe});
    r.chip.reset();
    const uint32_t udiv = kThread + 10;
    ASSERT_TRUE(r.chip.cpu().run_to(udiv, r.chip.clock.now() + 1000));
    const Cycle at = r.chip.clock.now();
    r.pend_at(at + 5, exc::PendSV);   // seven cycles before the division ends
    r.run_until(at + 100);
    ASSERT_FALSE(r.events.empty());
    EXPECT_EQ(r.events[0].start, at + 12) << "the division completes, then the entry starts";
    EXPECT_EQ(r.events[0].end, at + 12 + 12);
}

TEST(ExceptionTiming, AReturnWithAnotherPendingTailChainsInSixCycles)
{
    Rig r;
    r.pend_at(1000, exc::PendSV);
    r.pend_at(1000, exc::SysTick);
    r.run_until(3000);
    ASSERT_EQ(r.events.size(), 4u);
    // SysTick first (the higher priority), then PendSV without unstacking and stacking again.
    const Event b_in = r.events[0], b_out = r.events[1], a_in = r.events[2], a_out = r.events[3];
    EXPECT_EQ(b_in.n, exc::SysTick);
    EXPECT_EQ(b_in.end - b_in.start, 12u);
    EXPECT_EQ(b_out, (Event{false, exc::SysTick, b_in.end + 2, b_in.end + 2}));   // nop; bx lr: returns at once
    EXPECT_EQ(a_in, (Event{true, exc::PendSV, b_out.start, b_out.start + 6}));
    EXPECT_EQ(a_out, (Event{false, exc::PendSV, a_in.end + 3, a_in.end + 3 + 10}));
}

TEST(ExceptionTiming, AHigherPriorityArrivingDuringStackingIsTakenFirst)
{
    Rig r;
    r.pend_at(1000, exc::PendSV);
    r.pend_at(1005, exc::SysTick);   // while PendSV's frame is being stacked
    r.run_until(3000);
    ASSERT_EQ(r.events.size(), 4u);
    const Event first = r.events[0], second = r.events[2];
    EXPECT_EQ(first.n, exc::SysTick) << "late arrival: the frame stacked for PendSV serves SysTick";
    EXPECT_GE(first.start, 1000u);
    EXPECT_LE(first.start, 1001u);
    EXPECT_EQ(first.end - first.start, 12u);
    EXPECT_EQ(second.n, exc::PendSV);
    EXPECT_EQ(second.end - second.start, 6u) << "then PendSV, tail-chained";
}

TEST(ExceptionTiming, FpFramesCostTheirSeventeenCycles)
{
    for (const bool lazy : {false, true}) {
        SCOPED_TRACE(lazy ? "lazy stacking" : "stacked on entry");
        Rig r;
        uint32_t vectors[2] = {kHandlerFp | 1, 0};
        r.chip.cpu().write(0x0800'0000 + 4 * exc::PendSV, vectors, 4);
        // thread: vmov s0,r0 (an FP context), then nop x 4; b (to the nops)
        r.code(kThread, {0xee00, 0x0a10, 0xbf00, 0xbf00, 0xbf00, 0xbf00, 0xe7fa});
        r.code(kHandlerFp, {0xee00, 0x1a10, 0x4770});   // vmov s0,r1; bx lr
        r.chip.reset();
        r.enable_fpu(lazy);
        r.pend_at(1000, exc::PendSV);
        r.run_until(2000);
        ASSERT_EQ(r.events.size(), 2u);
        const Event entry = r.events[0], ret = r.events[1];
        EXPECT_EQ(entry.end - entry.start, lazy ? 12u : 12u + 17u);
        // The handler: vmov (1, and 17 more when it pushes the deferred frame) and bx lr (1), then the return.
        EXPECT_EQ(ret.start - entry.end, lazy ? 2u + 17u : 2u);
        EXPECT_EQ(r.lazy, lazy ? std::vector<Cycle>{17} : std::vector<Cycle>{});
        EXPECT_EQ(ret.end - ret.start, 10u + 17u) << "the FP registers come back from the frame";
        EXPECT_EQ(r.chip.cpu().reg(CoreReg::S0), 0u) << "the thread's S0";
    }
}

}  // namespace

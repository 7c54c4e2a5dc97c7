// Unit tests of the small chip models: clock and scheduler, bus reports, RCC, GPIO, exception priorities,
// NVIC/SCB and SysTick registers.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/bus.h"
#include "core/clock.h"
#include "core/diagnostics.h"
#include "core/exceptions.h"
#include "core/scheduler.h"
#include "core/scs.h"
#include "periph/flash_if.h"
#include "periph/gpio.h"
#include "periph/rcc.h"
#include "periph_bench.h"

using namespace ksim;

namespace {

TEST(Clock, ConvertsCyclesPiecewiseAcrossFrequencyChanges)
{
    Clock c;
    EXPECT_EQ(c.picos(16), 1'000'000u);               // 16 cycles at 16 MHz = 1 us
    c.set_hz(168'000'000, 16'000);                    // 1 ms at 16 MHz
    EXPECT_EQ(c.picos(16'000), 1'000'000'000u);
    EXPECT_EQ(c.picos(16'000 + 168), 1'001'000'000u);
    EXPECT_EQ(c.cycle_at_picos(1'001'000'000u), 16'000u + 168u);
    EXPECT_EQ(c.cycles_for_picos(1), 1u);             // rounds up
}

TEST(Scheduler, RunsInTimeOrderTiesInSchedulingOrderAndCancels)
{
    Scheduler s;
    std::vector<int> order;
    struct Push {
        std::vector<int>* order;
        int n;
        Scheduler::Event ev{this, [](void* p, Cycle) { static_cast<Push*>(p)->order->push_back(static_cast<Push*>(p)->n); }};
    };
    struct Chain {   // schedules `next` a cycle after itself
        Scheduler* s;
        Push* next;
        Scheduler::Event ev{this, [](void* p, Cycle when) {
            auto* c = static_cast<Chain*>(p);
            c->s->at(c->next->ev, when + 1, Wake::Quiet);
        }};
    };
    Push p3{&order, 3}, p1{&order, 1}, p2{&order, 2}, p99{&order, 99}, p4{&order, 4};
    Chain chain{&s, &p4};
    s.at(p3.ev, 20, Wake::Quiet);
    s.at(p1.ev, 10, Wake::Quiet);
    s.at(p2.ev, 10, Wake::Cpu);
    s.at(p99.ev, 15, Wake::Cpu);
    EXPECT_TRUE(p99.ev.pending()) << "a scheduled event is pending until it runs or is cancelled";
    s.at(chain.ev, 12, Wake::Quiet);
    EXPECT_EQ(s.next_wake(), 10u);
    s.cancel(p99.ev);
    s.run_until(19);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(s.next_wake(), Scheduler::kNever);
    EXPECT_EQ(s.next_any(), 20u);
}

// An event that records itself ('E') with the time the bound clock shows it.
struct Recorded {
    std::vector<std::pair<char, Cycle>>* order;
    Clock* clock;
    Scheduler::Event ev{this, [](void* p, Cycle) {
        auto* e = static_cast<Recorded*>(p);
        e->order->emplace_back('E', e->clock->now());
    }};
};

// Lazy work (what a model works out when looked at) runs in time order with the events, before an event due at
// the same time, and is counted as no event; it shows in next_any() but wakes nothing.
TEST(Scheduler, LazyWorkRunsInTimeOrderWithTheEvents)
{
    Clock clock;
    Scheduler s;
    s.bind_clock(clock);
    std::vector<std::pair<char, Cycle>> order;   // (who, the clock it saw)
    struct Work {
        std::vector<std::pair<char, Cycle>>* order;
        Clock* clock;
        std::vector<Cycle> due;   // its pieces, in time order
        size_t next = 0;
        Scheduler::Lazy lazy{this, [](void* p) {
            auto* w = static_cast<Work*>(p);
            w->order->emplace_back('L', w->clock->now());
            ++w->next;
            w->lazy.due_at(w->next < w->due.size() ? w->due[w->next] : Scheduler::kNever);
        }};
    };
    Work work{&order, &clock, {5, 15, 40}};
    s.join(work.lazy);
    work.lazy.due_at(5);
    Recorded quiet{&order, &clock}, waking{&order, &clock};
    s.at(quiet.ev, 10, Wake::Quiet);
    s.at(waking.ev, 15, Wake::Cpu);
    EXPECT_EQ(s.next_any(), 5u);
    EXPECT_EQ(s.next_wake(), 15u) << "lazy work wakes nothing";
    clock.set_now(20);
    s.run_until(20);
    EXPECT_EQ(order, (std::vector<std::pair<char, Cycle>>{{'L', 5}, {'E', 10}, {'L', 15}, {'E', 15}}));
    EXPECT_EQ(clock.now(), 20u) << "the clock is the CPU's again";
    EXPECT_EQ(s.executed(), 2u) << "lazy work is no event";
    EXPECT_EQ(s.next_any(), 40u);
    EXPECT_FALSE(s.empty());
}

// A step may do its next piece at once when nothing comes between (no event, no lazy work due before it or
// joined earlier and due with it, and the run reaches it); otherwise the scheduler has it done in its turn.
TEST(Scheduler, LazyPiecesInARowOnlyWhereNothingComesBetween)
{
    Clock clock;
    Scheduler s;
    s.bind_clock(clock);
    std::vector<std::pair<char, Cycle>> order;   // who ('a' for a piece done in a row), the clock it saw
    struct Work {
        char who;
        std::vector<std::pair<char, Cycle>>* order;
        Clock* clock;
        std::vector<Cycle> due;
        size_t next = 0;
        Scheduler::Lazy lazy{this, [](void* p) {
            auto* w = static_cast<Work*>(p);
            w->order->emplace_back(w->who, w->clock->now());
            while (++w->next < w->due.size() && w->lazy.advance_to(w->due[w->next]))
                w->order->emplace_back(static_cast<char>(w->who + 'a' - 'A'), w->clock->now());
            w->lazy.due_at(w->next < w->due.size() ? w->due[w->next] : Scheduler::kNever);
        }};
    };
    Work b{'B', &order, &clock, {12}};   // joined first: due with A's piece at 12, it goes first
    Work a{'A', &order, &clock, {5, 8, 12, 30, 31}};
    s.join(b.lazy);
    s.join(a.lazy);
    b.lazy.due_at(12);
    a.lazy.due_at(5);
    Recorded quiet{&order, &clock};
    s.at(quiet.ev, 20, Wake::Quiet);
    clock.set_now(30);
    s.run_until(30);
    EXPECT_EQ(order, (std::vector<std::pair<char, Cycle>>{{'A', 5}, {'a', 8}, {'B', 12}, {'A', 12}, {'E', 20}, {'A', 30}}))
        << "in a row only up to what comes between, and not past the run's end";
    EXPECT_EQ(clock.now(), 30u);
    EXPECT_FALSE(a.lazy.advance_to(31)) << "outside its step";
    EXPECT_EQ(clock.now(), 30u);
    clock.set_now(40);
    s.run_until(40);
    EXPECT_EQ(order.back(), (std::pair<char, Cycle>{'A', 31}));
    EXPECT_EQ(s.next_any(), Scheduler::kNever);
}

struct Fixed final : WordPeripheral {
    uint32_t value = 0;
    std::string_view name() const override { return "FIXED"; }
    std::optional<uint32_t> read32(uint32_t off) override { return peek32(off); }
    std::optional<uint32_t> peek32(uint32_t off) const override { return off == 0 ? std::optional(value) : std::nullopt; }
    void reset() override { value = 0; }
    void walk_state(StateWalker& w) override { w("value", value); }
    bool write32(uint32_t off, uint32_t v) override { if (off) return false; value = v; return true; }
};

TEST(Bus, ReportsUnmodelledAndUnclockedAccessesOncePerSite)
{
    Diagnostics diag;
    Bus bus(diag);
    Fixed f;
    uint32_t enables = 0;   // the enable register, bit 3 the block's
    bus.map(0x4000'0000, 0x400, f, Bus::ClockGate{&enables, 1u << 3});
    bus.write(0x4000'0000, 5, 4, 0x0800'0100, 1);
    EXPECT_EQ(f.value, 0u) << "a write to an unclocked block is lost";
    enables = 1u << 3;
    bus.write(0x4000'0000, 5, 4, 0x0800'0104, 2);
    EXPECT_EQ(bus.read(0x4000'0000, 4, 0x0800'0108, 3), 5u);
    for (int i = 0; i < 3; ++i) bus.read(0x4000'0004, 4, 0x0800'0110, 4);   // no such register
    bus.read(0x4000'0000, 2, 0x0800'0112, 5);                                  // halfword of a word register
    bus.read(0x5000'0000, 4, 0x0800'0114, 6);                                  // nothing mapped
    const auto& reports = diag.entries();
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[0].kind, diag::ClockOff);
    EXPECT_EQ(reports[0].pc, 0x0800'0100u);
    EXPECT_EQ(reports[1].kind, diag::Unmodelled);
    EXPECT_EQ(reports[1].count, 3u);
    ASSERT_TRUE(reports[3].access);
    EXPECT_EQ(reports[3].access->addr, 0x5000'0000u);
    EXPECT_EQ(reports[3].source, "BUS");
}

// RCC on the bench, with the board's crystal unless told otherwise.
struct RccBench : ktest::PeriphBench {
    explicit RccBench(Rcc::Config cfg = {}) : rcc(cfg, clock, sched) {}
    Rcc rcc;
};

TEST(Rcc, HseAndPllBecomeReadyAfterStartUpAndTheSwitchFollows)
{
    RccBench b;
    Rcc& rcc = b.rcc;
    const Clock& clock = b.clock;
    EXPECT_EQ(rcc.hclk_hz(), 16'000'000u);
    rcc.write(0x00, 0x0001'0081, 4);   // HSEON
    b.at(31'999);
    EXPECT_FALSE(*rcc.read(0x00, 4) & (1u << 17));
    b.at(32'000);                        // 2 ms at 16 MHz
    EXPECT_TRUE(*rcc.read(0x00, 4) & (1u << 17));
    rcc.write(0x04, 0x0040'0000 | (336u << 6) | 8u, 4);
    rcc.write(0x08, 0x0000'9400 | 2u, 4);   // APB1/4, APB2/2, select the PLL before it runs
    EXPECT_EQ(*rcc.read(0x08, 4) & 0xC, 0u) << "no switch to a PLL that is not ready";
    rcc.write(0x00, 0x0101'0081, 4);   // PLLON
    b.at(32'000 + 3'200);
    EXPECT_TRUE(*rcc.read(0x00, 4) & (1u << 25));
    EXPECT_EQ(*rcc.read(0x08, 4) & 0xC, 0x8u);
    EXPECT_EQ(rcc.hclk_hz(), 168'000'000u);
    EXPECT_EQ(clock.hz(), 168'000'000u);
    EXPECT_EQ(rcc.timer_cycles(Apb::Apb2), 1u);   // 168 MHz timer clock on APB2
    EXPECT_EQ(rcc.timer_cycles(Apb::Apb1), 2u);   // 84 MHz on APB1
    rcc.write(0x04, 0x0040'0000 | (100u << 6) | 8u, 4);
    EXPECT_EQ((*rcc.read(0x04, 4) >> 6) & 0x1FF, 336u) << "dividers are locked while the PLL runs";
}

TEST(Rcc, NoCrystalNoHseReady)
{
    RccBench b(Rcc::Config{0});
    Rcc& rcc = b.rcc;
    rcc.write(0x00, 0x0001'0081, 4);
    b.at(10'000'000);
    EXPECT_FALSE(*rcc.read(0x00, 4) & (1u << 17));
}

TEST(Gpio, PinLevelsFollowModeLatchPullsAndExternalParts)
{
    Clock clock;
    Gpio e('E', clock);
    std::vector<std::pair<unsigned, std::optional<bool>>> changes;
    e.on_change([&](unsigned pin, std::optional<bool> lv, Cycle) { changes.emplace_back(pin, lv); });
    EXPECT_EQ(e.level(3), std::nullopt) << "floating input";
    e.write(0x0C, 0x2u << 6, 4);                           // PE3 pull-down
    EXPECT_EQ(e.level(3), false);
    e.drive(3, true, 0);                                   // switch closed
    EXPECT_EQ(*e.read(0x10, 4) & 0x8, 0x8u);
    e.drive(3, std::nullopt, 0);
    EXPECT_EQ(*e.read(0x10, 4) & 0x8, 0u);
    e.write(0x18, 1u << 8, 4);                             // BSRR set PE8 while it is still an input
    EXPECT_EQ(e.level(8), std::nullopt);
    e.write(0x00, 1u << 16, 4);                            // PE8 output
    EXPECT_EQ(e.level(8), true);
    e.write(0x18, (1u << 24) | (1u << 8), 4);              // set wins over reset
    EXPECT_EQ(e.level(8), true);
    e.write(0x18, 1u << 24, 4);
    EXPECT_EQ(e.level(8), false);
    EXPECT_EQ(*e.read(0x18, 4), 0u) << "BSRR reads as 0";
    e.write(0x00, (1u << 16) | (3u << 2), 4);              // PE1 analog: input reads 0
    e.drive(1, true, 0);
    EXPECT_EQ(*e.read(0x10, 4) & 0x2, 0u);
    e.write(0x00, 2u << 18, 4);                            // PE9 alternate function 1
    e.write(0x24, 1u << 4, 4);
    EXPECT_EQ(e.level(9), std::nullopt);
    e.af_output(9, 1, true, 0);
    EXPECT_EQ(e.level(9), true);
    e.af_output(9, 2, false, 0);                           // another function's output is not selected
    EXPECT_EQ(e.level(9), true);
    const std::pair<unsigned, std::optional<bool>> first{3, false};
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.front(), first);
}

TEST(Exceptions, PriorityGroupingAndPreemption)
{
    ExceptionState ex;
    ex.priority[exc::irq(18)] = 0x00;
    ex.priority[exc::irq(5)] = 0x10;
    ex.enabled.set(exc::irq(18));
    ex.enabled.set(exc::irq(5));
    ex.set_line(5, true);
    ex.set_line(18, true);
    EXPECT_EQ(ex.highest_pending(), exc::irq(18));
    ex.prigroup = 7;   // no group bits: nothing pre-empts an active device interrupt
    ex.enter(exc::irq(18));
    EXPECT_EQ(ex.preempting(ex.execution_priority(false, false, 0)), std::nullopt);
    ex.prigroup = 3;   // 4 group bits
    ex.leave(exc::irq(18));
    EXPECT_TRUE(ex.pending.test(exc::irq(18))) << "a request still asserted pends again at return";
    ex.set_line(18, false);
    ex.pending.reset(exc::irq(18));
    EXPECT_EQ(ex.preempting(ExceptionState::kThreadPriority), exc::irq(5));
    EXPECT_EQ(ex.preempting(ex.execution_priority(true, false, 0)), std::nullopt) << "PRIMASK";
    ex.enabled.reset(exc::irq(5));
    EXPECT_EQ(ex.highest_pending(), std::nullopt);
}

TEST(Scs, NvicScbAndSysTickRegisters)
{
    Clock clock;
    Scheduler sched;
    ExceptionState ex;
    Scs scs(clock, sched, ex);
    int changes = 0;
    scs.on_interrupt_change = [&] { ++changes; };
    scs.write(0xD0C, 0x0000'0700, 4);
    EXPECT_EQ(ex.prigroup, 0u) << "AIRCR ignores writes without the key";
    scs.write(0xD0C, 0x05FA'0700, 4);
    EXPECT_EQ(ex.prigroup, 7u);
    EXPECT_EQ(*scs.read(0xD0C, 4) >> 16, 0xFA05u);
    scs.write(0x412, 0xF0, 1);                   // IPR byte of IRQ 18
    EXPECT_EQ(ex.priority[exc::irq(18)], 0xF0);
    EXPECT_EQ(*scs.read(0x410, 4), 0x00F0'0000u);
    scs.write(0x100, 1u << 18, 4);               // ISER0
    EXPECT_TRUE(ex.enabled.test(exc::irq(18)));
    EXPECT_EQ(*scs.read(0x180, 4), 1u << 18) << "ICER reads the enables";
    scs.write(0x180, 1u << 18, 4);
    EXPECT_FALSE(ex.enabled.test(exc::irq(18)));
    EXPECT_GE(changes, 3);
    EXPECT_FALSE(scs.fpu_enabled());
    scs.write(0xD88, 0x00F0'0000, 4);
    EXPECT_TRUE(scs.fpu_enabled());
    EXPECT_EQ(*scs.read(0xD00, 4), 0x410F'C241u);

    // SysTick from HCLK: 1 ms period at 168 MHz, no interrupt.
    scs.write(0x014, 167'999, 4);
    scs.write(0x018, 0, 4);
    scs.write(0x010, 5, 4);
    clock.set_now(1);
    EXPECT_EQ(*scs.read(0x018, 4), 167'999u);
    clock.set_now(168'000);
    EXPECT_EQ(*scs.read(0x018, 4), 0u);
    EXPECT_EQ(*scs.read(0x010, 4), 0x0001'0005u) << "COUNTFLAG";
    EXPECT_EQ(*scs.read(0x010, 4), 0x5u) << "cleared by reading";
    sched.run_until(10'000'000);
    EXPECT_FALSE(ex.pending.test(exc::SysTick));
    // With TICKINT the exception pends at each wrap.
    scs.write(0x010, 7, 4);
    sched.run_until(clock.now() + 168'000);
    EXPECT_TRUE(ex.pending.test(exc::SysTick));
}

// The core sees FLASH_ACR's latency through FlashTiming as soon as it is written, and nothing else of it.
TEST(FlashInterface, LatencyReachesTheCore)
{
    FlashInterface flash;
    const FlashTiming& core_view = flash;
    EXPECT_EQ(core_view.wait_states(), 0u);
    flash.write(0x00, 0x0000'0705, 4);   // 5 wait states, prefetch and both caches on
    EXPECT_EQ(core_view.wait_states(), 5u);
    EXPECT_TRUE(*flash.read(0x00, 4) & (1u << 8)) << "PRFTEN stored";
    flash.write(0x00, 0x0000'0002, 4);
    EXPECT_EQ(core_view.wait_states(), 2u);
    EXPECT_FALSE(*flash.read(0x00, 4) & (1u << 8));
    EXPECT_EQ(flash.read(0x00, 4), 2u);
    flash.reset();
    EXPECT_EQ(core_view.wait_states(), 0u) << "a system reset brings the latency back to 0";
}

}  // namespace

namespace {

// The system control space on the bench, SysTick from HCLK with a 1 ms period, enabled at cycle 0.
struct SysTickBench : ktest::PeriphBench {
    ExceptionState ex;
    Scs scs{clock, sched, ex};
    SysTickBench()
    {
        scs.attach(diag);
        scs.write(0x014, 167'999, 4);
        scs.write(0x018, 0, 4);
        scs.write(0x010, 5, 4);
    }
};

TEST(Scs, PeekOfSysTickCtrlLeavesCountflag)
{
    SysTickBench b;
    b.at(168'000);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(b.scs.peek(0x010, 4), 0x0001'0005u) << "peek " << i;
    EXPECT_EQ(b.scs.peek(0x018, 4), 0u);
    EXPECT_EQ(*b.scs.read(0x010, 4), 0x0001'0005u) << "the next read still sees COUNTFLAG";
    EXPECT_EQ(*b.scs.read(0x010, 4), 0x5u) << "and clears it";
    EXPECT_EQ(b.scs.peek(0x010, 4), 0x5u);
}

TEST(Scs, AircrNeedsTheKeyAndSystemResetRequestsAreReported)
{
    SysTickBench b;
    int resets = 0;
    b.scs.on_system_reset = [&] { ++resets; };
    b.scs.write(0xD0C, 0x0000'0504, 4);            // PRIGROUP 5 and SYSRESETREQ, no key
    EXPECT_EQ(b.ex.prigroup, 0u);
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(b.diag.count("SCS", scs_diag::BadKey), 1u);
    b.scs.write(0xD0C, 0x05FA'0300, 4);            // key, PRIGROUP 3
    EXPECT_EQ(b.ex.prigroup, 3u);
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(*b.scs.read(0xD0C, 4), 0xFA05'0300u);
    b.scs.write(0xD0C, 0x05FA'0304, 4);            // key and SYSRESETREQ
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(b.diag.count("SCS", scs_diag::SystemReset), 1u);
    EXPECT_EQ(b.diag.count("SCS", scs_diag::BadKey), 1u);
}

TEST(Scs, ResetRestoresNvicScbAndSysTick)
{
    SysTickBench b;
    int changes = 0;
    b.scs.on_interrupt_change = [&] { ++changes; };
    b.scs.write(0x010, 7, 4);                      // TICKINT: a wrap event is scheduled
    b.scs.write(0x100, 1u << 18, 4);
    b.scs.write(0x200, 1u << 5, 4);
    b.scs.write(0x412, 0xF0, 1);
    b.scs.write(0xD08, 0x0800'0000, 4);
    b.scs.write(0xD0C, 0x05FA'0700, 4);
    b.scs.write(0xD88, 0x00F0'0000, 4);
    b.scs.write(0xD24, 1u << 18, 4);
    b.scs.write(0xF34, 0, 4);
    b.scs.set_fault_status(1u << 16, 1u << 30);
    ASSERT_NE(b.sched.next_any(), Scheduler::kNever);
    changes = 0;
    b.scs.reset();
    EXPECT_GT(changes, 0) << "the CPU re-evaluates its interrupts";
    EXPECT_EQ(b.sched.next_any(), Scheduler::kNever) << "no SysTick event left";
    struct Reg { uint32_t offset; uint32_t value; };
    const Reg resets[] = {
        {0x010, 0}, {0x014, 0}, {0x018, 0}, {0x100, 0}, {0x200, 0}, {0x410, 0}, {0xD08, 0}, {0xD0C, 0xFA05'0000},
        {0xD14, 0x200}, {0xD24, 0}, {0xD28, 0}, {0xD2C, 0}, {0xD88, 0}, {0xF34, 0xC000'0000},
    };
    for (const Reg& r : resets) EXPECT_EQ(b.scs.peek(r.offset, 4), r.value) << std::hex << r.offset;
    EXPECT_FALSE(b.ex.enabled.any());
    EXPECT_FALSE(b.ex.pending.any());
    EXPECT_FALSE(b.scs.fpu_enabled());
    b.at(10'000'000);
    EXPECT_FALSE(b.ex.pending.test(exc::SysTick)) << "the counter stays stopped";
}

TEST(Rcc, ResetReturnsToTheHsiAndKeepsTheResetFlags)
{
    RccBench b;
    Rcc& rcc = b.rcc;
    const Clock& clock = b.clock;
    std::vector<Cycle> changes;
    rcc.on_change([&](Cycle when) { changes.push_back(when); });
    rcc.write(0x00, 0x0001'0081, 4);
    b.at(32'000);
    rcc.write(0x04, 0x0040'0000 | (336u << 6) | 8u, 4);
    rcc.write(0x00, 0x0101'0081, 4);
    rcc.write(0x08, 0x0000'9400 | 2u, 4);
    rcc.write(0x44, 1u << 8, 4);                   // ADC1EN
    b.at(40'000);
    ASSERT_EQ(rcc.hclk_hz(), 168'000'000u);
    changes.clear();
    const Cycle t = clock.now();
    rcc.reset();
    EXPECT_EQ(rcc.hclk_hz(), 16'000'000u);
    EXPECT_EQ(clock.hz(), 16'000'000u);
    EXPECT_EQ(changes, (std::vector<Cycle>{t})) << "the models behind the clock tree hear of it";
    EXPECT_EQ(rcc.peek(0x00, 4), 0x83u);
    EXPECT_EQ(rcc.peek(0x04, 4), 0x2400'3010u);
    EXPECT_EQ(rcc.peek(0x08, 4), 0u);
    EXPECT_EQ(rcc.peek(0x30, 4), 0x0010'0000u);
    EXPECT_EQ(rcc.peek(0x44, 4), 0u);
    EXPECT_FALSE(rcc.enabled(PeriphClock::Adc1));
    EXPECT_EQ(rcc.peek(0x74, 4), 0x0E00'0000u) << "reset flags survive a system reset";
    rcc.write(0x74, 1u << 24, 4);                  // RMVF
    EXPECT_EQ(rcc.peek(0x74, 4), 0u);
}

TEST(Rcc, OscillatorStartUpBeginsAgainAfterItIsSwitchedOffAndReadyBitsAreReadOnly)
{
    RccBench b;
    Rcc& rcc = b.rcc;
    rcc.write(0x00, 0x0001'0081, 4);               // HSEON at 0
    b.at(16'000);
    rcc.write(0x00, 0x0000'0081, 4);               // off at 1 ms
    b.at(24'000);
    rcc.write(0x00, 0x0001'0081, 4);               // on again at 1.5 ms
    b.at(32'000);
    EXPECT_FALSE(*rcc.read(0x00, 4) & (1u << 17)) << "2 ms after the first start: not ready";
    b.at(56'000);
    EXPECT_TRUE(*rcc.read(0x00, 4) & (1u << 17)) << "2 ms after the second start";
    rcc.write(0x00, 0x0201'0081, 4);               // PLLRDY written 1 with the PLL off
    EXPECT_FALSE(*rcc.read(0x00, 4) & (1u << 25));
    rcc.reset();
    rcc.write(0x00, 0x0001'0081, 4);               // HSEON at 56'000
    b.at(72'000);
    rcc.reset();                                   // the start-up under way is dropped...
    rcc.write(0x00, 0x0001'0081, 4);               // ...and begins anew at 72'000
    b.at(88'000);
    EXPECT_FALSE(*rcc.read(0x00, 4) & (1u << 17));
    b.at(104'000);
    EXPECT_TRUE(*rcc.read(0x00, 4) & (1u << 17));
}

TEST(Gpio, ResetRestoresThePortAndReportsTheLevels)
{
    Clock clock;
    Gpio a('A', clock);
    EXPECT_EQ(a.peek(0x00, 4), 0xA800'0000u);
    EXPECT_EQ(a.peek(0x08, 4), 0x0C00'0000u);
    EXPECT_EQ(a.peek(0x0C, 4), 0x6400'0000u);
    std::vector<std::pair<unsigned, std::optional<bool>>> changes;
    a.on_change([&](unsigned pin, std::optional<bool> lv, Cycle) { changes.emplace_back(pin, lv); });
    a.write(0x00, 0xA800'0001, 4);                 // PA0 output
    a.write(0x18, 1u, 4);                          // high
    a.drive(5, true, 0);                           // a part drives PA5; it keeps doing so
    ASSERT_EQ(a.level(0), true);
    changes.clear();
    a.reset();
    EXPECT_EQ(a.peek(0x00, 4), 0xA800'0000u);
    EXPECT_EQ(a.peek(0x14, 4), 0u);
    EXPECT_EQ(a.level(0), std::nullopt);
    EXPECT_EQ(a.level(5), true);
    const std::pair<unsigned, std::optional<bool>> dropped{0, std::nullopt};
    EXPECT_EQ(changes, (std::vector<std::pair<unsigned, std::optional<bool>>>{dropped}));
    Gpio b('B', clock);
    EXPECT_EQ(b.peek(0x00, 4), 0x0000'0280u);
    EXPECT_THROW(Gpio('J', clock), std::invalid_argument);
}

TEST(Gpio, ContentionIsCountedAndReportedAndIdrIsReadOnly)
{
    Clock clock;
    Diagnostics diag;
    Gpio e('E', clock);
    e.attach(diag);
    e.drive(8, true, 0);
    e.write(0x00, 1u << 16, 4);                    // PE8 output, latch low, against the part
    e.write(0x10, 0xFFFF, 4);                      // IDR
    EXPECT_EQ(e.contentions(), 1u);
    EXPECT_EQ(diag.count("GPIOE", gpio_diag::Contention), 1u);
    EXPECT_EQ(diag.count("GPIOE", diag::ReadOnly), 1u);
    e.write(0x0C, 3u << 6, 4);                     // PUPDR3 = 11: reserved
    EXPECT_EQ(diag.count("GPIOE", diag::UnmodelledField), 1u);
}

}  // namespace

namespace {

// Clock settings outside the STM32F407's limits are refused and reported; the firmware's own are fine.
TEST(Rcc, ClockSettingsOutsideTheChipsLimitsAreRefused)
{
    struct Case { const char* what; uint32_t pllcfgr; uint32_t cfgr_prescalers; const char* problem; };
    constexpr uint32_t kHse = 1u << 22;
    const Case cases[] = {
        {"8 MHz / 8 * 336 / 2, APB1 /4, APB2 /2", kHse | (336u << 6) | 8u, 0x9400, ""},
        {"PLLM 1", kHse | (336u << 6) | 1u, 0x9400, "PLLM = 1"},
        {"PLLN 1", kHse | (1u << 6) | 8u, 0x9400, "PLLN = 1"},
        {"PLLN 433", kHse | (433u << 6) | 8u, 0x9400, "PLLN = 433"},
        {"VCO input 0.5 MHz", kHse | (336u << 6) | 16u, 0x9400, "VCO input"},
        {"VCO output 96 MHz", kHse | (96u << 6) | 8u, 0x9400, "VCO output"},
        {"PLL output 216 MHz", kHse | (432u << 6) | 8u, 0x9400, "PLL output"},
        {"PCLK1 84 MHz", kHse | (336u << 6) | 8u, 0x8000 | (4u << 10), "PCLK1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RccBench b;
        Rcc& rcc = b.rcc;
        const Clock& clock = b.clock;
        const Diagnostics& diag = b.diag;
        rcc.attach(b.diag);
        std::string seen;
        rcc.on_unsupported = [&](const std::string& why) { seen = why; };
            rcc.write(0x00, 0x0001'0081, 4);   // HSEON
        b.at(40'000);
        rcc.write(0x04, c.pllcfgr, 4);
        rcc.write(0x08, c.cfgr_prescalers, 4);
        rcc.write(0x00, 0x0101'0081, 4);   // PLLON
        b.at(80'000);
        rcc.write(0x08, c.cfgr_prescalers | 2u, 4);   // SW = PLL
        b.at(80'001);
        if (*c.problem == '\0') {
            EXPECT_EQ(seen, "");
            EXPECT_EQ(rcc.hclk_hz(), 168'000'000u);
        } else {
            EXPECT_NE(seen.find(c.problem), std::string::npos) << seen;
            EXPECT_EQ(diag.count("RCC", "clock-unsupported"), 1u);
            EXPECT_GT(clock.hz(), 0u) << "the clock never stops";
            EXPECT_LE(rcc.hclk_hz(), 168'000'000u);
        }
    }
}

}  // namespace

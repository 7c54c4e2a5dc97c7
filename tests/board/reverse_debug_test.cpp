// Going back in time on the firmware image, as the debugger's target does it: checkpoints of the recorded run,
// re-execution from the one before, and the recorded inputs given again. Each point reached backwards is compared
// with the same point reached forwards: cycle, every register and the quarter index (TIM4's counter).
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chip/stm32f407_map.h"
#include "debug/board_target.h"
#include "debug/target_xml.h"
#include "run/session.h"
#include "core_kind.h"

namespace {

using ksim::Cycle;
using ksim::debug::BoardTarget;
using ksim::debug::Resume;
using ksim::debug::StopEvent;

constexpr uint32_t kTim4Cnt = 0x4000'0824;

// Snapshots, and so going back, are our own core's (the suite runs again on Unicorn and in lockstep).
using ktest::our_core;

// The board at one point, as the debugger sees it.
struct Point {
    Cycle cycle = 0;
    std::vector<std::optional<uint64_t>> regs;
    uint32_t quarter = 0;
    bool operator==(const Point&) const = default;
};

std::string describe(const Point& p)
{
    char b[96];
    std::snprintf(b, sizeof b, "cycle %llu, pc 0x%08llx, quarter %u", static_cast<unsigned long long>(p.cycle),
                  static_cast<unsigned long long>(p.regs.size() > 15 && p.regs[15] ? *p.regs[15] : 0), p.quarter);
    return b;
}

// The firmware image on a board run plainly to `start_s`, then under the debugger's target: its recorded span
// begins there.
struct Bench {
    explicit Bench(double start_s = 0.2, ksim::Timeline::Config history = {}, const ksim::Session::Config& cfg = {})
        : image(ksim::ElfImage::load(KESTREL_ELF, ksim::stm32f407::kMemory)), session(image, cfg)
    {
        session.start();
        session.run_until(start_s);
        target.emplace(session, 10.0, [](std::string_view) {}, history);
    }
    uint32_t sym(const char* name) const { return static_cast<uint32_t>(image.symbol(name)->value); }
    Point point()
    {
        Point p;
        p.cycle = session.board().chip.clock.now();
        for (unsigned n = 0; n < ksim::debug::registers().size(); ++n) p.regs.push_back(target->read_register(n));
        uint8_t q[4] = {};
        EXPECT_TRUE(target->read_memory(kTim4Cnt, q));
        p.quarter = q[0] | q[1] << 8;
        return p;
    }
    StopEvent go(Resume how)
    {
        const auto e = target->resume(how);
        EXPECT_TRUE(e.has_value());
        return e.value_or(StopEvent::exited(99));
    }
    // A breakpoint at the ADC handler's entry, and the first hit of it.
    uint32_t stop_in_handler()
    {
        const uint32_t handler = sym("ADC_IRQHandler") & ~1u;
        EXPECT_TRUE(target->set_breakpoint(handler, true));
        EXPECT_EQ(go(Resume::Continue).cause, StopEvent::Cause::Breakpoint);
        return handler;
    }
    // One step at a time forward to cycle `c`: the point one step before it.
    Point step_to(Cycle c)
    {
        Point before;
        while (session.board().chip.clock.now() < c) {
            before = point();
            go(Resume::Step);
        }
        return before;
    }
    std::string monitor(const std::string& cmd)
    {
        const auto r = target->monitor(cmd);
        EXPECT_TRUE(r.ok()) << cmd << ": " << r.text;
        return r.text;
    }

    ksim::ElfImage image;
    ksim::Session session;
    std::optional<BoardTarget> target;
};

// A breakpoint in the ADC handler, continued to three times: a continue back goes to the hit before, a step back
// to the instruction before, each exactly as the forward run was there; at the start of the record the target
// says so and stays there; going forward again gives the same hits.
TEST(ReverseDebug, BackToTheLastBreakpointHitAndTheInstructionBefore)
{
    if (!our_core()) GTEST_SKIP() << "going back needs our own core";
    Bench b;
    const uint32_t handler = b.sym("ADC_IRQHandler") & ~1u;
    ASSERT_TRUE(b.target->set_breakpoint(handler, true));
    std::vector<Point> hits;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(b.go(Resume::Continue).cause, StopEvent::Cause::Breakpoint);
        hits.push_back(b.point());
    }
    ASSERT_LT(hits[0].cycle, hits[1].cycle);
    EXPECT_NE(hits[1].quarter, hits[2].quarter) << "one conversion a quarter";

    // The instruction before the third hit, as the forward run met it: from the second hit one step at a time.
    EXPECT_EQ(b.go(Resume::ReverseContinue).cause, StopEvent::Cause::Breakpoint);
    EXPECT_EQ(b.point(), hits[1]) << describe(b.point()) << " against " << describe(hits[1]);
    ASSERT_TRUE(b.target->set_breakpoint(handler, false));
    const Point before_third = b.step_to(hits[2].cycle);
    ASSERT_EQ(b.point(), hits[2]);
    EXPECT_EQ(b.go(Resume::ReverseStep).cause, StopEvent::Cause::None);
    EXPECT_EQ(b.point(), before_third) << describe(b.point()) << " against " << describe(before_third);

    ASSERT_TRUE(b.target->set_breakpoint(handler, true));
    EXPECT_EQ(b.go(Resume::ReverseContinue).cause, StopEvent::Cause::Breakpoint);
    EXPECT_EQ(b.point(), hits[1]);
    EXPECT_EQ(b.go(Resume::ReverseContinue).cause, StopEvent::Cause::Breakpoint);
    EXPECT_EQ(b.point(), hits[0]);
    // Nothing hit between the start of the record and the first hit.
    EXPECT_EQ(b.go(Resume::ReverseContinue).cause, StopEvent::Cause::HistoryBegin);
    EXPECT_EQ(b.session.board().chip.clock.now(), b.target->history().begin());
    EXPECT_EQ(b.go(Resume::ReverseStep).cause, StopEvent::Cause::HistoryBegin);
    EXPECT_EQ(b.session.board().chip.clock.now(), b.target->history().begin());
    for (const Point& h : hits) {
        EXPECT_EQ(b.go(Resume::Continue).cause, StopEvent::Cause::Breakpoint);
        EXPECT_EQ(b.point(), h) << describe(b.point()) << " against " << describe(h);
    }
}

// A watchpoint on PhaseSum: a continue back stops after the store that wrote it, a step back then stands on that
// store, inside the ADC handler, with the registers as they were before it.
TEST(ReverseDebug, BackToTheWriteOfAWatchedVariable)
{
    if (!our_core()) GTEST_SKIP() << "going back needs our own core";
    Bench b;
    const uint32_t sum = b.sym("PhaseSum");
    ASSERT_TRUE(b.target->set_watchpoint(ksim::WatchKind::Write, sum, 4, true));
    EXPECT_EQ(b.go(Resume::Continue).cause, StopEvent::Cause::Watchpoint);
    const uint32_t store = b.session.board().cpu().last_watch()->pc;
    const Point first = b.point();
    EXPECT_EQ(b.go(Resume::Continue).cause, StopEvent::Cause::Watchpoint);
    const Point second = b.point();

    // Forward once more from the first write to the store of the second, one step at a time.
    const StopEvent back = b.go(Resume::ReverseContinue);
    EXPECT_EQ(back.cause, StopEvent::Cause::Watchpoint);
    EXPECT_EQ(back.watch_addr, sum);
    EXPECT_EQ(b.point(), first) << describe(b.point()) << " against " << describe(first);
    ASSERT_TRUE(b.target->set_watchpoint(ksim::WatchKind::Write, sum, 4, false));
    const Point at_store = b.step_to(second.cycle);
    ASSERT_EQ(b.point(), second);
    ASSERT_TRUE(b.target->set_watchpoint(ksim::WatchKind::Write, sum, 4, true));
    b.go(Resume::ReverseStep);
    const Point p = b.point();
    EXPECT_EQ(p, at_store) << describe(p) << " against " << describe(at_store);
    EXPECT_EQ(*p.regs[15], store) << "on the store that wrote PhaseSum";
    const auto [fn, offset] = b.image.function_at(store);
    EXPECT_EQ(fn, "ADC_IRQHandler");
}

// A switch press given from the monitor at a stop is recorded: after going back before it, the run forward
// meets the same change of QuPer at the same cycle; without the press given again QuPer would stay.
TEST(ReverseDebug, InputsFromTheMonitorAreGivenAgainGoingForward)
{
    if (!our_core()) GTEST_SKIP() << "going back needs our own core";
    Bench b;
    const uint32_t quper = b.sym("QuPer");
    EXPECT_NE(b.monitor("press S371 0.08").find("S371 closes"), std::string::npos);
    ASSERT_TRUE(b.target->set_watchpoint(ksim::WatchKind::Write, quper, 4, true));
    EXPECT_EQ(b.go(Resume::Continue).cause, StopEvent::Cause::Watchpoint);
    const Point changed = b.point();
    uint32_t value = 0;
    ASSERT_TRUE(b.session.board().cpu().read(quper, &value, 4));

    EXPECT_EQ(b.go(Resume::ReverseContinue).cause, StopEvent::Cause::HistoryBegin);
    EXPECT_FALSE(b.session.switch_closed(ksim::switch_pin("S371"))) << "before the press";
    EXPECT_EQ(b.go(Resume::Continue).cause, StopEvent::Cause::Watchpoint);
    EXPECT_EQ(b.point(), changed) << describe(b.point()) << " against " << describe(changed);
    uint32_t again = 0;
    ASSERT_TRUE(b.session.board().cpu().read(quper, &again, 4));
    EXPECT_EQ(again, value);
    EXPECT_EQ(b.target->history().inputs(), 1u);
}

// A debugger's write is no input: going back before it and forward past it finds the board as written; a press
// given in the past replaces the future recorded after it.
TEST(ReverseDebug, AWriteOrAnInputInThePastStartsANewFuture)
{
    if (!our_core()) GTEST_SKIP() << "going back needs our own core";
    Bench b;
    b.stop_in_handler();
    // r7 written at the first hit; the second hit is past it.
    const unsigned r7 = 7;
    ASSERT_TRUE(b.target->write_register(r7, 0x1234'5678));
    const Point written = b.point();
    b.go(Resume::Continue);
    const Point second = b.point();
    EXPECT_EQ(b.go(Resume::ReverseContinue).cause, StopEvent::Cause::Breakpoint);
    EXPECT_EQ(b.point(), written) << describe(b.point());
    b.go(Resume::Continue);
    EXPECT_EQ(b.point(), second);

    b.go(Resume::ReverseContinue);
    b.monitor("hold S370");
    EXPECT_EQ(b.target->history().reached(), written.cycle) << "what lay ahead is gone";
    EXPECT_EQ(b.target->history().inputs(), 1u);
}

// monitor snapshot NAME and restore NAME: the board back at the kept point, its time with it; an unknown name or
// a bad one is refused with the reason.
TEST(ReverseDebug, MonitorKeepsAndRestoresNamedSnapshots)
{
    if (!our_core()) GTEST_SKIP() << "going back needs our own core";
    Bench b;
    b.stop_in_handler();
    const Point kept = b.point();
    EXPECT_NE(b.monitor("snapshot here").find("snapshot 'here'"), std::string::npos);
    for (int i = 0; i < 3; ++i) b.go(Resume::Continue);
    EXPECT_NE(b.point(), kept);
    EXPECT_NE(b.monitor("restore here").find("restored"), std::string::npos);
    EXPECT_EQ(b.point(), kept);
    EXPECT_EQ(b.target->history().begin(), kept.cycle) << "the record starts again there";
    EXPECT_EQ(b.go(Resume::Continue).cause, StopEvent::Cause::Breakpoint);
    EXPECT_GT(b.point().cycle, kept.cycle);

    const auto unknown = b.target->monitor("restore elsewhere");
    EXPECT_EQ(unknown.result, BoardTarget::MonitorReply::Result::Failed);
    EXPECT_NE(unknown.text.find("no snapshot 'elsewhere'"), std::string::npos) << unknown.text;
    const auto bad = b.target->monitor("snapshot a/b");
    EXPECT_EQ(bad.result, BoardTarget::MonitorReply::Result::Failed);
    EXPECT_NE(bad.text.find("is not a name"), std::string::npos) << bad.text;
}

// The ring of checkpoints keeps to its bytes: the oldest go, the start of the record moves on, and going back
// still lands where the forward run was.
TEST(ReverseDebug, TheRecordKeepsToItsBytes)
{
    if (!our_core()) GTEST_SKIP() << "going back needs our own core";
    ksim::Timeline::Config small;
    small.interval_s = 0.01;
    small.max_bytes = 0;   // filled below to four checkpoints' worth
    Bench probe;
    small.max_bytes = 4 * probe.session.snapshot().size_bytes();
    Bench b(0.2, small);
    const Cycle start = b.target->history().begin();
    ASSERT_TRUE(b.target->set_breakpoint(b.sym("ADC_IRQHandler") & ~1u, true));
    // 0.1 s forward: ten checkpoints taken, four kept.
    Point previous, last;
    while (b.session.now() < 0.3) {
        b.go(Resume::Continue);
        previous = last;
        last = b.point();
    }
    EXPECT_LE(b.target->history().checkpoints(), 4u);
    EXPECT_LE(b.target->history().bytes(), small.max_bytes);
    EXPECT_GT(b.target->history().begin(), start);
    EXPECT_EQ(b.go(Resume::ReverseContinue).cause, StopEvent::Cause::Breakpoint);
    EXPECT_EQ(b.point(), previous) << describe(b.point()) << " against " << describe(previous);
}

// Another engine takes no snapshots: the target says it cannot go back (gdb is told nothing of reverse packets),
// a kept snapshot is refused with the reason, and debugging forward goes on as before.
TEST(ReverseDebug, OtherCoresRecordNothingAndSaySo)
{
    ksim::Session::Config cfg;
    cfg.cpu.core = ksim::CoreKind::Unicorn;
    Bench b(0.2, {}, cfg);
    EXPECT_FALSE(b.target->reversible());
    EXPECT_NE(b.target->history().why().find("--core fast"), std::string::npos) << b.target->history().why();
    const auto r = b.target->monitor("snapshot here");
    EXPECT_EQ(r.result, BoardTarget::MonitorReply::Result::Failed);
    EXPECT_NE(r.text.find("snapshot: snapshots of the board need the default core"), std::string::npos) << r.text;
    ASSERT_TRUE(b.target->set_breakpoint(b.sym("ADC_IRQHandler") & ~1u, true));
    EXPECT_EQ(b.go(Resume::Continue).cause, StopEvent::Cause::Breakpoint);
    EXPECT_GT(b.session.now(), 0.2);
}

}  // namespace

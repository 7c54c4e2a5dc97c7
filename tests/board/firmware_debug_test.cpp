// The debug controls on the firmware image: a run stopped at breakpoints, watchpoints, single steps or
// from another thread, and resumed each time, takes the same course in virtual time as a run that never
// stopped: every pin edge, every sample, the display and the report are the same.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/cycle_model.h"
#include "firmware_fixture.h"
#include "trace/report.h"
#include "trace/report.h"

using namespace ktest;

namespace {

constexpr double kSeconds = 0.3;   // boot, the first window (at about 0.2 s) and its display pass
constexpr uint32_t kGpioeBsrr = 0x4002'1018, kAdc1Dr = 0x4001'204C;

// Everything a run shows of itself.
struct Course {
    std::vector<std::tuple<char, unsigned, int, Cycle>> pins;   // port, pin, level (-1 floating), time
    std::vector<std::pair<Cycle, uint16_t>> samples;
    std::vector<std::pair<unsigned, Cycle>> exceptions;          // number, handler start
    Cycle end = 0;
    std::string lines[2];
    std::string report;
};

void record(FirmwareBoard& fw, Course& c)
{
    fw.board.on_pin([&c](char port, unsigned pin, std::optional<bool> level, Cycle when) {
        c.pins.emplace_back(port, pin, level ? int{*level} : -1, when);
    });
    fw.board.on_sample = [&c](Cycle when, uint16_t code, unsigned) { c.samples.emplace_back(when, code); };
    fw.board.cpu().on_exception_entry = [&c](unsigned n, Cycle, Cycle handler) { c.exceptions.emplace_back(n, handler); };
}

void finish(FirmwareBoard& fw, Course& c)
{
    c.end = fw.board.chip.clock.now();
    c.lines[0] = fw.line(0);
    c.lines[1] = fw.line(1);
    c.report = make_report(fw.board, fw.image, ReportRequest{}).dump();
}

// Differences, by what differs first.
void expect_same(const Course& a, const Course& b)
{
    EXPECT_EQ(a.end, b.end);
    EXPECT_EQ(a.lines[0], b.lines[0]);
    EXPECT_EQ(a.lines[1], b.lines[1]);
    ASSERT_EQ(a.exceptions.size(), b.exceptions.size());
    for (size_t i = 0; i < a.exceptions.size(); ++i)
        ASSERT_EQ(a.exceptions[i], b.exceptions[i]) << "exception entry " << i;
    ASSERT_EQ(a.pins.size(), b.pins.size());
    for (size_t i = 0; i < a.pins.size(); ++i) ASSERT_EQ(a.pins[i], b.pins[i]) << "pin edge " << i;
    EXPECT_EQ(a.samples, b.samples);
    EXPECT_EQ(a.report, b.report);
}

// The run as the board makes it, without any stop.
Course reference()
{
    static const Course ref = [] {
        Course c;
        FirmwareBoard fw;
        record(fw, c);
        EXPECT_TRUE(fw.run_until(kSeconds));
        finish(fw, c);
        return c;
    }();
    return ref;
}

// Runs to kSeconds in the session's own slices, handing every debug stop to `on_stop` and resuming the
// slice after it.
template <typename OnStop>
void run_with_stops(FirmwareBoard& fw, OnStop&& on_stop)
{
    fw.session.run_until(kSeconds, Session::Until{{}, [&](StopReason r) {
                                                      on_stop(r);
                                                      return false;
                                                  }});
    EXPECT_FALSE(fw.board.cpu().fault());
}

// The address of the n-th instruction of the code at `addr` (as the core's decoder splits it).
uint32_t nth_insn(const FirmwareBoard& fw, uint32_t addr, unsigned n)
{
    std::vector<uint8_t> code(64);
    EXPECT_TRUE(fw.board.cpu().read(addr, code.data(), code.size()));
    const BlockCost b = decode_block(addr, code);
    return b.insns.at(n).addr;
}

// The idle loop of the measurement loop, as the core finds it.
uint32_t idle_loop()
{
    FirmwareBoard fw;
    uint32_t at = 0;
    fw.board.cpu().on_idle = [&](uint32_t addr, Cycle) { at = addr; };
    EXPECT_TRUE(fw.run_windows(1, 0.005));
    EXPECT_NE(at, 0u);
    return at;
}

TEST(FirmwareDebug, BreakpointsAndWatchpointsHitAndContinuedKeepTheCourse)
{
    struct Case {
        const char* what;
        std::vector<std::string> functions;   // breakpoints at their entry
        std::vector<std::pair<std::string, unsigned>> inside;   // and at their n-th instruction
        bool idle_loop;                       // at the idle loop's first and second instruction
        std::vector<Watchpoint> watches;      // addresses of symbols filled in below
        std::vector<std::string> watched;
    };
    const Case cases[] = {
        {"handler entry and inside its first block", {"ADC_IRQHandler"}, {{"ADC_IRQHandler", 5}}, false, {}, {}},
        {"display code and the idle loop", {"delay", "LCD_nib"}, {{"LCD_cmd", 2}}, true, {}, {}},
        {"memory watchpoints",
         {},
         {},
         false,
         {{0, 4, WatchKind::Write}, {0, 4, WatchKind::Access}, {0, 16, WatchKind::Access}},
         {"MyFlag", "PhaseSum", "ADCresult"}},
        {"peripheral watchpoints", {}, {}, false, {{kGpioeBsrr, 4, WatchKind::Write}, {kAdc1Dr, 4, WatchKind::Read}}, {}},
    };
    const Course ref = reference();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FirmwareBoard fw;
        Course course;
        record(fw, course);
        Cpu& cpu = fw.board.cpu();
        std::set<uint32_t> breaks;
        for (const auto& f : c.functions) breaks.insert(fw.sym(f));
        for (const auto& [f, n] : c.inside) breaks.insert(nth_insn(fw, fw.sym(f), n));
        if (c.idle_loop) {
            const uint32_t loop = idle_loop();
            breaks.insert(loop);
            breaks.insert(nth_insn(fw, loop, 1));
        }
        for (uint32_t a : breaks) cpu.add_breakpoint(a);
        std::vector<Watchpoint> watches = c.watches;
        for (size_t i = 0; i < c.watched.size(); ++i) watches[i].addr = fw.sym(c.watched[i]);
        for (const auto& w : watches) cpu.add_watchpoint(w);

        std::map<uint32_t, uint64_t> break_hits;
        std::map<size_t, uint64_t> watch_hits;
        run_with_stops(fw, [&](StopReason r) {
            if (r == StopReason::Breakpoint) {
                const uint32_t pc = cpu.reg(CoreReg::PC);
                ASSERT_TRUE(breaks.count(pc)) << std::hex << pc;
                ++break_hits[pc];
            } else {
                ASSERT_EQ(r, StopReason::Watchpoint);
                const WatchHit& h = *cpu.last_watch();
                const auto w = std::find(watches.begin(), watches.end(), h.watch);
                ASSERT_NE(w, watches.end());
                EXPECT_LT(h.addr, w->addr + w->len);
                EXPECT_GT(h.addr + h.size, w->addr);
                ++watch_hits[static_cast<size_t>(w - watches.begin())];
            }
        });
        finish(fw, course);
        for (uint32_t a : breaks) EXPECT_GT(break_hits[a], 0u) << "breakpoint at " << std::hex << a << " never hit";
        for (size_t i = 0; i < watches.size(); ++i) EXPECT_GT(watch_hits[i], 0u) << "watchpoint " << i << " never hit";
        expect_same(course, ref);
    }
}

// A breakpoint set while the core is parked in the idle loop stops at the pass it would without idle
// skipping: no pass is jumped over it.
TEST(FirmwareDebug, BreakpointSetWhileParkedInTheIdleLoopIsNotSkipped)
{
    const uint32_t loop = idle_loop();
    BoardConfig no_skip;
    no_skip.cpu.idle_skip = false;
    FirmwareBoard skip, plain(std::move(no_skip));
    bool parked = false;
    skip.board.cpu().on_idle = [&](uint32_t addr, Cycle) {
        if (addr != loop || parked) return;
        parked = true;
        skip.board.cpu().request_stop();
    };
    while (!parked) {
        const StopReason r = skip.board.cpu().run(skip.board.chip.clock.now() + 1'000'000);
        ASSERT_TRUE(r == StopReason::TimeReached || r == StopReason::StopRequested) << to_string(r);
        ASSERT_LT(skip.board.chip.clock.seconds(), 0.5) << "the idle loop was never found";
    }
    const Cycle at = skip.board.chip.clock.now();
    ASSERT_EQ(plain.board.cpu().run(at), StopReason::TimeReached);
    ASSERT_EQ(plain.board.chip.clock.now(), at);
    ASSERT_EQ(plain.board.cpu().reg(CoreReg::PC), skip.board.cpu().reg(CoreReg::PC));
    for (FirmwareBoard* fw : {&skip, &plain}) {
        fw->board.cpu().add_breakpoint(loop);
        ASSERT_EQ(fw->board.cpu().run(at + 1'000'000), StopReason::Breakpoint);
        EXPECT_EQ(fw->board.cpu().reg(CoreReg::PC), loop);
    }
    EXPECT_EQ(skip.board.chip.clock.now(), plain.board.chip.clock.now());
    EXPECT_EQ(skip.isr_returns, plain.isr_returns);
}

// The values a watchpoint reports are those of the access: the converter's codes, the pin set and reset.
TEST(FirmwareDebug, PeripheralWatchpointsReportTheValues)
{
    FirmwareBoard fw(with_codes({3000, 2000, 1000, 2000}));
    ASSERT_TRUE(fw.run_to("ADC_IRQHandler"));
    Cpu& cpu = fw.board.cpu();
    const uint32_t handler = fw.sym("ADC_IRQHandler");
    const uint32_t handler_end = handler + fw.image.symbol("ADC_IRQHandler")->size;
    cpu.add_watchpoint({kAdc1Dr, 4, WatchKind::Read});
    cpu.add_watchpoint({kGpioeBsrr, 4, WatchKind::Write});
    std::vector<WatchHit> hits;
    while (hits.size() < 40) {
        ASSERT_EQ(cpu.run(fw.board.chip.clock.now() + 1'000'000), StopReason::Watchpoint);
        hits.push_back(*cpu.last_watch());
        const WatchHit& h = hits.back();
        EXPECT_GE(h.pc, handler);
        EXPECT_LT(h.pc, handler_end);
        const uint32_t pc = cpu.reg(CoreReg::PC);
        EXPECT_GT(pc, h.pc) << "stopped after the instruction";
        EXPECT_LE(pc, h.pc + 4);
    }
    // Per handler run: PE8 set, the sample read, PE8 reset.
    std::set<uint32_t> codes;
    for (size_t i = 0; i + 2 < hits.size(); i += 3) {
        EXPECT_EQ(hits[i].addr, kGpioeBsrr);
        EXPECT_EQ(hits[i].value, 1u << 8);
        EXPECT_EQ(hits[i + 1].addr, kAdc1Dr);
        EXPECT_FALSE(hits[i + 1].write);
        codes.insert(hits[i + 1].value);
        EXPECT_EQ(hits[i + 2].addr, kGpioeBsrr);
        EXPECT_EQ(hits[i + 2].value, 1u << 24);
    }
    EXPECT_EQ(codes, (std::set<uint32_t>{1000, 2000, 3000}));
}

// At a breakpoint in the handler, the exception frame is in place: IPSR, EXC_RETURN in LR and the
// interrupted foreground code's PC on the stack, as a debugger's backtrace reads them.
TEST(FirmwareDebug, BreakpointInTheHandlerSeesTheExceptionFrame)
{
    FirmwareBoard fw;
    ASSERT_TRUE(fw.run_to("ADC_IRQHandler"));
    Cpu& cpu = fw.board.cpu();
    cpu.add_breakpoint(fw.sym("ADC_IRQHandler"));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(cpu.run(fw.board.chip.clock.now() + 1'000'000), StopReason::Breakpoint);
    EXPECT_EQ(cpu.reg(CoreReg::IPSR), exc::irq(18));
    EXPECT_EQ(cpu.reg(CoreReg::XPSR) & 0x1FF, exc::irq(18));
    const uint32_t lr = cpu.reg(CoreReg::LR);
    EXPECT_TRUE(lr == 0xFFFF'FFE9 || lr == 0xFFFF'FFF9) << std::hex << lr;
    const uint32_t sp = cpu.reg(CoreReg::SP);
    EXPECT_EQ(sp, cpu.reg(CoreReg::MSP));
    const uint32_t stacked_pc = cpu.read32(sp + 24);
    EXPECT_EQ(fw.image.function_at(stacked_pc).first, "main") << std::hex << stacked_pc;
}

// Single steps through the handler, its return, the foreground and the next interrupt's entry, then a
// plain run: the same course as without the steps.
TEST(FirmwareDebug, SingleStepsKeepTheCourse)
{
    const Course ref = reference();
    FirmwareBoard fw;
    Course course;
    record(fw, course);
    ASSERT_TRUE(fw.run_to("ADC_IRQHandler"));
    Cpu& cpu = fw.board.cpu();
    const uint32_t handler = fw.sym("ADC_IRQHandler");
    unsigned entries_stepped = 0, returns_stepped = 0;
    for (int i = 0; i < 3000; ++i) {
        const uint32_t ipsr = cpu.reg(CoreReg::IPSR);
        const uint64_t blocks = cpu.blocks();
        ASSERT_EQ(cpu.step(), StopReason::StepDone);
        const uint32_t now = cpu.reg(CoreReg::IPSR);
        if (ipsr == 0 && now == exc::irq(18)) {
            // The step was the exception's entry: the handler's first instruction has not run.
            ++entries_stepped;
            EXPECT_EQ(cpu.reg(CoreReg::PC), handler);
            EXPECT_EQ(cpu.blocks(), blocks);
        }
        if (ipsr == exc::irq(18) && now == 0) ++returns_stepped;
    }
    EXPECT_GT(entries_stepped, 0u);
    EXPECT_GT(returns_stepped, 0u);
    run_with_stops(fw, [](StopReason r) { FAIL() << to_string(r); });
    finish(fw, course);
    expect_same(course, ref);
}

// Stops requested from another thread while the board runs: each one is taken at a block boundary, and
// the run resumed from it goes on as if never stopped.
TEST(FirmwareDebug, StopsRequestedFromAnotherThreadResumeExactly)
{
    const Course ref = reference();
    FirmwareBoard fw;
    Course course;
    record(fw, course);
    std::atomic<bool> done{false};
    std::thread requester([&] {
        while (!done.load()) {
            fw.board.cpu().request_stop();
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    uint64_t stops = 0;
    run_with_stops(fw, [&](StopReason r) {
        EXPECT_EQ(r, StopReason::StopRequested);
        ++stops;
    });
    done = true;
    requester.join();
    finish(fw, course);
    EXPECT_GT(stops, 10u);
    expect_same(course, ref);

    // A request made while nothing runs stops the next run before its first instruction.
    const uint32_t pc = fw.board.cpu().reg(CoreReg::PC);
    const Cycle now = fw.board.chip.clock.now();
    fw.board.cpu().request_stop();
    EXPECT_EQ(fw.board.cpu().run(now + 1'000'000), StopReason::StopRequested);
    EXPECT_EQ(fw.board.cpu().reg(CoreReg::PC), pc);
    EXPECT_EQ(fw.board.chip.clock.now(), now);
}

}  // namespace

// Waking events while a function is called after a breakpoint has been used (run_to): each stop for an event
// resumes with the registers the function had, so the call returns as it does without them. (On Unicorn a
// stop from the block hook alone once left PC and SP as they were some linked blocks earlier.)
TEST(FirmwareDebug, EventsDuringACallAfterABreakpointKeepTheCall)
{
    const ElfImage image = ElfImage::load(KESTREL_KEEP_ELF, stm32f407::kMemory);
    auto call_init = [&](std::optional<Cycle> event_after) {
        Board b{BoardConfig{}};
        b.load(image);
        b.reset();
        EXPECT_TRUE(b.cpu().run_to(image.symbol("main")->value, 2'000'000'000ull));
        Scheduler::Event nothing{nullptr, [](void*, Cycle) {}};
        if (event_after) b.chip.sched.at(nothing, b.chip.clock.now() + *event_after, Wake::Cpu);
        const uint32_t sp = b.cpu().reg(CoreReg::SP);
        EXPECT_TRUE(b.cpu().call(image.symbol("LCD_init")->value, {}, 200'000'000)) << "event after " << event_after.value_or(0);
        EXPECT_EQ(b.cpu().reg(CoreReg::SP), sp);
        return b.lcd.lines();
    };
    const auto plain = call_init(std::nullopt);
    for (Cycle after = 1000; after < 2'600'000; after += 199'999) EXPECT_EQ(call_init(after), plain) << after;
}

#include "debug/board_target.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "chip/stm32f407_map.h"
#include "core/cpu_base.h"

namespace ksim::debug {

namespace {
// A breakpoint where no code runs, kept from the debugger's attach to the end of the run: the core then keeps
// its debug hooks whatever the debugger removes (see detach()).
constexpr uint32_t kGuard = 0xFFFF'FFF0;

// The peripherals and the core's private peripheral bus: registers, reached through the bus.
bool registers_space(uint32_t a)
{
    return stm32f407::kMemory.peripherals.contains(a) || stm32f407::kMemory.system.contains(a);
}

std::optional<CoreReg> core_reg(ArchReg r)
{
    const auto n = static_cast<unsigned>(r);
    if (r <= ArchReg::Pc) return core_r(n);
    switch (r) {
    case ArchReg::Xpsr: return CoreReg::XPSR;
    case ArchReg::Fpscr: return CoreReg::FPSCR;
    case ArchReg::Msp: return CoreReg::MSP;
    case ArchReg::Psp: return CoreReg::PSP;
    case ArchReg::Primask: return CoreReg::PRIMASK;
    case ArchReg::Basepri: return CoreReg::BASEPRI;
    case ArchReg::Faultmask: return CoreReg::FAULTMASK;
    case ArchReg::Control: return CoreReg::CONTROL;
    default: return std::nullopt;
    }
}

}  // namespace

BoardTarget::BoardTarget(Session& session, double end_s, DebugLog log, Timeline::Config history)
    : session_(session), board_(session.board()), end_s_(end_s), monitor_(session), timeline_(session, history),
      log_(std::move(log))
{
    if (!log_) log_ = [](std::string_view line) { std::fprintf(stderr, "gdb: %.*s\n", int(line.size()), line.data()); };
    board_.cpu().set_debugger_attached(true);
    board_.cpu().add_breakpoint(kGuard);
    // A reset from the monitor: halted at the reset handler, the fault (if any) left behind.
    session_.on_reset = [this] {
        last_ = StopEvent::signalled(Signal::Trap);
        fault_.reset();
    };
}

BoardTarget::~BoardTarget()
{
    detach();
    board_.cpu().set_debugger_attached(false);
    session_.on_reset = nullptr;
}

DebugTarget::MonitorReply BoardTarget::monitor(std::string_view command)
{
    const Cycle before = board_.chip.clock.now();
    MonitorReply r = monitor_.run(command);
    // A snapshot restored: the board stands at another point, stopped there.
    if (board_.chip.clock.now() != before) {
        last_ = StopEvent::signalled(Signal::Trap);
        fault_.reset();
    }
    const auto b = command.find_first_not_of(' ');
    if (r.ok() && fault_ && b != std::string_view::npos && command.substr(b).starts_with("fault"))
        r.text += "\ncontinue runs the fault handler, as the chip does";
    return r;
}

std::optional<uint32_t> BoardTarget::core(ArchReg r) const
{
    // Stopped at a fault: the core has stacked and entered the handler, the debugger sees the faulting
    // instruction as the fault found it.
    if (fault_ && r <= ArchReg::Pc) return fault_->r[static_cast<unsigned>(r)];
    if (fault_ && r == ArchReg::Xpsr) return fault_->xpsr;
    // The stack pointer in use at the fault is the one the faulting code ran on (the main stack in handler
    // mode or without CONTROL.SPSEL): gdb unwinds from it.
    if (fault_ && (r == ArchReg::Msp || r == ArchReg::Psp)) {
        const bool main = (fault_->xpsr & 0x1FF) != 0 || !(board_.cpu().reg(CoreReg::CONTROL) & 2);
        if ((r == ArchReg::Msp) == main) return fault_->r[13];
    }
    const auto c = core_reg(r);
    if (!c) return std::nullopt;
    return board_.cpu().reg(*c);
}

bool BoardTarget::set_core(ArchReg r, uint32_t v)
{
    if (fault_ && (r <= ArchReg::Pc || r == ArchReg::Xpsr)) return false;   // the fault's registers are a record
    const auto c = core_reg(r);
    if (!c) return false;
    board_.cpu().set_reg(*c, v);
    timeline_.changed();
    return true;
}

std::optional<uint64_t> BoardTarget::read_register(unsigned n)
{
    const auto regs = registers();
    if (n >= regs.size()) return std::nullopt;
    const ArchReg r = regs[n].arch;
    if (r >= ArchReg::D0 && r <= ArchReg::D15) {
        const unsigned k = static_cast<unsigned>(r) - static_cast<unsigned>(ArchReg::D0);
        const uint64_t lo = board_.cpu().reg(core_s(2 * k)), hi = board_.cpu().reg(core_s(2 * k + 1));
        return lo | hi << 32;
    }
    if (r >= ArchReg::S0 && r <= ArchReg::S31)
        return board_.cpu().reg(core_s(static_cast<unsigned>(r) - static_cast<unsigned>(ArchReg::S0)));
    return core(r);
}

bool BoardTarget::write_register(unsigned n, uint64_t v)
{
    const auto regs = registers();
    if (n >= regs.size()) return false;
    const ArchReg r = regs[n].arch;
    if (r >= ArchReg::D0 && r <= ArchReg::D15) {
        const unsigned k = static_cast<unsigned>(r) - static_cast<unsigned>(ArchReg::D0);
        board_.cpu().set_reg(core_s(2 * k), static_cast<uint32_t>(v));
        board_.cpu().set_reg(core_s(2 * k + 1), static_cast<uint32_t>(v >> 32));
        timeline_.changed();
        return true;
    }
    if (r >= ArchReg::S0 && r <= ArchReg::S31) {
        board_.cpu().set_reg(core_s(static_cast<unsigned>(r) - static_cast<unsigned>(ArchReg::S0)), static_cast<uint32_t>(v));
        timeline_.changed();
        return true;
    }
    return set_core(r, static_cast<uint32_t>(v));
}

bool BoardTarget::read_memory(uint32_t addr, std::span<uint8_t> out)
{
    if (uint64_t{addr} + out.size() > uint64_t{1} << 32) return false;
    // Reserved and unmodelled device addresses read as 0, as a memory view of a whole block needs; the user
    // is told once per range.
    bool zeros = false;
    uint32_t zeros_from = 0;
    auto zeros_end = [&](uint32_t to) {
        if (zeros) note_zeros(zeros_from, to);
        zeros = false;
    };
    for (size_t i = 0; i < out.size();) {
        const uint32_t a = addr + static_cast<uint32_t>(i);
        if (board_.cpu().read(a, &out[i], 1)) {
            zeros_end(a);
            ++i;
            continue;
        }
        if (!registers_space(a)) return false;
        // Registers are read a whole word at a time, without the side effects of a bus read.
        const uint32_t word = a & ~3u;
        const auto v = board_.chip.bus.peek(word, 4);
        if (v) zeros_end(a);
        else if (!zeros || board_.chip.bus.block_name(a) != board_.chip.bus.block_name(zeros_from)) {
            zeros_end(a);
            zeros = true;
            zeros_from = a;
        }
        for (uint32_t b = a - word; b < 4 && i < out.size(); ++b, ++i) out[i] = v ? static_cast<uint8_t>(*v >> (8 * b)) : 0;
    }
    zeros_end(addr + static_cast<uint32_t>(out.size()));
    return true;
}

void BoardTarget::note_zeros(uint32_t from, uint32_t to)
{
    if (noted_.size() > 256 || !noted_.insert({from, to}).second) return;
    const std::string block = board_.chip.bus.block_name(from);
    char b[96];
    std::snprintf(b, sizeof b, "0x%08x-0x%08x read as 0: ", from, to - 1);
    log_(std::string(b) + (block.empty() ? "no device there" : "no register of " + block + " there"));
}

bool BoardTarget::write_memory(uint32_t addr, std::span<const uint8_t> in)
{
    if (in.empty()) return true;
    if (uint64_t{addr} + in.size() > uint64_t{1} << 32) return false;
    if (!registers_space(addr)) {
        // RAM only: flash is programmed as a probe does it (erase, then write: gdb's `load`), and the memory map
        // tells gdb it is flash, so breakpoints there are hardware ones.
        uint8_t probe = 0;
        const uint32_t last = addr + static_cast<uint32_t>(in.size()) - 1;
        const bool ram = (addr >= 0x1000'0000 && last < 0x1001'0000) || (addr >= 0x2000'0000 && last < 0x2002'0000);
        if (!ram || !board_.cpu().read(last, &probe, 1) || !board_.cpu().write(addr, in.data(), in.size())) return false;
        timeline_.changed();
        return true;
    }
    // Peripheral writes go through the bus, as the core's stores would, in the access width gdb chose; where
    // no register is (what reads as 0), nothing is written.
    const unsigned size = (in.size() == 1 || in.size() == 2) ? static_cast<unsigned>(in.size()) : 4u;
    if (in.size() % size || addr % size) return false;
    for (size_t i = 0; i < in.size(); i += size)
        if (!board_.chip.bus.peek((addr + static_cast<uint32_t>(i)) & ~3u, 4)) return false;
    const uint32_t pc = board_.cpu().reg(CoreReg::PC);
    timeline_.changed();
    for (size_t i = 0; i < in.size(); i += size) {
        uint32_t v = 0;
        std::memcpy(&v, &in[i], size);
        board_.chip.bus.write(addr + static_cast<uint32_t>(i), v, size, pc, board_.chip.clock.now());
    }
    return true;
}

namespace {
// Flash as the core addresses it (the boot alias at 0 is the same flash), less the call sentinel's reserve
// at its end, which no image loads into.
constexpr uint32_t kFlash = stm32f407::kMemory.flash.base, kFlashSize = stm32f407::kMemory.flash.size;
constexpr uint32_t kFlashUsable = kFlashSize - kCallSentinelReserve;
uint32_t flash_address(uint32_t addr)
{
    return stm32f407::kMemory.boot_alias.contains(addr) ? addr - stm32f407::kMemory.boot_alias.base + kFlash : addr;
}
}  // namespace

bool BoardTarget::erase_flash(uint32_t addr, uint32_t len)
{
    const uint32_t a = flash_address(addr);
    if (a < kFlash || uint64_t{a} + len > uint64_t{kFlash} + kFlashSize) return false;
    const uint32_t n = std::min<uint32_t>(len, kFlash + kFlashUsable - std::min(a, kFlash + kFlashUsable));
    const std::vector<uint8_t> erased(n, 0xFF);
    timeline_.changed();
    return n == 0 || board_.cpu().write(a, erased.data(), erased.size());
}

bool BoardTarget::write_flash(uint32_t addr, std::span<const uint8_t> in)
{
    const uint32_t a = flash_address(addr);
    if (a < kFlash || uint64_t{a} + in.size() > uint64_t{kFlash} + kFlashUsable) return false;
    // Through the core's own memory: both engines drop what they decoded or translated of the old code.
    timeline_.changed();
    return in.empty() || board_.cpu().write(a, in.data(), in.size());
}

bool BoardTarget::set_breakpoint(uint32_t addr, bool insert)
{
    if ((addr & ~1u) == kGuard) return false;
    if (insert) board_.cpu().add_breakpoint(addr & ~1u);
    else board_.cpu().remove_breakpoint(addr & ~1u);
    return true;
}

bool BoardTarget::set_watchpoint(WatchKind kind, uint32_t addr, uint32_t len, bool insert)
{
    if (len == 0 || len > 0x1000 || uint64_t{addr} + len > uint64_t{1} << 32) return false;
    const Watchpoint w{addr, len, kind};
    if (insert) {
        board_.cpu().add_watchpoint(w);
        watches_.push_back(w);
    } else {
        board_.cpu().remove_watchpoint(w);
        std::erase(watches_, w);
    }
    return true;
}

std::optional<StopEvent> BoardTarget::stopped(StopReason why)
{
    switch (why) {
    case StopReason::TimeReached:
    case StopReason::CallReturned:
        if (board_.chip.clock.seconds() >= end_s_) return last_ = StopEvent::exited(0);
        return std::nullopt;
    case StopReason::StepDone: return last_ = StopEvent::signalled(Signal::Trap);
    case StopReason::StopRequested: return last_ = StopEvent::signalled(Signal::Int);
    case StopReason::Breakpoint: {
        StopEvent e = StopEvent::signalled(Signal::Trap);
        // A BKPT instruction halts too; only a breakpoint the debugger set is reported as its own.
        if (board_.cpu().has_breakpoint(board_.cpu().reg(CoreReg::PC))) e.cause = StopEvent::Cause::Breakpoint;
        return last_ = e;
    }
    case StopReason::Watchpoint: {
        StopEvent e = StopEvent::signalled(Signal::Trap);
        if (const auto& hit = board_.cpu().last_watch()) {
            e.cause = StopEvent::Cause::Watchpoint;
            e.watch = hit->watch.kind;
            // The accessed byte inside the watched range, which gdb matches to its watchpoint.
            e.watch_addr = std::clamp(hit->addr, hit->watch.addr, hit->watch.addr + hit->watch.len - 1);
        }
        return last_ = e;
    }
    case StopReason::Fault: {
        const auto& f = board_.cpu().fault();
        if (!f) return last_ = StopEvent::signalled(Signal::Segv);
        fault_ = *f;
        const bool usage = f->kind.find("UsageFault") != std::string::npos;
        return last_ = StopEvent::signalled(usage ? Signal::Ill : Signal::Segv);
    }
    }
    return std::nullopt;
}

std::optional<StopEvent> BoardTarget::resume(Resume how)
{
    const auto start = std::chrono::steady_clock::now();
    auto e = run(how);
    running_ += std::chrono::steady_clock::now() - start;
    return e;
}

bool BoardTarget::debuggers_stop(StopReason r) const
{
    if (r == StopReason::Breakpoint) return board_.cpu().has_breakpoint(board_.cpu().reg(CoreReg::PC));
    if (r != StopReason::Watchpoint) return false;
    const auto& hit = board_.cpu().last_watch();
    return hit && std::find(watches_.begin(), watches_.end(), hit->watch) != watches_.end();
}

std::optional<StopEvent> BoardTarget::run(Resume how)
{
    if (how == Resume::ReverseStep || how == Resume::ReverseContinue) {
        // The fault's record is of this point; going back leaves it, the core's state comes from the checkpoint.
        fault_.reset();
        return how == Resume::ReverseStep ? reverse_step() : reverse_continue();
    }
    if (fault_) {
        // Going on from a fault: the core runs the handler it entered (after a lockup it stays stopped).
        if (!board_.cpu().continue_after_fault()) return last_;
        fault_.reset();
    }
    if (session_.now() >= end_s_) return last_ = StopEvent::exited(0);
    if (how == Resume::Step) {
        timeline_.step();
        return stopped(session_.last_stop());
    }
    // Every debug stop ends the run but a watched access of someone else's (a traced symbol's).
    const Session::Until until{{}, [this](StopReason r) { return r != StopReason::Watchpoint || debuggers_stop(r); }};
    switch (timeline_.run_until(end_s_, until)) {
    case Session::Stop::Reached:
    case Session::Stop::Condition: return last_ = StopEvent::exited(0);
    case Session::Stop::Fault: return stopped(StopReason::Fault);
    case Session::Stop::Debug: break;
    }
    return stopped(session_.last_stop());
}

StopEvent BoardTarget::history_begin()
{
    StopEvent e = StopEvent::signalled(Signal::Trap);
    e.cause = StopEvent::Cause::HistoryBegin;
    return last_ = e;
}

namespace {
// How far before the point a step back starts stepping: a few thousand instructions at most.
constexpr Cycle kStepBackReach = 8192;
}  // namespace

std::optional<StopEvent> BoardTarget::reverse_step()
{
    const Cycle here = board_.chip.clock.now();
    if (!timeline_.restore_before(here)) return history_begin();
    // From the checkpoint on to a little before here, kept as the spare; then one instruction at a time up to
    // here, counting: the instruction before here is one step short of it.
    const Cycle from = board_.chip.clock.now();
    if (here - from > kStepBackReach) {
        timeline_.run_until_cycle(here - kStepBackReach);
        timeline_.keep_spare();
    }
    const Cycle start = board_.chip.clock.now();
    uint64_t steps = 0;
    while (board_.chip.clock.now() < here && !board_.cpu().fault()) {
        timeline_.step();
        ++steps;
    }
    // Again from the same start, one step fewer.
    timeline_.go_to(start);
    for (uint64_t i = 1; i < steps; ++i) timeline_.step();
    return last_ = StopEvent::signalled(Signal::Trap);
}

std::optional<StopEvent> BoardTarget::reverse_continue()
{
    struct Hit {
        Cycle at;
        StopEvent event;
    };
    const auto hit_now = [this](StopReason r) {
        StopEvent e = StopEvent::signalled(Signal::Trap);
        if (r == StopReason::Breakpoint) {
            e.cause = StopEvent::Cause::Breakpoint;
        } else if (const auto& w = board_.cpu().last_watch()) {
            e.cause = StopEvent::Cause::Watchpoint;
            e.watch = w->watch.kind;
            e.watch_addr = std::clamp(w->addr, w->watch.addr, w->watch.addr + w->watch.len - 1);
        }
        return Hit{board_.chip.clock.now(), e};
    };
    // Each stretch between two checkpoints, from here back: the last hit in it, if any.
    for (Cycle end = board_.chip.clock.now(); timeline_.restore_before(end);) {
        const Cycle from = board_.chip.clock.now();
        std::optional<Hit> last;
        // A breakpoint at the checkpoint's own instruction (a run that starts there passes it).
        if (board_.cpu().has_breakpoint(board_.cpu().reg(CoreReg::PC))) last = hit_now(StopReason::Breakpoint);
        bool interrupted = false;
        const Session::Until until{{}, [&](StopReason r) {
                                       if (r == StopReason::StopRequested) {
                                           interrupted = true;
                                           return true;
                                       }
                                       if (board_.chip.clock.now() < end && debuggers_stop(r)) last = hit_now(r);
                                       return false;
                                   }};
        const Session::Stop s = timeline_.run_until_cycle(end, until);
        if (interrupted) return last_ = StopEvent::signalled(Signal::Int);
        if (s == Session::Stop::Fault && !last) return stopped(StopReason::Fault);
        if (last) {
            timeline_.go_to(last->at);
            return last_ = last->event;
        }
        end = from;
    }
    timeline_.go_to(timeline_.begin());
    return history_begin();
}

void BoardTarget::detach()
{
    auto& cpu = board_.cpu();
    cpu.clear_breakpoints();
    cpu.clear_watchpoints();
    // The guard stays for the rest of the run: the core's debug hooks dropped after a watchpoint stop leave
    // the firmware's course wrong some way on (a HardFault in the display code 14 ms later); with them kept
    // the run takes its exact course, only more slowly.
    cpu.add_breakpoint(kGuard);
    if (fault_ && cpu.continue_after_fault()) fault_.reset();
}

}  // namespace ksim::debug

// Our own Thumb engine behind the Cpu interface: the executor (core/thumb) runs the instructions with their
// Cortex-M4 cycles; this class wires it to the chip (memory, the bus at each access's own time, the SCS's
// CPACR, CCR, FPCCR and VTOR), takes exceptions between instructions and times their entry and return,
// turns the executor's faults into the escalated HardFault or a lockup (cpu_base.h holds the rule), sleeps on
// WFI, skips idle loops, and keeps the executor's breakpoints and watch filters in step with the debug controls.
//
// Exception timing: entry 12 cycles (plus the flash wait states of the vector read), plus the 17 cycles
// of the FP frame unless lazy stacking defers them to the handler's first FP instruction; return 10
// cycles, plus 17 when FP registers come back from the frame. Late arrival: an exception of higher
// priority that becomes pending during the 12 cycles of stacking is the one whose handler runs, on the
// frame already stacked; the first stays pending. Tail-chaining: a return with an exception pending that
// pre-empts the context returned to goes straight into that handler in 6 cycles (plus the vector read),
// without unstacking and stacking again. An instruction in progress when an interrupt arrives completes
// first (LDM, STM, PUSH, POP, VLDM, VSTM included: the core does not abandon and restart them), so the
// wait for the instruction boundary is that instruction's remaining cycles.
#include <algorithm>
#include <array>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "core/cpu_base.h"
#include "core/thumb_wiring.h"
#include "util/text.h"

namespace ksim {

namespace {

using thumb::Executor;
using thumb::Reg;
using thumb::Stop;

constexpr unsigned kTailChainCycles = 6;
constexpr Cycle kSliceCycles = 1u << 20;   // longest stretch without a look at stop requests

// Configurable fault status bits of each fault (CFSR), with the name reports use.
struct FaultInfo {
    const char* name;
    uint32_t cfsr;
};
FaultInfo fault_info(thumb::FaultKind k)
{
    switch (k) {
    case thumb::FaultKind::UndefInstr: return {"UsageFault: UNDEFINSTR", cfsr::kUndefInstr};
    case thumb::FaultKind::Unpredictable: return {"UsageFault: UNDEFINSTR (unpredictable encoding)", cfsr::kUndefInstr};
    case thumb::FaultKind::Unimplemented: return {"UsageFault: UNDEFINSTR (not implemented by the board)", cfsr::kUndefInstr};
    case thumb::FaultKind::InvState: return {"UsageFault: INVSTATE", cfsr::kInvState};
    case thumb::FaultKind::NoCp: return {"UsageFault: NOCP, FP instruction with CP10/CP11 off", cfsr::kNoCp};
    case thumb::FaultKind::Unaligned: return {"UsageFault: UNALIGNED", cfsr::kUnaligned};
    case thumb::FaultKind::DivByZero: return {"UsageFault: DIVBYZERO", cfsr::kDivByZero};
    case thumb::FaultKind::BusFetch: return {"BusFault: instruction fetch", cfsr::kIBusErr};
    case thumb::FaultKind::ExecuteNever: return {"MemManage: instruction fetch from an execute-never region", cfsr::kIaccViol};
    case thumb::FaultKind::BusData: return {"BusFault: data access", cfsr::kPreciseErr | cfsr::kBfarValid};
    case thumb::FaultKind::FlashWrite:
        return {"BusFault: data access (flash is not writable)", cfsr::kPreciseErr | cfsr::kBfarValid};
    case thumb::FaultKind::LazyStacking: return {"BusFault: lazy FP state preservation", cfsr::kLspErr};
    }
    return {"fault", 0};
}

class ThumbCpu final : public CpuBase, private thumb::DeviceBus {
public:
    ThumbCpu(const Config& cfg, const Wiring& w);

    void load(const std::vector<LoadSegment>& segments) override;
    void reset() override;

    uint32_t reg(CoreReg r) const override;
    void set_reg(CoreReg r, uint32_t v) override;
    bool read(uint32_t addr, void* out, size_t n) const override { return x_.read_memory(addr, out, n); }
    bool write(uint32_t addr, const void* in, size_t n) override;

    uint64_t blocks() const override { return x_.blocks(); }
    void walk_state(StateWalker& w) override;
    uint64_t unknown_encodings() const override { return x_.unknown_decodes(); }

private:
    // CpuBase
    void debug_controls_changed(DebugChange what, uint32_t addr) override;
    // The running instruction completes, then the engine looks at what is pending.
    void end_slice_soon() override { x_.request_stop(); }
    int execution_priority() const override
    {
        return ex_.execution_priority(x_.primask(), x_.faultmask(), x_.basepri());
    }
    void enter_hard_fault(uint32_t pc) override
    {
        x_.set_pc(pc | 1u);
        enter(exc::HardFault);
    }
    void start_call(uint32_t addr, std::initializer_list<uint32_t> args) override;

    // thumb::DeviceBus: the peripheral and system space, at the access's own time.
    bool read(uint32_t addr, unsigned size, uint32_t& value, const thumb::Access& at) override;
    bool write(uint32_t addr, unsigned size, uint32_t value, const thumb::Access& at) override;
    void after_access();

    StopReason execute(Cycle end, bool step) override;
    void sync_system() { sync_system_control(x_, scs_); }
    bool take_exception();
    void enter(unsigned n);
    bool exception_return();
    bool wake_from_sleep() const;
    void fault_from_executor();
    void sync_watches();
    void forget_idle()
    {
        idle_ = false;
        sleeping_ = false;
        retained_ = false;
        x_.watch_idle_reads(false);
    }
    Cycle vector_wait() const
    {
        const uint32_t v = scs_.vtor();
        const bool flash = map_.flash.contains(v) || map_.boot_alias.contains(v);
        return cfg_.timing == CycleTiming::Flash && flash ? flash_.wait_states() : 0;
    }
    static void block_trampoline(void* self, uint32_t addr, uint32_t size, uint64_t start, uint64_t cycles)
    {
        auto* c = static_cast<ThumbCpu*>(self);
        if (c->on_block) c->on_block(addr, start, static_cast<uint32_t>(cycles));
        if (c->on_block_span) c->on_block_span(addr, size, start, static_cast<uint32_t>(cycles));
    }

    Executor x_;
    bool idle_ = false;          // parked in an idle loop
    Cycle idle_period_ = 0;
    // Parked in the idle loop when an exception came from thread mode: its registers then, to find the loop
    // again at once after a handler that changes nothing it sees.
    bool retained_ = false;
    Executor::Context retained_regs_{};
    bool sleeping_ = false;      // WFI or WFE: waiting for an interrupt
    uint64_t lazy_pushes_seen_ = 0;
};

ThumbCpu::ThumbCpu(const Config& cfg, const Wiring& w)
    : CpuBase(cfg, w), x_(executor_config(map_, mem_, this, cfg.timing == CycleTiming::Flash ? &w.flash : nullptr))
{
    x_.set_breakpoint(call_sentinel_);   // where a called function returns to
    x_.set_fp_push_cycles(cfg_.fp_stack_cycles);
    x_.system().priority_mask = kBasepriMask;
    x_.set_cycles(clock_.now());
    scs_.current_ipsr = [this] { return x_.ipsr(); };
}

void ThumbCpu::load(const std::vector<LoadSegment>& segments)
{
    for (const auto& s : segments) {
        check_segment(s);
        x_.write_memory(s.paddr, s.bytes.data(), s.bytes.size());
    }
    forget_idle();
}

void ThumbCpu::reset()
{
    // As the core comes out of reset (power-on or AIRCR.SYSRESETREQ): masks clear, LR and FPSCR at their
    // reset values, Thread mode on the main stack with PSP 0 (UNKNOWN on the chip; the same on both engines),
    // no fault or lockup left from before.
    x_.set_cycles(clock_.now());
    sync_system();
    x_.reset(map_.boot_alias.base);
    forget_faults();
    forget_idle();
}

// ---- registers and memory ------------------------------------------------------------------------------------------

uint32_t ThumbCpu::reg(CoreReg r) const
{
    const auto n = static_cast<unsigned>(r);
    if (n <= 15) return x_.r(n);
    if (r >= CoreReg::S0 && r <= CoreReg::S31) return x_.s(n - static_cast<unsigned>(CoreReg::S0));
    switch (r) {
    case CoreReg::XPSR: return x_.xpsr();
    case CoreReg::MSP: return x_.reg(Reg::MSP);
    case CoreReg::PSP: return x_.reg(Reg::PSP);
    case CoreReg::PRIMASK: return x_.primask();
    case CoreReg::BASEPRI: return x_.basepri();
    case CoreReg::FAULTMASK: return x_.faultmask();
    case CoreReg::CONTROL: return x_.control();
    case CoreReg::IPSR: return x_.ipsr();
    case CoreReg::FPSCR: return x_.fpscr();
    default: throw std::invalid_argument("no core register number " + std::to_string(n));
    }
}

void ThumbCpu::set_reg(CoreReg r, uint32_t v)
{
    const auto n = static_cast<unsigned>(r);
    if (n <= 15) {
        if (r == CoreReg::PC && (v & ~1u) == x_.pc()) return;   // written back unchanged (a debugger's G packet)
        x_.set_r(n, n == 15 ? v | 1u : v);                          // this core only runs Thumb code
    } else if (r >= CoreReg::S0 && r <= CoreReg::S31) {
        x_.set_s(n - static_cast<unsigned>(CoreReg::S0), v);
    } else {
        switch (r) {
        case CoreReg::XPSR: x_.set_reg(Reg::XPSR, v); break;
        case CoreReg::IPSR: x_.set_reg(Reg::XPSR, (x_.xpsr() & ~0x1FFu) | (v & 0x1FF)); break;
        case CoreReg::MSP: x_.set_reg(Reg::MSP, v); break;
        case CoreReg::PSP: x_.set_reg(Reg::PSP, v); break;
        case CoreReg::PRIMASK: x_.set_reg(Reg::PRIMASK, v); break;
        case CoreReg::BASEPRI: x_.set_reg(Reg::BASEPRI, v); break;
        case CoreReg::FAULTMASK: x_.set_reg(Reg::FAULTMASK, v); break;
        case CoreReg::CONTROL: x_.set_reg(Reg::CONTROL, v); break;
        case CoreReg::FPSCR: x_.set_fpscr(v); break;
        default: throw std::invalid_argument("no core register number " + std::to_string(n));
        }
    }
    // The registers an idle loop was found with have changed.
    forget_idle();
}

bool ThumbCpu::write(uint32_t addr, const void* in, size_t n)
{
    // The call sentinel at the end of flash stays.
    if (!x_.write_memory(addr, in, n)) return false;
    forget_idle();
    return true;
}

// ---- snapshots ------------------------------------------------------------------------------------------------------

// The executor's state through its registers and its carry; the idle loop it had found is found again (passes
// skipped over change nothing the board sees).
void ThumbCpu::walk_state(StateWalker& w)
{
    walk_base(w);
    w.section("executor", [&] {
        std::array<uint32_t, 16> r{};
        std::array<uint32_t, 32> s{};
        uint32_t xpsr = 0, msp = 0, psp = 0, primask = 0, basepri = 0, faultmask = 0, control = 0, fpscr = 0;
        thumb::SystemControl sys = x_.system();
        Executor::Carry carry = x_.carry();
        uint64_t cycles = x_.cycles();
        if (!w.loading()) {
            for (unsigned i = 0; i < 16; ++i) r[i] = x_.r(i);
            for (unsigned i = 0; i < 32; ++i) s[i] = x_.s(i);
            xpsr = x_.xpsr();
            msp = x_.reg(Reg::MSP);
            psp = x_.reg(Reg::PSP);
            primask = x_.primask();
            basepri = x_.basepri();
            faultmask = x_.faultmask();
            control = x_.control();
            fpscr = x_.fpscr();
        }
        w("r", r);
        w("s", s);
        w("xpsr", xpsr);
        w("msp", msp);
        w("psp", psp);
        w("primask", primask);
        w("basepri", basepri);
        w("faultmask", faultmask);
        w("control", control);
        w("fpscr", fpscr);
        w("system", sys);
        w("carry", carry);
        w("cycles", cycles);
        if (!w.loading()) return;
        x_.system() = sys;
        x_.system_changed();
        x_.set_reg(Reg::XPSR, xpsr);       // IPSR first: the mode picks the active stack pointer
        x_.set_reg(Reg::CONTROL, control);
        x_.set_reg(Reg::MSP, msp);
        x_.set_reg(Reg::PSP, psp);
        for (unsigned i = 0; i < 15; ++i)
            if (i != thumb::kSp) x_.set_r(i, r[i]);
        x_.set_pc(r[thumb::kPc] | ((xpsr >> 24) & 1u));
        for (unsigned i = 0; i < 32; ++i) x_.set_s(i, s[i]);
        x_.set_reg(Reg::PRIMASK, primask);
        x_.set_reg(Reg::BASEPRI, basepri);
        x_.set_reg(Reg::FAULTMASK, faultmask);
        x_.set_fpscr(fpscr);
        x_.set_cycles(cycles);
        x_.set_carry(carry);
    });
    w("sleeping", sleeping_);
    if (w.loading()) {
        const bool sleeping = sleeping_;
        forget_idle();
        sleeping_ = sleeping;
        lazy_pushes_seen_ = x_.lazy_fp_pushes();
    }
}

// ---- the bus -------------------------------------------------------------------------------------------------------

bool ThumbCpu::read(uint32_t addr, unsigned size, uint32_t& value, const thumb::Access& at)
{
    clock_.set_now(at.when);   // the models see the access at its own time
    value = bus_.read(addr, size, at.pc, at.when);
    after_access();
    return true;   // the bus reports what reaches no register to the diagnostics; it never faults
}

bool ThumbCpu::write(uint32_t addr, unsigned size, uint32_t value, const thumb::Access& at)
{
    clock_.set_now(at.when);
    bus_.write(addr, value, size, at.pc, at.when);
    if (map_.system.contains(addr)) sync_system();   // CPACR, CCR, FPCCR take effect at the next instruction
    after_access();
    return true;
}

// An access may have scheduled an event before the end of the slice, pended an exception or asked for a
// stop (a system reset): the slice ends where that matters.
void ThumbCpu::after_access()
{
    x_.limit_to(sched_.next_wake());
    if (reevaluate_ || stop_request_pending()) x_.request_stop();
}

// ---- running -------------------------------------------------------------------------------------------------------

StopReason ThumbCpu::execute(Cycle end, bool step)
{
    watch_hit_.reset();
    if (step) forget_idle();   // a step executes the idle loop's instructions one by one
    x_.set_block_observer(on_block || on_block_span ? &ThumbCpu::block_trampoline : nullptr, this);
    // A breakpoint in an idle loop, or a watchpoint on what it reads, stops its first pass: such a loop is
    // never found idle, and one found before they were set is left (add_breakpoint, add_watchpoint).
    x_.set_idle_detection(cfg_.idle_skip && !step);
    sync_system();
    x_.set_cycles(std::max(x_.cycles(), clock_.now()));
    // A breakpoint at the address the run starts from does not stop it.
    const uint32_t start_pc = x_.pc();
    const uint64_t start_insns = x_.instructions();
    bool entered = false;   // an exception was taken since the start

    while (!fault()) {
        if (take_halt()) return StopReason::Fault;
        if (take_stop_request()) return StopReason::StopRequested;
        clock_.set_now(x_.cycles());
        if (sched_.next_any() <= clock_.now()) {
            sched_.run_until(clock_.now());
            x_.set_cycles(clock_.now());
        }
        if (call_returned_) {
            call_returned_ = false;
            return StopReason::CallReturned;
        }
        if (clock_.now() >= end) return StopReason::TimeReached;
        reevaluate_ = false;
        if (take_exception()) {
            entered = true;
            if (step || fault()) return fault() ? StopReason::Fault : StopReason::StepDone;
            continue;
        }
        const Cycle stop = std::min({sched_.next_wake(), end, clock_.now() + kSliceCycles});
        if (sleeping_) {   // WFI/WFE: nothing runs until an interrupt is pending
            if (wake_from_sleep()) {
                sleeping_ = false;
            } else {
                x_.set_cycles(std::max(stop, clock_.now()));
                continue;
            }
        }
        if (idle_) {
            // Parked in an idle loop: events change no register and no memory the loop reads, so it stays
            // idle until an exception is taken (or the debugger changes something). Every pass from any of its
            // instructions comes back to that instruction in the same state and the same cycles: jump over the
            // whole passes before the next event; the last, partial pass runs, so that an interrupt comes in
            // at the very instruction it would have.
            const Cycle now = clock_.now();
            const Cycle k = stop > now ? (stop - now) / idle_period_ : 0;
            if (k > 0) {
                x_.skip_idle_passes(k);
                clock_.set_now(x_.cycles());
                count_idle_skip(k * idle_period_);
            }
        }
        const uint32_t pc = x_.pc();
        if (pc == call_sentinel_) {
            call_returned_ = true;
            continue;
        }
        const bool passed = pc == start_pc && x_.instructions() == start_insns && !entered;
        if (breakpoints().count(pc) && !passed) return StopReason::Breakpoint;

        const Stop s = x_.run(step ? x_.cycles() + 1 : stop);
        clock_.set_now(x_.cycles());
        if (x_.lazy_fp_pushes() != lazy_pushes_seen_) {
            lazy_pushes_seen_ = x_.lazy_fp_pushes();
            if (on_lazy_fp) on_lazy_fp(cfg_.fp_stack_cycles);
        }
        switch (s) {
        case Stop::Limit:
        case Stop::MaskChange:
            break;
        case Stop::Breakpoint:
            if (x_.pc() == call_sentinel_) call_returned_ = true;
            else return StopReason::Breakpoint;
            break;
        case Stop::Watchpoint: {
            const Executor::WatchHit& h = x_.watch_hit();
            watch_hit_ = WatchHit{watches()[h.watch], h.pc, h.addr, h.size, h.value, h.write};
            return StopReason::Watchpoint;
        }
        case Stop::Idle:
            idle_ = true;
            idle_period_ = x_.idle_period();
            if (on_idle) on_idle(x_.pc(), clock_.now());
            break;
        case Stop::Wfi:
        case Stop::Wfe:
            sleeping_ = true;
            break;
        case Stop::Svc:
            ex_.pending.set(exc::SVCall);
            ex_.enabled.set(exc::SVCall);
            break;
        case Stop::Bkpt:
            // With a debugger attached the core halts before the BKPT (executed again, it halts again).
            if (debugger_attached()) return StopReason::Breakpoint;
            raise_fault("HardFault: BKPT without a debugger", x_.pc(), 0);
            break;
        case Stop::Fault:
            fault_from_executor();
            break;
        case Stop::ExceptionReturn:
            if (!exception_return()) return StopReason::Fault;
            break;
        }
        if (step && !fault()) {
            // The core cannot stop inside an IT block: a step over an IT instruction runs the block.
            if ((x_.xpsr() & 0x0600'FC00u) == 0) return StopReason::StepDone;
        }
    }
    return StopReason::Fault;
}

void ThumbCpu::start_call(uint32_t addr, std::initializer_list<uint32_t> args)
{
    unsigned i = 0;
    for (uint32_t a : args) x_.set_r(i++, a);
    x_.set_r(thumb::kLr, call_sentinel_ | 1u);
    x_.set_pc(addr | 1u);
    forget_idle();
}

// WFI and WFE wake on an interrupt that would pre-empt were PRIMASK clear.
bool ThumbCpu::wake_from_sleep() const
{
    if (ex_.pending.none()) return false;
    return ex_.preempting(ex_.execution_priority(false, x_.faultmask(), x_.basepri())).has_value();
}

// ---- exceptions ----------------------------------------------------------------------------------------------------

bool ThumbCpu::take_exception()
{
    if (ex_.pending.none()) return false;
    const auto e = ex_.preempting(execution_priority());
    if (!e) return false;
    enter(*e);
    return true;
}

void ThumbCpu::enter(unsigned n)
{
    const Cycle start = clock_.now();
    const uint32_t return_pc = x_.pc();
    const bool retain = idle_ && x_.ipsr() == 0 && x_.idle_reads_known();
    if (retain) x_.context(retained_regs_);
    sync_system();
    const auto entry = x_.enter_exception(n, scs_.vtor());
    if (entry == Executor::Entry::StackFault) return lockup("lockup: exception stacking outside RAM", return_pc);
    if (entry == Executor::Entry::VectorFault) return lockup("lockup: the vector table cannot be read", return_pc);
    Cycle t = start + cfg_.exception_entry_cycles + vector_wait();
    if (x_.last_entry_stacked_fp()) t += cfg_.fp_stack_cycles;
    if (x_.last_entry_lazy_fp()) scs_.set_fpcar(x_.system().fpcar);

    // Late arrival: what became pending during the stacking and outranks `n` is taken instead.
    const Cycle stacked = start + cfg_.exception_entry_cycles;
    if (stacked > start + 1 && sched_.next_any() <= stacked - 1) sched_.run_until(stacked - 1);
    clock_.set_now(t);
    unsigned taken = n;
    // `n` itself is still pending: two or more pending (found by find-first-set, not a count of them all)
    const unsigned first_pending = ex_.pending.next();
    if (first_pending < ExceptionSet::kBits && ex_.pending.next(first_pending + 1) < ExceptionSet::kBits)
        if (const auto late = ex_.preempting(ex_.group_priority(n))) {
        taken = *late;
        x_.retarget(taken, scs_.vtor());
    }
    ex_.enter(taken);
    x_.set_cycles(t);
    forget_idle();
    if (retain) {
        retained_ = true;
        x_.watch_idle_reads(true);
    }
    count_entry(taken, start, t);
}

bool ThumbCpu::exception_return()
{
    const uint32_t exc_return = x_.exc_return();
    const unsigned n = x_.ipsr();
    const Cycle start = clock_.now();
    const unsigned mode = exc_return & 0xF;
    if ((exc_return & 0x0FFF'FFE0u) != 0x0FFF'FFE0u || (mode != 0x1 && mode != 0x9 && mode != 0xD) ||
        !ex_.active.test(n)) {
        raise_fault("UsageFault: INVPC (EXC_RETURN " + hex32(exc_return) + ")", x_.pc(), cfsr::kInvPc);
        return false;
    }
    ex_.leave(n);
    if (n != exc::Nmi) x_.set_reg(Reg::FAULTMASK, 0);   // a return from anything but NMI clears FAULTMASK
    // Tail-chaining: an exception waiting that pre-empts the context returned to is entered at once.
    std::optional<unsigned> chained;
    if (ex_.pending.any()) chained = ex_.preempting(execution_priority());
    if (chained) {
        const auto entry = x_.tail_chain(*chained, scs_.vtor());
        if (entry == Executor::Entry::VectorFault) {
            lockup("lockup: the vector table cannot be read", x_.pc());
            return false;
        }
        const Cycle t = start + kTailChainCycles + vector_wait();
        if (on_exception_return) on_exception_return(n, start, start);
        ex_.enter(*chained);
        clock_.set_now(t);
        x_.set_cycles(t);
        count_entry(*chained, start, t);
        return true;
    }
    if (!x_.exception_return(exc_return)) {
        lockup("lockup: exception unstacking outside RAM", x_.pc());
        return false;
    }
    const Cycle t = start + cfg_.exception_exit_cycles + (x_.last_return_restored_fp() ? cfg_.fp_stack_cycles : 0);
    clock_.set_now(t);
    x_.set_cycles(t);
    if (retained_ && x_.ipsr() == 0) {   // back in the idle loop: still idle if the handler left it as it was
        Executor::Context now;
        x_.context(now);
        uint32_t differ = 0;   // every word at once, with no call
        for (size_t k = 0; k < now.size(); ++k) differ |= now[k] ^ retained_regs_[k];
        if (!x_.idle_reads_written() && differ == 0) x_.resume_idle();
        retained_ = false;
        x_.watch_idle_reads(false);
    }
    if (on_exception_return) on_exception_return(n, start, t);
    return true;
}

void ThumbCpu::fault_from_executor()
{
    const thumb::Fault& f = x_.fault();
    const FaultInfo info = fault_info(f.kind);
    std::string why = info.name;
    if (f.kind == thumb::FaultKind::BusData || f.kind == thumb::FaultKind::FlashWrite) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "BusFault: %s of %u bytes at 0x%08X%s", f.write ? "write" : "read", f.size,
                      f.address, f.kind == thumb::FaultKind::FlashWrite ? " (flash is not writable)" : "");
        why = buf;
    } else if (f.kind == thumb::FaultKind::BusFetch || f.kind == thumb::FaultKind::ExecuteNever) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "%s from 0x%08X", info.name, f.pc);
        why = buf;
    }
    raise_fault(why, f.pc, info.cfsr);
}

// ---- debug controls ------------------------------------------------------------------------------------------------

// Breakpoints live in the executor's decoded instructions, watchpoints in its access filters. A breakpoint
// or watchpoint added to an idle loop stops its next pass: the loop is no longer taken as idle.
void ThumbCpu::debug_controls_changed(DebugChange what, uint32_t addr)
{
    switch (what) {
    case DebugChange::BreakpointAdded:
        idle_ = false;
        x_.set_breakpoint(addr);
        break;
    case DebugChange::BreakpointRemoved:
        if (addr != call_sentinel_) x_.clear_breakpoint(addr);   // the call sentinel's own stays
        break;
    case DebugChange::WatchpointAdded:
        idle_ = false;
        sync_watches();
        break;
    case DebugChange::WatchpointRemoved:
        sync_watches();
        break;
    }
}

void ThumbCpu::sync_watches()
{
    std::vector<Executor::Watch> ws;
    for (const Watchpoint& w : watches()) ws.push_back({w.addr, w.addr + w.len, w.reads(), w.writes()});
    x_.set_watchpoints(std::move(ws));
}

}  // namespace

std::unique_ptr<Cpu> make_thumb_cpu(const Cpu::Config& cfg, const Cpu::Wiring& wiring)
{
    return std::make_unique<ThumbCpu>(cfg, wiring);
}

}  // namespace ksim

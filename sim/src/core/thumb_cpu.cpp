// Our own Thumb engine behind the Cpu interface: the executor (core/thumb) runs the instructions with their
// Cortex-M4 cycles; this class wires it to the chip (memory, the bus at each access's own time, the SCS's
// CPACR, CCR, FPCCR and VTOR), takes exceptions between instructions and times their entry and return,
// turns the executor's faults into the escalated HardFault or a lockup, sleeps on WFI, skips idle loops,
// and offers the debug controls.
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
#include <cstring>
#include <limits>
#include <set>
#include <stdexcept>
#include <vector>

#include "core/cpu.h"
#include "util/text.h"
#include "core/thumb/exec.h"

namespace ksim {

namespace {

using thumb::Executor;
using thumb::FaultKind;
using thumb::Reg;
using thumb::Stop;

constexpr unsigned kTailChainCycles = 6;
constexpr Cycle kSliceCycles = 1u << 20;   // longest stretch without a look at stop requests
// FPCCR bits the core keeps itself (LSPACT, USER, THREAD, HFRDY, MMRDY, BFRDY, MONRDY).
constexpr uint32_t kFpccrCoreBits = 0x17B;

// Configurable fault status bits of each fault (CFSR), with the name reports use.
struct FaultInfo {
    const char* name;
    uint32_t cfsr;
};
FaultInfo fault_info(FaultKind k)
{
    switch (k) {
    case FaultKind::UndefInstr: return {"UsageFault: UNDEFINSTR", 1u << 16};
    case FaultKind::Unpredictable: return {"UsageFault: UNDEFINSTR (unpredictable encoding)", 1u << 16};
    case FaultKind::Unimplemented: return {"UsageFault: UNDEFINSTR (not implemented by the board)", 1u << 16};
    case FaultKind::InvState: return {"UsageFault: INVSTATE", 1u << 17};
    case FaultKind::NoCp: return {"UsageFault: NOCP, FP instruction with CP10/CP11 off", 1u << 19};
    case FaultKind::Unaligned: return {"UsageFault: UNALIGNED", 1u << 24};
    case FaultKind::DivByZero: return {"UsageFault: DIVBYZERO", 1u << 25};
    case FaultKind::BusFetch: return {"BusFault: instruction fetch", 1u << 8};
    case FaultKind::ExecuteNever: return {"MemManage: instruction fetch from an execute-never region", 1u << 0};
    case FaultKind::BusData: return {"BusFault: data access", (1u << 9) | (1u << 15)};
    case FaultKind::FlashWrite: return {"BusFault: data access (flash is not writable)", (1u << 9) | (1u << 15)};
    case FaultKind::LazyStacking: return {"BusFault: lazy FP state preservation", 1u << 13};
    }
    return {"fault", 0};
}

class ThumbCpu final : public Cpu, private thumb::DeviceBus {
public:
    ThumbCpu(const Config& cfg, const Wiring& w);

    void load(const std::vector<LoadSegment>& segments) override;
    void reset() override;
    StopReason run(Cycle end) override { return execute(end, false); }
    StopReason step() override { return execute(std::numeric_limits<Cycle>::max(), true); }
    bool call(uint32_t addr, std::initializer_list<uint32_t> args, Cycle budget) override;

    void add_breakpoint(uint32_t addr) override;
    void remove_breakpoint(uint32_t addr) override;
    void clear_breakpoints() override;
    bool has_breakpoint(uint32_t addr) const override { return breakpoints_.count(addr & ~1u) != 0; }
    void add_watchpoint(const Watchpoint& w) override;
    void remove_watchpoint(const Watchpoint& w) override;
    void clear_watchpoints() override;
    const std::optional<WatchHit>& last_watch() const override { return watch_hit_; }
    void exceptions_changed() override
    {
        reevaluate_ = true;
        x_.request_stop();   // the running instruction completes, then pending exceptions are looked at
    }

    const std::optional<CpuFault>& fault() const override { return fault_; }
    void halt(std::string why, uint32_t pc) override
    {
        if (!halt_) halt_ = std::make_pair(std::move(why), pc);
        request_stop();
        x_.request_stop();
    }
    bool locked_up() const override { return lockup_; }
    bool continue_after_fault() override
    {
        if (lockup_ || !fault_) return false;
        fault_.reset();   // the HardFault handler was entered when the fault was raised
        return true;
    }
    void set_debugger_attached(bool attached) override { debugger_ = attached; }

    uint32_t reg(CoreReg r) const override;
    void set_reg(CoreReg r, uint32_t v) override;
    bool read(uint32_t addr, void* out, size_t n) const override { return x_.read_memory(addr, out, n); }
    bool write(uint32_t addr, const void* in, size_t n) override;

    const std::array<uint64_t, kExceptions>& entries() const override { return entries_; }
    uint64_t blocks() const override { return x_.blocks(); }
    uint64_t idle_skips() const override { return idle_skips_; }
    Cycle idle_skipped_cycles() const override { return idle_cycles_; }
    uint64_t unknown_encodings() const override { return x_.unknown_decodes(); }

private:
    // thumb::DeviceBus: the peripheral and system space, at the access's own time.
    bool read(uint32_t addr, unsigned size, uint32_t& value, const thumb::Access& at) override;
    bool write(uint32_t addr, unsigned size, uint32_t value, const thumb::Access& at) override;
    void after_access();

    StopReason execute(Cycle end, bool step);
    void sync_system();
    int execution_priority() const
    {
        return ex_.execution_priority(x_.primask(), x_.faultmask(), x_.basepri());
    }
    bool take_exception();
    void enter(unsigned n);
    bool exception_return();
    bool wake_from_sleep() const;
    void raise_fault(const std::string& why, uint32_t pc, uint32_t cfsr, std::optional<uint32_t> bfar = {});
    void fault_from_executor();
    void lockup(const std::string& why, uint32_t pc);
    void sync_watches();
    void forget_idle()
    {
        idle_ = false;
        sleeping_ = false;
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

    Config cfg_;
    Clock& clock_;
    Scheduler& sched_;
    Bus& bus_;
    ExceptionState& ex_;
    Scs& scs_;
    const FlashTiming& flash_;
    const MemoryMap map_;
    std::vector<uint8_t> flash_mem_, sram_mem_, ccm_mem_;
    Executor x_;
    uint32_t call_sentinel_ = 0;

    bool reevaluate_ = false;
    bool call_returned_ = false;
    bool idle_ = false;          // parked in an idle loop
    Cycle idle_period_ = 0;
    bool sleeping_ = false;      // WFI or WFE: waiting for an interrupt
    uint64_t lazy_pushes_seen_ = 0;

    std::set<uint32_t> breakpoints_;
    std::vector<Watchpoint> watches_;
    std::optional<WatchHit> watch_hit_;

    std::optional<CpuFault> fault_;
    std::optional<std::pair<std::string, uint32_t>> halt_;   // a halt asked for by the board
    bool lockup_ = false;
    bool debugger_ = false;   // BKPT halts instead of faulting
    std::array<uint64_t, kExceptions> entries_{};
    uint64_t idle_skips_ = 0;
    Cycle idle_cycles_ = 0;
};

Executor::Config executor_config(const Cpu::Config& cfg, const Cpu::Wiring& w, uint8_t* flash, uint8_t* sram,
                                 uint8_t* ccm, thumb::DeviceBus* devices)
{
    Executor::Config c;
    c.map = w.memory;
    c.flash = flash;
    c.sram = sram;
    c.ccm = ccm;
    c.devices = devices;
    c.flash_timing = cfg.timing == CycleTiming::Flash ? &w.flash : nullptr;
    return c;
}

ThumbCpu::ThumbCpu(const Config& cfg, const Wiring& w)
    : cfg_(cfg), clock_(w.clock), sched_(w.sched), bus_(w.bus), ex_(w.ex), scs_(w.scs), flash_(w.flash),
      map_(w.memory), flash_mem_(map_.flash.size, 0xFF), sram_mem_(map_.sram.size, 0), ccm_mem_(map_.ccm.size, 0),
      x_(executor_config(cfg, w, flash_mem_.data(), sram_mem_.data(), ccm_mem_.data(), this))
{
    if (map_.flash.size < 16) throw std::invalid_argument("the memory map has no flash");
    // A `b .` at the very end of flash: where a called function returns to.
    call_sentinel_ = map_.flash.end() - 4;
    const uint16_t self_loop = 0xE7FE;
    x_.write_memory(call_sentinel_, &self_loop, 2);
    x_.set_breakpoint(call_sentinel_);
    x_.set_fp_push_cycles(cfg_.fp_stack_cycles);
    x_.system().priority_mask = static_cast<uint8_t>(0xFFu << (8 - kPriorityBits));
    x_.set_cycles(clock_.now());
    scs_.current_ipsr = [this] { return x_.ipsr(); };
    bus_.set_sync([this](Cycle when) {
        if (when > clock_.now()) clock_.set_now(when);
        sched_.run_until(clock_.now());
    });
}

void ThumbCpu::load(const std::vector<LoadSegment>& segments)
{
    for (const auto& s : segments) {
        const uint32_t a = s.paddr;
        const size_t n = s.bytes.size();
        // The last 16 bytes of flash hold the call sentinel.
        const AddressRange flash{map_.flash.base, map_.flash.size - 16};
        const bool in_flash = flash.contains(a, static_cast<uint32_t>(std::min<size_t>(n, flash.size + 1)));
        const bool in_sram = map_.sram.contains(a, static_cast<uint32_t>(std::min<size_t>(n, map_.sram.size + 1u)));
        if (!in_flash && !in_sram)
            throw LoadError("segment at " + hex32(a) + " (" + std::to_string(n) +
                           " bytes) lies outside the flash and SRAM this board loads");
        x_.write_memory(a, s.bytes.data(), n);
    }
    forget_idle();
}

void ThumbCpu::reset()
{
    // As the core comes out of reset (power-on or AIRCR.SYSRESETREQ): masks clear, LR and FPSCR at their
    // reset values, Thread mode on the main stack, no fault or lockup left from before.
    x_.set_cycles(clock_.now());
    sync_system();
    x_.reset(map_.boot_alias.base);
    fault_.reset();
    lockup_ = false;
    forget_idle();
    call_returned_ = false;
    watch_hit_.reset();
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

void ThumbCpu::sync_system()
{
    thumb::SystemControl& s = x_.system();
    s.cpacr = scs_.cpacr();
    s.ccr = scs_.ccr();
    s.fpccr = (scs_.fpccr() & ~kFpccrCoreBits) | (s.fpccr & kFpccrCoreBits);
    x_.system_changed();
}

// ---- running -------------------------------------------------------------------------------------------------------

StopReason ThumbCpu::execute(Cycle end, bool step)
{
    if (fault_) return StopReason::Fault;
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

    while (!fault_) {
        if (halt_) {
            CpuFault f;
            f.kind = std::move(halt_->first);
            f.pc = halt_->second;
            for (unsigned i = 0; i < 16; ++i) f.r[i] = x_.r(i);
            f.xpsr = x_.xpsr();
            f.when = clock_.now();
            fault_ = std::move(f);
            halt_.reset();
            take_stop_request();
            return StopReason::Fault;
        }
        if (take_stop_request()) return StopReason::StopRequested;
        clock_.set_now(x_.cycles());
        sched_.run_until(clock_.now());
        x_.set_cycles(clock_.now());
        if (call_returned_) {
            call_returned_ = false;
            return StopReason::CallReturned;
        }
        if (clock_.now() >= end) return StopReason::TimeReached;
        reevaluate_ = false;
        if (take_exception()) {
            entered = true;
            if (step || fault_) return fault_ ? StopReason::Fault : StopReason::StepDone;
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
                ++idle_skips_;
                idle_cycles_ += k * idle_period_;
                if (on_idle_skip) on_idle_skip(k * idle_period_);
            }
        }
        const uint32_t pc = x_.pc();
        if (pc == call_sentinel_) {
            call_returned_ = true;
            continue;
        }
        const bool passed = pc == start_pc && x_.instructions() == start_insns && !entered;
        if (breakpoints_.count(pc) && !passed) return StopReason::Breakpoint;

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
            watch_hit_ = WatchHit{watches_[h.watch], h.pc, h.addr, h.size, h.value, h.write};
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
            if (debugger_) return StopReason::Breakpoint;
            raise_fault("HardFault: BKPT without a debugger", x_.pc(), 0);
            break;
        case Stop::Fault:
            fault_from_executor();
            break;
        case Stop::ExceptionReturn:
            if (!exception_return()) return StopReason::Fault;
            break;
        }
        if (step && !fault_) {
            // The core cannot stop inside an IT block: a step over an IT instruction runs the block.
            if ((x_.xpsr() & 0x0600'FC00u) == 0) return StopReason::StepDone;
        }
    }
    return StopReason::Fault;
}

bool ThumbCpu::call(uint32_t addr, std::initializer_list<uint32_t> args, Cycle budget)
{
    if (args.size() > 4) throw std::invalid_argument("at most four arguments");
    unsigned i = 0;
    for (uint32_t a : args) x_.set_r(i++, a);
    x_.set_r(thumb::kLr, call_sentinel_ | 1u);
    x_.set_pc(addr | 1u);
    forget_idle();
    call_returned_ = false;
    const StopReason r = run(clock_.now() + budget);
    call_returned_ = false;
    return r == StopReason::CallReturned;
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
    sync_system();
    const auto entry = x_.enter_exception(n, scs_.vtor());
    if (entry == Executor::Entry::StackFault) return lockup("lockup: exception stacking outside RAM", return_pc);
    if (entry == Executor::Entry::VectorFault) return lockup("lockup: the vector table cannot be read", return_pc);
    Cycle t = start + cfg_.exception_entry_cycles + vector_wait();
    if (x_.last_entry_stacked_fp()) t += cfg_.fp_stack_cycles;
    if (x_.last_entry_lazy_fp()) scs_.set_fpcar(x_.system().fpcar);

    // Late arrival: what became pending during the stacking and outranks `n` is taken instead.
    const Cycle stacked = start + cfg_.exception_entry_cycles;
    if (stacked > start + 1) sched_.run_until(stacked - 1);
    clock_.set_now(t);
    unsigned taken = n;
    if (ex_.pending.count() > 1)   // `n` itself is still pending
        if (const auto late = ex_.preempting(ex_.group_priority(n))) {
        taken = *late;
        x_.retarget(taken, scs_.vtor());
    }
    ex_.enter(taken);
    ++entries_[taken];
    x_.set_cycles(t);
    forget_idle();
    if (on_exception_entry) on_exception_entry(taken, start, t);
}

bool ThumbCpu::exception_return()
{
    const uint32_t exc_return = x_.exc_return();
    const unsigned n = x_.ipsr();
    const Cycle start = clock_.now();
    const unsigned mode = exc_return & 0xF;
    if ((exc_return & 0x0FFF'FFE0u) != 0x0FFF'FFE0u || (mode != 0x1 && mode != 0x9 && mode != 0xD) ||
        !ex_.active.test(n)) {
        raise_fault("UsageFault: INVPC (EXC_RETURN " + hex32(exc_return) + ")", x_.pc(), 1u << 18);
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
        ++entries_[*chained];
        clock_.set_now(t);
        x_.set_cycles(t);
        if (on_exception_entry) on_exception_entry(*chained, start, t);
        return true;
    }
    if (!x_.exception_return(exc_return)) {
        lockup("lockup: exception unstacking outside RAM", x_.pc());
        return false;
    }
    const Cycle t = start + cfg_.exception_exit_cycles + (x_.last_return_restored_fp() ? cfg_.fp_stack_cycles : 0);
    clock_.set_now(t);
    x_.set_cycles(t);
    if (on_exception_return) on_exception_return(n, start, t);
    return true;
}

void ThumbCpu::lockup(const std::string& why, uint32_t pc)
{
    lockup_ = true;
    fault_ = CpuFault{why, pc, {}, x_.xpsr(), clock_.now()};
    for (unsigned i = 0; i < 16; ++i) fault_->r[i] = x_.r(i);
}

void ThumbCpu::fault_from_executor()
{
    const thumb::Fault& f = x_.fault();
    const FaultInfo info = fault_info(f.kind);
    std::string why = info.name;
    std::optional<uint32_t> bfar;
    if (f.kind == FaultKind::BusData || f.kind == FaultKind::FlashWrite) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "BusFault: %s of %u bytes at 0x%08X%s", f.write ? "write" : "read", f.size,
                      f.address, f.kind == FaultKind::FlashWrite ? " (flash is not writable)" : "");
        why = buf;
        bfar = f.address;
    } else if (f.kind == FaultKind::BusFetch || f.kind == FaultKind::ExecuteNever) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "%s from 0x%08X", info.name, f.pc);
        why = buf;
    }
    raise_fault(why, f.pc, info.cfsr, bfar);
}

void ThumbCpu::raise_fault(const std::string& why, uint32_t pc, uint32_t cfsr, std::optional<uint32_t> bfar)
{
    CpuFault f;
    f.pc = pc;
    for (unsigned i = 0; i < 16; ++i) f.r[i] = x_.r(i);
    f.r[15] = pc;
    f.xpsr = x_.xpsr();
    f.when = clock_.now();
    if (execution_priority() < 0) {
        // A fault at HardFault or NMI priority cannot be taken: the core locks up.
        lockup_ = true;
        f.kind = "lockup (" + why + " at HardFault/NMI priority)";
        fault_ = f;
        return;
    }
    f.kind = "HardFault (" + why + ")";
    (void)bfar;   // BFAR is not modelled by the SCS
    scs_.set_fault_status(cfsr, 1u << 30);   // the configurable faults are off: escalated (HFSR.FORCED)
    x_.set_pc(pc | 1u);
    enter(exc::HardFault);
    fault_ = f;
}

// ---- debug controls ------------------------------------------------------------------------------------------------

void ThumbCpu::add_breakpoint(uint32_t addr)
{
    addr &= ~1u;
    idle_ = false;
    breakpoints_.insert(addr);
    x_.set_breakpoint(addr);
}

void ThumbCpu::remove_breakpoint(uint32_t addr)
{
    addr &= ~1u;
    breakpoints_.erase(addr);
    if (addr != call_sentinel_) x_.clear_breakpoint(addr);
}

void ThumbCpu::clear_breakpoints()
{
    for (uint32_t a : breakpoints_)
        if (a != call_sentinel_) x_.clear_breakpoint(a);
    breakpoints_.clear();
}

void ThumbCpu::add_watchpoint(const Watchpoint& w)
{
    idle_ = false;
    if (std::find(watches_.begin(), watches_.end(), w) == watches_.end()) watches_.push_back(w);
    sync_watches();
}

void ThumbCpu::remove_watchpoint(const Watchpoint& w)
{
    watches_.erase(std::remove(watches_.begin(), watches_.end(), w), watches_.end());
    sync_watches();
}

void ThumbCpu::clear_watchpoints()
{
    watches_.clear();
    sync_watches();
}

void ThumbCpu::sync_watches()
{
    std::vector<Executor::Watch> ws;
    for (const Watchpoint& w : watches_)
        ws.push_back({w.addr, w.addr + w.len, (static_cast<unsigned>(w.kind) & 1) != 0,
                      (static_cast<unsigned>(w.kind) & 2) != 0});
    x_.set_watchpoints(std::move(ws));
}

}  // namespace

std::unique_ptr<Cpu> make_thumb_cpu(const Cpu::Config& cfg, const Cpu::Wiring& wiring)
{
    return std::make_unique<ThumbCpu>(cfg, wiring);
}

}  // namespace ksim

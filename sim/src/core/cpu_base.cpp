/*
 * Keeps the state that execution engines share and turns debugger and board requests into changes
 * an engine can follow. Breakpoint and watchpoint edits update the lists here first and then
 * notify the engine. A requested halt is stored until the engine collects it through take_halt(),
 * which makes it the standing fault; faults of instructions are recorded directly. While a fault
 * stands, run() and step() return at once, until continue_after_fault() or forget_faults() clears
 * it.
 */
#include "core/cpu_base.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "util/text.h"

namespace ksim {

CpuBase::CpuBase(const Config& cfg, const Wiring& w)
    : cfg_(cfg), clock_(w.clock), sched_(w.sched), bus_(w.bus), ex_(w.ex), scs_(w.scs), flash_(w.flash),
      map_(w.memory), mem_(map_), call_sentinel_(call_sentinel_address(map_))
{
    // Has to precede the copy below: the sentinel address is counted back from the end of flash,
    // so a smaller flash would put the write outside the vector.
    if (map_.flash.size < kCallSentinelReserve) throw std::invalid_argument("the memory map has no flash");
    std::memcpy(&mem_.flash[call_sentinel_ - map_.flash.base], &kCallSentinelCode, sizeof kCallSentinelCode);
    // Before every bus access the models catch up with the access's time.
    bus_.bind_time(clock_, sched_);
}

void CpuBase::check_segment(const LoadSegment& s) const
{
    const uint32_t a = s.paddr;
    const size_t n = s.bytes.size();
    const AddressRange flash{map_.flash.base, map_.flash.size - kCallSentinelReserve};
    // The length is clamped before it is narrowed to 32 bits. A segment of 4 GiB + 16 bytes would
    // otherwise wrap to 16 and seem to fit; clamped to size + 1, it is too long for the range.
    if (flash.contains(a, static_cast<uint32_t>(std::min<size_t>(n, flash.size + 1)))) return;
    if (map_.sram.contains(a, static_cast<uint32_t>(std::min<size_t>(n, map_.sram.size + 1u)))) return;
    throw LoadError("segment at " + hex32(a) + " (" + std::to_string(n) +
                    " bytes) lies outside the flash and SRAM this board loads");
}

void CpuBase::walk_base(StateWalker& w)
{
    w.section("memory", [&] {
        w.sparse("flash", mem_.flash, 0xFF);
        w.sparse("sram", mem_.sram, 0);
        w.sparse("ccm", mem_.ccm, 0);
    });
    w("call_returned", call_returned_);
    w("reevaluate", reevaluate_);
    w("watch_hit", watch_hit_);
    w("fault", fault_);
    w("lockup", lockup_);
    // The optional pair is walked as three plain values, present or not, so the snapshot has the
    // same fields either way. When loading, the walk overwrites these locals and halt_ is rebuilt
    // from them.
    bool halt = halt_.has_value();
    std::string why = halt ? halt_->first : std::string();
    uint32_t pc = halt ? halt_->second : 0;
    w("halt", halt);
    w("halt_why", why);
    w("halt_pc", pc);
    if (w.loading()) {
        if (halt) halt_.emplace(std::move(why), pc);
        else halt_.reset();
    }
    w("entries", entries_);
}

void CpuBase::forget_faults()
{
    fault_.reset();
    lockup_ = false;
    watch_hit_.reset();
    call_returned_ = false;
}

// ---- debug controls ------------------------------------------------------------------------------------------------

void CpuBase::add_breakpoint(uint32_t addr)
{
    addr &= ~1u;
    // The engine hears only of real changes; adding an address twice notifies once, and one
    // removal then takes it away.
    if (breakpoints_.insert(addr).second) debug_controls_changed(DebugChange::BreakpointAdded, addr);
}

void CpuBase::remove_breakpoint(uint32_t addr)
{
    addr &= ~1u;
    if (breakpoints_.erase(addr)) debug_controls_changed(DebugChange::BreakpointRemoved, addr);
}

void CpuBase::clear_breakpoints()
{
    while (!breakpoints_.empty()) {
        // The address is copied because erasing invalidates the iterator, and the erase comes
        // first so the engine sees the set already without it.
        const uint32_t addr = *breakpoints_.begin();
        breakpoints_.erase(breakpoints_.begin());
        debug_controls_changed(DebugChange::BreakpointRemoved, addr);
    }
}

void CpuBase::add_watchpoint(const Watchpoint& w)
{
    if (w.len == 0) throw std::invalid_argument("a watchpoint covers at least one byte");
    // Duplicates are dropped, so a single remove_watchpoint() is enough to end a watch.
    if (std::find(watches_.begin(), watches_.end(), w) != watches_.end()) return;
    watches_.push_back(w);
    debug_controls_changed(DebugChange::WatchpointAdded, w.addr);
}

void CpuBase::remove_watchpoint(const Watchpoint& w)
{
    const auto it = std::find(watches_.begin(), watches_.end(), w);
    if (it == watches_.end()) return;
    watches_.erase(it);
    debug_controls_changed(DebugChange::WatchpointRemoved, w.addr);
}

void CpuBase::clear_watchpoints()
{
    if (watches_.empty()) return;
    watches_.clear();
    // One notification covers the whole list, so the address 0 names no particular watchpoint.
    debug_controls_changed(DebugChange::WatchpointRemoved, 0);
}

const Watchpoint* CpuBase::watch_matching(bool write, uint32_t addr, unsigned size) const
{
    for (const Watchpoint& w : watches_)
        if (w.catches(write, addr, size)) return &w;
    return nullptr;
}

// ---- halts and faults ----------------------------------------------------------------------------------------------

void CpuBase::halt(std::string why, uint32_t pc)
{
    // The first reason wins: further requests before the engine takes the halt leave its text and
    // pc unchanged.
    if (!halt_) halt_ = std::make_pair(std::move(why), pc);
    request_stop();
    end_slice_soon();
}

bool CpuBase::halt_now()
{
    fault_ = fault_record(std::move(halt_->first), halt_->second);
    halt_.reset();
    // Consumes the stop request that halt() made; left pending, it would stop the next run before
    // its first instruction.
    take_stop_request();
    return true;
}

CpuFault CpuBase::fault_record(std::string kind, uint32_t pc) const
{
    static constexpr CoreReg kRegs[] = {CoreReg::R0,  CoreReg::R1,  CoreReg::R2, CoreReg::R3,  CoreReg::R4,  CoreReg::R5,
                                        CoreReg::R6,  CoreReg::R7,  CoreReg::R8, CoreReg::R9,  CoreReg::R10, CoreReg::R11,
                                        CoreReg::R12, CoreReg::SP,  CoreReg::LR, CoreReg::PC,  CoreReg::XPSR};
    uint32_t v[std::size(kRegs)];
    read_regs(kRegs, v, std::size(kRegs));
    CpuFault f;
    f.kind = std::move(kind);
    f.pc = pc;
    // The first 16 values are r0 to r15 and v[16] is xPSR, so this relies on the order of kRegs.
    std::copy_n(v, f.r.size(), f.r.begin());
    f.xpsr = v[16];
    f.when = clock_.now();
    return f;
}

void CpuBase::raise_fault(const std::string& why, uint32_t pc, uint32_t cfsr_bits)
{
    // The registers are captured before enter_hard_fault(), which moves the core on to the
    // handler; the record must show the state at the fault.
    CpuFault f = fault_record({}, pc);
    f.r[15] = pc;
    // On this architecture HardFault has priority -1 and NMI -2, while configurable priorities
    // start at 0, so a negative value means HardFault could not pre-empt.
    if (execution_priority() < 0) {
        // A fault at HardFault or NMI priority cannot be taken: the core locks up.
        lockup_ = true;
        f.kind = "lockup (" + why + " at HardFault/NMI priority)";
        fault_ = std::move(f);
        return;
    }
    f.kind = "HardFault (" + why + ")";
    // The configurable faults are off: each escalates to HardFault (HFSR.FORCED). BFAR is not modelled.
    scs_.set_fault_status(cfsr_bits, kHfsrForced);
    enter_hard_fault(pc);
    fault_ = std::move(f);
}

void CpuBase::lockup(std::string why, uint32_t pc)
{
    lockup_ = true;
    fault_ = fault_record(std::move(why), pc);
}

bool CpuBase::continue_after_fault()
{
    // A lockup keeps its fault, so later runs go on returning Fault until forget_faults().
    if (lockup_ || !fault_) return false;
    fault_.reset();   // the HardFault handler was entered when the fault was raised
    return true;
}

// ---- calls and statistics ------------------------------------------------------------------------------------------

bool CpuBase::call(uint32_t addr, std::initializer_list<uint32_t> args, Cycle budget)
{
    if (args.size() > 4) throw std::invalid_argument("at most four arguments");
    start_call(addr, args);
    // Cleared before the run so that a flag left from earlier cannot end this call, and again
    // afterwards so that it cannot affect a later run. The budget is relative: at cycle 1000 a
    // budget of 500 ends the run at 1500.
    call_returned_ = false;
    const StopReason r = run(clock_.now() + budget);
    call_returned_ = false;
    return r == StopReason::CallReturned;
}

void CpuBase::count_entry(unsigned n, Cycle start, Cycle handler)
{
    ++entries_[n];
    if (on_exception_entry) on_exception_entry(n, start, handler);
}

void CpuBase::count_idle_skip(Cycle cycles)
{
    // Counts calls, not loop passes: one skip of 40 passes adds 1 here and the cycles of all 40
    // below.
    ++idle_skips_;
    idle_cycles_ += cycles;
    if (on_idle_skip) on_idle_skip(cycles);
}

}  // namespace ksim

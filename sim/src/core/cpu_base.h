#pragma once
// What every engine behind the Cpu interface shares: the wiring and the memories it reaches directly, the
// debug controls (the breakpoint set, the watch list and its matching, the last hit, the debugger-attached
// flag), the halt the board asks for, the fault record and its escalation rule, the call harness and the
// statistics. An engine keeps what differs: running and stepping, register access, exception entry and
// return, and how its own hooks follow changed debug controls.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/cpu.h"

namespace ksim {

// Where a called function returns to: a `b .` in the last word of flash (whose last 16 bytes no image
// may load into).
inline constexpr uint16_t kCallSentinelCode = 0xE7FE;
inline constexpr uint32_t kCallSentinelReserve = 16;
constexpr uint32_t call_sentinel_address(const MemoryMap& m) { return m.flash.end() - 4; }

// Configurable fault status bits (CFSR) of the faults the engines raise, and HFSR.FORCED.
namespace cfsr {
inline constexpr uint32_t kIaccViol = 1u << 0;     // MemManage: instruction access violation
inline constexpr uint32_t kIBusErr = 1u << 8;      // BusFault: instruction fetch
inline constexpr uint32_t kPreciseErr = 1u << 9;   // BusFault: precise data access
inline constexpr uint32_t kLspErr = 1u << 13;      // BusFault: lazy FP state preservation
inline constexpr uint32_t kBfarValid = 1u << 15;
inline constexpr uint32_t kUndefInstr = 1u << 16;  // UsageFault
inline constexpr uint32_t kInvState = 1u << 17;
inline constexpr uint32_t kInvPc = 1u << 18;
inline constexpr uint32_t kNoCp = 1u << 19;
inline constexpr uint32_t kUnaligned = 1u << 24;
inline constexpr uint32_t kDivByZero = 1u << 25;
}  // namespace cfsr
inline constexpr uint32_t kHfsrForced = 1u << 30;

// The memories a core reaches without the bus, sized as the map says (flash erased).
struct CoreMemory {
    explicit CoreMemory(const MemoryMap& m) : flash(m.flash.size, 0xFF), sram(m.sram.size, 0), ccm(m.ccm.size, 0) {}
    std::vector<uint8_t> flash, sram, ccm;
};

class CpuBase : public Cpu {
public:
    // A step is a run without an end that stops after one instruction (or an exception's entry). Nothing
    // runs while a fault stands.
    StopReason run(Cycle end) final { return fault_ ? StopReason::Fault : execute(end, false); }
    StopReason step() final { return fault_ ? StopReason::Fault : execute(std::numeric_limits<Cycle>::max(), true); }

    void add_breakpoint(uint32_t addr) final;
    void remove_breakpoint(uint32_t addr) final;
    void clear_breakpoints() final;
    bool has_breakpoint(uint32_t addr) const final { return breakpoints_.count(addr & ~1u) != 0; }
    void add_watchpoint(const Watchpoint& w) final;
    void remove_watchpoint(const Watchpoint& w) final;
    void clear_watchpoints() final;
    const std::optional<WatchHit>& last_watch() const final { return watch_hit_; }
    void exceptions_changed() final
    {
        reevaluate_ = true;
        end_slice_soon();
    }

    const std::optional<CpuFault>& fault() const final { return fault_; }
    void halt(std::string why, uint32_t pc) final;
    bool locked_up() const final { return lockup_; }
    bool continue_after_fault() final;
    void set_debugger_attached(bool attached) final { debugger_ = attached; }
    bool call(uint32_t addr, std::initializer_list<uint32_t> args, Cycle budget) final;

    const std::array<uint64_t, kExceptions>& entries() const final { return entries_; }
    uint64_t idle_skips() const final { return idle_skips_; }
    Cycle idle_skipped_cycles() const final { return idle_cycles_; }

protected:
    CpuBase(const Config& cfg, const Wiring& w);

    // ---- what each engine provides -------------------------------------------------------------------------
    // Runs until `end` or a stop (see StopReason), or with `step` one instruction; no fault stands.
    virtual StopReason execute(Cycle end, bool step) = 0;
    enum class DebugChange : uint8_t { BreakpointAdded, BreakpointRemoved, WatchpointAdded, WatchpointRemoved };
    // The breakpoint set (`addr` names the breakpoint) or the watch list has changed, really: the engine's
    // hooks, filters and idle-loop state follow.
    virtual void debug_controls_changed(DebugChange what, uint32_t addr) = 0;
    // The running slice ends at the engine's next chance to look (an exception pending, a halt asked for).
    virtual void end_slice_soon() {}
    // The execution priority that PRIMASK, FAULTMASK and BASEPRI give now.
    virtual int execution_priority() const = 0;
    // Enters HardFault for a fault of the instruction at `pc`, which the frame returns to.
    virtual void enter_hard_fault(uint32_t pc) = 0;
    // R0-R3 from `args`, LR at the call sentinel, PC at `addr`: the next run starts afresh there.
    virtual void start_call(uint32_t addr, std::initializer_list<uint32_t> args) = 0;

    // ---- what the engines share ----------------------------------------------------------------------------
    // The shared part of the core's state: the memories, the fault record, a halt asked for, the exception
    // entry counts (the breakpoints, watchpoints and debugger flag are the debugger's controls, not state; idle
    // skips count host work).
    void walk_base(StateWalker& w);
    // At reset: no fault or lockup left from before, no watch hit, no call that returned.
    void forget_faults();
    // Throws LoadError for a segment that lies neither in flash (less the sentinel's reserve) nor in SRAM.
    void check_segment(const LoadSegment& s) const;
    // The registers now, for a fault of `kind` at instruction `pc`.
    CpuFault fault_record(std::string kind, uint32_t pc) const;
    // The fault of the instruction at `pc`: escalated to HardFault (its CFSR bits and HFSR.FORCED, the
    // handler entered), or a lockup at HardFault or NMI priority, where no handler can take it.
    void raise_fault(const std::string& why, uint32_t pc, uint32_t cfsr_bits);
    // The core locks up at `pc` (a frame it cannot stack or unstack, a vector it cannot read).
    void lockup(std::string why, uint32_t pc);
    // True once a halt the board asked for has become the fault (the run ends there as a Fault stop).
    bool take_halt() { return halt_ && halt_now(); }
    bool halt_now();
    // The first watchpoint an access overlaps, if any.
    const Watchpoint* watch_matching(bool write, uint32_t addr, unsigned size) const;
    // Exception `n` entered (its request-to-entry start and its handler's start).
    void count_entry(unsigned n, Cycle start, Cycle handler);
    // Passes of an idle loop skipped over, `cycles` in all.
    void count_idle_skip(Cycle cycles);

    const Config cfg_;
    Clock& clock_;
    Scheduler& sched_;
    Bus& bus_;
    ExceptionState& ex_;
    Scs& scs_;
    const FlashTiming& flash_;
    const MemoryMap map_;
    CoreMemory mem_;
    const uint32_t call_sentinel_;
    bool call_returned_ = false;   // the function started by call() returned
    bool reevaluate_ = false;      // the exception state changed: the slice ends at the next boundary

    const std::set<uint32_t>& breakpoints() const { return breakpoints_; }
    const std::vector<Watchpoint>& watches() const { return watches_; }
    std::optional<WatchHit> watch_hit_;   // the access behind the last Watchpoint stop
    bool debugger_attached() const { return debugger_; }   // BKPT halts instead of faulting

private:
    bool debugger_ = false;
    std::set<uint32_t> breakpoints_;
    std::vector<Watchpoint> watches_;
    std::optional<CpuFault> fault_;
    bool lockup_ = false;
    std::optional<std::pair<std::string, uint32_t>> halt_;   // a halt asked for by the board
    std::array<uint64_t, kExceptions> entries_{};
    uint64_t idle_skips_ = 0;
    Cycle idle_cycles_ = 0;
};

}  // namespace ksim

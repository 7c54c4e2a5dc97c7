#pragma once
// The Cortex-M4F core as the board sees it: registers by architectural number, memory for inspection,
// execution in slices of virtual time, and the debug controls a debugger needs (breakpoints, data
// watchpoints, single step, a stop requested from another thread). Nothing here names the engine behind
// it; make_cpu() builds the one Config::core names (by default our own, make_thumb_cpu()).
//
// Debug stops are pauses, not events: a run that stops at a breakpoint or watchpoint, or is stopped from
// outside, and is then resumed takes exactly the same course in virtual time as one that never stopped.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/clock.h"
#include "core/exceptions.h"
#include "core/memory_map.h"
#include "core/scheduler.h"
#include "core/scs.h"
#include "core/watch.h"

namespace ksim {

// Which engine executes the instructions.
enum class CoreKind : uint8_t {
    Unicorn,    // Unicorn, with the board's exception handling and block costs around it (the reference)
    Fast,       // our own Thumb engine (core/thumb): interrupts at instruction boundaries
    Lockstep,   // the pair: Unicorn drives the board, ours replays its peripheral reads and is compared
};
std::optional<CoreKind> parse_core_kind(std::string_view name);   // "fast", "unicorn", "lockstep"
std::string_view to_string(CoreKind k);
CoreKind default_core_kind();   // KSIM_CORE if set, else Fast

enum class CycleTiming : uint8_t {
    ZeroWait,   // documented instruction timings, no memory wait states
    Flash,      // plus FLASH_ACR's wait states on every line fetched (prefetch and caches are not modelled)
};

// Core registers by architectural number. R0-R15 are 0-15; the special registers follow; S0-S31 and
// FPSCR sit apart from the core registers so that either block can grow.
enum class CoreReg : uint8_t {
    R0, R1, R2, R3, R4, R5, R6, R7, R8, R9, R10, R11, R12,
    SP, LR, PC,
    XPSR,        // APSR, IPSR and EPSR in one word
    MSP, PSP,    // the banked stack pointers (SP is whichever CONTROL.SPSEL and the mode select)
    PRIMASK, BASEPRI, FAULTMASK, CONTROL,
    IPSR,        // the exception number alone (read-only view of xPSR[8:0])
    S0 = 32,
    S31 = S0 + 31,
    FPSCR,
};
inline constexpr unsigned kCoreRegCount = static_cast<unsigned>(CoreReg::FPSCR) + 1;
constexpr CoreReg core_r(unsigned n) { return static_cast<CoreReg>(n); }                       // R0-R15
constexpr CoreReg core_s(unsigned n) { return static_cast<CoreReg>(static_cast<unsigned>(CoreReg::S0) + n); }
// False for the numbers between IPSR and S0, which name no register.
constexpr bool is_core_reg(unsigned n)
{
    return n <= static_cast<unsigned>(CoreReg::IPSR) ||
           (n >= static_cast<unsigned>(CoreReg::S0) && n <= static_cast<unsigned>(CoreReg::FPSCR));
}
std::string_view core_reg_name(CoreReg r);   // "r0", "sp", "xpsr", "s17", "fpscr", ...

// Why run() or step() returned.
enum class StopReason : uint8_t {
    TimeReached,     // virtual time reached the end given
    Breakpoint,      // before the instruction at a breakpoint
    Watchpoint,      // after the instruction that made a watched access (last_watch() tells which)
    StepDone,        // one instruction executed, or an exception entered before it
    Fault,           // the core faulted or locked up (fault())
    StopRequested,   // request_stop() from outside
    CallReturned,    // the function started by call() returned
};
std::string_view to_string(StopReason r);

struct CpuFault {
    std::string kind;                     // e.g. "HardFault (UsageFault: NOCP)"
    uint32_t pc = 0;                      // instruction that faulted
    std::array<uint32_t, 16> r{};         // r0..r15 at the fault
    uint32_t xpsr = 0;
    Cycle when = 0;
    void walk_state(StateWalker& w)
    {
        w("kind", kind);
        w("pc", pc);
        w("r", r);
        w("xpsr", xpsr);
        w("when", when);
    }
};

class Cpu {
public:
    struct Config {
        CoreKind core = default_core_kind();
        CycleTiming timing = CycleTiming::Flash;
        bool idle_skip = true;
        unsigned exception_entry_cycles = 12;   // stacking of the basic frame and vector fetch
        unsigned exception_exit_cycles = 10;
        unsigned fp_stack_cycles = 17;          // S0-S15 and FPSCR
    };
    // What the core is wired to. The owner keeps every part alive for the core's lifetime.
    struct Wiring {
        Clock& clock;
        Scheduler& sched;
        Bus& bus;                  // peripherals and the private peripheral bus
        ExceptionState& ex;
        Scs& scs;
        const FlashTiming& flash;
        MemoryMap memory;
    };

    virtual ~Cpu() = default;
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;

    // Copies the segments into flash and SRAM; throws LoadError for one outside them.
    virtual void load(const std::vector<LoadSegment>& segments) = 0;
    virtual void reset() = 0;            // SP and PC from the vector table at address 0

    // Runs until virtual time `end` or another stop (see StopReason). A run resumed after a debug stop
    // goes on exactly where it stopped; a breakpoint at the address a run starts from does not stop it.
    virtual StopReason run(Cycle end) = 0;
    // Executes one instruction and stops before the next (StepDone). If an exception is taken first, the
    // step is its entry: it stops before the handler's first instruction. A step over an IT instruction
    // runs the whole IT block: the core cannot stop inside one.
    virtual StopReason step() = 0;
    // Runs the function at `addr` with up to four arguments until it returns (true), or until `budget`
    // cycles pass, a fault or any other stop (false).
    virtual bool call(uint32_t addr, std::initializer_list<uint32_t> args, Cycle budget) = 0;
    // Runs until the instruction at `addr` is about to execute (true), or until `end` or a fault (false).
    // Other breakpoints and watchpoints on the way are passed over.
    bool run_to(uint32_t addr, Cycle end);

    // Breakpoints: execution stops before the instruction at the address.
    virtual void add_breakpoint(uint32_t addr) = 0;
    virtual void remove_breakpoint(uint32_t addr) = 0;
    virtual void clear_breakpoints() = 0;
    virtual bool has_breakpoint(uint32_t addr) const = 0;
    // Data watchpoints over [addr, addr + len): an access that overlaps the range stops execution after
    // the instruction that made it. Memory through the core's own hooks, peripherals on the bus path.
    // Exception stacking and the host's own read()/write() are not watched.
    virtual void add_watchpoint(const Watchpoint& w) = 0;
    virtual void remove_watchpoint(const Watchpoint& w) = 0;
    virtual void clear_watchpoints() = 0;
    // The access behind the last Watchpoint stop.
    virtual const std::optional<WatchHit>& last_watch() const = 0;

    // Thread-safe: the running slice stops at the next block boundary (StopRequested). A request made
    // while nothing runs stops the next run before its first instruction.
    void request_stop() { stop_request_.store(true, std::memory_order_relaxed); }
    // The pending, enabled or priority state of the exceptions changed (a device line, an NVIC or SCB
    // write): the core takes what now pre-empts at its next boundary.
    virtual void exceptions_changed() = 0;

    virtual const std::optional<CpuFault>& fault() const = 0;
    // The board stops the firmware for something the chip does not support (e.g. a clock it cannot make):
    // the run ends at the next instruction boundary as a fault whose kind is `why`, at instruction `pc`.
    // Safe to call from inside a peripheral access.
    virtual void halt(std::string why, uint32_t pc) = 0;
    virtual bool locked_up() const = 0;
    // A debugger goes on after a Fault stop: the fault is forgotten and the core runs the fault handler it
    // entered, as the chip does. False (nothing changes) after a lockup, which no handler can take.
    virtual bool continue_after_fault() = 0;
    // With a debugger attached a BKPT instruction halts the core before it (a Breakpoint stop; resumed, it
    // halts there again, as on the chip); without one it escalates to HardFault.
    virtual void set_debugger_attached(bool attached) = 0;

    virtual uint32_t reg(CoreReg r) const = 0;
    // Several registers at once (a second core compares them all after every block).
    virtual void read_regs(const CoreReg* regs, uint32_t* out, size_t n) const
    {
        for (size_t i = 0; i < n; ++i) out[i] = reg(regs[i]);
    }
    // Writes to PC keep the core in Thumb state; writes to xPSR and CONTROL take effect at once.
    virtual void set_reg(CoreReg r, uint32_t v) = 0;
    void set_pc(uint32_t addr) { set_reg(CoreReg::PC, addr); }
    // Memory (flash, its alias at 0, SRAM, CCM) without side effects and without time; false outside it.
    // Peripheral and system registers are the bus's (Bus::peek).
    virtual bool read(uint32_t addr, void* out, size_t n) const = 0;
    virtual bool write(uint32_t addr, const void* in, size_t n) = 0;
    uint32_t read32(uint32_t addr) const
    {
        uint32_t v = 0;
        read(addr, &v, 4);
        return v;
    }

    // The core's part of a snapshot of the board (util/state.h): registers, FP and exception state, the
    // memories, faults and sleep; loading it drops predecoded code. An engine that cannot take one throws
    // StateError saying so.
    virtual void walk_state(StateWalker& w);

    // Statistics
    virtual const std::array<uint64_t, kExceptions>& entries() const = 0;
    virtual uint64_t blocks() const = 0;
    virtual uint64_t idle_skips() const = 0;
    virtual Cycle idle_skipped_cycles() const = 0;
    virtual uint64_t unknown_encodings() const = 0;

    // While on_block runs: the bytes of the block it announces (0 for a core that does not run in blocks).
    virtual uint32_t announced_block_bytes() const { return 0; }
    // Stopped inside the block on_block last announced (a debug stop), rather than between blocks.
    virtual bool paused_in_block() const { return false; }

    // Observers for profiling and measurements: every executed block (address, entry time, cycles),
    // exception entry (number, request-to-entry start, handler start) and return (number, time).
    std::function<void(uint32_t addr, Cycle start, uint32_t cycles)> on_block;
    // The same with the block's size in bytes, for traces and coverage of its instructions.
    std::function<void(uint32_t addr, uint32_t size, Cycle start, uint32_t cycles)> on_block_span;
    std::function<void(unsigned exception, Cycle start, Cycle handler)> on_exception_entry;
    std::function<void(unsigned exception, Cycle start, Cycle done)> on_exception_return;
    // The core was found parked in an idle loop at `addr`.
    std::function<void(uint32_t addr, Cycle when)> on_idle;
    // Cycles of idle-loop passes skipped over (the loop is at the block of the last on_block).
    std::function<void(Cycle cycles)> on_idle_skip;
    // The deferred FP context push of the running handler happened (its cycles).
    std::function<void(Cycle cycles)> on_lazy_fp;

protected:
    Cpu() = default;
    // True once: a request_stop() is pending.
    bool take_stop_request()
    {
        return stop_request_.load(std::memory_order_relaxed) && stop_request_.exchange(false, std::memory_order_relaxed);
    }
    bool stop_request_pending() const { return stop_request_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> stop_request_{false};
};

// The Unicorn engine (unicorn_cpu.cpp): Unicorn executes the instructions; the engine adds what Unicorn
// lacks on this profile (exception entry and return, fault detection, the CPACR check of FP instructions),
// counts cycles per basic block and slices execution at the board's events.
std::unique_ptr<Cpu> make_unicorn_cpu(const Cpu::Config& cfg, const Cpu::Wiring& wiring);
// Our own Thumb engine (core/thumb): see thumb_cpu.cpp for its exception timing.
std::unique_ptr<Cpu> make_thumb_cpu(const Cpu::Config& cfg, const Cpu::Wiring& wiring);
// Both in lockstep: Unicorn runs the board, ours follows and is compared (see lockstep_cpu.cpp).
std::unique_ptr<Cpu> make_lockstep_cpu(const Cpu::Config& cfg, const Cpu::Wiring& wiring);
// The core that Config::core names.
std::unique_ptr<Cpu> make_cpu(const Cpu::Config& cfg, const Cpu::Wiring& wiring);

}  // namespace ksim

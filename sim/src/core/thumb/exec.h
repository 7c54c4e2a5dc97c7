#pragma once
// The ARMv7E-M core of our own: runs predecoded Thumb-2 instructions (decode.cpp) one at a time with their
// Cortex-M4 cycle costs and the flash line model, so that interrupts can be taken at any instruction
// boundary. It holds the architectural state (core registers, xPSR with IT and GE, the banked stack
// pointers, PRIMASK/BASEPRI/FAULTMASK/CONTROL, the FP registers and FPSCR, the exclusive monitor and the
// event register) and offers the primitives of exception entry and return; priorities, pending state and
// timing of exceptions stay with whoever drives it (the NVIC lives outside the core).
//
// Memory: flash (with its boot alias), SRAM and CCM are reached through direct pointers; everything else
// in the peripheral and system space goes to a DeviceBus, so the same core runs on the board's bus or
// against a recorded stream of reads (lockstep replay).
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/memory_map.h"
#include "core/thumb/insn.h"
#include "core/thumb/regs.h"
#include "util/state.h"

namespace ksim::thumb {

// Where and when a device access happens: the instruction's address and the cycle it starts at.
struct Access {
    uint32_t pc = 0;
    uint64_t when = 0;
};

// The peripheral and system space. `size` is 1, 2 or 4 and `addr` aligned to it. Returning false is a bus
// error on that access (a precise BusFault at the instruction).
class DeviceBus {
public:
    virtual ~DeviceBus() = default;
    virtual bool read(uint32_t addr, unsigned size, uint32_t& value, const Access& at) = 0;
    virtual bool write(uint32_t addr, unsigned size, uint32_t value, const Access& at) = 0;
};

// Why run() returned.
enum class Stop : uint8_t {
    Limit,            // the cycle limit was reached (or request_stop())
    Wfi,              // WFI executed; PC is after it
    Wfe,              // WFE executed with the event register clear; PC is after it
    Svc,              // SVC executed; PC is after it (the caller pends SVCall)
    Bkpt,             // BKPT; PC is at it (debug halt, or HardFault without a debugger)
    Fault,            // fault() tells what; PC is at the faulting instruction
    ExceptionReturn,  // an EXC_RETURN value was branched to in handler mode: exc_return() has it
    MaskChange,       // PRIMASK, FAULTMASK or BASEPRI changed: pending exceptions may now be taken
    Breakpoint,       // the instruction at PC carries a breakpoint and has not run (run() again runs it)
    Watchpoint,       // the instruction before PC made a watched access (watch_hit() tells which)
    Idle,             // parked in an idle loop at PC (idle_period() cycles a pass): see set_idle_detection()
};

enum class FaultKind : uint8_t {
    UndefInstr,       // UsageFault UNDEFINSTR: an UNDEFINED encoding (UDF included)
    Unpredictable,    // UsageFault UNDEFINSTR: an UNPREDICTABLE encoding the core refuses
    Unimplemented,    // UsageFault UNDEFINSTR: a valid encoding the board does not implement
    InvState,         // UsageFault INVSTATE: execution with EPSR.T = 0
    NoCp,             // UsageFault NOCP: FP with CP10/CP11 off, or a coprocessor that does not exist
    Unaligned,        // UsageFault UNALIGNED
    DivByZero,        // UsageFault DIVBYZERO (CCR.DIV_0_TRP)
    BusFetch,         // BusFault IBUSERR: instruction fetch from where no memory is
    ExecuteNever,     // MemManage IACCVIOL: instruction fetch from an execute-never region
    BusData,          // BusFault PRECISERR: data access that the bus refused or that hit no memory
    FlashWrite,       // BusFault PRECISERR: a store to flash (read-only to the core)
    LazyStacking,     // BusFault LSPERR: the deferred FP context push failed
};

struct Fault {
    FaultKind kind = FaultKind::UndefInstr;
    uint32_t pc = 0;          // the instruction
    uint32_t address = 0;     // data address (BusData, FlashWrite, Unaligned, LazyStacking)
    bool write = false;
    uint8_t size = 0;
    uint32_t encoding = 0;    // the instruction's halfwords (first in the high half for 32-bit ones)
};
const char* fault_name(FaultKind k);   // e.g. "UsageFault: UNDEFINSTR (not implemented by the board)"

// System control registers the core itself obeys (the SCS model keeps them in step with their copies).
struct SystemControl {
    uint32_t ccr = 0x0000'0200;       // STKALIGN set; UNALIGN_TRP bit 3, DIV_0_TRP bit 4
    uint32_t cpacr = 0;               // CP10/CP11 access
    uint32_t fpccr = 0xC000'0000;     // ASPEN, LSPEN; LSPACT bit 0 and the *RDY bits are the core's
    uint32_t fpcar = 0;
    uint32_t fpdscr = 0;              // default FPSCR (AHP, DN, FZ, RMode) for a new FP context
    uint8_t priority_mask = 0xF0;     // implemented bits of BASEPRI

    void walk_state(StateWalker& w)
    {
        w.section("system", [&] {
            w("ccr", ccr);
            w("cpacr", cpacr);
            w("fpccr", fpccr);
            w("fpcar", fpcar);
            w("fpdscr", fpdscr);
            w("priority_mask", priority_mask);
        });
    }
};

// Registers by architectural number (for the seam, tests and debuggers).
enum class Reg : uint8_t {
    R0 = 0, R12 = 12, SP = 13, LR = 14, PC = 15, XPSR, MSP, PSP, PRIMASK, BASEPRI, FAULTMASK, CONTROL, FPSCR,
    S0, S31 = S0 + 31, Count
};

class Executor {
public:
    struct Config {
        MemoryMap map;
        uint8_t* flash = nullptr;   // map.flash.size bytes, also seen through map.boot_alias
        uint8_t* sram = nullptr;    // map.sram.size bytes
        uint8_t* ccm = nullptr;     // map.ccm.size bytes (data only: not executable)
        DeviceBus* devices = nullptr;
        const FlashTiming* flash_timing = nullptr;   // null: no wait states (flash as fast as SRAM)
    };
    explicit Executor(const Config& cfg);
    ~Executor();
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    // Architectural reset: SP and PC from the vector table at `vtor`, Thread mode, privileged, MSP, FP off.
    bool reset(uint32_t vtor = 0);

    // Runs instructions until the cycle counter reaches `limit` or something stops it (see Stop). An
    // instruction started before `limit` completes: interrupts are taken between instructions.
    Stop run(uint64_t limit);
    // One instruction (or the stop reason that prevents it).
    Stop step() { return run(cycles_ + 1); }
    // Ends run() after the current instruction (from a device callback: a write that needs the caller).
    void request_stop() { limit_ = 0; }
    // Lowers the current run's limit (an event scheduled during the slice).
    void limit_to(uint64_t limit) { limit_ = limit < limit_ ? limit : limit_; }

    uint64_t cycles() const { return cycles_; }
    // Time set from outside (not in whole passes of an idle loop): a loop being timed is timed afresh.
    void set_cycles(uint64_t c)
    {
        if (c != cycles_) loop_target_ = ~0u;
        cycles_ = c;
    }
    void add_cycles(uint64_t c)
    {
        if (c) loop_target_ = ~0u;
        cycles_ += c;
    }
    // Whole passes of the idle loop found (idle_period() each) jumped over: it stays found, its next pass
    // timed from the new time.
    void skip_idle_passes(uint64_t passes)
    {
        cycles_ += passes * idle_period_;
        loop_cycles_ += passes * idle_period_;
    }
    uint64_t instructions() const { return instructions_; }
    // Of those, the ones executed one at a time with every check (near the limit, with watchpoints, after a stop)
    // rather than in a planned run.
    uint64_t stepped() const { return stepped_; }
    uint64_t flash_data_reads() const { return flash_reads_; }   // data accesses that read the flash
    const Fault& fault() const { return fault_; }
    uint32_t exc_return() const { return exc_return_; }

    // ---- exception entry and return (the caller decides which, when, and what it costs) -------------------
    enum class Entry : uint8_t { Ok, StackFault, VectorFault };
    // Pushes the basic (or, with CONTROL.FPCA, the extended or lazily reserved) frame of the current context
    // with `return_address`, sets LR to EXC_RETURN, then enters exception `n`: IPSR, MSP, the vector from
    // `vtor`. Returns what failed, if anything (the frame may be partly written then).
    Entry enter_exception(unsigned n, uint32_t vtor);
    Entry enter_exception(unsigned n, uint32_t vtor, uint32_t return_address);
    // Tail-chaining into `n` from a handler's return: no unstacking and no stacking, LR keeps EXC_RETURN.
    Entry tail_chain(unsigned n, uint32_t vtor);
    // Late arrival: the frame just stacked stays, but the handler entered is `n`'s.
    Entry retarget(unsigned n, uint32_t vtor);
    // Unstacks the frame EXC_RETURN selects and resumes there (the caller has validated EXC_RETURN and
    // deactivated the returning exception). False: the unstacking access failed.
    bool exception_return(uint32_t exc_return);
    // Whether the last entry pushed the FP registers (not deferred, not basic) / reserved them lazily.
    bool last_entry_stacked_fp() const { return entry_fp_stacked_; }
    bool last_entry_lazy_fp() const { return entry_fp_lazy_; }
    bool last_return_restored_fp() const { return return_fp_restored_; }
    // Deferred FP context pushes done so far (a handler's first FP instruction after a lazy entry).
    uint64_t lazy_fp_pushes() const { return lazy_pushes_; }

    // ---- state -------------------------------------------------------------------------------------------------
    uint32_t reg(Reg r) const;
    void set_reg(Reg r, uint32_t v);
    uint32_t r(unsigned n) const { return n == kPc ? pc_ : r_[n]; }
    void set_r(unsigned n, uint32_t v);
    uint32_t pc() const { return pc_; }
    void set_pc(uint32_t pc);   // a branch: bit 0 is the Thumb bit
    uint32_t xpsr() const;
    void set_xpsr(uint32_t v);
    uint32_t apsr() const;
    uint32_t ipsr() const { return ipsr_; }
    bool handler_mode() const { return ipsr_ != 0; }
    uint32_t control() const { return control_; }
    bool primask() const { return primask_; }
    bool faultmask() const { return faultmask_; }
    uint8_t basepri() const { return basepri_; }
    uint32_t s(unsigned n) const { return s_[n]; }
    void set_s(unsigned n, uint32_t v) { s_[n] = v; }
    uint32_t fpscr() const { return fpscr_; }
    void set_fpscr(uint32_t v);
    bool event_register() const { return event_; }
    void set_event() { event_ = true; }

    SystemControl& system() { return sys_; }
    const SystemControl& system() const { return sys_; }
    void system_changed();   // after writing system(): recomputes what the FP check and alignment depend on

    // ---- memory (for loaders, debuggers, the caller's exception handling) --------------------------------------
    // Whole transfers through the direct memories only (flash, alias, SRAM, CCM); false where there is none.
    bool read_memory(uint32_t addr, void* out, size_t n) const;
    bool write_memory(uint32_t addr, const void* in, size_t n);   // flash included; drops decoded code
    void invalidate_code(uint32_t addr, size_t n);   // the code at [addr, addr + n) changed
    void invalidate_code();                           // all of it
    // What the next instruction carries over from the ones before besides the registers (its fetch and
    // pipelining timing, the exclusive monitor, the event register): a snapshot of the board keeps it.
    // Setting it drops every decoded instruction (the memory may hold other code now).
    struct Carry {
        uint32_t fetched_line = ~0u;
        uint32_t prev_load = 0;
        uint32_t excl_addr = 0;
        bool excl_open = false;
        bool event = false;

        void walk_state(StateWalker& w)
        {
            w.section("carry", [&] {
                w("fetched_line", fetched_line);
                w("prev_load", prev_load);
                w("excl_addr", excl_addr);
                w("excl_open", excl_open);
                w("event", event);
            });
        }
    };
    Carry carry() const { return {fetched_line_, prev_load_, excl_addr_, excl_open_, event_}; }
    void set_carry(const Carry& c)
    {
        invalidate_code();
        fetched_line_ = c.fetched_line;
        prev_load_ = c.prev_load;
        excl_addr_ = c.excl_addr;
        excl_open_ = c.excl_open;
        event_ = c.event;
    }

    // Idle loops: with detection on, a backward branch that comes back to the same address with every core
    // register as last time, and no store, no device access and no FP instruction in between, stops run()
    // with Stop::Idle: nothing but an exception can change what the loop sees.
    // With detection on, a counting loop (a delay) is jumped over too, pass by pass exactly as it would run;
    // skipped_passes() counts the passes jumped over.
    void set_idle_detection(bool on);
    uint64_t idle_period() const { return idle_period_; }
    uint64_t skipped_passes() const { return skipped_passes_; }
    // An idle loop found stays found across an exception that leaves what it sees alone. The memory it reads
    // (its loads' addresses, worked out from its registers when it was found) is watched while `on`; after
    // the return, if nothing was written there and the registers are as they were, resume_idle() has the loop
    // found again at its next start, without the two passes it takes to find it anew.
    bool idle_reads_known() const { return idle_reads_ >= 0; }
    void watch_idle_reads(bool on)
    {
        idle_watch_ = on && idle_reads_ > 0;
        idle_written_ = false;
        hooks_changed();
    }
    bool idle_reads_written() const { return idle_written_; }
    void resume_idle();   // the caller has compared the registers with those the loop was left with
    // R0-R14, the PC and xPSR, for the same comparison.
    using Context = std::array<uint32_t, 17>;
    void context(Context& c) const
    {
        std::memcpy(c.data(), r_.data(), 15 * sizeof(uint32_t));   // a fixed size: copied inline
        c[15] = pc_;
        c[16] = xpsr();
    }

    // Data watchpoints over [lo, hi): a load (read) or store (write) that overlaps one stops run() after
    // the instruction. Exception stacking is not watched.
    struct Watch {
        uint32_t lo = 0, hi = 0;
        bool read = false, write = false;
    };
    struct WatchHit {
        size_t watch = 0;   // index into the set given
        uint32_t pc = 0, addr = 0, value = 0;
        uint8_t size = 0;
        bool write = false;
    };
    void set_watchpoints(std::vector<Watch> watches);
    const WatchHit& watch_hit() const { return watch_hit_; }

    // Every straight run of instructions ended by a taken branch (or by the end of a run()): its first
    // address, the cycle it started at and its cycles.
    using BlockObserver = void (*)(void* ctx, uint32_t addr, uint32_t size, uint64_t start, uint64_t cycles);
    void set_block_observer(BlockObserver f, void* ctx) { observer_ = f; observer_ctx_ = ctx; }
    uint64_t blocks() const { return blocks_; }   // taken branches

    // Every store the instructions make (address, bytes) goes into `log` while one is set (a second core
    // checks them against the first's memory).
    void set_store_log(std::vector<std::pair<uint32_t, uint8_t>>* log)
    {
        store_log_ = log;
        hooks_changed();
    }

    // Cycles the deferred FP context push costs when a handler's first FP instruction makes it.
    void set_fp_push_cycles(unsigned c) { fp_push_cycles_ = c; }
    // Decoded encodings that do not execute (UNDEFINED, UNPREDICTABLE, not implemented).
    uint64_t unknown_decodes() const { return unknown_decodes_; }

    // Breakpoints stop run() before the instruction at their address; a run() that starts there runs it.
    // They live in the decoded-instruction cache, so instructions without one cost nothing more.
    void set_breakpoint(uint32_t addr);
    void clear_breakpoint(uint32_t addr);
    bool has_breakpoint(uint32_t addr) const;

    // The decoded instruction at `addr` (decoding it now if need be), or null where no code can be fetched.
    const Insn* decoded(uint32_t addr);
    uint64_t decodes() const { return decodes_; }

private:
    friend struct Ops;
    struct Page;
    struct CodeRegion {
        uint32_t base = 0, size = 0;
        uint8_t* mem = nullptr;
        bool flash = false;                      // fetches pay the flash wait states
        std::vector<std::unique_ptr<Page>> pages;
    };

    const Insn* fetch(uint32_t pc);
    const Insn* fill(CodeRegion& region, uint32_t pc, bool ahead = false);
    const Insn* decode_ahead(uint32_t pc);   // null where it would not execute
    // One instruction with every check (IT blocks, watchpoints, breakpoints, near the limit); returns the next
    // decoded instruction when it is known.
    const Insn* step_one(const Insn& i);
    // A run of straight-line instructions that ends at the first that may transfer control, reach a device or
    // stop the core (or at the end of its page): planned once, then executed without the per-instruction
    // checks when it ends before the limit.
    void plan_run(Insn& first);
    const Insn* run_fast(const Insn* ip);
    bool ends_run(const Insn& i) const;
    void raise(FaultKind kind, uint32_t address = 0, bool write = false, unsigned size = 0);
    void stop(Stop why) { stop_ = why; limit_ = 0; }
    unsigned wait_states() const { return flash_timing_->wait_states(); }

    // Data accesses (an aligned or unaligned access the caller has checked the alignment rules for).
    template <typename T> bool load(uint32_t addr, T& out);      // watched
    template <typename T> bool store(uint32_t addr, T value);    // counted and watched
    template <typename T> bool load_watched(uint32_t addr, T& out);
    template <typename T> bool store_watched(uint32_t addr, T value);
    // Stores go the long way while watchpoints or a store log look at them; an idle loop's reads are checked
    // on the way (idle_store).
    bool store_hooks_ = false;
    void hooks_changed() { store_hooks_ = watching_ || store_log_ != nullptr; }
    template <typename T> bool load_from(uint32_t addr, T& out);
    template <typename T> bool store_to(uint32_t addr, T value);
    bool device_read(uint32_t addr, unsigned size, uint32_t& out);
    bool device_write(uint32_t addr, unsigned size, uint32_t value);
    bool device_read_rest(uint32_t addr, unsigned size, uint32_t& out);   // unaligned, or reaching no device
    // An aligned access the caller found in the peripheral or system space: straight to the devices.
    bool device_read_mapped(uint32_t addr, unsigned size, uint32_t& out)
    {
        ++device_accesses_;
        flow_ |= kDevice;   // a run ends after this instruction: the access may have moved the limit
        if (devices_ && devices_->read(addr, size, out, Access{pc_, cycles_})) [[likely]] return true;
        return device_read_rest(addr, size, out);
    }
    bool device_write_mapped(uint32_t addr, unsigned size, uint32_t value)
    {
        ++device_accesses_;
        flow_ |= kDevice;
        if (devices_ && devices_->write(addr, size, value, Access{pc_, cycles_})) [[likely]] return true;
        return device_write_rest(addr, size, value);
    }
    bool device_write_rest(uint32_t addr, unsigned size, uint32_t value);
    void code_written(uint32_t addr, unsigned size);

    // Register and mode changes.
    void branch(uint32_t target);           // BranchWritePC
    void bx(uint32_t target);               // BXWritePC / LoadWritePC (exception return in handler mode)
    bool passed(unsigned cond) const;       // ConditionPassed for `cond`
    bool privileged() const { return ipsr_ != 0 || !(control_ & 1); }
    bool psp_active() const { return ipsr_ == 0 && (control_ & 2); }
    uint32_t msp() const;
    uint32_t psp() const;
    void set_msp(uint32_t v);
    void set_psp(uint32_t v);
    void set_mode(uint32_t ipsr, uint32_t control);   // swaps the banked SP as the active one changes
    bool fp_access() const;                 // CPACR lets FP instructions run at the current privilege
    bool fp_check();                        // the slow part of the FP instruction check (NOCP, lazy push, FPCA)
    void update_fp_ready();
    Entry take_vector(unsigned n, uint32_t vtor, bool stacked);
    bool push_words(uint32_t addr, const uint32_t* w, unsigned n);
    bool pop_words(uint32_t addr, uint32_t* w, unsigned n);
    [[gnu::always_inline]] bool copy_out(uint32_t addr, void* out, size_t n) const;   // what read_memory() does

    // Architectural state
    std::array<uint32_t, 17> r_{};   // r_[15] is the PC as read (the instruction + 4) while one runs; r_[16] is 0
    uint32_t pc_ = 0;
    uint32_t next_pc_ = 0;
    uint32_t other_sp_ = 0;          // the banked SP that is not active
    // N and Z kept as the value that sets them (a result goes in as it is): N is bit 31 of n_, Z is set when z_
    // is 0. C, V and Q as they are.
    uint32_t n_ = 0, z_ = 1;
    bool c_ = false, v_ = false, q_ = false;
    bool nf() const { return (n_ >> 31) != 0; }
    bool zf() const { return z_ == 0; }
    void set_nz(bool n, bool z)
    {
        n_ = n ? 0x8000'0000u : 0u;
        z_ = z ? 0u : 1u;
    }
    uint8_t ge_ = 0;
    uint8_t it_ = 0;                 // ITSTATE
    bool t_ = true;
    uint32_t ipsr_ = 0;
    uint32_t control_ = 0;
    bool primask_ = false, faultmask_ = false;
    uint8_t basepri_ = 0;
    std::array<uint32_t, 32> s_{};
    uint32_t fpscr_ = 0;
    bool event_ = false;
    bool excl_open_ = false;
    uint32_t excl_addr_ = 0;
    SystemControl sys_;

    // Execution
    uint64_t cycles_ = 0, limit_ = 0, instructions_ = 0, flash_reads_ = 0, stores_ = 0, device_accesses_ = 0;
    uint64_t blocks_ = 0, unknown_decodes_ = 0, stepped_ = 0;
    // Idle-loop detection
    bool idle_detect_ = false;
    uint32_t loop_target_ = ~0u;
    uint64_t loop_cycles_ = 0, loop_stores_ = 0, loop_devices_ = 0, loop_fp_ops_ = 0, idle_period_ = 0;
    uint64_t fp_ops_ = 0;             // FP instructions executed: they alone change the FP registers
    std::array<uint32_t, 16> loop_regs_{};   // r0-r14, xPSR
    bool loop_check(uint32_t branch); // at a backward branch's target: true if idle (run() stops)
    // The idle loop's reads, [lo, hi) (-1: not known), and whether a store touched them while watched.
    std::array<std::pair<uint32_t, uint32_t>, 8> idle_read_{};
    int idle_reads_ = -1;
    bool idle_watch_ = false, idle_written_ = false;
    bool idle_resumed_ = false;       // the loop being timed is known idle (resume_idle()): its first pass tells
    uint32_t idle_head_ = 0;
    void find_idle_reads(uint32_t head, uint32_t branch);
    void idle_store(uint32_t addr, unsigned size)
    {
        for (int k = 0; k < idle_reads_; ++k)
            if (addr < idle_read_[k].second && addr + size > idle_read_[k].first) idle_written_ = true;
    }
    // Counting loops (a delay loop): a pass that only counts a register or a stack slot by a constant, with
    // what it writes worked out from that count, and a branch back on a comparison of it. Their passes are
    // jumped over up to the limit, exactly as they would have run. What a loop was found to be, by its start.
    struct CountLoop;
    std::vector<CountLoop> count_loops_;
    uint64_t skipped_passes_ = 0;
    const CountLoop& count_loop(uint32_t head);
    void count_skip();
    // Watchpoints
    std::vector<Watch> watches_;
    bool watching_ = false;
    WatchHit watch_hit_;
    void watch(uint32_t addr, unsigned size, uint32_t value, bool write);
    // Blocks
    BlockObserver observer_ = nullptr;
    void* observer_ctx_ = nullptr;
    uint32_t block_pc_ = 0;
    uint64_t block_cycles_ = 0;
    unsigned fp_push_cycles_ = 0;
    std::vector<std::pair<uint32_t, uint8_t>>* store_log_ = nullptr;
    Stop stop_ = Stop::Limit;
    // What the running instruction did besides its plain effect.
    static constexpr uint8_t kAbort = 1;        // faulted or stopped before completing
    static constexpr uint8_t kTaken = 2;        // branched (next_pc_)
    static constexpr uint8_t kCodeChanged = 4;  // stored into decoded code
    static constexpr uint8_t kDevice = 8;       // reached a device
    uint8_t flow_ = 0;
    uint32_t code_epoch_ = 1;        // bumped when decoded code or the flash timing changes: runs are planned anew
    unsigned ws_seen_ = ~0u;         // the wait states the runs were planned with
    unsigned cost_ = 0;              // cycles of the running instruction (a handler may change it)
    bool fp_ready_ = false;          // FP instructions may run without the slow check
    uint32_t prev_load_ = 0;         // pipelining: bit 16 | bit(rt) of the previous load single, 0 if none
    uint32_t fetched_line_ = ~0u;    // flash line the last instruction fetch read; ~0 after a branch
    uint32_t exc_return_ = 0;
    Fault fault_;
    bool entry_fp_stacked_ = false, entry_fp_lazy_ = false, return_fp_restored_ = false;
    uint64_t lazy_pushes_ = 0;

    // Memory
    MemoryMap map_;
    uint8_t* flash_ = nullptr;
    uint8_t* sram_ = nullptr;
    uint8_t* ccm_ = nullptr;
    DeviceBus* devices_ = nullptr;
    const FlashTiming* flash_timing_ = nullptr;
    std::array<CodeRegion, 3> code_;   // flash, its boot alias, SRAM
    std::vector<uint8_t> sram_code_;   // per SRAM page: decoded instructions live there
    // Decoded instructions live in the SRAM pages of [off, off + n) (a store there drops them).
    bool sram_code_at(uint32_t off, uint32_t n) const;
    uint64_t decodes_ = 0;
    Insn fetch_fault_;                 // what fetch() returns where no code can be fetched
    std::vector<uint32_t> breakpoints_;
    Page* last_page_ = nullptr;        // the page of the last fetch through the regions
    uint32_t last_page_base_ = 0;      // its address
    uint64_t run_first_ = 0;           // instructions_ when run() started: a breakpoint there lets it run
};

}  // namespace ksim::thumb

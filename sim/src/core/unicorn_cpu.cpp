// The Unicorn engine behind the Cpu interface: Unicorn executes the instructions; the engine adds what
// Unicorn lacks on this profile (exception entry and return, fault detection, the CPACR check of FP
// instructions), counts cycles per basic block (core/cycle_model) and slices execution at the board's
// events. It can stop only between basic blocks, or through a code hook before an instruction outside an
// IT block, which the debug controls use.
#include "core/cpu_base.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/cycle_model.h"
#include "util/text.h"

namespace ksim {

namespace {

void check(uc_err e, const char* what)
{
    if (e != UC_ERR_OK) throw std::runtime_error(std::string(what) + ": " + uc_strerror(e));
}

// Unicorn's ids of the registers up to IPSR, in CoreReg order; S0-S31 are consecutive in Unicorn too.
constexpr int kUcRegs[] = {UC_ARM_REG_R0,      UC_ARM_REG_R1,      UC_ARM_REG_R2,        UC_ARM_REG_R3,
                           UC_ARM_REG_R4,      UC_ARM_REG_R5,      UC_ARM_REG_R6,        UC_ARM_REG_R7,
                           UC_ARM_REG_R8,      UC_ARM_REG_R9,      UC_ARM_REG_R10,       UC_ARM_REG_R11,
                           UC_ARM_REG_R12,     UC_ARM_REG_SP,      UC_ARM_REG_LR,        UC_ARM_REG_PC,
                           UC_ARM_REG_XPSR,    UC_ARM_REG_MSP,     UC_ARM_REG_PSP,       UC_ARM_REG_PRIMASK,
                           UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL, UC_ARM_REG_IPSR};
static_assert(std::size(kUcRegs) == static_cast<size_t>(CoreReg::IPSR) + 1);

int uc_id(CoreReg r)
{
    const unsigned n = static_cast<unsigned>(r);
    if (n < std::size(kUcRegs)) return kUcRegs[n];
    if (r >= CoreReg::S0 && r <= CoreReg::S31) return UC_ARM_REG_S0 + static_cast<int>(n - static_cast<unsigned>(CoreReg::S0));
    if (r == CoreReg::FPSCR) return UC_ARM_REG_FPSCR;
    throw std::invalid_argument("no core register number " + std::to_string(n));
}

constexpr uint32_t kNoAddr = 0xFFFF'FFFF;

class UnicornCpu;

// A window of the address space whose accesses go to the bus: Unicorn passes offsets into it.
struct BusWindow {
    UnicornCpu* cpu;
    uint32_t base;
};

class UnicornCpu final : public CpuBase {
public:
    UnicornCpu(const Config& cfg, const Wiring& w);
    ~UnicornCpu() override;

    void load(const std::vector<LoadSegment>& segments) override;
    void reset() override;

    uint32_t reg(CoreReg r) const override { return uc_reg(uc_id(r)); }
    void read_regs(const CoreReg* regs, uint32_t* out, size_t n) const override;
    void set_reg(CoreReg r, uint32_t v) override;
    bool read(uint32_t addr, void* out, size_t n) const override;
    bool write(uint32_t addr, const void* in, size_t n) override;

    uint64_t blocks() const override { return blocks_; }
    uint64_t unknown_encodings() const override { return model_.unknown_encodings(); }
    uint32_t announced_block_bytes() const override { return announced_bytes_; }
    bool paused_in_block() const override { return resume_ == Resume::MidBlock; }

    // Unicorn callbacks (public for the C trampolines).
    void hook_block(uint32_t addr, uint32_t size);
    void hook_code(uint32_t addr);
    void hook_intr(uint32_t intno);
    void hook_memory(bool write, uint32_t addr, unsigned size, uint64_t value);
    uint64_t mmio_read(uint32_t addr, unsigned size);
    void mmio_write(uint32_t addr, unsigned size, uint64_t value);
    bool hook_invalid(int type, uint32_t addr, int size);

private:
    // What the core needs of a block besides its cost, decoded once: per possible peripheral access, in
    // program order, its instruction and the cycles before it; the first FP instruction (0: none).
    struct BlockInfo {
        const BlockCost* cost = nullptr;
        std::vector<std::pair<uint32_t, uint32_t>> accesses;
        uint32_t first_fp = 0;
        bool in_flash = false;           // fetched from flash: wait states apply
    };
    // Where execution is paused inside a block whose cost is already counted.
    struct Pause {
        uint32_t pc = kNoAddr;
        const BlockCost* cost = nullptr;
        const BlockInfo* info = nullptr;
        Cycle start = 0;                 // cur_start_ of the block
        unsigned access = 0;             // its peripheral accesses made so far
        Cycle end = 0;                   // the block's end time
    };
    // How the next run starts: afresh (pending events and exceptions first), at a block boundary where
    // a debug stop interrupted nothing, or inside a block paused by a debug stop.
    enum class Resume : uint8_t { Fresh, Boundary, MidBlock };
    // The code hook in place: none, or one on every instruction while any debug control is in use
    // (breakpoints, watchpoints, stepping: each needs a stop before some instruction).
    enum class CodeHooks : uint8_t { None, Every };

    // CpuBase
    void debug_controls_changed(DebugChange what, uint32_t addr) override;
    int execution_priority() const override;
    void enter_hard_fault(uint32_t pc) override
    {
        uc_set(UC_ARM_REG_PC, pc | 1u);
        enter(exc::HardFault, pc);
    }
    void start_call(uint32_t addr, std::initializer_list<uint32_t> args) override;

    StopReason execute(Cycle end, bool step) override;
    uint32_t uc_reg(int id) const;
    void uc_set(int id, uint32_t v);
    const BlockInfo& block_info(uint32_t addr, uint32_t size);
    std::pair<Cycle, uint32_t> next_access() const;   // time and PC of the block's next possible access
    std::pair<Cycle, uint32_t> access_point();        // the same, and count the access as made
    template <typename Access>
    auto at_access(Access&& access);
    uint32_t block_stalls(const BlockInfo& info, bool jump) const;
    bool in_flash(uint32_t a) const { return map_.flash.contains(a) || map_.boot_alias.contains(a); }
    bool take_exception();               // pre-empting pending exception, if any: enter it
    void enter(unsigned exception, uint32_t return_pc);
    void exception_return(uint32_t exc_return);
    void refresh_mode();
    void read_regs(std::initializer_list<int> ids, uint32_t* out) const;
    void write_regs(std::initializer_list<std::pair<int, uint32_t>> values);
    using Snapshot = std::array<uint32_t, 17>;   // r0-r12, sp, lr, xPSR, FPSCR
    Snapshot snapshot() const;
    uint8_t* memory_at(uint32_t addr, size_t n);
    const uint8_t* memory_at(uint32_t addr, size_t n) const;
    void invalidate_code();
    void drop_translations();

    void stop_before(uint32_t addr);

    // Debug controls
    void sync_hooks();
    std::optional<StopReason> debug_stop_at_block(uint32_t addr) const;
    void pause_at(uint32_t pc, StopReason why);
    void continue_block(uint32_t addr, uint32_t size);
    void abandon_pause();
    bool idle_allowed(const BlockCost& b) const;
    void watch_access(bool write, uint32_t addr, unsigned size, uint32_t value, uint32_t pc);

    uc_struct* uc_ = nullptr;   // the memories are mapped into it: exception frames go straight to SRAM
    std::array<BusWindow, 2> windows_;
    CycleModel model_;
    std::unordered_map<uint32_t, BlockInfo> blocks_info_;

    // Execution state of the current slice
    Cycle stop_at_ = 0;
    const BlockCost* cur_ = nullptr;     // block being executed
    const BlockInfo* cur_info_ = nullptr;
    Cycle cur_start_ = 0;
    unsigned cur_access_ = 0;            // MMIO accesses so far in the current block
    uint32_t prev_fallthrough_ = 0;
    uint32_t prev_taken_extra_ = 0;
    uint32_t prev_line_ = kNoAddr;
    bool next_is_jump_ = true;
    // Idle loop detection
    uint32_t loop_addr_ = kNoAddr;
    Snapshot loop_regs_{};
    uint64_t loop_accesses_ = 0;
    bool idle_ = false;
    Cycle idle_period_ = 0;
    // Lazy FP stacking state of the active exception
    bool fp_lazy_pending_ = false;
    std::vector<bool> fp_stacked_;       // per nesting level: FP registers were stacked (cost on return)
    // FP instruction while CP10/CP11 are off: run up to it, then fault
    std::optional<uint32_t> nocp_at_;
    // Events reported by hooks, handled once the slice has stopped
    std::optional<std::string> pending_fault_;
    uint32_t pending_fault_pc_ = 0, pending_cfsr_ = 0;
    bool pending_svc_ = false;

    // Debug state
    bool watch_reads_ = false;           // some watchpoint catches reads
    bool stepping_ = false;
    unsigned step_insns_ = 0;            // instructions started by the running step
    std::optional<uint32_t> skip_break_; // the breakpoint the run started from: passed over once
    bool deferred_break_ = false;        // a breakpoint inside an IT block: stop after the block
    std::optional<WatchHit> watch_pending_;   // made by the running instruction: stop after it
    std::optional<StopReason> debug_stop_;    // a hook stopped the slice for this
    Resume resume_ = Resume::Fresh;
    Pause pause_;
    bool continuing_ = false;            // the next block is the rest of the paused one
    uint32_t stop_at_insn_ = kNoAddr;    // the code hook stops before this instruction
    CodeHooks code_hooks_ = CodeHooks::None;
    bool hooks_stale_ = false;
    std::vector<uc_hook> debug_hooks_;

    uint64_t blocks_ = 0;
    uint32_t announced_bytes_ = 0;
};

void tramp_block(uc_engine*, uint64_t addr, uint32_t size, void* self)
{
    static_cast<UnicornCpu*>(self)->hook_block(static_cast<uint32_t>(addr), size);
}
void tramp_code(uc_engine*, uint64_t addr, uint32_t, void* self)
{
    static_cast<UnicornCpu*>(self)->hook_code(static_cast<uint32_t>(addr));
}
void tramp_intr(uc_engine*, uint32_t intno, void* self) { static_cast<UnicornCpu*>(self)->hook_intr(intno); }
void tramp_memory(uc_engine*, uc_mem_type type, uint64_t addr, int size, int64_t value, void* self)
{
    static_cast<UnicornCpu*>(self)->hook_memory(type == UC_MEM_WRITE, static_cast<uint32_t>(addr),
                                                static_cast<unsigned>(size), static_cast<uint64_t>(value));
}
uint64_t tramp_read(uc_engine*, uint64_t off, unsigned size, void* window)
{
    const auto* w = static_cast<const BusWindow*>(window);
    return w->cpu->mmio_read(w->base + static_cast<uint32_t>(off), size);
}
void tramp_write(uc_engine*, uint64_t off, unsigned size, uint64_t value, void* window)
{
    const auto* w = static_cast<const BusWindow*>(window);
    w->cpu->mmio_write(w->base + static_cast<uint32_t>(off), size, value);
}
bool tramp_invalid(uc_engine*, uc_mem_type type, uint64_t addr, int size, int64_t, void* self)
{
    return static_cast<UnicornCpu*>(self)->hook_invalid(type, static_cast<uint32_t>(addr), size);
}

UnicornCpu::UnicornCpu(const Config& cfg, const Wiring& w)
    : CpuBase(cfg, w), windows_{BusWindow{this, map_.peripherals.base}, BusWindow{this, map_.system.base}},
      model_([this](uint32_t addr, std::span<uint8_t> out) { return read(addr, out.data(), out.size()); })
{
    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "uc_open");
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4), "cpu model");
    check(uc_mem_map_ptr(uc_, map_.flash.base, map_.flash.size, UC_PROT_READ | UC_PROT_EXEC, mem_.flash.data()),
          "map flash");
    if (map_.boot_alias.size)
        check(uc_mem_map_ptr(uc_, map_.boot_alias.base, std::min(map_.boot_alias.size, map_.flash.size),
                             UC_PROT_READ | UC_PROT_EXEC, mem_.flash.data()),
              "map boot alias");
    check(uc_mem_map_ptr(uc_, map_.sram.base, map_.sram.size, UC_PROT_ALL, mem_.sram.data()), "map sram");
    if (map_.ccm.size)
        check(uc_mem_map_ptr(uc_, map_.ccm.base, map_.ccm.size, UC_PROT_READ | UC_PROT_WRITE, mem_.ccm.data()),
              "map ccm");
    check(uc_mmio_map(uc_, map_.peripherals.base, map_.peripherals.size, tramp_read, &windows_[0], tramp_write,
                      &windows_[0]),
          "map peripherals");
    check(uc_mmio_map(uc_, map_.system.base, map_.system.size, tramp_read, &windows_[1], tramp_write, &windows_[1]),
          "map system space");
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(tramp_block), this, 1, 0), "block hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(tramp_intr), this, 1, 0), "intr hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(tramp_invalid), this, 1, 0),
          "invalid hook");
    scs_.current_ipsr = [this] { return uc_reg(UC_ARM_REG_IPSR); };
}

UnicornCpu::~UnicornCpu()
{
    if (uc_) uc_close(uc_);
}

void UnicornCpu::load(const std::vector<LoadSegment>& segments)
{
    for (const auto& s : segments) {
        check_segment(s);
        if (map_.flash.contains(s.paddr))
            std::copy(s.bytes.begin(), s.bytes.end(), mem_.flash.begin() + (s.paddr - map_.flash.base));
        else
            write(s.paddr, s.bytes.data(), s.bytes.size());   // an image loaded straight into RAM
    }
    invalidate_code();
}

void UnicornCpu::invalidate_code()
{
    blocks_info_.clear();
    model_.invalidate();
    cur_ = nullptr;
    cur_info_ = nullptr;
    abandon_pause();
    drop_translations();
}

// Unicorn's own flush of every translation clears its whole code buffer, which costs as much as a
// tenth of a second: drop the translations of the memory code can run from instead.
void UnicornCpu::drop_translations()
{
    for (const AddressRange& r : {map_.flash, map_.boot_alias, map_.sram, map_.ccm})
        if (r.size) uc_ctl_remove_cache(uc_, r.base, uint64_t{r.base} + r.size);
}

uint32_t UnicornCpu::uc_reg(int id) const
{
    uint32_t v = 0;
    uc_reg_read(uc_, id, &v);
    return v;
}

void UnicornCpu::uc_set(int id, uint32_t v) { uc_reg_write(uc_, id, &v); }

void UnicornCpu::read_regs(const CoreReg* regs, uint32_t* out, size_t n) const
{
    constexpr size_t kBatch = 64;
    int ids[kBatch];
    void* ptrs[kBatch];
    for (size_t done = 0; done < n; done += kBatch) {
        const size_t m = std::min(kBatch, n - done);
        for (size_t i = 0; i < m; ++i) {
            ids[i] = uc_id(regs[done + i]);
            ptrs[i] = out + done + i;
        }
        uc_reg_read_batch(uc_, ids, ptrs, static_cast<int>(m));
    }
}

void UnicornCpu::set_reg(CoreReg r, uint32_t v)
{
    switch (r) {
    case CoreReg::PC:
        // Unicorn takes the Thumb state from bit 0 of a PC write; this core only runs Thumb code.
        if ((v & ~1u) == uc_reg(UC_ARM_REG_PC)) return;   // written back unchanged (a debugger's G packet)
        uc_set(UC_ARM_REG_PC, v | 1u);
        // Execution goes on elsewhere: as after a jump, with the pending events and exceptions first.
        abandon_pause();
        resume_ = Resume::Fresh;
        next_is_jump_ = true;
        break;
    case CoreReg::XPSR:
    case CoreReg::IPSR:
        if (v == reg(r)) return;
        uc_set(uc_id(r), v);
        // Unicorn's xPSR write leaves APSR.GE as it was: those bits go in on their own.
        if (r == CoreReg::XPSR) uc_set(UC_ARM_REG_APSR_NZCVQG, v & 0xF80F'0000u);
        refresh_mode();
        break;
    default:
        if (v == reg(r)) return;
        uc_set(uc_id(r), v);
        break;
    }
    // The registers an idle loop was found with have changed.
    idle_ = false;
    loop_addr_ = kNoAddr;
}

uint8_t* UnicornCpu::memory_at(uint32_t addr, size_t n)
{
    return const_cast<uint8_t*>(std::as_const(*this).memory_at(addr, n));
}

const uint8_t* UnicornCpu::memory_at(uint32_t addr, size_t n) const
{
    if (n > 0xFFFF'FFFFu) return nullptr;
    const auto len = static_cast<uint32_t>(n);
    if (map_.sram.contains(addr, len)) return mem_.sram.data() + (addr - map_.sram.base);
    if (map_.flash.contains(addr, len)) return mem_.flash.data() + (addr - map_.flash.base);
    if (map_.boot_alias.contains(addr, len) && addr - map_.boot_alias.base + n <= mem_.flash.size())
        return mem_.flash.data() + (addr - map_.boot_alias.base);
    if (map_.ccm.contains(addr, len)) return mem_.ccm.data() + (addr - map_.ccm.base);
    return nullptr;
}

bool UnicornCpu::read(uint32_t addr, void* out, size_t n) const
{
    const uint8_t* p = memory_at(addr, n);
    if (!p) return false;
    std::memcpy(out, p, n);
    return true;
}

bool UnicornCpu::write(uint32_t addr, const void* in, size_t n)
{
    uint8_t* p = memory_at(addr, n);
    if (!p) return false;
    std::memcpy(p, in, n);
    // An idle loop may read what changed; new code in flash makes what was decoded and translated stale.
    idle_ = false;
    loop_addr_ = kNoAddr;
    if (!map_.sram.contains(addr) && !map_.ccm.contains(addr)) {
        invalidate_code();
    } else if (n) {
        // Code may run from SRAM too: its block costs and access lists go with its translations.
        blocks_info_.clear();
        model_.invalidate();
        cur_ = nullptr;
        cur_info_ = nullptr;
        abandon_pause();
        uc_ctl_remove_cache(uc_, addr, static_cast<uint64_t>(addr) + n);
    }
    return true;
}

void UnicornCpu::refresh_mode()
{
    // Unicorn's translator caches whether it runs in handler mode; rewriting the flags refreshes it.
    uc_set(UC_ARM_REG_APSR_NZCV, uc_reg(UC_ARM_REG_APSR_NZCV));
}

void UnicornCpu::reset()
{
    // As the core comes out of reset (power-on or AIRCR.SYSRESETREQ): masks clear, LR and FPSCR at their
    // reset values, Thread mode on the main stack, no fault or lockup left from before.
    forget_faults();
    pending_fault_.reset();
    pending_svc_ = false;
    nocp_at_.reset();
    fp_lazy_pending_ = false;
    fp_stacked_.clear();
    uc_set(UC_ARM_REG_CONTROL, 0);
    uc_set(UC_ARM_REG_PRIMASK, 0);
    uc_set(UC_ARM_REG_FAULTMASK, 0);
    uc_set(UC_ARM_REG_BASEPRI, 0);
    uc_set(UC_ARM_REG_LR, 0xFFFF'FFFF);
    uc_set(UC_ARM_REG_FPSCR, 0);
    uc_set(UC_ARM_REG_MSP, read32(map_.boot_alias.base));
    uc_set(UC_ARM_REG_SP, read32(map_.boot_alias.base));
    uc_set(UC_ARM_REG_PC, read32(map_.boot_alias.base + 4) | 1u);
    uc_set(UC_ARM_REG_XPSR, 0x0100'0000);
    refresh_mode();
    next_is_jump_ = true;
    prev_line_ = kNoAddr;
    idle_ = false;
    cur_ = nullptr;
    abandon_pause();
    resume_ = Resume::Fresh;
    watch_pending_.reset();
    deferred_break_ = false;
}

int UnicornCpu::execution_priority() const
{
    uint32_t r[3];
    read_regs({UC_ARM_REG_PRIMASK, UC_ARM_REG_FAULTMASK, UC_ARM_REG_BASEPRI}, r);
    return ex_.execution_priority(r[0] & 1, r[1] & 1, static_cast<uint8_t>(r[2]));
}

UnicornCpu::Snapshot UnicornCpu::snapshot() const
{
    static constexpr int kRegs[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2, UC_ARM_REG_R3,   UC_ARM_REG_R4,
                                    UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8,   UC_ARM_REG_R9,
                                    UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP,  UC_ARM_REG_LR,
                                    UC_ARM_REG_XPSR, UC_ARM_REG_FPSCR};
    Snapshot v{};
    void* ptrs[std::size(kRegs)];
    for (size_t i = 0; i < std::size(kRegs); ++i) ptrs[i] = &v[i];
    uc_reg_read_batch(uc_, const_cast<int*>(kRegs), ptrs, static_cast<int>(std::size(kRegs)));
    return v;
}

uint32_t UnicornCpu::block_stalls(const BlockInfo& info, bool jump) const
{
    if (cfg_.timing == CycleTiming::ZeroWait || !info.in_flash) return 0;
    return flash_stall_cycles(*info.cost, flash_.wait_states(), jump, prev_line_);
}

const UnicornCpu::BlockInfo& UnicornCpu::block_info(uint32_t addr, uint32_t size)
{
    auto it = blocks_info_.find(addr);
    if (it != blocks_info_.end() && it->second.cost->size == size) return it->second;
    BlockInfo info;
    info.cost = &model_.block(addr, size);
    info.in_flash = in_flash(addr);
    for (const auto& i : info.cost->insns) {
        for (unsigned k = i.device_accesses; k > 0; --k) info.accesses.emplace_back(i.addr, i.before);
        if (!info.first_fp && i.fp) info.first_fp = i.addr;
    }
    return blocks_info_.insert_or_assign(addr, std::move(info)).first->second;
}

// Unicorn reports the block's start as the PC of a peripheral access. The access is made by the n-th
// instruction of the block that can address a peripheral; its start time follows from the block's costs.
std::pair<Cycle, uint32_t> UnicornCpu::next_access() const
{
    if (!cur_) return {clock_.now(), uc_reg(UC_ARM_REG_PC)};
    const auto& c = cur_info_->accesses;
    if (c.empty()) return {cur_start_, cur_->addr};
    const auto& [pc, before] = c[std::min<size_t>(cur_access_, c.size() - 1)];
    return {cur_start_ + before, pc};
}

std::pair<Cycle, uint32_t> UnicornCpu::access_point()
{
    const auto at = next_access();
    ++cur_access_;
    return at;
}

void UnicornCpu::hook_block(uint32_t addr, uint32_t size)
{
    if (debug_stop_ && resume_ == Resume::Fresh) {
        // A halt decided outside the block hooks (BKPT): Unicorn may enter one more block before it stops.
        uc_emu_stop(uc_);
        return;
    }
    if (continuing_) {
        continuing_ = false;
        if (addr == pause_.pc) {
            continue_block(addr, size);
            return;
        }
        abandon_pause();
    }
    const bool jump = next_is_jump_ || addr != prev_fallthrough_;
    Cycle t = clock_.now();
    if (!next_is_jump_ && addr != prev_fallthrough_) t += prev_taken_extra_;

    // Events scheduled during the slice (a timer started by a register write) may come before its end.
    const bool natural = t >= stop_at_ || t >= sched_.next_wake() || reevaluate_ || addr == call_sentinel_;
    // Debug stops come only where the run would have gone on: resumed, it takes the same course.
    std::optional<StopReason> debug;
    if (!natural) {
        if (take_stop_request()) debug = StopReason::StopRequested;
        else if (stepping_ || !breakpoints().empty() || !watches().empty()) debug = debug_stop_at_block(addr);
    }
    if (natural || debug) {
        if (addr == call_sentinel_) call_returned_ = true;
        // The block has not run; it is seen again on resume, then as reached without a jump penalty.
        clock_.set_now(t);
        prev_fallthrough_ = addr;
        next_is_jump_ = next_is_jump_ || jump;
        prev_taken_extra_ = 0;
        if (natural) {
            reevaluate_ = false;
        } else {
            debug_stop_ = debug;
            resume_ = Resume::Boundary;
        }
        stop_before(addr);
        return;
    }

    const BlockInfo& info = block_info(addr, size);
    const BlockCost& b = *info.cost;

    if (info.first_fp && !nocp_at_ && !scs_.fpu_enabled()) {
        // An FP instruction with CP10/CP11 off faults (NOCP). Unicorn would execute it: stop before the
        // block and run again only up to that instruction.
        nocp_at_ = info.first_fp;
        clock_.set_now(t);
        prev_fallthrough_ = addr;
        next_is_jump_ = next_is_jump_ || jump;
        stop_before(addr);
        return;
    }

    // Idle loop: the same block again, no store, no peripheral access since, registers unchanged.
    if (cfg_.idle_skip && addr == loop_addr_ && jump && !b.has_store && bus_.accesses() == loop_accesses_ &&
        idle_allowed(b)) {
        auto now_regs = snapshot();
        if (now_regs == loop_regs_) {
            idle_ = true;
            if (on_idle) on_idle(addr, t);
            idle_period_ = b.cycles + b.taken_extra + block_stalls(info, true);
            clock_.set_now(t);
            prev_fallthrough_ = addr;
            next_is_jump_ = true;
            stop_before(addr);
            return;
        }
        loop_regs_ = now_regs;
    } else if (cfg_.idle_skip && !b.has_store && b.ends_in_branch) {
        loop_addr_ = addr;
        loop_regs_ = snapshot();
        loop_accesses_ = bus_.accesses();
    } else {
        loop_addr_ = kNoAddr;
    }

    if (fp_lazy_pending_ && info.first_fp) {
        t += cfg_.fp_stack_cycles;   // the deferred FP context push happens now
        fp_lazy_pending_ = false;
        if (on_lazy_fp) on_lazy_fp(cfg_.fp_stack_cycles);
        if (!fp_stacked_.empty()) fp_stacked_.back() = true;
    }

    const uint32_t stalls = block_stalls(info, jump);
    cur_ = &b;
    cur_info_ = &info;
    cur_start_ = t + stalls;
    cur_access_ = 0;
    const uint32_t cycles = b.cycles + stalls;
    clock_.set_now(t + cycles);
    prev_fallthrough_ = addr + size;
    prev_taken_extra_ = b.ends_in_branch ? b.taken_extra : 0;
    prev_line_ = b.last_line();
    next_is_jump_ = false;
    ++blocks_;
    announced_bytes_ = size;
    if (on_block) on_block(addr, t, cycles);
    if (on_block_span) on_block_span(addr, size, t, cycles);
}

// Ends the slice before the block at `addr` runs. With code hooks in place Unicorn does not always honour
// a stop from a block hook before the block (it may run the block and stop at the next one), so then
// the first instruction's code hook stops instead, which it always honours outside IT blocks.
void UnicornCpu::stop_before(uint32_t addr)
{
    if (code_hooks_ == CodeHooks::Every) stop_at_insn_ = addr;
    else uc_emu_stop(uc_);
}

// The access happens inside the current block: the models see its own time, then the block's end is restored.
template <typename Access>
auto UnicornCpu::at_access(Access&& access)
{
    const auto [when, pc] = access_point();
    const Cycle end = clock_.now();
    clock_.set_now(when);
    struct Restore {
        Clock& clock;
        Cycle end;
        ~Restore() { clock.set_now(std::max(end, clock.now())); }
    } restore{clock_, end};
    return access(pc, when);
}

uint64_t UnicornCpu::mmio_read(uint32_t addr, unsigned size)
{
    return at_access([&](uint32_t pc, Cycle when) {
        const uint32_t v = bus_.read(addr, size, pc, when);
        if (!watches().empty()) watch_access(false, addr, size, v, uc_reg(UC_ARM_REG_PC));
        return v;
    });
}

void UnicornCpu::mmio_write(uint32_t addr, unsigned size, uint64_t value)
{
    at_access([&](uint32_t pc, Cycle when) {
        bus_.write(addr, static_cast<uint32_t>(value), size, pc, when);
        if (!watches().empty()) watch_access(true, addr, size, static_cast<uint32_t>(value), uc_reg(UC_ARM_REG_PC));
    });
}

bool UnicornCpu::hook_invalid(int type, uint32_t addr, int size)
{
    const bool write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
    const bool fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
    char buf[160];
    if (fetch) {
        std::snprintf(buf, sizeof buf, "BusFault: instruction fetch from 0x%08X", addr);
        pending_fault_pc_ = addr;
    } else {
        std::snprintf(buf, sizeof buf, "BusFault: %s of %d bytes at 0x%08X%s", write ? "write" : "read", size, addr,
                      type == UC_MEM_WRITE_PROT ? " (flash is not writable)" : "");
        // The faulting access is the block's next load or store that can leave RAM.
        pending_fault_pc_ = next_access().second;
    }
    pending_fault_ = buf;
    pending_cfsr_ = fetch ? cfsr::kIBusErr : cfsr::kPreciseErr;
    return false;
}

void UnicornCpu::hook_intr(uint32_t intno)
{
    const uint32_t pc = uc_reg(UC_ARM_REG_PC);
    switch (intno) {
    case 8:   // exception return: EXC_RETURN was branched to in handler mode
        exception_return(pc | 1u);
        return;
    case 2:   // SVC
        pending_svc_ = true;
        break;
    case 1: pending_fault_ = "UsageFault: UNDEFINSTR"; pending_fault_pc_ = pc; pending_cfsr_ = cfsr::kUndefInstr; break;
    case 7:
        if (debugger_attached() && cur_) {
            // Halting debug: the core stops before the BKPT, its time the instruction's start, and runs on from
            // there afresh (executed again, it halts again, as on the chip).
            clock_.set_now(cur_start_ + cur_->cycles_before(pc));
            cur_ = nullptr;
            next_is_jump_ = true;
            debug_stop_ = StopReason::Breakpoint;
            resume_ = Resume::Fresh;
            uc_set(UC_ARM_REG_PC, pc | 1u);
            uc_emu_stop(uc_);
            return;
        }
        pending_fault_ = "HardFault: BKPT without a debugger";
        pending_fault_pc_ = pc;
        pending_cfsr_ = 0;
        break;
    case 17: pending_fault_ = "UsageFault: NOCP"; pending_fault_pc_ = pc; pending_cfsr_ = cfsr::kNoCp; break;
    case 18: pending_fault_ = "UsageFault: INVSTATE"; pending_fault_pc_ = pc; pending_cfsr_ = cfsr::kInvState; break;
    case 22: pending_fault_ = "UsageFault: UNALIGNED"; pending_fault_pc_ = pc; pending_cfsr_ = cfsr::kUnaligned; break;
    case 23: pending_fault_ = "UsageFault: DIVBYZERO"; pending_fault_pc_ = pc; pending_cfsr_ = cfsr::kDivByZero; break;
    case 3: case 4:
        pending_fault_ = intno == 3 ? "BusFault: instruction fetch" : "BusFault: data access";
        pending_fault_pc_ = pc;
        pending_cfsr_ = intno == 3 ? cfsr::kIBusErr : cfsr::kPreciseErr;
        break;
    default: {
        char buf[64];
        std::snprintf(buf, sizeof buf, "fault: core exception %u", intno);
        pending_fault_ = buf;
        pending_fault_pc_ = pc;
        pending_cfsr_ = 0;
    }
    }
    uc_emu_stop(uc_);
}

void UnicornCpu::read_regs(std::initializer_list<int> ids, uint32_t* out) const
{
    void* ptrs[40];
    int regs[40];
    int n = 0;
    for (int id : ids) {
        regs[n] = id;
        ptrs[n] = out + n;
        ++n;
    }
    uc_reg_read_batch(uc_, regs, ptrs, n);
}

void UnicornCpu::write_regs(std::initializer_list<std::pair<int, uint32_t>> values)
{
    void* ptrs[40];
    int regs[40];
    uint32_t vals[40];
    int n = 0;
    for (const auto& [id, v] : values) {
        regs[n] = id;
        vals[n] = v;
        ptrs[n] = &vals[n];
        ++n;
    }
    uc_reg_write_batch(uc_, regs, ptrs, n);
}

void UnicornCpu::enter(unsigned n, uint32_t return_pc)
{
    enum { R0, R1, R2, R3, R12, LR, XPSR, CONTROL, IPSR, MSP, PSP, kCount };
    uint32_t r[kCount];
    read_regs({UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR,
               UC_ARM_REG_XPSR, UC_ARM_REG_CONTROL, UC_ARM_REG_IPSR, UC_ARM_REG_MSP, UC_ARM_REG_PSP},
              r);
    const uint32_t control = r[CONTROL];
    const bool thread = (r[IPSR] & 0x1FF) == 0;
    const bool psp = thread && (control & 2);
    const bool fpca = control & 4;
    uint32_t sp = psp ? r[PSP] : r[MSP];
    const uint32_t frame = fpca ? 0x68 : 0x20;
    const bool align = (sp & 4) != 0;   // CCR.STKALIGN is set at reset: 8-byte aligned frames
    sp = (sp - frame) & ~7u;

    const uint32_t xpsr = (r[XPSR] & ~(1u << 9)) | (align ? 1u << 9 : 0u);
    const uint32_t words[8] = {r[R0], r[R1], r[R2], r[R3], r[R12], r[LR], return_pc & ~1u, xpsr | (1u << 24)};
    uint8_t* frame_mem = map_.sram.contains(sp, frame) ? memory_at(sp, frame) : nullptr;
    if (frame_mem) {
        std::memcpy(frame_mem, words, sizeof words);
    } else if (!write(sp, words, sizeof words)) {
        lockup("lockup: exception stacking outside RAM", return_pc);
        return;
    }
    if (fpca) {
        uint32_t fp[18] = {};
        read_regs({UC_ARM_REG_S0, UC_ARM_REG_S1, UC_ARM_REG_S2, UC_ARM_REG_S3, UC_ARM_REG_S4, UC_ARM_REG_S5,
                   UC_ARM_REG_S6, UC_ARM_REG_S7, UC_ARM_REG_S8, UC_ARM_REG_S9, UC_ARM_REG_S10, UC_ARM_REG_S11,
                   UC_ARM_REG_S12, UC_ARM_REG_S13, UC_ARM_REG_S14, UC_ARM_REG_S15, UC_ARM_REG_FPSCR},
                  fp);
        if (frame_mem) std::memcpy(frame_mem + 0x20, fp, sizeof fp);
        else write(sp + 0x20, fp, sizeof fp);
        scs_.set_fpcar(sp + 0x20);
    }

    uint32_t exc_return = thread ? (psp ? 0xFFFF'FFFD : 0xFFFF'FFF9) : 0xFFFF'FFF1;
    if (fpca) exc_return &= ~0x10u;
    const uint32_t vector = read32(scs_.vtor() + 4 * n);

    ex_.enter(n);
    idle_ = false;
    skip_break_.reset();
    // Handler mode on the main stack, no FP context yet; rewriting the flags refreshes the translator's
    // idea of the mode.
    write_regs({{psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP, sp},
                {UC_ARM_REG_IPSR, n},
                {UC_ARM_REG_CONTROL, control & ~6u},
                {UC_ARM_REG_SP, psp ? r[MSP] : sp},
                {UC_ARM_REG_LR, exc_return},
                {UC_ARM_REG_APSR_NZCV, xpsr & 0xF800'0000u},
                {UC_ARM_REG_PC, vector | 1u}});

    const Cycle start = clock_.now();
    Cycle t = start + cfg_.exception_entry_cycles;
    if (cfg_.timing == CycleTiming::Flash) t += flash_.wait_states();   // vector read from flash
    const bool lazy = scs_.fpccr() & (1u << 30);
    fp_stacked_.push_back(fpca && !lazy);
    if (fpca && !lazy) t += cfg_.fp_stack_cycles;
    fp_lazy_pending_ = fpca && lazy;
    clock_.set_now(t);
    next_is_jump_ = true;
    loop_addr_ = kNoAddr;
    cur_ = nullptr;
    count_entry(n, start, t);

    if (!(vector & 1u)) {
        // A vector without the Thumb bit faults on its first instruction.
        pending_fault_ = "UsageFault: INVSTATE (vector without the Thumb bit)";
        pending_fault_pc_ = vector;
        pending_cfsr_ = cfsr::kInvState;
    }
}

void UnicornCpu::exception_return(uint32_t exc_return)
{
    uint32_t r[4] = {};
    read_regs({UC_ARM_REG_IPSR, UC_ARM_REG_MSP, UC_ARM_REG_PSP, UC_ARM_REG_CONTROL}, r);
    const unsigned n = r[0] & 0x1FF;
    const bool to_thread = exc_return & 8;
    const bool psp = to_thread && (exc_return & 4);
    const bool extended = !(exc_return & 0x10);
    uint32_t sp = psp ? r[2] : r[1];
    uint32_t w[8 + 18] = {};
    read(sp, w, extended ? sizeof w : 8 * sizeof(uint32_t));
    if (extended) {
        const uint32_t* fp = w + 8;
        write_regs({{UC_ARM_REG_S0, fp[0]},   {UC_ARM_REG_S1, fp[1]},   {UC_ARM_REG_S2, fp[2]},
                    {UC_ARM_REG_S3, fp[3]},   {UC_ARM_REG_S4, fp[4]},   {UC_ARM_REG_S5, fp[5]},
                    {UC_ARM_REG_S6, fp[6]},   {UC_ARM_REG_S7, fp[7]},   {UC_ARM_REG_S8, fp[8]},
                    {UC_ARM_REG_S9, fp[9]},   {UC_ARM_REG_S10, fp[10]}, {UC_ARM_REG_S11, fp[11]},
                    {UC_ARM_REG_S12, fp[12]}, {UC_ARM_REG_S13, fp[13]}, {UC_ARM_REG_S14, fp[14]},
                    {UC_ARM_REG_S15, fp[15]}, {UC_ARM_REG_FPSCR, fp[16]}});
    }
    sp += (extended ? 0x68 : 0x20) + ((w[7] >> 9) & 1 ? 4 : 0);

    const bool fp_cost = !fp_stacked_.empty() && fp_stacked_.back();
    if (!fp_stacked_.empty()) fp_stacked_.pop_back();
    ex_.leave(n);

    uint32_t control = r[3] & ~6u;
    if (psp) control |= 2;
    if (extended) control |= 4;
    // xPSR (with its IT state) first, then CONTROL; the flags rewrite refreshes the translator's mode.
    write_regs({{UC_ARM_REG_R0, w[0]},
                {UC_ARM_REG_R1, w[1]},
                {UC_ARM_REG_R2, w[2]},
                {UC_ARM_REG_R3, w[3]},
                {UC_ARM_REG_R12, w[4]},
                {UC_ARM_REG_LR, w[5]},
                {psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP, sp},
                {UC_ARM_REG_XPSR, w[7] & ~(1u << 9)},
                {UC_ARM_REG_CONTROL, control},
                {UC_ARM_REG_SP, sp},
                {UC_ARM_REG_APSR_NZCV, w[7] & 0xF800'0000u},
                {UC_ARM_REG_PC, w[6] | 1u}});

    const Cycle start = clock_.now();
    Cycle t = start + cfg_.exception_exit_cycles + (fp_cost ? cfg_.fp_stack_cycles : 0);
    clock_.set_now(t);
    fp_lazy_pending_ = false;
    next_is_jump_ = true;
    loop_addr_ = kNoAddr;
    cur_ = nullptr;
    if (on_exception_return) on_exception_return(n, start, t);
    // Another exception may be waiting for the lower priority now in force.
    if (ex_.pending.any() && ex_.preempting(execution_priority())) reevaluate_ = true;
}

bool UnicornCpu::take_exception()
{
    if (ex_.pending.none()) return false;
    auto e = ex_.preempting(execution_priority());
    if (!e) return false;
    enter(*e, uc_reg(UC_ARM_REG_PC));
    return true;
}

StopReason UnicornCpu::execute(Cycle end, bool step)
{
    stepping_ = step;
    step_insns_ = 0;
    debug_stop_.reset();
    if (step) idle_ = false;   // a step executes the idle loop's instructions one by one
    sync_hooks();
    const uint32_t start_pc = uc_reg(UC_ARM_REG_PC);
    if (resume_ == Resume::MidBlock && start_pc != pause_.pc) abandon_pause();
    skip_break_.reset();
    if (breakpoints().count(start_pc)) skip_break_ = start_pc;

    while (!fault()) {
        if (take_halt()) return StopReason::Fault;
        if (take_stop_request()) return StopReason::StopRequested;
        if (resume_ == Resume::Fresh) {
            sched_.run_until(clock_.now());
            if (pending_fault_) {
                const std::string why = *pending_fault_;
                pending_fault_.reset();
                raise_fault(why, pending_fault_pc_, pending_cfsr_);
                break;
            }
            if (call_returned_) return StopReason::CallReturned;
            if (clock_.now() >= end) return StopReason::TimeReached;
            if (take_exception()) {
                if (step) return StopReason::StepDone;
                continue;
            }
            const Cycle stop = std::min(sched_.next_wake(), end);
            if (idle_) {
                // Parked in an idle loop: events change no register and no memory the loop reads, so it
                // stays idle until an exception is taken; jump to the first pass at or after the next event.
                const Cycle now = clock_.now();
                if (stop > now) {
                    const Cycle k = (stop - now + idle_period_ - 1) / idle_period_;
                    clock_.set_now(now + k * idle_period_);
                    count_idle_skip(k * idle_period_);
                }
                continue;
            }
            stop_at_ = stop;
        } else {
            // Resuming after a debug stop: the run goes on exactly as if it had not stopped. A paused block
            // started before `end` and runs to its end as it would have.
            if (resume_ == Resume::Boundary && clock_.now() >= end) return StopReason::TimeReached;
            stop_at_ = std::min(sched_.next_wake(), end);
            continuing_ = resume_ == Resume::MidBlock;
            resume_ = Resume::Fresh;
        }
        const uint32_t pc = uc_reg(UC_ARM_REG_PC);
        const uint64_t until = nocp_at_ ? *nocp_at_ : 0xFFFF'FFFEull;
        // The stop address only takes effect in code translated after it is set.
        if (nocp_at_) uc_ctl_remove_cache(uc_, pc, *nocp_at_ + 4);
        const uc_err err = uc_emu_start(uc_, pc | 1u, until, 0, 0);
        continuing_ = false;
        stop_at_insn_ = kNoAddr;
        if (resume_ != Resume::MidBlock) cur_ = nullptr;
        if (debug_stop_) {
            const StopReason why = *debug_stop_;
            debug_stop_.reset();
            if (why == StopReason::Watchpoint) {
                watch_hit_ = watch_pending_;
                watch_pending_.reset();
            }
            deferred_break_ = false;
            return why;
        }
        if (pending_svc_) {
            pending_svc_ = false;
            ex_.pending.set(exc::SVCall);
            ex_.enabled.set(exc::SVCall);
            continue;
        }
        if (nocp_at_ && uc_reg(UC_ARM_REG_PC) == *nocp_at_ && !pending_fault_) {
            const uint32_t at = *nocp_at_;
            nocp_at_.reset();
            raise_fault("UsageFault: NOCP, FP instruction with CP10/CP11 off", at, cfsr::kNoCp);
            break;
        }
        if (err == UC_ERR_INSN_INVALID && !pending_fault_) {
            pending_fault_ = "UsageFault: UNDEFINSTR";
            pending_fault_pc_ = uc_reg(UC_ARM_REG_PC);
            pending_cfsr_ = cfsr::kUndefInstr;
        } else if (err != UC_ERR_OK && !pending_fault_) {
            pending_fault_ = std::string("emulation stopped: ") + uc_strerror(err);
            pending_fault_pc_ = uc_reg(UC_ARM_REG_PC);
            pending_cfsr_ = 0;
        }
    }
    return StopReason::Fault;
}

void UnicornCpu::start_call(uint32_t addr, std::initializer_list<uint32_t> args)
{
    static constexpr int kArgs[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3};
    unsigned i = 0;
    for (uint32_t a : args) uc_set(kArgs[i++], a);
    uc_set(UC_ARM_REG_LR, call_sentinel_ | 1u);
    set_pc(addr);
    abandon_pause();
    resume_ = Resume::Fresh;
    idle_ = false;
    next_is_jump_ = true;
}

// ---- Debug controls ------------------------------------------------------------------------------------------------

// A changed set of breakpoints or watchpoints: the hooks follow at the next run (the code hook consults the
// breakpoint set, so a changed set alone needs no new hooks; changed watchpoints need new memory hooks),
// and an idle loop that is skipped over must run again so that what is now watched in it is seen.
void UnicornCpu::debug_controls_changed(DebugChange what, uint32_t)
{
    hooks_stale_ = hooks_stale_ || what == DebugChange::WatchpointAdded || what == DebugChange::WatchpointRemoved;
    idle_ = false;
    loop_addr_ = kNoAddr;
    watch_reads_ = std::any_of(watches().begin(), watches().end(), [](const Watchpoint& w) { return w.reads(); });
    if (watches().empty()) watch_pending_.reset();
}

// Unicorn applies a hook only to code translated after it was added, and calls a deleted one until the
// code is translated again: every change of the hooks drops the translations.
void UnicornCpu::sync_hooks()
{
    // Once a code hook has been in place, a stop from the block hook alone can leave Unicorn's registers
    // as they were some blocks earlier (PC and SP of a chain of linked blocks), even after the code hook is
    // deleted and the translations dropped: the code hook stays for the rest of the run.
    const bool debug = stepping_ || !watches().empty() || !breakpoints().empty() || code_hooks_ == CodeHooks::Every;
    const CodeHooks want = debug ? CodeHooks::Every : CodeHooks::None;
    if (want == code_hooks_ && !hooks_stale_) return;
    for (uc_hook h : debug_hooks_) uc_hook_del(uc_, h);
    debug_hooks_.clear();
    auto add = [&](int type, void* fn, uint64_t begin, uint64_t end) {
        uc_hook h;
        check(uc_hook_add(uc_, &h, type, fn, this, begin, end), "debug hook");
        debug_hooks_.push_back(h);
    };
    // A hook on every instruction, also for breakpoints: with any code hook in place a stop from the block
    // hook may come a block late, and one hook on each breakpoint cannot stop those.
    if (want == CodeHooks::Every) add(UC_HOOK_CODE, reinterpret_cast<void*>(tramp_code), 1, 0);
    // Watched memory through memory hooks on the watched part of each memory range only; peripherals
    // and the system space are watched on the bus path.
    for (const auto& w : watches()) {
        for (const AddressRange& r : {map_.flash, map_.boot_alias, map_.sram, map_.ccm}) {
            const uint64_t end = std::min(uint64_t{r.base} + r.size, uint64_t{w.addr} + w.len);
            if (r.size == 0 || std::max<uint64_t>(r.base, w.addr) >= end) continue;   // no overlap
            // A hook sees the address an access starts at: widen the range by the largest access less one.
            const uint64_t lo = std::max<uint64_t>(r.base, w.addr >= 7 ? w.addr - 7 : 0);
            if (w.reads()) add(UC_HOOK_MEM_READ, reinterpret_cast<void*>(tramp_memory), lo, end - 1);
            if (w.writes()) add(UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(tramp_memory), lo, end - 1);
        }
    }
    drop_translations();
    code_hooks_ = want;
    hooks_stale_ = false;
}

std::optional<StopReason> UnicornCpu::debug_stop_at_block(uint32_t addr) const
{
    if (watch_pending_) return StopReason::Watchpoint;
    if (deferred_break_) return StopReason::Breakpoint;
    if (stepping_ && step_insns_ > 0) return StopReason::StepDone;
    if (skip_break_ != addr && breakpoints().count(addr)) return StopReason::Breakpoint;
    return std::nullopt;
}

void UnicornCpu::hook_code(uint32_t pc)
{
    if (pc == stop_at_insn_) {
        stop_at_insn_ = kNoAddr;
        uc_emu_stop(uc_);
        return;
    }
    if (!cur_) return;
    const InsnInfo* insn = cur_->insn_at(pc);
    if (insn && insn->in_it) {
        // Unicorn cannot stop inside an IT block: what would stop here stops after it.
        if (skip_break_ == pc) skip_break_.reset();
        else if (breakpoints().count(pc)) deferred_break_ = true;
        if (stepping_) ++step_insns_;
        return;
    }
    // A watched access first, then a breakpoint deferred past an IT block, then the end of a step, then a
    // breakpoint here (a step that ends on a breakpoint reports the step).
    std::optional<StopReason> why;
    if (watch_pending_) why = StopReason::Watchpoint;
    else if (deferred_break_) why = StopReason::Breakpoint;  // NOLINT(bugprone-branch-clone): the order matters
    else if (stepping_ && step_insns_ > 0) why = StopReason::StepDone;
    else if (skip_break_ != pc && breakpoints().count(pc)) why = StopReason::Breakpoint;
    if (why) {
        pause_at(pc, *why);
        return;
    }
    if (skip_break_ == pc) skip_break_.reset();
    if (stepping_) ++step_insns_;
}

// Stops before the instruction at `pc` inside the current block, whose cycles are already counted.
// While paused the clock shows the instruction's own start; on resume the block goes on as counted.
void UnicornCpu::pause_at(uint32_t pc, StopReason why)
{
    if (debug_stop_) return;   // already stopping here
    pause_ = Pause{pc, cur_, cur_info_, cur_start_, cur_access_, clock_.now()};
    clock_.set_now(std::min(pause_.end, cur_start_ + cur_->cycles_before(pc)));
    debug_stop_ = why;
    resume_ = Resume::MidBlock;
    uc_emu_stop(uc_);
}

void UnicornCpu::continue_block(uint32_t addr, uint32_t size)
{
    cur_ = pause_.cost;
    cur_info_ = pause_.info;
    cur_start_ = pause_.start;
    cur_access_ = pause_.access;
    const uint32_t counted_end = cur_->addr + cur_->size;
    pause_.pc = kNoAddr;
    if (addr + size == counted_end) {
        clock_.set_now(std::max(pause_.end, clock_.now()));
        return;
    }
    // Unicorn translated the rest differently from the block counted (it never has so far): count the
    // rest afresh, as a block entered in sequence.
    cur_ = nullptr;
    prev_fallthrough_ = addr;
    prev_taken_extra_ = 0;
    prev_line_ = (addr - 1) & ~(kFlashLine - 1);
    next_is_jump_ = false;
    hook_block(addr, size);
}

// The paused block will not go on (the PC was moved, the core reset): time stays at the pause.
void UnicornCpu::abandon_pause()
{
    if (resume_ == Resume::MidBlock) {
        resume_ = Resume::Fresh;
        next_is_jump_ = true;
        cur_ = nullptr;
    }
    continuing_ = false;
    pause_.pc = kNoAddr;
}

bool UnicornCpu::idle_allowed(const BlockCost& b) const
{
    if (stepping_ || watch_reads_) return false;
    const auto bp = breakpoints().lower_bound(b.addr);
    return bp == breakpoints().end() || *bp >= b.addr + b.size;
}

void UnicornCpu::hook_memory(bool write, uint32_t addr, unsigned size, uint64_t value)
{
    uint32_t v = static_cast<uint32_t>(value);
    // The hook comes before a load: the value is the memory's. Peripherals are watched on the bus path.
    if (!write && !read(addr, &v, std::min(size, 4u))) return;
    watch_access(write, addr, size, v, uc_reg(UC_ARM_REG_PC));
}

void UnicornCpu::watch_access(bool write, uint32_t addr, unsigned size, uint32_t value, uint32_t pc)
{
    if (watch_pending_) return;   // the instruction's first matching access is the one reported
    if (const Watchpoint* w = watch_matching(write, addr, size))
        watch_pending_ = WatchHit{*w, pc & ~1u, addr, size, value, write};
}

}  // namespace

std::unique_ptr<Cpu> make_unicorn_cpu(const Cpu::Config& cfg, const Cpu::Wiring& wiring)
{
    return std::make_unique<UnicornCpu>(cfg, wiring);
}

}  // namespace ksim

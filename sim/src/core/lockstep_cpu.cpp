// Both cores on one board: the Unicorn core runs the board (the peripherals see its accesses, at its
// times), and ours follows it instruction for instruction on its own copy of the memory. Ours replays the
// reference's peripheral reads in order (so every register sees each access once) and its own peripheral
// writes must be the reference's; exceptions reach it at the reference's points (entry at the address
// the reference stacked, return where its handler returns). After every block of the reference, every
// exception entry and return, and at the end of every run, all core registers, S0-S31 and FPSCR must
// agree, and every store ours made must have left memory as the reference's. The first divergence stops
// the run as a fault whose report gives the PC, the instruction and both register sets.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <vector>

#include "core/cpu_base.h"
#include "core/thumb_wiring.h"
#include "util/text.h"
#include "core/thumb/insn.h"

namespace ksim {

namespace {

using thumb::Executor;
using thumb::Stop;

constexpr uint64_t kMostInsnsPerSync = 1'000'000;   // a block of the reference is never this long

// The registers compared, in CoreReg order of the interface.
constexpr CoreReg kCompared[] = {
    CoreReg::R0,  CoreReg::R1,  CoreReg::R2,  CoreReg::R3,  CoreReg::R4,      CoreReg::R5,
    CoreReg::R6,  CoreReg::R7,  CoreReg::R8,  CoreReg::R9,  CoreReg::R10,     CoreReg::R11,
    CoreReg::R12, CoreReg::SP,  CoreReg::LR,  CoreReg::PC,  CoreReg::XPSR,    CoreReg::MSP,
    CoreReg::PSP, CoreReg::PRIMASK, CoreReg::BASEPRI, CoreReg::FAULTMASK, CoreReg::CONTROL,
    core_s(0),  core_s(1),  core_s(2),  core_s(3),  core_s(4),  core_s(5),  core_s(6),  core_s(7),
    core_s(8),  core_s(9),  core_s(10), core_s(11), core_s(12), core_s(13), core_s(14), core_s(15),
    core_s(16), core_s(17), core_s(18), core_s(19), core_s(20), core_s(21), core_s(22), core_s(23),
    core_s(24), core_s(25), core_s(26), core_s(27), core_s(28), core_s(29), core_s(30), core_s(31),
    CoreReg::FPSCR};
constexpr size_t kComparedRegs = std::size(kCompared);

// Joins the parts (GCC 12 warns falsely about chains of operator+ on strings).
std::string cat(std::initializer_list<std::string_view> parts)
{
    std::string s;
    for (std::string_view p : parts) s.append(p);
    return s;
}
std::string num(uint64_t v) { return std::to_string(v); }

struct BusAccess {
    bool write;
    uint32_t addr;
    unsigned size;
    uint32_t value;
};

class LockstepCpu final : public Cpu, private thumb::DeviceBus {
public:
    LockstepCpu(const Config& cfg, const Wiring& w);
    ~LockstepCpu() override { bus_.set_replay(nullptr, nullptr); }

    void load(const std::vector<LoadSegment>& segments) override
    {
        ref_->load(segments);
        for (const auto& s : segments) fol_.write_memory(s.paddr, s.bytes.data(), s.bytes.size());
    }
    void reset() override
    {
        ref_->reset();
        fol_.reset(map_.boot_alias.base);
        for (unsigned i = 0; i <= 12; ++i) fol_.set_r(i, ref_->reg(core_r(i)));   // UNKNOWN at reset: the reference's
        div_.reset();
        pending_ = Pending::None;
        accesses_.clear();
        stores_.clear();
        check("after reset");
    }
    StopReason run(Cycle end) override { return guarded([&] { return ref_->run(end); }); }
    StopReason step() override { return guarded([&] { return ref_->step(); }); }
    bool call(uint32_t addr, std::initializer_list<uint32_t> args, Cycle budget) override;

    void add_breakpoint(uint32_t addr) override { ref_->add_breakpoint(addr); }
    void remove_breakpoint(uint32_t addr) override { ref_->remove_breakpoint(addr); }
    void clear_breakpoints() override { ref_->clear_breakpoints(); }
    bool has_breakpoint(uint32_t addr) const override { return ref_->has_breakpoint(addr); }
    void add_watchpoint(const Watchpoint& w) override { ref_->add_watchpoint(w); }
    void remove_watchpoint(const Watchpoint& w) override { ref_->remove_watchpoint(w); }
    void clear_watchpoints() override { ref_->clear_watchpoints(); }
    const std::optional<WatchHit>& last_watch() const override { return ref_->last_watch(); }
    void exceptions_changed() override { ref_->exceptions_changed(); }

    const std::optional<CpuFault>& fault() const override { return div_ ? div_ : ref_->fault(); }
    void halt(std::string why, uint32_t pc) override { ref_->halt(std::move(why), pc); }
    bool locked_up() const override { return ref_->locked_up(); }
    // The follower entered the fault handler with the reference; only the reference's fault is forgotten.
    bool continue_after_fault() override { return !div_ && ref_->continue_after_fault(); }
    void set_debugger_attached(bool attached) override { ref_->set_debugger_attached(attached); }

    uint32_t reg(CoreReg r) const override { return ref_->reg(r); }
    void read_regs(const CoreReg* regs, uint32_t* out, size_t n) const override { ref_->read_regs(regs, out, n); }
    void set_reg(CoreReg r, uint32_t v) override
    {
        ref_->set_reg(r, v);
        set_follower(r, ref_->reg(r));
        if (r == CoreReg::PC) pending_ = Pending::None;   // execution goes on elsewhere: a paused block is left
    }
    bool read(uint32_t addr, void* out, size_t n) const override { return ref_->read(addr, out, n); }
    bool write(uint32_t addr, const void* in, size_t n) override
    {
        const bool ok = ref_->write(addr, in, n);
        if (ok) fol_.write_memory(addr, in, n);
        return ok;
    }

    const std::array<uint64_t, kExceptions>& entries() const override { return ref_->entries(); }
    uint64_t blocks() const override { return ref_->blocks(); }
    uint64_t idle_skips() const override { return ref_->idle_skips(); }
    Cycle idle_skipped_cycles() const override { return ref_->idle_skipped_cycles(); }
    uint64_t unknown_encodings() const override { return ref_->unknown_encodings(); }

private:
    // What the follower must do before it meets the reference again: nothing, or finish the block the
    // reference announced last (it runs before the next meeting point).
    enum class Pending : uint8_t { None, Block };

    bool read(uint32_t addr, unsigned size, uint32_t& value, const thumb::Access& at) override;
    bool write(uint32_t addr, unsigned size, uint32_t value, const thumb::Access& at) override;
    static void observe(void* self, bool write, uint32_t addr, unsigned size, uint32_t value)
    {
        auto* c = static_cast<LockstepCpu*>(self);
        if (c->running_) c->accesses_.push_back({write, addr, size, value});
    }

    template <typename F>
    StopReason guarded(F&& f)
    {
        if (div_) return StopReason::Fault;
        if (take_stop_request()) return StopReason::StopRequested;
        running_ = true;
        const StopReason r = f();
        running_ = false;
        // Stopped inside the announced block (a debug stop) or after it.
        const uint32_t pc = ref_->reg(CoreReg::PC);
        if (!div_ && pending_ == Pending::Block && ref_->paused_in_block()) catch_up(pc, "at a stop");
        else if (!div_) finish_block(pc, "at the end of the run");
        if (!div_) check("at the end of the run");
        return div_ ? StopReason::Fault : r;
    }

    void sync_system() { sync_system_control(fol_, scs_); }
    void set_follower(CoreReg r, uint32_t v);
    void on_block(uint32_t addr);
    void on_entry(unsigned n);
    void on_return();
    // Finishes the reference's pending block (if any), then the follower's PC must be `target`.
    void finish_block(uint32_t target, const char* where);
    // Runs the follower until its PC is `target` (a debug stop of the reference inside its block).
    void catch_up(uint32_t target, const char* where);
    // One instruction of the follower; false (after reporting) if it cannot go on.
    bool follow_one(uint32_t limit_target, const char* where);
    void check(const char* where);
    void diverge(const std::string& what);
    std::string instruction_at(uint32_t pc) const;

    Config cfg_;
    Clock& clock_;
    Bus& bus_;
    Scs& scs_;
    const MemoryMap map_;
    std::unique_ptr<Cpu> ref_;
    CoreMemory fol_mem_;   // the follower's own copy
    Executor fol_;
    std::deque<BusAccess> accesses_;   // the reference's, not yet replayed
    std::vector<std::pair<uint32_t, uint8_t>> stores_;
    Pending pending_ = Pending::None;
    uint32_t block_start_ = 0, block_end_ = 0;   // the reference's block being followed
    bool running_ = false;
    std::optional<uint32_t> ref_pc_;   // the reference's PC where its register does not show it
    std::optional<CpuFault> div_;
};

LockstepCpu::LockstepCpu(const Config& cfg, const Wiring& w)
    : cfg_(cfg), clock_(w.clock), bus_(w.bus), scs_(w.scs), map_(w.memory), fol_mem_(map_),
      fol_(executor_config(map_, fol_mem_, this, nullptr))
{
    Config ref_cfg = cfg;
    ref_cfg.core = CoreKind::Unicorn;
    ref_ = make_unicorn_cpu(ref_cfg, w);
    // The reference's call sentinel.
    fol_.write_memory(call_sentinel_address(map_), &kCallSentinelCode, sizeof kCallSentinelCode);
    fol_.system().priority_mask = kBasepriMask;
    fol_.set_store_log(&stores_);
    bus_.set_replay(&LockstepCpu::observe, this);
    ref_->on_block = [this](uint32_t addr, Cycle start, uint32_t cycles) {
        on_block(addr);
        if (Cpu::on_block) Cpu::on_block(addr, start, cycles);
    };
    ref_->on_block_span = [this](uint32_t addr, uint32_t size, Cycle start, uint32_t cycles) {
        if (on_block_span) on_block_span(addr, size, start, cycles);
    };
    ref_->on_exception_entry = [this](unsigned n, Cycle start, Cycle handler) {
        on_entry(n);
        if (on_exception_entry) on_exception_entry(n, start, handler);
    };
    ref_->on_exception_return = [this](unsigned n, Cycle start, Cycle done) {
        on_return();
        if (on_exception_return) on_exception_return(n, start, done);
    };
    ref_->on_idle = [this](uint32_t addr, Cycle when) {
        if (on_idle) on_idle(addr, when);
    };
    ref_->on_idle_skip = [this](Cycle c) {
        if (on_idle_skip) on_idle_skip(c);
    };
    ref_->on_lazy_fp = [this](Cycle c) {
        if (on_lazy_fp) on_lazy_fp(c);
    };
}

bool LockstepCpu::call(uint32_t addr, std::initializer_list<uint32_t> args, Cycle budget)
{
    // The reference sets these itself; the follower starts the same way.
    unsigned i = 0;
    for (uint32_t a : args) fol_.set_r(i++, a);
    fol_.set_r(thumb::kLr, call_sentinel_address(map_) | 1u);
    fol_.set_pc(addr | 1u);
    pending_ = Pending::None;
    bool ok = false;
    guarded([&] {
        ok = ref_->call(addr, args, budget);
        return StopReason::TimeReached;
    });
    return ok && !div_;
}

void LockstepCpu::set_follower(CoreReg r, uint32_t v)
{
    const auto n = static_cast<unsigned>(r);
    if (n <= 15) fol_.set_r(n, n == 15 ? v | 1u : v);
    else if (r >= CoreReg::S0 && r <= CoreReg::S31) fol_.set_s(n - static_cast<unsigned>(CoreReg::S0), v);
    else if (r == CoreReg::FPSCR) fol_.set_fpscr(v);
    else {
        static constexpr std::pair<CoreReg, thumb::Reg> kMap[] = {
            {CoreReg::XPSR, thumb::Reg::XPSR},       {CoreReg::MSP, thumb::Reg::MSP},
            {CoreReg::PSP, thumb::Reg::PSP},         {CoreReg::PRIMASK, thumb::Reg::PRIMASK},
            {CoreReg::BASEPRI, thumb::Reg::BASEPRI}, {CoreReg::FAULTMASK, thumb::Reg::FAULTMASK},
            {CoreReg::CONTROL, thumb::Reg::CONTROL}};
        for (const auto& [c, t] : kMap)
            if (c == r) fol_.set_reg(t, v);
        if (r == CoreReg::IPSR) fol_.set_reg(thumb::Reg::XPSR, ref_->reg(CoreReg::XPSR));
    }
}

// ---- following -----------------------------------------------------------------------------------------------------

void LockstepCpu::on_block(uint32_t addr)
{
    // A stop asked of this core (from another thread, or by the chip for a system reset) is the
    // reference's to make.
    if (stop_request_pending() && take_stop_request()) ref_->request_stop();
    if (div_) return;
    ref_pc_ = addr;   // inside a block hook Unicorn's PC register still shows where the last block started
    finish_block(addr, "before the block");
    if (!div_) check("before the block");
    ref_pc_.reset();
    pending_ = Pending::Block;
    block_start_ = addr;
    block_end_ = addr + ref_->announced_block_bytes();
}

void LockstepCpu::on_entry(unsigned n)
{
    if (div_) return;
    // The reference stacked the address it was about to execute: the follower gets there, then enters too.
    uint32_t frame[8] = {};
    const uint32_t sp = ref_->reg(CoreReg::SP);
    ref_->read(sp, frame, sizeof frame);
    const uint32_t return_pc = frame[6];
    finish_block(return_pc, "before an exception entry");
    if (div_) return;
    sync_system();
    if (fol_.enter_exception(n, scs_.vtor(), return_pc) != Executor::Entry::Ok)
        return diverge(cat({"the follower cannot enter exception ", num(n)}));
    check("after an exception entry");
}

void LockstepCpu::on_return()
{
    if (div_) return;
    // The reference's handler branched to EXC_RETURN in its last block: the follower runs to that branch.
    sync_system();
    for (uint64_t n = 0;; ++n) {
        if (n > kMostInsnsPerSync) return diverge("the follower does not return from its handler");
        const uint32_t pc = fol_.pc();
        const Stop s = fol_.step();
        if (s == Stop::ExceptionReturn) break;
        if (s == Stop::Fault)
            return diverge(cat({"the follower faults before the return: ", thumb::fault_name(fol_.fault().kind), " at ",
                                hex32(pc)}));
        if (pc + 2 >= block_end_ && pending_ == Pending::Block && pc >= block_start_ && fol_.pc() != pc)
            if (fol_.pc() < block_start_ || fol_.pc() >= block_end_)
                return diverge("the follower leaves the handler's last block without returning");
    }
    if (!fol_.exception_return(fol_.exc_return())) return diverge("the follower cannot unstack its frame");
    pending_ = Pending::None;
    check("after an exception return");
}

bool LockstepCpu::follow_one(uint32_t target, const char* where)
{
    const uint32_t pc = fol_.pc();
    const Stop s = fol_.step();
    switch (s) {
    case Stop::Limit: case Stop::MaskChange: case Stop::Wfi: case Stop::Wfe: case Stop::Svc:
        return !div_;
    case Stop::Fault:
    case Stop::Bkpt:
        // The reference faults here too if it enters HardFault at this address next.
        if (fol_.pc() == target) return false;
        diverge(cat({"the follower faults ", where, ": ", thumb::fault_name(fol_.fault().kind), " at ", hex32(pc)}));
        return false;
    case Stop::ExceptionReturn:
        diverge(cat({"the follower returns from an exception at ", hex32(pc), " ", where, ", the reference does not"}));
        return false;
    default:
        diverge(cat({"the follower stops unexpectedly at ", hex32(pc), " ", where}));
        return false;
    }
}

void LockstepCpu::finish_block(uint32_t target, const char* where)
{
    target &= ~1u;
    sync_system();
    if (pending_ == Pending::Block) {
        // Every instruction of the block, through its last one.
        for (uint64_t n = 0;; ++n) {
            if (n > kMostInsnsPerSync) return diverge(cat({"the follower does not finish its block ", where}));
            const uint32_t pc = fol_.pc();
            const thumb::Insn* i = fol_.decoded(pc);
            if (!i || pc < block_start_ || pc >= block_end_)
                return diverge(cat({"the follower leaves the block ", hex32(block_start_), "-", hex32(block_end_), " ",
                                    where}));
            const bool last = pc + i->size >= block_end_;
            if (!follow_one(target, where)) {
                // The reference faulted at this instruction too (it enters HardFault next), or diverged.
                pending_ = Pending::None;
                return;
            }
            if (last) break;
        }
        pending_ = Pending::None;
    }
    if (fol_.pc() != target)
        diverge(cat({"the follower goes on at ", hex32(fol_.pc()), ", the reference at ", hex32(target), " ", where}));
}

void LockstepCpu::catch_up(uint32_t target, const char* where)
{
    target &= ~1u;
    sync_system();
    for (uint64_t n = 0; fol_.pc() != target; ++n) {
        if (n > kMostInsnsPerSync) return diverge(cat({"the follower does not reach ", hex32(target), " ", where}));
        if (!follow_one(target, where)) return;
    }
}

bool LockstepCpu::read(uint32_t addr, unsigned size, uint32_t& value, const thumb::Access& at)
{
    if (accesses_.empty()) {
        diverge(cat({"the follower reads ", num(size), " bytes at ", hex32(addr), " (pc ", hex32(at.pc),
                     "), the reference made no such access"}));
        value = 0;
        return true;
    }
    const BusAccess a = accesses_.front();
    accesses_.pop_front();
    if (a.write || a.addr != addr || a.size != size)
        diverge(cat({"the follower reads ", num(size), " bytes at ", hex32(addr), " (pc ", hex32(at.pc),
                     "), the reference ", a.write ? "wrote " : "read ", num(a.size), " bytes at ", hex32(a.addr)}));
    value = a.value;
    return true;
}

bool LockstepCpu::write(uint32_t addr, unsigned size, uint32_t value, const thumb::Access& at)
{
    if (accesses_.empty()) {
        diverge(cat({"the follower writes ", hex32(value), " at ", hex32(addr), " (pc ", hex32(at.pc),
                     "), the reference made no such access"}));
        return true;
    }
    const BusAccess a = accesses_.front();
    accesses_.pop_front();
    if (!a.write || a.addr != addr || a.size != size || a.value != value)
        diverge(cat({"the follower writes ", hex32(value), " (", num(size), " bytes) at ", hex32(addr), " (pc ",
                     hex32(at.pc), "), the reference ", a.write ? "wrote " : "read", a.write ? hex32(a.value) : "", " (",
                     num(a.size), " bytes) at ", hex32(a.addr)}));
    return true;
}

// ---- checking ------------------------------------------------------------------------------------------------------

void LockstepCpu::check(const char* where)
{
    if (div_) return;
    uint32_t ref[kComparedRegs], fol[kComparedRegs];
    ref_->read_regs(kCompared, ref, kComparedRegs);
    if (ref_pc_) ref[15] = *ref_pc_;
    for (size_t i = 0; i < kComparedRegs; ++i) {
        const CoreReg r = kCompared[i];
        const auto n = static_cast<unsigned>(r);
        if (n <= 15) fol[i] = fol_.r(n);
        else if (r >= CoreReg::S0 && r <= CoreReg::S31) fol[i] = fol_.s(n - static_cast<unsigned>(CoreReg::S0));
        else switch (r) {
            case CoreReg::XPSR: fol[i] = fol_.xpsr(); break;
            case CoreReg::MSP: fol[i] = fol_.reg(thumb::Reg::MSP); break;
            case CoreReg::PSP: fol[i] = fol_.reg(thumb::Reg::PSP); break;
            case CoreReg::PRIMASK: fol[i] = fol_.primask(); break;
            case CoreReg::BASEPRI: fol[i] = fol_.basepri(); ref[i] &= fol_.system().priority_mask; break;
            case CoreReg::FAULTMASK: fol[i] = fol_.faultmask(); break;
            case CoreReg::CONTROL: fol[i] = fol_.control(); break;
            default: fol[i] = fol_.fpscr(); break;
            }
    }
    std::string diff;
    for (size_t i = 0; i < kComparedRegs; ++i)
        if (ref[i] != fol[i])
            diff += cat({" ", core_reg_name(kCompared[i]), " ", hex32(ref[i]), "/", hex32(fol[i])});
    // Every store the follower made left memory as the reference's.
    for (const auto& [addr, size] : stores_) {
        uint8_t a[8] = {}, b[8] = {};
        if (ref_->read(addr, a, size) && fol_.read_memory(addr, b, size) && std::memcmp(a, b, size) != 0) {
            diff += cat({" memory at ", hex32(addr)});
            break;
        }
    }
    stores_.clear();
    if (!diff.empty()) diverge(cat({where, ", registers (reference/follower):", diff}));
}

std::string LockstepCpu::instruction_at(uint32_t pc) const
{
    uint16_t hw[2] = {};
    if (!ref_->read(pc, hw, 2)) return "(no code)";
    if (thumb::is_32bit(hw[0])) ref_->read(pc + 2, hw + 1, 2);
    const thumb::Insn i = thumb::decode(pc, hw[0], hw[1]);
    char buf[64];
    if (i.size == 4) std::snprintf(buf, sizeof buf, "%04x %04x %s", hw[0], hw[1], thumb::op_name(i.op));
    else std::snprintf(buf, sizeof buf, "%04x %s", hw[0], thumb::op_name(i.op));
    return buf;
}

void LockstepCpu::diverge(const std::string& what)
{
    if (div_) return;
    CpuFault f;
    for (unsigned i = 0; i < 16; ++i) f.r[i] = ref_->reg(core_r(i));
    if (ref_pc_) f.r[15] = *ref_pc_;
    f.pc = f.r[15];
    f.xpsr = ref_->reg(CoreReg::XPSR);
    f.when = clock_.now();
    std::string both = "\n  reference:";
    for (unsigned i = 0; i < 16; ++i) both += cat({" ", core_reg_name(core_r(i)), "=", hex32(f.r[i])});
    both += cat({" xpsr=", hex32(f.xpsr), " fpscr=", hex32(ref_->reg(CoreReg::FPSCR))});
    for (unsigned i = 0; i < 32; ++i)
        if (ref_->reg(core_s(i)) || fol_.s(i)) both += cat({" ", core_reg_name(core_s(i)), "=", hex32(ref_->reg(core_s(i)))});
    both += "\n  follower: ";
    for (unsigned i = 0; i < 16; ++i) both += cat({" ", core_reg_name(core_r(i)), "=", hex32(fol_.r(i))});
    both += cat({" xpsr=", hex32(fol_.xpsr()), " fpscr=", hex32(fol_.fpscr())});
    for (unsigned i = 0; i < 32; ++i)
        if (ref_->reg(core_s(i)) || fol_.s(i)) both += cat({" ", core_reg_name(core_s(i)), "=", hex32(fol_.s(i))});
    f.kind = cat({"lockstep divergence: ", what, "; the follower at ", hex32(fol_.pc()), " (", instruction_at(fol_.pc()),
                  "), the reference at ", hex32(f.pc), " (", instruction_at(f.pc), ")", both});
    div_ = f;
    ref_->request_stop();
}

}  // namespace

std::unique_ptr<Cpu> make_lockstep_cpu(const Cpu::Config& cfg, const Cpu::Wiring& wiring)
{
    return std::make_unique<LockstepCpu>(cfg, wiring);
}

}  // namespace ksim

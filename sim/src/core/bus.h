#pragma once
// Address decoding of the peripheral and system-control space. An access that reaches no register, or a
// block whose clock is off, goes to the diagnostics with its PC.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/diagnostics.h"
#include "core/peripheral.h"
#include "core/scheduler.h"

namespace ksim {

// One access that reached the bus, for traces.
struct BusAccess {
    uint32_t addr = 0;
    uint32_t value = 0;        // read: what it returned; write: what was written
    uint32_t before = 0;       // write: the register as a peek saw it before and after the write
    uint32_t after = 0;
    uint8_t size = 4;
    bool write = false;
    bool reached = false;      // a register took it (false: unmapped, unclocked or no such register)
    uint32_t pc = 0;
    Cycle when = 0;
    const Peripheral* block = nullptr;   // nullptr where nothing is mapped
    uint32_t offset = 0;                 // from the block's base
};

// A block's clock is on while any of `mask`'s bits is set in the enable register `enables` (RCC's); no
// register: always clocked.
struct ClockGate {
    const uint32_t* enables = nullptr;
    uint32_t mask = 0;
    bool on() const { return !enables || (*enables & mask) != 0; }
};

class Bus {
public:
    using ClockGate = ksim::ClockGate;

    explicit Bus(Diagnostics& diag) : diag_(diag) {}

    void map(uint32_t base, uint32_t size, Peripheral& p, ClockGate gate = {});
    // Before every access the models catch up with the access's time: the clock moves on to it and the
    // scheduler runs what is due by then (nothing runs when nothing is).
    void bind_time(Clock& clock, Scheduler& sched)
    {
        clock_ = &clock;
        sched_ = &sched;
    }
    // Sees every access once it is done (empty: none; a write then costs no extra peeks).
    void set_observer(std::function<void(const BusAccess&)> o)
    {
        observer_ = std::move(o);
        traced_ = observer_ || replay_;
    }
    // Sees every read (with the value read) and write, in order, a write before it reaches its register:
    // a second core replays and checks them.
    using Replay = void (*)(void* ctx, bool write, uint32_t addr, unsigned size, uint32_t value);
    void set_replay(Replay f, void* ctx)
    {
        replay_ = f;
        replay_ctx_ = ctx;
        traced_ = observer_ || replay_;
    }
    // Sees every read the core makes (its address, the instruction and the time), for a watch on what the
    // firmware polls; one call per read, nothing more.
    using ReadTap = void (*)(void* ctx, uint32_t addr, unsigned size, uint32_t pc, Cycle when);
    void set_read_tap(ReadTap f, void* ctx) { read_tap_ = f; read_tap_ctx_ = ctx; }

    uint32_t read(uint32_t addr, unsigned size, uint32_t pc, Cycle when)
    {
        ++accesses_;
        sync(when);
        const Region* r = find(addr);
        if (traced_ || !r || !r->gate.on()) [[unlikely]] return read_traced(r, addr, size, pc, when);
        const Diagnostics::Scope scope(diag_, pc);
        const std::optional<uint32_t> v = r->p->read(addr - r->base, size);
        if (!v) [[unlikely]] report(diag::Unmodelled, r, false, pc, addr, size, 0, when);
        if (read_tap_) read_tap_(read_tap_ctx_, addr, size, pc, when);
        return v.value_or(0);
    }
    void write(uint32_t addr, uint32_t value, unsigned size, uint32_t pc, Cycle when)
    {
        if (traced_) [[unlikely]] return write_traced(addr, value, size, pc, when);
        ++accesses_;
        sync(when);
        const Region* r = find(addr);
        if (!r || !r->gate.on()) [[unlikely]] return report_unreached(r, true, pc, addr, size, value, when);
        const Diagnostics::Scope scope(diag_, pc);
        if (!r->p->write(addr - r->base, value, size)) [[unlikely]] report(diag::Unmodelled, r, true, pc, addr, size, value, when);
    }
    // What a read would return, without side effects and without reports: nullopt where no register is;
    // 0 for a block whose clock is off (as the bus would read it).
    std::optional<uint32_t> peek(uint32_t addr, unsigned size) const;

    uint64_t accesses() const { return accesses_; }
    // Name of the block at `addr`, empty if none.
    std::string block_name(uint32_t addr) const;
    // Every mapped block, by base address.
    template <typename F>
    void for_each_block(F&& f) const
    {
        for (const auto& [base, r] : regions_) f(base, r.size, *r.p);
    }
    Diagnostics& diagnostics() const { return diag_; }

    // The access count, for a snapshot of the board (the map and the taps are wiring).
    void walk_state(StateWalker& w) { w("accesses", accesses_); }

private:
    struct Region { uint32_t base; uint32_t size; Peripheral* p; ClockGate gate; };
    // Pages of 256 bytes: the region that covers a page whole, kShared for a page that two regions (or a
    // region and nothing) share, which the map decides.
    static constexpr unsigned kPageBits = 8, kPagesPerTable = 1u << (20 - kPageBits);
    using PageTable = std::array<const Region*, kPagesPerTable>;   // one MiB of the address space
    static const Region kShared;
    const Region* find(uint32_t addr) const
    {
        const PageTable* t = pages_[addr >> 20].get();
        if (!t) return nullptr;
        const Region* r = (*t)[(addr >> kPageBits) & (kPagesPerTable - 1)];
        return r == &kShared ? find_in_map(addr) : r;
    }
    const Region* find_in_map(uint32_t addr) const;
    // The paths of an access with a trace or a replay watching, or one that reaches no register.
    uint32_t read_traced(const Region* r, uint32_t addr, unsigned size, uint32_t pc, Cycle when);
    void write_traced(uint32_t addr, uint32_t value, unsigned size, uint32_t pc, Cycle when);
    void report_unreached(const Region* r, bool write, uint32_t pc, uint32_t addr, unsigned size, uint32_t value, Cycle when);
    void sync(Cycle when)
    {
        if (!clock_) return;
        if (when > clock_->now()) clock_->set_now(when);
        if (sched_->next_any() <= clock_->now()) sched_->run_until(clock_->now());
    }
    const Region* route(uint32_t addr, bool write, unsigned size, uint32_t value, uint32_t pc, Cycle when);
    void report(std::string_view kind, const Region* r, bool write, uint32_t pc, uint32_t addr, unsigned size,
                uint32_t value, Cycle when);

    Diagnostics& diag_;
    std::map<uint32_t, Region> regions_;   // by base
    std::array<std::unique_ptr<PageTable>, 4096> pages_;   // by MiB
    Clock* clock_ = nullptr;
    Scheduler* sched_ = nullptr;
    std::function<void(const BusAccess&)> observer_;
    Replay replay_ = nullptr;
    void* replay_ctx_ = nullptr;
    ReadTap read_tap_ = nullptr;
    void* read_tap_ctx_ = nullptr;
    bool traced_ = false;   // an observer or a replay sees the accesses: the long way
    uint64_t accesses_ = 0;
};

}  // namespace ksim

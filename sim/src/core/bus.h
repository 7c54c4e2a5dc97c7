#pragma once
// Address decoding of the peripheral and system-control space. An access that reaches no register, or a
// block whose clock is off, goes to the diagnostics with its PC.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/diagnostics.h"
#include "core/peripheral.h"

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

class Bus {
public:
    // Called before every access, with the access time: brings the models up to date.
    using Sync = std::function<void(Cycle when)>;
    // Tells whether the block's clock is on (RCC enable bit); empty: always clocked.
    using ClockGate = std::function<bool()>;

    explicit Bus(Diagnostics& diag) : diag_(diag) {}

    void map(uint32_t base, uint32_t size, Peripheral& p, ClockGate gate = {});
    void set_sync(Sync s) { sync_ = std::move(s); }
    // Sees every access once it is done (empty: none; a write then costs no extra peeks).
    void set_observer(std::function<void(const BusAccess&)> o) { observer_ = std::move(o); }
    // Sees every read (with the value read) and write, in order, a write before it reaches its register:
    // a second core replays and checks them.
    using Replay = void (*)(void* ctx, bool write, uint32_t addr, unsigned size, uint32_t value);
    void set_replay(Replay f, void* ctx) { replay_ = f; replay_ctx_ = ctx; }
    // Sees every read the core makes (its address, the instruction and the time), for a watch on what the
    // firmware polls; one call per read, nothing more.
    using ReadTap = void (*)(void* ctx, uint32_t addr, unsigned size, uint32_t pc, Cycle when);
    void set_read_tap(ReadTap f, void* ctx) { read_tap_ = f; read_tap_ctx_ = ctx; }

    uint32_t read(uint32_t addr, unsigned size, uint32_t pc, Cycle when);
    void write(uint32_t addr, uint32_t value, unsigned size, uint32_t pc, Cycle when);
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

private:
    struct Region { uint32_t base; uint32_t size; Peripheral* p; ClockGate gate; };
    const Region* find(uint32_t addr) const;
    const Region* route(uint32_t addr, bool write, unsigned size, uint32_t value, uint32_t pc, Cycle when);
    void report(std::string_view kind, const Region* r, bool write, uint32_t pc, uint32_t addr, unsigned size,
                uint32_t value, Cycle when);

    Diagnostics& diag_;
    std::map<uint32_t, Region> regions_;   // by base
    Sync sync_;
    std::function<void(const BusAccess&)> observer_;
    Replay replay_ = nullptr;
    void* replay_ctx_ = nullptr;
    ReadTap read_tap_ = nullptr;
    void* read_tap_ctx_ = nullptr;
    uint64_t accesses_ = 0;
};

}  // namespace ksim

/*
 * Maps address ranges to peripherals and carries the accesses that leave the short inline path of
 * read and write. map enters each region in an ordered map and in a table of 256-byte pages, which
 * find consults first. An access is counted, the models are brought up to its time, and only then
 * is the block's clock gate tested, since catching up may change it. Accesses that get nowhere are
 * reported and read as zero.
 */
#include "core/bus.h"

#include <stdexcept>

namespace ksim {

// A marker known by its address: find compares the slot with it and turns to find_in_map, so its
// null peripheral is not used.
const Bus::Region Bus::kShared{0, 0, nullptr, {}};

void Bus::map(uint32_t base, uint32_t size, Peripheral& p, ClockGate gate)
{
    auto next = regions_.lower_bound(base);
    if (size == 0 || uint64_t{base} + size > (uint64_t{1} << 32) ||
        (next != regions_.end() && next->first < base + size) ||
        (next != regions_.begin() && std::prev(next)->second.base + std::prev(next)->second.size > base))
        throw std::logic_error("overlapping bus regions at " + std::to_string(base));
    // The page tables keep this pointer. Entries of a std::map do not move when others are added,
    // so it stays valid.
    const Region* r = &regions_.emplace(base, Region{base, size, &p, gate}).first->second;
    const uint64_t end = uint64_t{base} + size;
    for (uint64_t page = base >> kPageBits; page << kPageBits < end; ++page) {
        // page counts 256-byte pages, so shifting it by 12 more bits gives the MiB. Tables are
        // made only for MiBs that hold a region.
        auto& table = pages_[page >> (20 - kPageBits)];
        if (!table) {
            table = std::make_unique<PageTable>();
            table->fill(nullptr);
        }
        const Region*& slot = (*table)[page & (kPagesPerTable - 1)];
        const bool whole = page << kPageBits >= base && (page + 1) << kPageBits <= end;
        // A region gets the slot only if it covers the whole page. With base 0x40000000, a size of
        // 0x400 fills four pages directly, while a size of 0x80 leaves its page to kShared.
        slot = whole && !slot ? r : &kShared;
    }
    p.attach(diag_);
}

const Bus::Region* Bus::find_in_map(uint32_t addr) const
{
    // upper_bound finds the first region above addr, so the one before it is the only candidate.
    // Its base is at most addr, so the unsigned subtraction cannot wrap.
    auto it = regions_.upper_bound(addr);
    if (it == regions_.begin()) return nullptr;
    --it;
    const Region& r = it->second;
    return addr - r.base < r.size ? &r : nullptr;
}

std::string Bus::block_name(uint32_t addr) const
{
    const Region* r = find(addr);
    return r ? std::string(r->p->name()) : std::string();
}

void Bus::report(std::string_view kind, const Region* r, bool write, uint32_t pc, uint32_t addr, unsigned size,
                 uint32_t value, Cycle when)
{
    // A read has no value to report, so 0 is passed whatever the caller gave.
    diag_.report_at(r ? r->p->name() : std::string_view("BUS"), kind, {}, pc, when,
                    DiagAccess{addr, write ? value : 0u, static_cast<uint8_t>(size), write});
}

// An access that reaches no register block: nothing mapped there, or the block's clock is off (an unclocked
// block reads as zero, writes are lost).
void Bus::report_unreached(const Region* r, bool write, uint32_t pc, uint32_t addr, unsigned size, uint32_t value,
                           Cycle when)
{
    report(r ? diag::ClockOff : diag::Unmodelled, r, write, pc, addr, size, value, when);
}

// The block an access reaches, after bringing the models up to date; nullptr (the access reported) when
// nothing is mapped there or the block's clock is off.
const Bus::Region* Bus::route(uint32_t addr, bool write, unsigned size, uint32_t value, uint32_t pc, Cycle when)
{
    // Does for write_traced the counting and catching up that the inline read and write do
    // themselves.
    ++accesses_;
    sync(when);
    const Region* r = find(addr);
    if (!r || !r->gate.on()) {
        report_unreached(r, write, pc, addr, size, value, when);
        return nullptr;
    }
    return r;
}

uint32_t Bus::read_traced(const Region* r, uint32_t addr, unsigned size, uint32_t pc, Cycle when)
{
    // read() has counted and synchronised the access and found its block.
    if (r && !r->gate.on()) r = nullptr;
    // r may have been cleared above because of its clock, so the block is looked up again to tell
    // a stopped clock from an unmapped address.
    if (!r) report_unreached(find(addr), false, pc, addr, size, 0, when);
    std::optional<uint32_t> v;
    if (r) {
        // Gives the diagnostics this instruction's PC while the peripheral runs.
        const Diagnostics::Scope scope(diag_, pc);
        v = r->p->read(addr - r->base, size);
        if (!v) report(diag::Unmodelled, r, false, pc, addr, size, 0, when);
    }
    if (observer_) {
        const Region* b = r ? r : find(addr);
        observer_(BusAccess{addr, v.value_or(0), 0, 0, static_cast<uint8_t>(size), false, v.has_value(), pc, when,
                            b ? b->p : nullptr, b ? addr - b->base : 0});
    }
    if (replay_) replay_(replay_ctx_, false, addr, size, v.value_or(0));
    if (read_tap_) read_tap_(read_tap_ctx_, addr, size, pc, when);
    return v.value_or(0);
}

void Bus::write_traced(uint32_t addr, uint32_t value, unsigned size, uint32_t pc, Cycle when)
{
    // The replay must see the write before the register does, and also before route lets the
    // models catch up.
    if (replay_) replay_(replay_ctx_, true, addr, size, value);
    const Region* r = route(addr, true, size, value, pc, when);
    bool reached = false;
    uint32_t before = 0;
    if (r) {
        // Has to be taken before the write, and is only needed when an observer will receive it.
        if (observer_) before = r->p->peek(addr - r->base, size).value_or(0);
        const Diagnostics::Scope scope(diag_, pc);
        reached = r->p->write(addr - r->base, value, size);
        if (!reached) report(diag::Unmodelled, r, true, pc, addr, size, value, when);
    }
    if (observer_) {
        // For a block with its clock off r is null, yet the observer still learns which block was
        // addressed; before and after are then 0.
        const Region* b = r ? r : find(addr);
        const uint32_t after = r ? r->p->peek(addr - r->base, size).value_or(0) : 0;
        observer_(BusAccess{addr, value, before, after, static_cast<uint8_t>(size), true, reached, pc, when,
                            b ? b->p : nullptr, b ? addr - b->base : 0});
    }
}

std::optional<uint32_t> Bus::peek(uint32_t addr, unsigned size) const
{
    const Region* r = find(addr);
    if (!r) return std::nullopt;
    auto v = r->p->peek(addr - r->base, size);
    // Tested before the clock, so an address without a register gives nullopt even in an unclocked
    // block.
    if (!v) return std::nullopt;
    if (!r->gate.on()) return 0u;
    return v;
}

}  // namespace ksim

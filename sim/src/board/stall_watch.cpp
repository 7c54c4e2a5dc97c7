#include "board/stall_watch.h"

#include <cstdio>

#include "chip/stm32f407_map.h"
#include "core/regs.h"

namespace ksim {

StallWatch::StallWatch(Board& board) : board_(board)
{
    board_.chip.bus.set_read_tap(&StallWatch::tap, this);
    Cpu& cpu = board_.cpu();
    cpu.on_exception_entry = [this, before = std::move(cpu.on_exception_entry)](unsigned n, Cycle start, Cycle handler) {
        interrupted_ = true;
        if (before) before(n, start, handler);
    };
}

StallWatch::~StallWatch() { board_.chip.bus.set_read_tap(nullptr, nullptr); }

void StallWatch::tap(void* self, uint32_t addr, unsigned size, uint32_t pc, Cycle when)
{
    static_cast<StallWatch*>(self)->read(addr, size, pc, when);
}

bool StallWatch::device(uint32_t addr) const
{
    const auto& map = stm32f407::kMemory;
    return map.peripherals.contains(addr) || map.system.contains(addr);
}

void StallWatch::read(uint32_t addr, unsigned size, uint32_t pc, Cycle when)
{
    // The same register again with nothing in between: the poll goes on (the common case of a read is another
    // register, which starts a new series below).
    if (addr == addr_ && polling_ && !interrupted_) return poll(pc, when);
    // Reads without an instruction (the report's, a debugger's) are not the firmware polling.
    if (pc == 0 || !device(addr)) return;
    addr_ = addr;
    pc_ = pc;
    size_ = size;
    since_ = when;
    polling_ = true;
    reported_ = false;
    interrupted_ = false;
}

// Out of line: a new series, the common case, then needs no frame.
void StallWatch::poll(uint32_t pc, Cycle when)
{
    if (pc == 0) return;
    pc_ = pc;   // the loop's own read (the first of the series may be a read-modify-write before it)
    if (!reported_ && board_.chip.clock.span_exceeds(since_, when, kLimitPicos)) report(when);
}

void StallWatch::report(Cycle when)
{
    reported_ = true;
    // The register by the name its block's table gives it.
    std::string name = board_.chip.bus.block_name(addr_);
    board_.chip.bus.for_each_block([&](uint32_t base, uint32_t size, const Peripheral& p) {
        if (addr_ < base || addr_ - base >= size) return;
        if (const auto* file = dynamic_cast<const regs::RegisterFile*>(&p))
            if (const auto d = file->describe(addr_ - base)) {
                name.append(1, ' ').append(d->row->name);
                if (d->row->count > 1) name += std::to_string(d->row->first + d->index);
            }
    });
    char detail[160];
    std::snprintf(detail, sizeof detail, "polls %s (0x%08X) for more than 100 ms with no interrupt taken (since t = %.6f s)",
                  name.c_str(), addr_, board_.chip.clock.seconds(since_));
    board_.chip.diag.report_at(kSource, kKind, detail, pc_, when, DiagAccess{addr_, 0, static_cast<uint8_t>(size_), false});
}

}  // namespace ksim

#pragma once
// A memory-mapped register block of the chip.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/diagnostics.h"
#include "util/state.h"

namespace ksim {

class Peripheral {
public:
    virtual ~Peripheral() = default;
    virtual std::string_view name() const = 0;
    // `offset` from the block's base; `size` 1, 2 or 4 bytes. nullopt / false: no such register (the bus
    // reports the access with the PC).
    virtual std::optional<uint32_t> read(uint32_t offset, unsigned size) = 0;
    virtual bool write(uint32_t offset, uint32_t value, unsigned size) = 0;
    // What a read would return, without its side effects (no flag cleared, no time advanced); nullopt for
    // no such register.
    virtual std::optional<uint32_t> peek(uint32_t offset, unsigned size) const = 0;
    // The block's documented reset state: registers at their reset values, scheduled events cancelled,
    // outputs and interrupt requests back to their reset level (through the usual callbacks).
    virtual void reset() = 0;
    // Every mutable field of the block, registers included, for a snapshot of the board (util/state.h):
    // pending events as their scheduling, never as pointers. What the block derives from its listeners and
    // links (who needs which edge) is not state: loading leaves it to the board it is loaded into.
    virtual void walk_state(StateWalker& w) = 0;

    // The block's interrupt request, on each change (the chip routes it to its NVIC line).
    std::function<void(bool active, Cycle when)> on_irq;

    // Where the block reports what it notices (see Diagnostics); the bus attaches it when mapping the block.
    void attach(Diagnostics& d)
    {
        diag_ = &d;
        memo_ = {};
    }

protected:
    // Inside a bus access the entry carries the access's PC; outside one (an event of the block's own, such
    // as a conversion that overran) it carries none. `kind` is one of the constant kind words.
    void report(std::string_view kind) const
    {
        if (!diag_ || diag_->repeat(memo_, kind)) return;   // a repetition of the last one: counted
        diag_->report_model(name(), kind, {}, memo_);
    }
    void report(std::string_view kind, std::string detail) const
    {
        if (!diag_ || (detail.empty() && diag_->repeat(memo_, kind))) return;
        diag_->report_model(name(), kind, std::move(detail), memo_);
    }
    Diagnostics* diagnostics() const { return diag_; }

private:
    Diagnostics* diag_ = nullptr;
    mutable Diagnostics::Memo memo_;   // the block's last plain report: repetitions skip the lookup
};

// Register blocks that only take whole aligned words (the STM32F4's APB/AHB peripherals used here);
// narrower accesses are reported as unmodelled rather than guessed at.
class WordPeripheral : public Peripheral {
public:
    std::optional<uint32_t> read(uint32_t offset, unsigned size) final
    {
        if (size != 4 || (offset & 3) != 0) return std::nullopt;
        return read32(offset);
    }
    bool write(uint32_t offset, uint32_t value, unsigned size) final
    {
        if (size != 4 || (offset & 3) != 0) return false;
        return write32(offset, value);
    }
    std::optional<uint32_t> peek(uint32_t offset, unsigned size) const final
    {
        if (size != 4 || (offset & 3) != 0) return std::nullopt;
        return peek32(offset);
    }

protected:
    virtual std::optional<uint32_t> read32(uint32_t offset) = 0;
    virtual bool write32(uint32_t offset, uint32_t value) = 0;
    virtual std::optional<uint32_t> peek32(uint32_t offset) const = 0;
};

// Read-modify-write helper for a register with writable bits `mask`.
constexpr uint32_t masked(uint32_t old, uint32_t value, uint32_t mask) { return (old & ~mask) | (value & mask); }

}  // namespace ksim

#pragma once
// Flash interface (access control: wait states, prefetch, caches; programming is not modelled) and the
// power controller.
#include <cstdint>
#include <string_view>

#include "core/memory_map.h"
#include "core/regs.h"

namespace ksim {

enum class FlashReg : uint8_t { ACR, SR, CR, OPTCR };

class FlashInterface final : public regs::Block<FlashInterface, FlashReg, 4>, public FlashTiming {
public:
    FlashInterface();
    std::string_view name() const override { return "FLASH"; }
    using FlashTiming::wait_states;   // ACR.LATENCY, as the core reads it on every block

    // The status, control and option registers read at their reset values (never busy, locked); writes to
    // them and the key registers are not modelled (the bus reports them).
    bool write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override
    {
        reset_registers();
        set_wait_states(0);
    }
    void walk_state(StateWalker& w) override
    {
        walk_registers(w);
        unsigned ws = wait_states();
        w("wait_states", ws);
        if (w.loading()) set_wait_states(ws);
    }

private:
    struct Tables;
};

enum class PwrReg : uint8_t { CR, CSR };

// Power controller: regulator voltage scaling; the regulator is always settled.
class Pwr final : public regs::Block<Pwr, PwrReg, 2> {
public:
    Pwr();
    std::string_view name() const override { return "PWR"; }
    void reset() override { reset_registers(); }
    void walk_state(StateWalker& w) override { walk_registers(w); }

private:
    struct Tables;
    uint32_t get_csr(unsigned) const;
};

}  // namespace ksim

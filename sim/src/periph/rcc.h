#pragma once
// Reset and clock control: oscillators, PLL, clock switch, bus prescalers and peripheral clock enables.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/regs.h"
#include "core/scheduler.h"
#include "periph/clock_tree.h"

namespace ksim {

namespace rcc_diag {
inline constexpr std::string_view ClockUnsupported = "clock-unsupported";   // a clock the chip cannot make: the run ends
}

// Register numbers: each is its slot in the register block.
enum class RccReg : uint8_t {
    CR, PLLCFGR, CFGR, CIR, AHB1RSTR, AHB2RSTR, AHB3RSTR, APB1RSTR, APB2RSTR, AHB1ENR, AHB2ENR, AHB3ENR, APB1ENR,
    APB2ENR, AHB1LPENR, AHB2LPENR, AHB3LPENR, APB1LPENR, APB2LPENR, BDCR, CSR, SSCGR, PLLI2SCFGR,
};

class Rcc final : public regs::Block<Rcc, RccReg, 23>, public ClockTree {
public:
    struct Config {
        uint64_t hse_hz = 8'000'000;       // the board's crystal; 0: no crystal, HSE never becomes ready
        Picos hse_startup = 2'000'000'000; // 2 ms, typical crystal start-up
        Picos pll_lock = 200'000'000;      // 200 us
    };
    Rcc(Config cfg, Clock& clock, Scheduler& sched);
    ~Rcc() override;
    Rcc(const Rcc&) = delete;
    Rcc& operator=(const Rcc&) = delete;
    std::string_view name() const override { return "RCC"; }

    uint64_t sysclk_hz() const;
    uint64_t hclk_hz() const override;
    unsigned apb_div(Apb bus) const override;
    bool enabled(PeriphClock c) const override;
    bool enabled(ClockEnable e) const;
    // The enable register that holds `r`'s bits (what the bus reads for a block's clock gate).
    const uint32_t* enables(EnableReg r);
    enum class Source : uint8_t { Hsi, Hse, Pll };
    Source sysclk_source() const { return sws_; }

    // The firmware set up a clock the chip does not support (PLL dividers or frequencies outside the
    // datasheet's limits): what is wrong, in one line. The clock it asked for is not applied.
    std::function<void(const std::string& why)> on_unsupported;
    // What is outside the chip's limits in running SYSCLK from the PLL as configured now, and in the bus
    // prescalers at `sysclk_hz`; empty when all is within them.
    std::string pll_problem() const;
    std::string bus_problem(uint64_t sysclk_hz) const;

    // A system reset: back on the HSI with every clock enable at its reset value. The reset flags in CSR and
    // the backup domain (BDCR) keep their values, as they do on the chip.
    void reset() override;

    void walk_state(StateWalker& w) override;

private:
    using enum RccReg;   // the registers by name in the model's own code
    struct Tables;

    uint64_t pll_hz() const;
    void try_switch(Cycle when);
    void unsupported(const std::string& why);
    void clocks_changed(Cycle when);
    void cancel_events();

    // Register hooks.
    uint32_t get_cfgr(unsigned) const;
    void on_cr(const regs::WriteEvent& w);
    void on_pllcfgr(const regs::WriteEvent& w);
    void on_cfgr(const regs::WriteEvent& w);
    void on_csr(const regs::WriteEvent& w);

    Config cfg_;
    Clock& clock_;
    Scheduler& sched_;
    Source sws_ = Source::Hsi;
    void on_hse_ready(Cycle when);
    void on_pll_ready(Cycle when);
    Scheduler::Event hse_ready_ = Scheduler::member<&Rcc::on_hse_ready>(this);
    Scheduler::Event pll_ready_ = Scheduler::member<&Rcc::on_pll_ready>(this);
};

}  // namespace ksim

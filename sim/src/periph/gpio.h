#pragma once
// One GPIO port: mode, output type, speed, pulls, input/output data, bit set/reset, alternate functions.
// Each pin's level follows from what drives it: the output latch, an alternate-function output, an
// external part on the board, or a pull resistor.
#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/regs.h"

namespace ksim {

enum class PinMode : uint8_t { Input = 0, Output = 1, Alternate = 2, Analog = 3 };
enum class Pull : uint8_t { None = 0, Up = 1, Down = 2, Reserved = 3 };

// How a pin listener looks at the pin's changes (Gpio::listen).
enum class PinWatch : uint8_t {
    AtTime,   // each change as it happens
    Past,     // the changes up to the moment it looks, when the chip has first brought what drives the pin up to
              // that moment (a timer's output may then reach it late, with its own time)
    Latest,   // as Past, but it needs only the pin's last two periods: of a timer output running a fixed pattern
              // it is told at most those, and asks the chip for the edges since (Stm32f407::recent_edges)
};

// Register numbers: each is its slot in the register block.
enum class GpioReg : uint8_t { MODER, OTYPER, OSPEEDR, PUPDR, IDR, ODR, BSRR, LCKR, AFRL, AFRH };

namespace gpio_diag {
inline constexpr std::string_view Contention = "contention";   // port and an external part drive a pin apart
}

class Gpio final : public regs::Block<Gpio, GpioReg, 10> {
public:
    // Port 'A'..'I'; ports A and B leave reset with their debug pins configured.
    Gpio(char port, Clock& clock);
    std::string_view name() const override { return name_; }
    char port() const { return port_; }

    // Level seen on the pin; nullopt when nothing drives it (floating).
    std::optional<bool> level(unsigned pin) const;
    PinMode mode(unsigned pin) const { return static_cast<PinMode>((reg(GpioReg::MODER) >> (2 * pin)) & 3); }
    Pull pull(unsigned pin) const { return static_cast<Pull>((reg(GpioReg::PUPDR) >> (2 * pin)) & 3); }
    unsigned alternate(unsigned pin) const { return (reg(GpioReg::AFRL, pin / 8) >> (4 * (pin % 8))) & 0xF; }
    bool open_drain(unsigned pin) const { return (reg(GpioReg::OTYPER) >> pin) & 1; }
    uint32_t odr() const { return reg(GpioReg::ODR); }

    // An external part drives the pin (true/false) or releases it (nullopt).
    void drive(unsigned pin, std::optional<bool> level, Cycle when);
    // A peripheral's output on alternate function `af` of `pin` changed.
    void af_output(unsigned pin, unsigned af, bool level, Cycle when);

    // Called when one of `pins` (a mask) changes level: (ctx, port, pin, level or nullopt for floating, time).
    // The port calls each listener of the pin itself, in the order they were added, as `watch` says.
    using PinFn = void (*)(void* ctx, char port, unsigned pin, std::optional<bool> level, Cycle when);
    void listen(uint16_t pins, PinFn fn, void* ctx, PinWatch watch = PinWatch::AtTime);
    // Whether anything listens to the pin, whether something needs its changes at their time, and whether
    // every listener of it needs only its latest edges.
    bool listened(unsigned pin) const { return (listened_ >> pin) & 1u; }
    bool listened_at_time(unsigned pin) const { return (at_time_ >> pin) & 1u; }
    bool listened_latest_only(unsigned pin) const { return (latest_ >> pin) & 1u; }
    // An external part drives the pin now.
    bool driven_externally(unsigned pin) const { return external_[pin].has_value(); }
    // The chip's hooks: before every register access (what drives the pins catches up), and after a change of
    // the pins' configuration or listeners. With `access_gate`, the first runs only while the word it points
    // to is nonzero (the chip's set of pins something drives that may lag).
    using PortHook = void (*)(void* ctx, Gpio& port, Cycle when);
    void set_hooks(PortHook before_access, PortHook config_changed, void* ctx, const uint16_t* access_gate = nullptr);
    std::optional<uint32_t> read(uint32_t offset, unsigned size) override;
    bool write(uint32_t offset, uint32_t value, unsigned size) override;
    // The same for every pin, as a function: (pin, level, time).
    using Listener = std::function<void(unsigned pin, std::optional<bool> level, Cycle when)>;
    void on_change(Listener l);
    // Pins driven by the port and by an external part at opposite levels at once (each also reported).
    uint64_t contentions() const { return contentions_; }

    // Registers to their reset values; what external parts and peripherals drive stays.
    void reset() override;
    void walk_state(StateWalker& w) override;

private:
    using enum GpioReg;   // the registers by name in the model's own code
    struct Layout;
    struct Tables;
    std::optional<bool> port_drive(unsigned pin) const;
    std::optional<bool> compute(unsigned pin) const;
    std::optional<bool> compute(unsigned pin, std::optional<bool> own) const;   // `own`: port_drive(pin)
    // Re-evaluates the pins in the mask; pins no listener hears take a path that calls out only to report.
    void update(uint32_t pins, Cycle when)
    {
        if (pins & listened_) update_told(pins, when);
        else settle_levels(pins);
    }
    void update_told(uint32_t pins, Cycle when);
    void settle_levels(uint32_t pins);
    [[gnu::cold, gnu::noinline]] void contend(unsigned pin);   // the port and an external part drive the pin apart

    // Register hooks.
    uint32_t get_idr(unsigned) const;
    void on_config(const regs::WriteEvent&);
    void on_odr(const regs::WriteEvent& w);
    void on_bsrr(const regs::WriteEvent& w);

    char port_;
    std::string name_;
    Clock& clock_;
    std::array<std::optional<bool>, 16> external_{};
    std::array<std::array<std::optional<bool>, 16>, 16> af_{};   // [pin][af]: level of a connected peripheral output
    std::array<std::optional<bool>, 16> levels_{};
    struct Sink {
        uint16_t pins;
        PinFn fn;
        void* ctx;
    };
    std::vector<Sink> sinks_;
    std::list<Listener> functions_;   // behind the sinks on_change() adds
    uint16_t listened_ = 0, at_time_ = 0, latest_ = 0;   // latest_: pins every listener watches as Latest
    PortHook before_access_ = nullptr, config_changed_ = nullptr;
    void* hook_ctx_ = nullptr;
    const uint16_t* access_gate_ = nullptr;
    void run_access_hook()
    {
        if (before_access_ && (!access_gate_ || *access_gate_ != 0)) before_access_(hook_ctx_, *this, clock_.now());
    }
    uint64_t contentions_ = 0;
};

}  // namespace ksim

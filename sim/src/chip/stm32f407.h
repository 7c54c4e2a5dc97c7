#pragma once
// The STM32F407VG as a system on chip: the Cortex-M4F core, its memory map, the interrupt lines, the
// internal signal routing between the blocks (timer trigger chain, converter triggers, alternate-function
// pins) and clock gating, all laid out as data in stm32f407.cpp. What sits on the pins is the board's
// business: the chip only offers its pins, their levels and its analog inputs.
#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <vector>

#include "chip/stm32f407_map.h"
#include "core/bus.h"
#include "core/clock.h"
#include "core/cpu.h"
#include "core/diagnostics.h"
#include "image/elf.h"
#include "core/exceptions.h"
#include "core/scheduler.h"
#include "core/scs.h"
#include "periph/adc.h"
#include "periph/flash_if.h"
#include "periph/gpio.h"
#include "periph/rcc.h"
#include "periph/timer.h"

namespace ksim {

// A pin of the chip by port letter and number.
struct Pin {
    char port;
    unsigned pin;
    friend bool operator==(const Pin&, const Pin&) = default;
};

class Stm32f407 : private TimerRoutes {
public:
    struct Config {
        Cpu::Config cpu{};
        uint64_t hse_hz = 8'000'000;   // crystal on OSC_IN/OSC_OUT; 0: none
    };
    static constexpr char kPorts[] = "ABCDEH";   // the ports the model has (PF, PG, PI are not bonded out here)

    explicit Stm32f407(Config cfg);
    Stm32f407(const Stm32f407&) = delete;
    Stm32f407& operator=(const Stm32f407&) = delete;

    void load(const ElfImage& image);
    void reset();          // power-on reset: the core starts from the vector table
    void system_reset();   // AIRCR.SYSRESETREQ: every block and the core, the memory keeps its contents
    // Runs the core until virtual time `end` or another stop; a system reset the firmware requests on the
    // way is carried out at the next instruction boundary and the run goes on.
    StopReason run(Cycle end);
    uint64_t system_resets() const { return system_resets_; }
    // Timer features the firmware used that the models do not reproduce (TimerGap bits of both timers).
    uint32_t timer_gaps() const { return tim1.gaps() | tim4.gaps(); }

    // Throws std::out_of_range for a port the model does not have.
    Gpio& gpio(char port) { return *ports[port_slot(port)]; }
    const Gpio& gpio(char port) const { return *ports[port_slot(port)]; }

    // Level changes of every pin: (pin, level or nullopt while floating, time).
    using PinListener = std::function<void(Pin pin, std::optional<bool> level, Cycle when)>;
    void on_pin(PinListener l);
    // Level changes of the pins `pins` (a mask) of a port, straight from the port, watched as `watch` says
    // (Gpio::listen; a listener that is not told at the time looks when the converters sample).
    void on_pin(char port, uint16_t pins, Gpio::PinFn fn, void* ctx, PinWatch watch = PinWatch::AtTime)
    {
        gpio(port).listen(pins, fn, ctx, watch);
    }
    // For a listener of `pin` that watches its latest edges (PinWatch::Latest): the edges the pin made after
    // `since` up to `when` that it has not been told, the latest out.size() of them, oldest first. Returns their
    // count; 0 also when everything is told (the timer driving the pin caught up to `when` on the way).
    size_t recent_edges(Pin pin, Cycle since, Cycle when, std::span<Timer::OutputEdge> out);
    // An external part drives a pin (true/false) or lets go of it (nullopt).
    void drive(Pin pin, std::optional<bool> level, Cycle when) { gpio(pin.port).drive(pin.pin, level, when); }
    // The board's source of the 12-bit code an analog pin gives when a converter samples it: (ctx, pin, time).
    using AnalogSource = uint16_t (*)(void* ctx, Pin pin, Cycle when);
    void set_analog_source(AnalogSource s, void* ctx)
    {
        analog_ = s;
        analog_ctx_ = ctx;
    }
    // A device interrupt request line was raised: (irq, time).
    std::function<void(unsigned irq, Cycle when)> on_irq_request;

    // The chip's parts, in construction order.
    Clock clock;
    Scheduler sched;
    ExceptionState ex;
    Diagnostics diag;
    Bus bus;
    Scs scs;
    Rcc rcc;
    FlashInterface flash;
    Pwr pwr;
    std::array<std::unique_ptr<Gpio>, sizeof kPorts - 1> ports;
    Timer tim1, tim4;
    Adc adc1, adc2;
    AdcCommon adc_common;
    Cpu& cpu() { return *cpu_; }
    const Cpu& cpu() const { return *cpu_; }

    // Every part's state for a snapshot of the board, the scheduler's counters before the events of the models.
    void walk_state(StateWalker& w);
    // After a snapshot was loaded into a chip whose pins and timers have other listeners: plans for them.
    void replan_listeners();

private:
    // The slot in `ports` of each port letter A..I; -1: not bonded out here.
    static constexpr std::array<int8_t, 9> kPortSlots = [] {
        std::array<int8_t, 9> slots{};
        slots.fill(-1);
        for (size_t i = 0; i + 1 < sizeof kPorts; ++i) slots[static_cast<size_t>(kPorts[i] - 'A')] = static_cast<int8_t>(i);
        return slots;
    }();
    static size_t port_slot(char port)
    {
        const auto i = static_cast<size_t>(static_cast<unsigned char>(port) - 'A');
        if (i >= kPortSlots.size() || kPortSlots[i] < 0) [[unlikely]] no_port(port);
        return static_cast<size_t>(kPortSlots[i]);
    }
    [[noreturn]] static void no_port(char port);
    void map_blocks();
    void route_signals();
    // TimerRoutes: the channel outputs on their alternate-function pins.
    void output(const Timer& t, unsigned ch, bool level, Cycle when) override;
    Need output_need(const Timer& t, unsigned ch) const override;
    static void ref_pushed(void* chip, const Timer& t, unsigned ch, bool level, Cycle when);
    static void port_access(void* chip, Gpio& port, Cycle when);
    static void port_config(void* chip, Gpio& port, Cycle when);
    // The timers whose outputs listeners look at catch up with `when` (before a sample, after a run).
    void catch_up_outputs(Cycle when, bool all);
    uint16_t analog(unsigned channel, Cycle when);
    void irq_line(unsigned irq, bool level, Cycle when);
    Timer& timer(unsigned n);
    unsigned number(const Timer& t) const { return &t == &tim1 ? 1 : 4; }   // TIMn of one of the two
    // The slot of output_routes_ of channel `ch` (1..4) of TIMn.
    static size_t output_slot(unsigned n, unsigned ch) { return (n == 1 ? 0u : 4u) + ch - 1; }

    std::list<PinListener> pin_listeners_;
    std::array<std::vector<uint8_t>, 9> port_routes_;   // by port A..I: the AF routes (their rows) to its pins
    struct PinRoute {
        Gpio* port;
        uint8_t pin, af;
    };
    std::array<std::vector<PinRoute>, 8> output_routes_;   // by TIM1 CH1..4, TIM4 CH1..4: the AF pins it reaches
    std::array<uint16_t, 9> af_driven_{};               // by port: its pins a timer drives now (AF mode, the AF routed)
    std::array<std::array<uint8_t, 16>, 9> af_route_{};  // by port and pin: 1 + the row of kAfRoutes driving it; 0: none
    void route_port(const Gpio& port);                   // af_driven_ and af_route_ of a port from its registers
    AnalogSource analog_ = nullptr;
    void* analog_ctx_ = nullptr;
    std::vector<std::unique_ptr<Peripheral>> blocks_;   // blocks made from the memory map's rows
    std::unique_ptr<Cpu> cpu_;
    bool reset_requested_ = false;
    uint64_t system_resets_ = 0;
};

}  // namespace ksim

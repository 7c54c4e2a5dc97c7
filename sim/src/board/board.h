#pragma once
// The kestrel board: the STM32F407 and what the PCB puts on its pins -- the HD44780 display on PD0-PD3 (DB4-DB7),
// PD6 (E) and PD7 (RS), the sensor on PA1, a fixed level on PA2 and the switches S370-S373 on PE3-PE6.
#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "board/excitation.h"
#include "board/faults.h"
#include "board/hd44780.h"
#include "board/sensor.h"
#include "chip/stm32f407.h"

namespace ksim {

// The switches S370-S373 by name and their port E pins.
struct SwitchName { const char* name; unsigned pin; };
inline constexpr SwitchName kSwitches[] = {{"S370", 3}, {"S371", 4}, {"S372", 5}, {"S373", 6}};
// Switch name to its port E pin; throws std::invalid_argument naming the switches.
unsigned switch_pin(std::string_view name);
// The name of the switch on a port E pin; "" for a pin without one.
std::string_view switch_name(unsigned pin);

// A switch closed from `from` to `to` seconds (to = infinity: held to the end).
struct SwitchPress { unsigned pin; double from; double to; };
// Simulated seconds the board's clock never reaches (its picosecond count ends at 2^64, about 213 days): a
// press, release or fault from then on never happens.
inline constexpr double kNeverSeconds = 1.8e7;

struct BoardConfig {
    Cpu::Config cpu{};
    std::unique_ptr<Sensor> sensor;          // PA1; default: 30 degrees, 1000 codes around 2048
    uint16_t pa2_code = 2048;                // level on PA2
    std::vector<SwitchPress> switches;
    uint64_t hse_hz = 8'000'000;
    std::vector<BoardFault> faults;
    // How long the display has had power when the chip's reset is released (one supply for both: 2 ms).
    double lcd_power_ms = 2.0;
};

class Board {
public:
    explicit Board(BoardConfig cfg);
    void load(const ElfImage& image) { chip.load(image); }
    void reset();   // power-on reset (time is advanced by run/session.h)

    const BoardConfig& config() const { return cfg_; }
    // Changes while the board runs (between runs of the CPU, never from inside one).
    void set_sensor(std::unique_ptr<Sensor> sensor);
    void set_pa2(uint16_t code) { cfg_.pa2_code = code; }
    void set_switch(unsigned pin, bool closed);   // S370..S373 on PE3..PE6, from now on
    void schedule(const SwitchPress& press);      // a press in simulated seconds, as at reset
    // The contact edges still to come of the presses begun at or after `seconds` are dropped (a run from a
    // snapshot has presses of its own from then on).
    void drop_presses_from(double seconds);
    // The display, the excitation as the sensor saw it, the sensor's own state, the contacts and their edges to
    // come, the level on PA2 (the chip is walked by the session before it).
    void walk_state(StateWalker& w);
    bool switch_closed(unsigned pin) const;       // the contact as last set (bounce included)
    Gpio& gpio(char port) { return chip.gpio(port); }
    // Pin level changes of every port: (port, pin, level, time).
    using PinListener = std::function<void(char port, unsigned pin, std::optional<bool> level, Cycle when)>;
    void on_pin(PinListener l);
    // The same for the pins `pins` (a mask) of one port only.
    void on_pin(char port, uint16_t pins, PinListener l);
    // Samples taken from PA1: (time, code, quarter index) -- for checks of the sensor's timing.
    std::function<void(Cycle when, uint16_t code, unsigned quarter)> on_sample;
    uint16_t last_sample() const { return last_sample_; }   // the code PA1 gave last

    Stm32f407 chip;
    Hd44780 lcd;
    ExcitationTracker excitation;   // PB8 as the sensor sees it

    Cpu& cpu() { return chip.cpu(); }
    const Cpu& cpu() const { return chip.cpu(); }

private:
    uint16_t analog(Pin pin, Cycle when);
    void on_pin(char port, uint16_t pins, PinListener* l);
    static void lcd_pin(void* board, char port, unsigned pin, std::optional<bool> level, Cycle when);
    static void excitation_pin(void* board, char port, unsigned pin, std::optional<bool> level, Cycle when);
    void lcd_pins(Cycle when);
    // A switch contact changing at a time in seconds, scheduled until it has.
    struct ContactEdge {
        ContactEdge(Board* b, unsigned p, bool c, double s, double o) : board(b), pin(p), closed(c), seconds(s), origin(o) {}
        Board* board;
        unsigned pin;
        bool closed;
        double seconds;
        double origin;   // when the press it belongs to began
        Scheduler::Event ev{this, [](void* e, Cycle when) { static_cast<ContactEdge*>(e)->board->contact_edge(static_cast<ContactEdge*>(e), when); }};
    };
    void at_seconds(ContactEdge& e);
    void contact_edge(ContactEdge* e, Cycle when);
    void switch_edge(unsigned pin, double at, bool closed, double origin);
    void drive_switch(unsigned pin, bool closed, Cycle when);
    // The fault of that kind in effect at `when`, if any (most boards have none: no time is worked out then).
    const BoardFault* fault(FaultKind kind, Cycle when) const { return cfg_.faults.empty() ? nullptr : find_fault(kind, when); }
    const BoardFault* find_fault(FaultKind kind, Cycle when) const;

    BoardConfig cfg_;
    std::unique_ptr<Sensor> open_input_;   // what a floating PA1 reads
    std::array<bool, 16> closed_{};        // switch contacts by port E pin
    uint16_t last_sample_ = 0;
    // The excitation is known up to this cycle: PB8's edges before it that reach the pin listener late (a timer
    // catching up) were worked out at a sample.
    Cycle excitation_seen_ = 0;
    std::list<ContactEdge> contact_edges_;   // scheduled, in no particular order
    std::list<PinListener> pin_listeners_;
};

}  // namespace ksim

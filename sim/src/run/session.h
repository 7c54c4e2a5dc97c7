#pragma once
// A board one drives while it runs: the machinery that scenarios, the live terminal, the phase sweep and a
// browser front end share. It owns the board and its settled display frames, runs it in simulated time until
// a time or a condition, and takes what a user does to the board (switches, sensor settings) at the current
// simulated time.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"
#include "image/elf.h"
#include "trace/lcd_frames.h"

namespace ksim {

// Everything the sensor on PA1 and the level on PA2 are set by; `codes` or `input` replace the sine.
struct SensorSettings {
    double phase = 30.0, amplitude = 1000.0, offset = 2048.0, noise = 0.0;
    uint64_t seed = 1;
    std::optional<std::array<uint16_t, 4>> codes;
    std::optional<std::string> input;   // waveform file
    uint16_t pa2 = 2048;

    // Throws std::invalid_argument (bad values, unreadable waveform file).
    std::unique_ptr<Sensor> make() const;
};

// Switch names S370..S373 and their port E pins.
struct SwitchName { const char* name; unsigned pin; };
inline constexpr SwitchName kSwitches[] = {{"S370", 3}, {"S371", 4}, {"S372", 5}, {"S373", 6}};

class Session {
public:
    struct Config {
        Cpu::Config cpu{};
        SensorSettings sensor;
        std::vector<SwitchPress> switches;   // scheduled at reset
        std::vector<BoardFault> faults;
        double lcd_power_ms = 2.0;
    };
    // What a status line shows.
    struct Status {
        double t;                // simulated seconds
        uint32_t quper;          // QuPer as the firmware holds it (TIM1 ARR if the image has no such symbol)
        double frequency_hz;     // excitation as the timers run it now: f_TIM1 / (4 (ARR + 1))
        uint64_t windows;        // windows finished: ADC interrupts / 8192
    };
    enum class Stop { Reached, Condition, Fault };

    // Loads the image onto a new board; throws std::invalid_argument for bad sensor settings. Attach traces to
    // board() before start().
    Session(const ElfImage& image, const Config& cfg);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void start();   // power-on reset
    // Runs until `seconds` of simulated time, until `done` (asked after every frame and at most every 10 ms of
    // simulated time) returns true, or until the firmware faults.
    Stop run_until(double seconds, const std::function<bool()>& done = {});
    // Every watched access while it runs (the core's data watchpoints); the run goes on.
    std::function<void(const WatchHit&)> on_watch;
    double now() const { return board_.chip.clock.seconds(); }

    void set_switch(unsigned pin, bool closed) { board_.set_switch(pin, closed); }
    // Closed now, opened `seconds` later (while the board runs).
    void press(unsigned pin, double seconds);
    bool switch_closed(unsigned pin) const { return board_.switch_closed(pin); }
    // Replaces the sensor (the noise generator starts again from its seed); throws std::invalid_argument.
    void set_sensor(const SensorSettings& s);
    const SensorSettings& sensor() const { return sensor_; }

    Status status();
    // A 32-bit word of memory or a register: the model's side-effect-free peek where it has one, else a read
    // (as at the end of a run); nullopt where nothing answers.
    std::optional<uint32_t> peek(uint32_t addr);
    Board& board() { return board_; }
    const Board& board() const { return board_; }
    LcdFrames& frames() { return frames_; }
    const LcdFrames& frames() const { return frames_; }
    const ElfImage& image() const { return image_; }

private:
    static BoardConfig board_config(const Config& cfg);

    const ElfImage& image_;
    SensorSettings sensor_;
    Board board_;
    LcdFrames frames_;
    std::optional<uint32_t> quper_addr_;
};

// Switch name to its port E pin; throws std::invalid_argument naming the switches.
unsigned switch_pin(const std::string& name);

}  // namespace ksim

#pragma once
// A board one drives while it runs: what the plain run, scenarios, the live terminal, the phase sweep, the web
// panel, the debugger, the tests, the bench and the soak share. It owns the board and its settled display
// frames, runs it in simulated time until a time or a condition (the one way the board's time advances), and
// takes what a user does to the board (switches, sensor settings, a reset) at the current simulated time.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/stall_watch.h"
#include "image/elf.h"
#include "run/snapshot.h"
#include "trace/lcd_frames.h"

namespace ksim {

struct Invocation;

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
        uint64_t windows;        // windows finished: sample interrupts / conversions per window
    };
    enum class Stop : uint8_t {
        Reached,     // the time asked for
        Condition,   // the caller's condition held
        Fault,       // the firmware faulted or locked up
        Debug,       // a debug stop the caller asked to see (last_stop() tells which)
    };
    // When a run ends besides its time: `done` is asked after every settled frame and at most every 10 ms of
    // simulated time; `debug` is asked at every debug stop of the core (breakpoint, watchpoint, step, stop
    // request) and ends the run when it returns true. Without `debug` the run passes over them.
    struct Until {
        std::function<bool()> done;
        std::function<bool(StopReason)> debug;
    };

    // Loads the image onto a new board; throws std::invalid_argument for bad sensor settings. Attach traces to
    // board() before start().
    Session(const ElfImage& image, const Config& cfg);
    // The same with a board set up by the caller (a sensor of its own, say): no sensor settings to change then.
    Session(const ElfImage& image, BoardConfig board);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void start();   // power-on reset
    // Runs until `seconds` of simulated time, until a condition of `until` holds, or until the firmware faults.
    Stop run_until(double seconds, const Until& until = {});
    Stop run_until(double seconds, std::function<bool()> done) { return run_until(seconds, Until{std::move(done), {}}); }
    // The same to core cycle `end` exactly (where a replay goes back to a point it has seen): the slices end
    // where they would on the way to a time, the last one at `end`.
    Stop run_until_cycle(Cycle end, const Until& until = {});
    // One instruction (or the exception entry before it).
    Stop step();
    // Why the core stopped last.
    StopReason last_stop() const { return last_stop_; }
    // Every watched access while it runs (the core's data watchpoints), before `debug` is asked.
    std::function<void(const WatchHit&)> on_watch;
    double now() const { return board_.chip.clock.seconds(); }

    // The chip's reset (as its NRST pin or SYSRESETREQ): the core and every block restart, memory, the display
    // and simulated time go on; then on_reset runs.
    void reset();
    std::function<void()> on_reset;

    void set_switch(unsigned pin, bool closed) { board_.set_switch(pin, closed); }
    // Closed now, opened `seconds` later (while the board runs).
    void press(unsigned pin, double seconds);
    bool switch_closed(unsigned pin) const { return board_.switch_closed(pin); }
    // Replaces the sensor (the noise generator starts again from its seed); throws std::invalid_argument.
    void set_sensor(const SensorSettings& s);
    const SensorSettings& sensor() const { return sensor_; }
    // False for a board whose sensor the caller made (no settings to change).
    bool sensor_settable() const { return sensor_settable_; }

    Status status();
    // A 32-bit word of memory or a register: the model's side-effect-free peek where it has one, else a read
    // (as at the end of a run); nullopt where nothing answers.
    std::optional<uint32_t> peek(uint32_t addr);
    // The firmware fault in force, else the first one a debugger went on from.
    const std::optional<CpuFault>& fault() const;
    // "firmware KIND at pc 0x08000123 (FUNCTION at FILE:LINE), t = T s": a fault in one line, as every front end
    // shows it.
    std::string fault_line(const CpuFault& f) const;

    // The whole board at now(), between two instructions: every model's declared state, the settled frames,
    // the sensor and its noise, the switches' scheduled edges and simulated time.
    BoardSnapshot snapshot() const;
    // The board as it was when `s` was taken of this session or of one built alike (the same image and
    // configuration): it runs on bit for bit as the original did. Predecoded code is dropped. Throws StateError
    // (the board as it was) for a snapshot that does not fit it. The traces attached see no change of their own.
    void restore(const BoardSnapshot& s);
    // After restoring a snapshot from a file made by a run with other inputs after its time: the switch presses
    // of `cfg` from then on replace that run's, and with `sensor` its sensor settings, when they differ from the
    // snapshot's, take over at once (the faults are the configuration's already). The timers plan again for the
    // traces attached since the restore.
    void inputs_from_now(const Config& cfg, bool sensor);
    // Every declared field of the board, in one order (saving, loading, listing them: util/state.h).
    void walk_state(StateWalker& w);
    // Every board command that acted on the board as an input or a jump (run/commands.h), after it acted.
    std::function<void(const Invocation&)> on_input;
    // Snapshots kept by name in memory (`snapshot NAME`, `restore NAME`): at most kKeptSnapshots names, a name
    // kept again replaced. False when the name is new and the shelf is full, or (restore) no such name.
    static constexpr size_t kKeptSnapshots = 16;
    bool keep_snapshot(const std::string& name);
    bool restore_kept(const std::string& name);

    Board& board() { return board_; }
    const Board& board() const { return board_; }
    LcdFrames& frames() { return frames_; }
    const LcdFrames& frames() const { return frames_; }
    const ElfImage& image() const { return image_; }

private:
    static BoardConfig board_config(const Config& cfg);
    void load_state(const BoardSnapshot& s);
    void walk_settings(StateWalker& w, SensorSettings& s);
    uint64_t hash_of(const std::shared_ptr<const WaveformSensor>& wave);   // waveform_hash, remembered
    std::vector<std::pair<std::shared_ptr<const WaveformSensor>, uint64_t>> wave_hashes_;
    std::shared_ptr<const WaveformSensor> loading_waveform_;   // the waveform of the snapshot being loaded
    Stop after(StopReason r);
    // The run of run_until() and run_until_cycle(): `left` gives the cycles still to run, 0 at the end.
    Stop run_slices(const std::function<Cycle()>& left, const Until& until);

    const ElfImage& image_;
    SensorSettings sensor_;
    bool sensor_settable_ = true;
    Board board_;
    LcdFrames frames_;
    StallWatch stall_{board_};
    std::optional<uint32_t> quper_addr_;
    StopReason last_stop_ = StopReason::TimeReached;
    std::optional<CpuFault> first_fault_;
    std::map<std::string, BoardSnapshot, std::less<>> kept_;
};

// Whether two sets of sensor settings make the same sensor (a waveform by its points).
bool same_settings(const SensorSettings& a, const SensorSettings& b);
bool same_points(const std::vector<WaveformSensor::Point>& a, const std::vector<WaveformSensor::Point>& b);

// What acted on a board before `seconds` that a snapshot taken then keeps and a run from it cannot change: the
// presses begun and faults in effect before then, the display's power time and the core's timing. Its hash
// goes into a snapshot file and must be the same for a run that starts from it.
uint64_t snapshot_options_hash(const Session::Config& cfg, double seconds);

// Largest snapshot file read: the board's memories whole with a long waveform and many frames.
inline constexpr size_t kMaxSnapshotBytes = 256u << 20;
// The board in the snapshot file at `path`, read (at most kMaxSnapshotBytes) and checked: a whole file, made with
// `image` and with the options of `cfg` before its time. Throws with one line that says why not.
BoardSnapshot read_snapshot_file(const std::string& path, const ElfImage& image, const Session::Config& cfg);

}  // namespace ksim

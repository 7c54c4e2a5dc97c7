#pragma once
// Command line of kestrel-sim.
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "board/board.h"
#include "run/session.h"
#include "debug/debug_options.h"
#include "trace/report.h"

namespace ksim {

struct UsageError : std::runtime_error { using std::runtime_error::runtime_error; };

struct Options {
    std::string elf;   // empty: the image built beside this program (default_elf())
    double time_s = 2.0;
    bool time_set = false;            // --time given (the panel runs on without it)
    std::optional<uint16_t> serve;   // --serve PORT: the web panel
    double speed = 1.0;               // --speed: simulated seconds per wall-clock second (panel)
    bool quiet = false;
    bool help = false;
    std::string help_topic;           // --help TOPIC (help_topics()); empty: the options by task
    bool version = false;
    double phase_deg = 30.0, amplitude = 1000.0, offset = 2048.0, noise = 0.0;
    uint64_t seed = 1;
    std::optional<std::array<uint16_t, 4>> codes;
    std::optional<std::string> input;
    uint16_t pa2 = 2048;
    std::vector<SwitchPress> switches;
    std::vector<BoardFault> faults;
    std::optional<std::string> vcd, json, profile;
    std::vector<std::string> vcd_signals;                   // empty: the trace's default set
    std::optional<std::pair<double, double>> vcd_window;    // seconds
    std::optional<std::string> vcd_timescale;               // the trace's default without it
    std::vector<PeekRequest> peeks;
    std::vector<SymbolRequest> symbols;
    std::vector<SymbolRequest> trace_symbols;   // --trace-symbol
    CycleTiming timing = CycleTiming::Flash;
    bool idle_skip = true;
    CoreKind core = default_core_kind();
    std::vector<std::string> fail_on;     // check kinds (run/checks.h)

    // Modes besides a plain run: at most one.
    std::vector<std::string> scenarios;   // --scenario FILE...
    std::optional<std::string> junit;
    bool live = false;
    struct Sweep {
        double from, to, step;
        std::vector<double> phases;   // FROM, FROM + STEP, ... up to TO: the points it runs
    };
    std::optional<Sweep> sweep;
    unsigned jobs = 0;                    // 0: one per core
    std::string sweep_out;                // empty: default_sweep_out()
    double lcd_power_ms = 2.0;   // the display's power-on, ms before the chip's reset is released
    bool sensor_given = false;                 // a sensor option was given (with --snapshot: it takes over)
    std::optional<std::string> snapshot;       // --snapshot FILE: a plain run starts from the board in it
    std::optional<std::string> snapshot_out;   // --snapshot-out FILE: the board at the end of the run
    debug::DebugOptions debug;
};

// Throws UsageError with a one-line message naming what was wrong.
Options parse_options(int argc, const char* const* argv);
// The options grouped by task, or with a topic the long text on it.
std::string help_text(std::string_view topic = {});
const std::vector<std::string_view>& help_topics();
// The firmware image built beside this program (../firmware/kestrel.elf from its folder), or
// build/firmware/kestrel.elf from the current folder when there is none.
std::string default_elf();
// build/sweep beside this program's build folder (where the panel looks for the last sweep), or build/sweep from
// the current folder.
std::string default_sweep_out();
// The sensor options as one set of settings, the --input file read (once); throws std::invalid_argument for
// bad settings or a waveform file that cannot be read.
SensorSettings sensor_settings(const Options& o);

class Outputs;
// Claims on `outputs` every file the options ask to write (and the display's frames on standard output), after
// the files the run reads (the image, the waveform, the scenarios), which no output may overwrite. Throws
// OutputClash (exit 2) for two outputs on one file.
void claim_outputs(const Options& o, Outputs& outputs);
// --sweep's two files: PREFIX.csv and PREFIX.svg.
std::string sweep_csv_path(const Options& o);
std::string sweep_svg_path(const Options& o);

}  // namespace ksim

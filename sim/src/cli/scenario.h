#pragma once
// Scenario files: a bench session in YAML -- sensor settings, switch actions, waits for the display and
// expectations on it, on globals and registers -- run on the virtual board, for CI. The format is in
// scenario_help().
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "run/commands.h"
#include "run/session.h"
#include "cli/text_pattern.h"
#include "trace/outputs.h"
#include "trace/report.h"

namespace ksim {

// A malformed scenario file: the message starts with FILE:LINE.
struct ScenarioError : std::runtime_error { using std::runtime_error::runtime_error; };

enum class CompareOp : uint8_t { Eq, Ne, Lt, Le, Gt, Ge };
bool compare(double a, CompareOp op, double b);   // false when either is NaN, but for !=
std::string_view op_text(CompareOp op);           // "<", ...

// What a display step looks for in a line: a regular expression, or the last number on the line compared
// with a value or within a tolerance of it.
struct LcdTest {
    enum class Kind : uint8_t { Match, Compare, Near };
    Kind kind = Kind::Match;
    std::string pattern;
    TextPattern re;
    CompareOp op = CompareOp::Eq;
    double value = 0;    // Compare: the value; Near: the centre
    double within = 0;   // Near
    bool holds(std::string_view line) const;
};

// A step is a board command (run/commands.h: press, hold, release, sensor -- written `set` too --, poke, reset,
// ...) or one of the scenario's own: waits and expectations.
struct ScenarioStep {
    enum class Kind : uint8_t { Command, Wait, WaitLcd, ExpectLcd, WaitSymbol, ExpectSymbol, ExpectPeek, ExpectNoViolations };
    Kind kind = Kind::Wait;
    int line = 0;             // in the file, from 1
    std::string text;         // as written
    Invocation command;       // Command
    double seconds = 0;       // wait; wait-lcd, wait-symbol: timeout (infinity: the scenario's limit)
    int lcd_line = 0;         // 1 or 2; 0: either
    LcdTest lcd;
    std::string symbol;
    SymbolRequest::Type type = SymbolRequest::Type::U32;
    uint32_t addr = 0;
    CompareOp op = CompareOp::Eq;
    double value = 0;
};

struct Scenario {
    std::string file;
    std::string name;
    double time_s = 10;        // simulated seconds at most
    std::optional<Invocation> sensor;   // the `sensor:` keys, set before reset
    // `from:` "booted" (the board past reset and its first window, made once per suite for each sensor: the
    // steps keep the times of a run from reset), a snapshot file's path (relative to the scenario's folder made
    // absolute: the steps begin at its time), or empty: from reset.
    std::string from;
    int from_line = 0;
    std::vector<ScenarioStep> steps;
};

// The boards scenarios with `from:` start from: a booted board made once per run of a suite for each sensor
// setting, and each snapshot file read once.
class ScenarioStarts {
public:
    ScenarioStarts(const ElfImage& image, const Session::Config& base) : image_(image), base_(base) {}
    // The snapshot the scenario starts from; nullptr from reset (and for a board that does not boot within
    // kBootLimit s). Throws ScenarioError naming the file and line of `from:`.
    const BoardSnapshot* start_of(const Scenario& s);
    // Simulated seconds a board may take to finish its first window.
    static constexpr double kBootLimit = 2.0;

private:
    const ElfImage& image_;
    const Session::Config& base_;
    std::vector<std::pair<SensorSettings, std::optional<BoardSnapshot>>> booted_;
    std::vector<std::pair<std::string, BoardSnapshot>> files_;
};

// Runs `session` (just reset) past its first window: to the first display frame that settles after the firmware
// finished it. False when that does not come within `limit` seconds.
bool boot(Session& session, double limit);

// Limits of a scenario file.
inline constexpr std::size_t kMaxScenarioBytes = 1 << 20;
inline constexpr std::size_t kMaxScenarioSteps = 100'000;

// Reads the file once (pipes and /dev/stdin work) and parses it. Throws ScenarioError naming the file, for an
// unreadable, oversized or malformed file, unknown or repeated keys, bad values or regular expressions.
Scenario load_scenario(const std::string& path);
// The same on text already read; `path` names it in errors and is where waveform files are found from.
Scenario parse_scenario(std::string_view text, const std::string& path);
// Symbols the scenario names that the image lacks: ScenarioError with the step's line.
void check_symbols(const Scenario& s, const ElfImage& image);

struct ScenarioResult {
    enum class Outcome : uint8_t { Passed, Failed, Fault, Malformed, Unwritable };
    std::string file, name;
    Outcome outcome = Outcome::Passed;
    std::string type;   // of a failure or error in JUnit: step, fail-on, sensor; fault, malformed, output
    std::vector<std::string> failures;   // one line each: FILE:LINE: step N (TEXT) at t = ... s: what was seen
    size_t steps_run = 0, steps = 0;
    double sim_seconds = 0, host_seconds = 0;
    bool unwritten = false;              // an output of its own failed after the run
    bool passed() const { return outcome == Outcome::Passed; }
    // JUnit's <error> rather than <failure>: the scenario could not be judged.
    bool error() const { return outcome == Outcome::Fault || outcome == Outcome::Malformed || outcome == Outcome::Unwritable; }
};

struct Options;
// Where a scenario's own outputs go: the options' paths with the file's stem in them (cli/run_outputs.h), on
// the run's Outputs, where they were claimed.
struct ScenarioOutputs {
    const Options& options;
    Outputs& outputs;
};

// Runs one scenario on a fresh board set up from `base` and the scenario's sensor keys; `fail_on` kinds found
// at its end fail it too. With `files`, its traces and report are written (an output that cannot be opened
// makes it an error case of type "output", not run).
// A scenario with `from:` starts from `starts` (its own, made for it alone, when null).
ScenarioResult run_scenario(const Scenario& s, const ElfImage& image, const Session::Config& base,
                            const std::vector<std::string>& fail_on, const ScenarioOutputs* files = nullptr,
                            ScenarioStarts* starts = nullptr);

// Loads and runs every --scenario file of `opt` in order, each on a fresh board, each with its own outputs; a
// malformed file is reported (its line on standard error) and the others still run. Prints one line per
// scenario and per failure, writes --junit if given. The files are claimed on `outputs`, which keeps a failure to
// write one. Exit status: 1 a firmware faulted, else 3 a step failed, else 2 a file was malformed or an output
// could not be opened, else 0.
int run_scenarios(const Options& opt, const ElfImage& image, const Session::Config& base, Outputs& outputs);

// JUnit XML: one test case per scenario file, its classname the file's stem.
void write_junit(std::ostream& out, const std::vector<ScenarioResult>& results);

// The stem a file's outputs and JUnit class are named by: "switch_limits" for "tests/switch_limits.yaml".
std::string scenario_stem(const std::string& file);

std::string_view scenario_help();

}  // namespace ksim

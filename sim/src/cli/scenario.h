#pragma once
// Scenario files: a bench session in YAML -- sensor settings, switch actions, waits for the display and
// expectations on it, on globals and registers -- run on the virtual board, for CI. The format is in
// scenario_help().
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "run/session.h"
#include "cli/text_pattern.h"
#include "trace/report.h"

namespace ksim {

// A malformed scenario file: the message starts with FILE:LINE.
struct ScenarioError : std::runtime_error { using std::runtime_error::runtime_error; };

enum class CompareOp : uint8_t { Eq, Ne, Lt, Le, Gt, Ge };

// Sensor keys a scenario gives (`sensor:` or `set:`); what is not given stays as it was.
struct SensorPatch {
    std::optional<double> phase, amplitude, offset, noise;
    std::optional<uint64_t> seed;
    std::optional<std::array<uint16_t, 4>> codes;
    std::optional<std::string> input;   // resolved against the scenario's folder
    std::optional<uint16_t> pa2;
    // Sine keys switch back from codes or a waveform file; codes and input replace each other.
    void apply(SensorSettings& s) const;
};

struct ScenarioStep {
    enum class Kind : uint8_t {
        Wait, Hold, Release, Press, WaitLcd, ExpectLcd, ExpectSymbol, ExpectPeek, Set, ExpectNoViolations, Poke
    };
    Kind kind = Kind::Wait;
    int line = 0;             // in the file, from 1
    std::string text;         // as written
    double seconds = 0;       // wait; press: for; wait-lcd: timeout (infinity: the scenario's limit)
    unsigned pin = 0;         // hold, release, press
    int lcd_line = 0;         // 1 or 2; 0: either
    std::string pattern;
    TextPattern re;
    std::string symbol;
    SymbolRequest::Type type = SymbolRequest::Type::U32;
    uint32_t addr = 0;
    CompareOp op = CompareOp::Eq;
    double value = 0;
    SensorPatch sensor;
};

struct Scenario {
    std::string file;
    std::string name;
    double time_s = 10;        // simulated seconds at most
    SensorPatch sensor;
    std::vector<ScenarioStep> steps;
};

// Throws ScenarioError for an unreadable or malformed file, unknown keys, bad values or regular expressions.
Scenario load_scenario(const std::string& path);
// Symbols the scenario names that the image lacks: ScenarioError with the step's line.
void check_symbols(const Scenario& s, const ElfImage& image);

struct ScenarioResult {
    std::string file, name;
    bool passed = false;
    bool fault = false;                  // the firmware faulted
    std::vector<std::string> failures;   // one line each: FILE:LINE: step N (TEXT) at t = ... s: what was seen
    size_t steps_run = 0;
    double sim_seconds = 0, host_seconds = 0;
};

// Runs one scenario on a fresh board set up from `base` and the scenario's sensor keys; `fail_on` kinds found
// at its end fail it too.
ScenarioResult run_scenario(const Scenario& s, const ElfImage& image, const Session::Config& base,
                            const std::vector<std::string>& fail_on);

// Runs every scenario, prints one line per scenario and per failure, writes `junit` if given. Exit status:
// 0 all passed, 1 a firmware fault, 2 the JUnit file could not be written, 3 a step failed.
int run_scenarios(const std::vector<Scenario>& scenarios, const ElfImage& image, const Session::Config& base,
                  const std::vector<std::string>& fail_on, const std::optional<std::string>& junit);

// JUnit XML: one test case per scenario. Throws std::runtime_error when the file cannot be written.
void write_junit(const std::string& path, const std::vector<ScenarioResult>& results);

std::string_view scenario_help();

}  // namespace ksim

#pragma once
// Scenario files: a bench session in YAML -- sensor settings, switch actions, waits for the display and
// expectations on it, on globals and registers -- run on the virtual board, for CI. The format is in
// scenario_help().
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

// A step is a board command (run/commands.h: press, hold, release, sensor -- written `set` too --, poke, reset,
// ...) or one of the scenario's own: waits and expectations.
struct ScenarioStep {
    enum class Kind : uint8_t { Command, Wait, WaitLcd, ExpectLcd, ExpectSymbol, ExpectPeek, ExpectNoViolations };
    Kind kind = Kind::Wait;
    int line = 0;             // in the file, from 1
    std::string text;         // as written
    Invocation command;       // Command
    double seconds = 0;       // wait; wait-lcd: timeout (infinity: the scenario's limit)
    int lcd_line = 0;         // 1 or 2; 0: either
    std::string pattern;
    TextPattern re;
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

// Runs every scenario, prints one line per scenario and per failure, writes `junit` if given (claimed on
// `outputs`, which keeps a failure to write it). Exit status: 0 all passed, 1 a firmware fault, 2 the JUnit file
// could not be written, 3 a step failed.
int run_scenarios(const std::vector<Scenario>& scenarios, const ElfImage& image, const Session::Config& base,
                  const std::vector<std::string>& fail_on, const std::optional<std::string>& junit, Outputs& outputs);

// JUnit XML: one test case per scenario.
void write_junit(std::ostream& out, const std::vector<ScenarioResult>& results);

std::string_view scenario_help();

}  // namespace ksim

#pragma once
// Board commands: what a user does to the board while it runs, or asks of it, from any front end. Each command
// is one row of the table in commands.cpp: its name, its arguments with their types and ranges, its action on
// the session and one line of help. The scenario steps, the debugger's monitor, the panel's API and the live
// keys are adapters over the table: each turns its own syntax into raw arguments and calls parse_command() and
// run_command(), so that a command's checks and messages are the same everywhere, and a new row is a new
// monitor command, scenario step and panel request at once.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "run/session.h"

namespace ksim {

// A bad command or argument, or one that cannot act now: one line, naming the argument. `key`: the keyed
// argument it is about, if any (a front end that knows where each key was written can point at it).
struct CommandError : std::runtime_error {
    explicit CommandError(const std::string& what, std::string about = {}) : std::runtime_error(what), key(std::move(about)) {}
    std::string key;
};

enum class ArgType : uint8_t {
    Switch,    // S370..S373
    Seconds,   // simulated seconds, above 0 and at most 3600
    Number,    // a finite decimal number within [lo, hi]
    Whole,     // an unsigned integer within [lo, hi], decimal or 0x hexadecimal
    Codes,     // four ADC codes "A,B,C,D"
    Path,      // a waveform file, read when the command is checked; only front ends that may name files take it
    Symbol,    // a global of the firmware image
    Choice,    // one of the words of `choices`, separated by '|'
    Name,      // a name of the user's: 1 to 32 letters, digits, '_', '-' or '.'
};

struct ArgSpec {
    std::string_view name;
    ArgType type;
    std::string_view help;
    bool required = true;
    double lo = 0, hi = 0;
    std::string_view choices = {};
};

// Where a command comes from: only a command line or a scenario file may name files.
enum class Origin : uint8_t { Trusted, Remote };

// An argument as a front end wrote it: an untyped word (a monitor word, a YAML scalar), or a typed JSON value.
struct RawArg {
    enum class Form : uint8_t { Word, Number, String, Other };
    Form form = Form::Word;
    std::string text;
};

struct CommandSpec;

// A command with its arguments checked, ready to run.
struct Invocation {
    struct Value {
        double number = 0;
        uint64_t whole = 0;   // Whole; the pin of a Switch
        std::string text;     // Path, Symbol, Choice
        std::array<uint16_t, 4> codes{};
        std::shared_ptr<const WaveformSensor> waveform;   // Path: the waveform file, read once
    };
    const CommandSpec* spec = nullptr;
    std::vector<std::optional<Value>> values;   // by argument, in the row's order

    std::string_view name() const;
    const Value* get(std::string_view arg) const;
};

// What a command does to the board. An input changes it at the current simulated time, as a user's hand on the
// bench would: a recorded span of the run (run/timeline.h) keeps it and gives it again when it runs that time
// over. A jump puts the whole board at another point (a kept snapshot): what was recorded no longer leads there.
enum class Effect : uint8_t { Reads, Input, Jump };

struct CommandSpec {
    std::string_view name;
    std::span<const ArgSpec> args;
    std::string_view help;
    // What it does; returns the reply a front end may show. Throws CommandError when it cannot act now.
    std::string (*run)(Session& session, const Invocation& inv);
    // Checks across arguments, once they are parsed; throws CommandError. May be null.
    void (*check)(const Invocation& inv) = nullptr;
    bool needs_an_argument = false;   // all arguments optional, at least one given
    Effect effect = Effect::Reads;
};

// The rows, and one by name (nullptr if none).
std::span<const CommandSpec> board_commands();
const CommandSpec* find_command(std::string_view name);

// Checks the arguments: `positional` in the row's order, then `keyed` by name. Throws CommandError.
Invocation parse_command(const CommandSpec& spec, const std::vector<RawArg>& positional,
                         const std::vector<std::pair<std::string, RawArg>>& keyed, Origin origin);
// Runs it at the session's current simulated time; the reply, or CommandError. An input or a jump that acted is
// then passed to the session's on_input.
std::string run_command(Session& session, const Invocation& inv);

// "  press NAME FOR         close ..." one line per command, for a front end's help.
std::string command_help(std::string_view indent = "  ");
// The argument spec of one sensor setting ("phase", "noise", ...), for the command line's own checks.
const ArgSpec& sensor_arg(std::string_view name);
// One value checked as `spec` says; `what` names it in the message. Throws CommandError.
Invocation::Value check_arg(const ArgSpec& spec, const RawArg& raw, Origin origin, std::string_view what);

}  // namespace ksim

/*
 * Defines the board commands once, as a table of argument specs and actions, and carries a command
 * from raw arguments to its reply text. parse_command() turns positional and keyed arguments into
 * typed values through check_arg() and runs the command's own check, all before the session is
 * touched. run_command() then calls the action and, for commands that are more than a query, tells
 * the session's on_input hook. Refusals travel as CommandError from either stage. The actions read
 * their required values without testing for them, so an Invocation has to come through
 * parse_command() first.
 */
#include "run/commands.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>

#include "chip/stm32f407_map.h"
#include "image/source_map.h"
#include "util/state.h"
#include "util/text.h"

namespace ksim {

namespace {

constexpr double kMaxSeconds = 3600;

// Formats into a fixed buffer: text beyond 199 characters is cut off, which is why messages that
// carry names of unbounded length are joined as strings instead. The arguments go through C
// varargs, so their types must match the format exactly (hence the casts to unsigned long long for
// %llu), and strings are passed as c_str() of temporaries that live until the call ends.
std::string fmt(const char* format, auto... v)
{
    char b[200];
    std::snprintf(b, sizeof b, format, v...);
    return b;
}

std::string number_text(double v) { return fmt("%g", v); }

[[noreturn]] void fail(const std::string& what) { throw CommandError(what); }

// ---- Actions ------------------------------------------------------------------------------------------------

std::string time_now(Session& s, const Invocation&)
{
    const Board& b = s.board();
    return fmt("t = %.9f s, cycle %llu, core clock %.3f MHz", s.now(), static_cast<unsigned long long>(b.chip.clock.now()),
               static_cast<double>(b.chip.clock.hz()) / 1e6);
}

std::string lcd(Session& s, const Invocation&)
{
    const auto lines = s.board().lcd.lines();
    return "|" + lines[0] + "|\n|" + lines[1] + "|";
}

// For a Switch argument check_arg() has already turned the name into a pin number and stored it in
// `whole`.
unsigned pin_of(const Invocation& inv) { return static_cast<unsigned>(inv.get("name")->whole); }

std::string press(Session& s, const Invocation& inv)
{
    const unsigned pin = pin_of(inv);
    // The time is read before the switch is pressed, so both times in the reply count from the
    // same moment: at 1.5 s with 0.2 s given, it closes at 1.5 and opens at 1.7.
    const double now = s.now(), seconds = inv.get("for")->number;
    s.press(pin, seconds);
    return fmt("%s closes at t = %.6f s, opens at t = %.6f s", std::string(switch_name(pin)).c_str(), now, now + seconds);
}

std::string hold(Session& s, const Invocation& inv)
{
    s.set_switch(pin_of(inv), true);
    return fmt("%s closes at t = %.6f s", std::string(switch_name(pin_of(inv))).c_str(), s.now());
}

std::string release(Session& s, const Invocation& inv)
{
    s.set_switch(pin_of(inv), false);
    return fmt("%s opens at t = %.6f s", std::string(switch_name(pin_of(inv))).c_str(), s.now());
}

// Only std::invalid_argument, a refused setting, becomes a command error; other exceptions pass
// through unchanged.
void apply_sensor(Session& s, const SensorSettings& next)
{
    try {
        s.set_sensor(next);
    } catch (const std::invalid_argument& e) {
        fail(std::string("sensor: ") + e.what());
    }
}

std::string phase(Session& s, const Invocation& inv)
{
    // Works on a copy of the settings, so a refusal here leaves the session's own as they were.
    // Unlike `sensor phase=...`, this command does not switch back from codes or a waveform file
    // but refuses.
    SensorSettings next = s.sensor();
    if (!s.sensor_settable() || next.codes || next.input)
        fail("phase: the sensor on PA1 is not the sine sensor (codes or a waveform file given)");
    next.phase = inv.get("deg")->number;
    apply_sensor(s, next);
    return fmt("sensor phase %.3f degrees from t = %.6f s", next.phase, s.now());
}

// Sine keys switch back from codes or a waveform file; codes and a waveform file replace each other.
std::string sensor(Session& s, const Invocation& inv)
{
    SensorSettings next = s.sensor();
    // pa2 is not among the sine keys: setting it alone leaves the present source on PA1 in place.
    const bool sine = inv.get("phase") || inv.get("amplitude") || inv.get("offset") || inv.get("noise") || inv.get("seed");
    if (sine) {
        next.codes.reset();
        next.input.reset();
    }
    if (const auto* v = inv.get("phase")) next.phase = v->number;
    if (const auto* v = inv.get("amplitude")) next.amplitude = v->number;
    if (const auto* v = inv.get("offset")) next.offset = v->number;
    if (const auto* v = inv.get("noise")) next.noise = v->number;
    if (const auto* v = inv.get("seed")) next.seed = v->whole;
    // Codes and input are applied after the sine keys have cleared both, so they win when given
    // together: with phase=10 and codes, the phase is stored but the fixed codes drive the sensor.
    if (const auto* v = inv.get("codes")) {
        next.codes = v->codes;
        next.input.reset();
    }
    if (const auto* v = inv.get("input")) {
        next.input = v->waveform;
        next.codes.reset();
    }
    if (const auto* v = inv.get("pa2")) next.pa2 = static_cast<uint16_t>(v->whole);
    apply_sensor(s, next);
    const std::string what = next.codes ? "fixed codes" : next.input ? "waveform " + quote(next.input->source())
                                                                     : fmt("sine at %.3f degrees", next.phase);
    return "sensor: " + what + fmt(" from t = %.6f s", s.now());
}

// Without this check the waveform would win silently, since sensor() applies input last and clears
// the codes.
void sensor_check(const Invocation& inv)
{
    if (inv.get("codes") && inv.get("input")) fail("codes and input exclude each other");
}

std::string reset(Session& s, const Invocation&)
{
    s.reset();
    return fmt("chip and CPU reset at t = %.6f s: the core starts again from its reset vector", s.now());
}

std::string fault(Session& s, const Invocation&)
{
    const auto& f = s.fault();
    if (!f) return "no firmware fault";
    std::string text = s.fault_line(*f);
    // Read with peek, so that asking about a fault does not act as a bus access of the firmware.
    // The registers are left out of the reply unless both can be read.
    const auto cfsr = s.board().chip.bus.peek(0xE000'ED28, 4), hfsr = s.board().chip.bus.peek(0xE000'ED2C, 4);
    if (cfsr && hfsr) text += fmt("; CFSR 0x%08x, HFSR 0x%08x", *cfsr, *hfsr);
    return text + "\n" + SourceMap(s.image()).where(f->pc);
}

// A missing type means u32. The last case needs no comparison because check_arg() lets only the
// three listed words through.
enum class PokeType : uint8_t { U32, I32, F32 };
PokeType poke_type(const Invocation& inv)
{
    const auto* t = inv.get("type");
    if (!t || t->text == "u32") return PokeType::U32;
    return t->text == "i32" ? PokeType::I32 : PokeType::F32;
}

// Runs at parse time and guards the casts in poke(), as converting a double outside the integer's
// range is undefined. The trunc comparison refuses fractions and NaN, and the bounds refuse
// infinities; f32 takes them all. So 1.5 fits f32 alone, and -1 fits i32 and f32 but not u32.
void poke_check(const Invocation& inv)
{
    const double v = inv.get("value")->number;
    const PokeType t = poke_type(inv);
    const bool fits = t == PokeType::F32 ||
                      (v == std::trunc(v) && (t == PokeType::U32 ? v >= 0 && v <= 4294967295.0
                                                                  : v >= -2147483648.0 && v <= 2147483647.0));
    if (!fits) fail("value: does not fit the type");
}

std::string poke(Session& s, const Invocation& inv)
{
    const std::string& name = inv.get("name")->text;
    const ElfSymbol* sym = s.image().symbol(name);
    if (!sym) fail("no symbol " + quote(name) + " in the image");
    // Flash is programmed through its interface, not written by a debugger (gdb's memory writes refuse it too).
    const auto addr = static_cast<uint32_t>(sym->value);
    const auto& map = stm32f407::kMemory;
    if (map.flash.contains(addr, 4) || map.boot_alias.contains(addr, 4))
        fail(name + " at " + hex32(addr) + " is in flash, which poke does not write");
    const double v = inv.get("value")->number;
    uint32_t raw = 0;
    switch (poke_type(inv)) {
    case PokeType::F32: raw = std::bit_cast<uint32_t>(static_cast<float>(v)); break;
    // The step through int32_t keeps the two's complement pattern: -1 becomes 0xFFFFFFFF. A direct
    // cast of a negative double to uint32_t would be undefined. The f32 case copies the bits
    // instead, so 1.0 becomes 0x3F800000.
    case PokeType::I32: raw = static_cast<uint32_t>(static_cast<int32_t>(v)); break;
    case PokeType::U32: raw = static_cast<uint32_t>(v); break;
    }
    if (!s.board().cpu().write(sym->value, &raw, 4)) fail("cannot write " + name);
    return name + " = " + hex32(raw);
}

// Keeps or restores the snapshot named NAME; a core that takes none is refused with the reason.
bool by_name(Session& s, const char* what, bool (Session::*act)(const std::string&), const std::string& name)
{
    try {
        return (s.*act)(name);
    } catch (const StateError& e) {
        fail(std::string(what) + ": " + e.what());
    }
}

std::string snapshot(Session& s, const Invocation& inv)
{
    const std::string& name = inv.get("name")->text;
    if (!by_name(s, "snapshot", &Session::keep_snapshot, name))
        fail(fmt("snapshot: %zu snapshots are kept already; this one is not", Session::kKeptSnapshots));
    return fmt("snapshot %s of the board at t = %.6f s", quote(name).c_str(), s.now());
}

std::string restore(Session& s, const Invocation& inv)
{
    const std::string& name = inv.get("name")->text;
    if (!by_name(s, "restore", &Session::restore_kept, name))
        fail("restore: no snapshot " + quote(name) + " (snapshot NAME keeps one)");
    // The time is read after the restore, which moves the board's clock too, so the reply shows
    // the snapshot's time and not the time at which the command was given.
    return fmt("board restored to snapshot %s at t = %.6f s", quote(name).c_str(), s.now());
}

// ---- The table ----------------------------------------------------------------------------------------------

constexpr ArgSpec kSwitch[] = {{"name", ArgType::Switch, "S370..S373"}};
constexpr ArgSpec kPress[] = {{"name", ArgType::Switch, "S370..S373"},
                              {"for", ArgType::Seconds, "seconds until it opens"}};
constexpr ArgSpec kPhase[] = {{"deg", ArgType::Number, "degrees", true, -90, 90}};
// The ranges live here alone: check_arg() enforces them for the command, and sensor_arg() hands
// out the same entries. Each key is optional, so it is needs_an_argument in the command table that
// refuses a bare `sensor`.
constexpr ArgSpec kSensor[] = {
    {"phase", ArgType::Number, "degrees", false, -90, 90},
    {"amplitude", ArgType::Number, "codes", false, 0, 4095},
    {"offset", ArgType::Number, "codes", false, 0, 4095},
    {"noise", ArgType::Number, "codes rms", false, 0, 2000},
    {"seed", ArgType::Whole, "of the noise generator", false},
    {"codes", ArgType::Codes, "A,B,C,D by quarter index", false},
    {"input", ArgType::Path, "waveform file", false},
    {"pa2", ArgType::Whole, "code on PA2", false, 0, 4095},
};
// The infinite range at both ends is what makes check_arg() accept infinities and NaN for the
// value; poke_check() then refuses them for the integer types.
constexpr ArgSpec kPoke[] = {{"name", ArgType::Symbol, "a global of the image"},
                             {"value", ArgType::Number, "", true, -kInf, kInf},
                             {"type", ArgType::Choice, "", false, 0, 0, "u32|i32|f32"}};
constexpr ArgSpec kName[] = {{"name", ArgType::Name, "a name of your own"}};

constexpr Effect kInput = Effect::Input;
// After the help text come the action, the extra check, whether at least one argument must be
// given, and the effect. The effect decides whether run_command() reports the command to on_input,
// so a new command that changes the board must state one.
const CommandSpec kCommands[] = {
    {"time", {}, "simulated time (seconds and core cycles)", time_now},
    {"lcd", {}, "the two lines of the display", lcd},
    {"press", kPress, "close switch NAME now, open it FOR seconds later", press, nullptr, false, kInput},
    {"hold", kSwitch, "close switch NAME until released", hold, nullptr, false, kInput},
    {"release", kSwitch, "open switch NAME", release, nullptr, false, kInput},
    {"phase", kPhase, "phase of the sine sensor on PA1 from now on (-90..90)", phase, nullptr, false, kInput},
    {"sensor", kSensor, "sensor settings from now on: phase, amplitude, offset, noise, seed, codes, input, pa2", sensor,
     sensor_check, true, kInput},
    {"reset", {}, "chip and CPU reset: the core starts again from its reset vector", reset, nullptr, false, kInput},
    {"fault", {}, "what the last firmware fault was", fault},
    {"poke", kPoke, "write VALUE to the global NAME (TYPE u32, i32 or f32), as a debugger would", poke, poke_check,
     false, kInput},
    {"snapshot", kName, "keep the whole board as it is now under NAME (in memory)", snapshot},
    {"restore", kName, "put the whole board back as snapshot NAME kept it, its time with it", restore, nullptr, false,
     Effect::Jump},
};

std::string upper(std::string_view s)
{
    std::string o(s);
    for (char& c : o)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return o;
}

}  // namespace

std::string_view Invocation::name() const { return spec ? spec->name : std::string_view{}; }

// Returns null both for an argument that was not given and for a name the command does not have,
// so a misspelt name in an action looks like an absent argument. The values are parallel to
// spec->args, and the pointer is good only as long as this Invocation's values stay in place.
const Invocation::Value* Invocation::get(std::string_view arg) const
{
    for (size_t i = 0; spec && i < spec->args.size(); ++i)
        if (spec->args[i].name == arg) return values[i] ? &*values[i] : nullptr;
    return nullptr;
}

std::span<const CommandSpec> board_commands() { return kCommands; }

const CommandSpec* find_command(std::string_view name)
{
    for (const auto& c : kCommands)
        if (c.name == name) return &c;
    return nullptr;
}

// The name is expected to be one of kSensor's; another one is an error in the calling code and
// throws std::logic_error instead of a CommandError.
const ArgSpec& sensor_arg(std::string_view name)
{
    for (const auto& a : kSensor)
        if (a.name == name) return a;
    throw std::logic_error("no sensor setting " + std::string(name));
}

// The spec's type decides which field of the Value is filled: `whole` for Switch and Whole,
// `number` for Seconds and Number, `codes` for Codes, `waveform` and `text` for Path, and `text`
// for the rest. Actions read that field without looking at the type, so changing an argument's
// type in a table means changing its action too. `what_` is the name that messages give the
// argument.
Invocation::Value check_arg(const ArgSpec& spec, const RawArg& raw, Origin origin, std::string_view what_)
{
    const std::string what(what_);
    using F = RawArg::Form;
    Invocation::Value v;
    // A Word suits text and numbers alike. A String is refused where a number is wanted, and a
    // Number where text is wanted.
    const bool textual = raw.form == F::Word || raw.form == F::String;
    switch (spec.type) {
    case ArgType::Switch:
        if (!textual) fail(what + " must be S370, S371, S372 or S373");
        try {
            v.whole = switch_pin(raw.text);
        } catch (const std::invalid_argument& e) {
            fail(e.what());
        }
        break;
    case ArgType::Seconds: {
        if (raw.form != F::Word && raw.form != F::Number) fail(what + " must be a number");
        const auto d = parse_decimal(raw.text);
        // Written as !(d > 0) so that a NaN would be refused along with zero and negative times.
        // Exactly 3600 is still accepted.
        if (!d || !(*d > 0) || *d > kMaxSeconds)
            fail(what + ": " + quote(raw.text) + " is not a time above 0 and at most 3600 s");
        v.number = *d;
        break;
    }
    case ArgType::Number: {
        if (raw.form != F::Word && raw.form != F::Number) fail(what + " must be a number");
        std::optional<double> d = parse_decimal(raw.text);
        // Infinities and NaN where the range allows them, as YAML and JSON write them.
        if (!d && std::isinf(spec.lo) && std::isinf(spec.hi)) d = parse_non_finite(raw.text);
        if (!d) fail(what + ": " + quote(raw.text) + " is not a number");
        // NaN compares false with both bounds and passes, which lets poke write one to an f32.
        if (*d < spec.lo || *d > spec.hi) fail(what + " must lie in " + number_text(spec.lo) + ".." + number_text(spec.hi));
        v.number = *d;
        break;
    }
    case ArgType::Whole: {
        if (raw.form != F::Word && raw.form != F::Number) fail(what + " must be a whole number");
        // Only the upper bound is used: pa2 with 0..4095 gives 4095, while a spec whose hi is not
        // above lo allows the full 64-bit range. A lower bound above zero would not be enforced
        // here.
        const uint64_t max = spec.hi > spec.lo ? static_cast<uint64_t>(spec.hi) : std::numeric_limits<uint64_t>::max();
        const auto n = parse_unsigned(raw.text, max, true);
        if (!n) fail(what + ": " + quote(raw.text) + " is not a whole number up to " + std::to_string(max));
        v.whole = *n;
        break;
    }
    case ArgType::Codes:
        if (!textual) fail(what + " must be a string \"A,B,C,D\"");
        try {
            v.codes = parse_codes(raw.text);
        } catch (const std::invalid_argument& e) {
            fail(e.what());
        }
        break;
    case ArgType::Path:
        // The origin is tested before the file is opened, so a command from elsewhere causes no
        // file access and its error text does not tell whether the file exists.
        if (origin != Origin::Trusted) fail(what + ": files are not named from here");
        if (!textual) fail(what + " must be a file name");
        try {
            // The waveform is loaded while parsing, so a file that cannot be read fails the
            // command before the sensor changes.
            v.waveform = load_waveform(raw.text);
        } catch (const std::exception& e) {
            fail(what + ": " + e.what());
        }
        v.text = raw.text;
        break;
    case ArgType::Symbol:
        if (!textual || raw.text.empty()) fail(what + " must name a global of the image");
        v.text = raw.text;
        break;
    case ArgType::Name: {
        const auto ok = [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                   c == '.';
        };
        // The 32-character limit also keeps the snapshot and restore replies well inside fmt()'s
        // buffer.
        if (!textual || raw.text.empty() || raw.text.size() > 32 ||
            !std::all_of(raw.text.begin(), raw.text.end(), ok))
            fail(what + ": " + quote(raw.text, 40) + " is not a name (1 to 32 letters, digits, '_', '-', '.')");
        v.text = raw.text;
        break;
    }
    case ArgType::Choice: {
        if (!textual) fail(what + " must be one of " + std::string(spec.choices));
        std::string_view rest = spec.choices;
        bool found = false;
        std::string list;
        // Compares whole words between the bars, so "u3" does not match, and builds the message's
        // list on the way: "u32|i32|f32" becomes "u32, i32 or f32", the last word being the one
        // with no bar after it.
        while (!rest.empty()) {
            const auto bar = rest.find('|');
            const std::string_view word = rest.substr(0, bar);
            found = found || word == raw.text;
            if (!list.empty()) list.append(bar == std::string_view::npos ? " or " : ", ");
            list.append(word);
            rest = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
        }
        if (!found) fail(what + ": " + quote(raw.text) + " is not " + list);
        v.text = raw.text;
        break;
    }
    }
    return v;
}

// Positional arguments fill the slots from the left, then keyed ones fill theirs by name. Both
// share the same slots, so `press S370 0.1` with a further for=0.2 is refused as given twice.
// Errors about one keyed argument carry its key, which lets the caller point at it.
Invocation parse_command(const CommandSpec& spec, const std::vector<RawArg>& positional,
                         const std::vector<std::pair<std::string, RawArg>>& keyed, Origin origin)
{
    Invocation inv;
    inv.spec = &spec;
    inv.values.resize(spec.args.size());
    const std::string name(spec.name);
    // Must come before the loop below, which indexes the specs by position.
    if (positional.size() > spec.args.size())
        fail(name + " takes " + (spec.args.empty() ? "no argument" : "at most " + std::to_string(spec.args.size()) +
                                                                        " arguments"));
    for (size_t i = 0; i < positional.size(); ++i)
        inv.values[i] = check_arg(spec.args[i], positional[i], origin, spec.args[i].name);
    for (const auto& [key, raw] : keyed) {
        size_t i = 0;
        while (i < spec.args.size() && spec.args[i].name != key) ++i;
        if (i == spec.args.size()) {
            std::string list;
            for (const auto& a : spec.args) {
                if (!list.empty()) list.append(", ");
                list.append(a.name);
            }
            std::string why = "unknown key " + quote(key, 32);
            why.append(" in ").append(name).append(" (").append(list.empty() ? "none" : list).append(")");
            throw CommandError(why, key);
        }
        if (inv.values[i]) throw CommandError(std::string(name).append(": ").append(key).append(" given twice"), key);
        try {
            inv.values[i] = check_arg(spec.args[i], raw, origin, key);
        } catch (const CommandError& e) {
            // Thrown again with the key attached, since check_arg() knows only the text to put in
            // the message.
            throw CommandError(e.what(), key);
        }
    }
    bool any = false;
    for (size_t i = 0; i < spec.args.size(); ++i) {
        any = any || inv.values[i];
        if (spec.args[i].required && !inv.values[i]) fail(name + " needs '" + std::string(spec.args[i].name) + "'");
    }
    if (spec.needs_an_argument && !any) fail(name + ": nothing to set");
    // Runs last, when every required value is known to be present: poke_check() uses its value
    // without testing for it.
    if (spec.check) spec.check(inv);
    return inv;
}

// The hook is called only after the action has returned, so a command that throws is not reported
// as input. It may be empty. A restore is reported too, as its effect is Jump and not Reads.
std::string run_command(Session& session, const Invocation& inv)
{
    std::string reply = inv.spec->run(session, inv);
    if (inv.spec->effect != Effect::Reads && session.on_input) session.on_input(inv);
    return reply;
}

std::string command_help(std::string_view indent)
{
    std::string out;
    for (const auto& c : kCommands) {
        std::string form(c.name);
        if (c.needs_an_argument) form += " KEY=VALUE...";
        else
            for (const auto& a : c.args) {
                form.append(a.required ? " " : " [").append(upper(a.name));
                if (!a.required) form.append("]");
            }
        out += std::string(indent) + form;
        // The help texts start 21 characters after the indent: "time" gets 17 spaces. A form of 21
        // or more, such as "poke NAME VALUE [TYPE]" with 22, gets two spaces and pushes its help
        // text to the right.
        out += form.size() < 21 ? std::string(21 - form.size(), ' ') : "  ";
        out += std::string(c.help) + "\n";
    }
    return out;
}

}  // namespace ksim

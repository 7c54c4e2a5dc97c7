/*
 * Turns the command line into one Options value and derives from it the sensor settings, the
 * output claims and the help text. parse_options takes the words one by one, checking each value
 * on its own, and after the last word checks the combinations, since those depend on the complete
 * set; a refusal leaves as a UsageError that names the option. The modes an option works in are
 * data in one table, matched against the list of options given. The help is joined from one
 * function per section, and lists that other modules own, such as check kinds, faults and
 * diagnostics, are fetched from them.
 */
#include "cli/options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "board/sensor.h"
#include "run/checks.h"
#include "cli/run_outputs.h"
#include "run/commands.h"
#include "cli/scenario.h"
#include "run/session.h"
#include "trace/diag_kinds.h"
#include "trace/outputs.h"
#include "trace/pin_trace.h"
#include "util/text.h"

namespace ksim {

namespace {
double number(const std::string& opt, const std::string& v)
{
    const auto d = parse_decimal(v);
    if (!d) throw UsageError(opt + ": " + quote(v) + " is not a number");
    return *d;
}

// The limit is inclusive. Callers cast the result to narrower types, so max has to fit the target:
// 4095 and 65535 for a uint16_t, 1024 for the job count.
uint64_t unsigned_number(const std::string& opt, const std::string& v, uint64_t max)
{
    const auto n = parse_unsigned(v, max, true);
    if (!n) throw UsageError(opt + ": " + quote(v) + " is not an unsigned number up to " + std::to_string(max));
    return *n;
}

// A sensor setting with the limits the board command `sensor` puts on it, as the panel and scenarios take it.
double sensor_value(const std::string& opt, const std::string& v, std::string_view key)
{
    try {
        return check_arg(sensor_arg(key), RawArg{RawArg::Form::Word, v}, Origin::Trusted, opt).number;
    } catch (const CommandError& e) {
        // Rethrown as the error type the other option checks use; the text already carries the
        // option, which was passed as the context.
        throw UsageError(e.what());
    }
}

unsigned pin_of(const std::string& name)
{
    try {
        return switch_pin(name);
    } catch (const std::invalid_argument& e) {
        throw UsageError(e.what());
    }
}

// The modes of kestrel-sim, and where each option works: an option given in a mode it does not work in is
// refused, never ignored. Options not listed work in every mode.
enum Mode : unsigned { kPlain = 1, kScenario = 2, kLive = 4, kServe = 8, kSweep = 16, kSnapshot = 32 };
// The modes are single bits, so one row holds a set of them and a single AND tells whether the
// current mode is in it.
struct OptionModes {
    std::string_view option;
    unsigned modes;
    std::string_view why = {};   // what the mode does instead, if it says more than the list of modes
};
// Why an option refuses a run from a snapshot.
constexpr std::string_view kFromReset = "it covers the run from reset, which a run from a snapshot has not seen";
constexpr unsigned kEveryRun = kPlain | kScenario | kLive | kServe | kSnapshot;   // all but the sweep, which sets the sensor
// Names are matched as parse_options records them: the long form, without any =value. A new option
// with limits needs a row here, because one without a row is accepted in every mode.
constexpr OptionModes kOptionModes[] = {
    {"--time", kPlain | kLive | kServe | kSnapshot, "a scenario file sets its own time, the sweep runs each phase 0.45 s"},
    {"--speed", kLive | kServe},
    {"--phase", kEveryRun, "the sweep sets the phase"},
    {"--codes", kEveryRun, "the sweep runs the sine sensor"},
    {"--input", kEveryRun, "the sweep runs the sine sensor"},
    {"--json", kPlain | kScenario | kSnapshot},
    {"--vcd", kPlain | kScenario | kSnapshot},
    {"--vcd-signals", kPlain | kScenario | kSnapshot},
    {"--vcd-window", kPlain | kScenario | kSnapshot},
    {"--vcd-timescale", kPlain | kScenario | kSnapshot},
    {"--profile", kPlain | kScenario, kFromReset},
    {"--peek", kPlain | kScenario | kSnapshot},
    {"--symbol", kPlain | kScenario | kSnapshot},
    {"--trace-symbol", kPlain | kScenario, kFromReset},
    {"--gdb", kPlain, kFromReset},
    {"--trace-periph", kPlain | kScenario, kFromReset},
    {"--trace-insn", kPlain | kScenario, kFromReset},
    {"--trace-window", kPlain | kScenario, kFromReset},
    {"--coverage", kPlain | kScenario, kFromReset},
    {"--fail-on", kPlain | kScenario | kSnapshot},
    {"--junit", kScenario},
    {"--snapshot", kSnapshot, "a scenario file starts from one with from:"},
    {"--snapshot-out", kPlain | kSnapshot},
    {"--jobs", kSweep},
    {"--sweep-out", kSweep},
};

// Joins the names with commas and a final "or": the bits of --speed give "--live or --serve",
// those of --peek "a plain run, --scenario or a run from --snapshot".
std::string mode_names(unsigned modes)
{
    static constexpr std::pair<Mode, std::string_view> kNames[] = {
        {kPlain, "a plain run"}, {kScenario, "--scenario"}, {kLive, "--live"}, {kServe, "--serve"}, {kSweep, "--sweep"},
        {kSnapshot, "a run from --snapshot"}};
    std::vector<std::string_view> names;
    for (const auto& [m, name] : kNames)
        if (modes & m) names.push_back(name);
    std::string out;
    for (size_t i = 0; i < names.size(); ++i)
        out.append(i == 0 ? "" : i + 1 == names.size() ? " or " : ", ").append(names[i]);
    return out;
}

// Throws for the first option given that the mode does not support and returns quietly if there is
// none. `given` holds names already accepted by the parser, so a name without a row is simply an
// option without limits.
void check_modes(const std::vector<std::string>& given, Mode mode)
{
    for (const auto& a : given)
        for (const auto& m : kOptionModes) {
            // Passes over rows of other options and rows whose set includes the current mode; what
            // gets beyond this line is a refusal.
            if (m.option != a || (m.modes & mode)) continue;
            // A plain run has no option of its own to blame, so the message names what is missing:
            // "--speed needs --live or --serve".
            if (mode == kPlain) throw UsageError(a + " needs " + mode_names(m.modes));
            // The reason about the run from reset holds just for a snapshot run. Elsewhere it
            // would mislead, so --profile with --live gets the list of modes without it.
            const std::string_view why = m.why == kFromReset && mode != kSnapshot ? std::string_view() : m.why;
            throw UsageError(a + " does not work with " + mode_names(mode) + " (only in " + mode_names(m.modes) +
                             (why.empty() ? "" : "; " + std::string(why)) + ")");
        }
}

// The phases a sweep runs, FROM + k STEP up to TO, built here once: the point limit is on this list. A STEP too
// small to move the phase on would never reach TO.
std::vector<double> sweep_phases(double from, double to, double step, const std::string& text)
{
    // A list of exactly 10000 phases passes. The test comes before the push, so a tiny STEP cannot
    // grow the list beyond that.
    constexpr size_t kMaxPoints = 10000;
    std::vector<double> phases;
    for (size_t k = 0;; ++k) {
        // Multiplied out from FROM for each point instead of adding STEP repeatedly, so rounding
        // errors do not pile up along the sweep.
        const double p = from + static_cast<double>(k) * step;
        // The small margin keeps the last point when rounding puts it just above TO. In 0:0.3:0.1
        // the point k = 3 comes out as 0.30000000000000004, which a plain comparison with 0.3
        // would drop.
        if (p > to + step * 1e-9) break;
        // STEP is below the spacing of doubles here, so the phase stands still. That is fine if TO
        // has been reached: 10:10:1e-20 gives the single phase 10. Otherwise the sweep could not
        // get to its end.
        if (!phases.empty() && p <= phases.back()) {
            if (phases.back() >= to) break;
            char at[32];
            std::snprintf(at, sizeof at, "%g", phases.back());
            throw UsageError("--sweep: " + quote(text) + ": STEP is too small to move the phase on from " + at);
        }
        if (phases.size() == kMaxPoints) throw UsageError("--sweep: " + quote(text) + " has over 10000 points");
        phases.push_back(p);
    }
    return phases;
}

// N separators give N + 1 parts, empty ones included: "a,,b" has three parts and an empty text has
// one. Callers rely on this to refuse a missing field instead of skipping it.
std::vector<std::string> split(const std::string& v, char sep)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t end = v.find(sep, start);
        // For the last part end is npos; the length is then larger than what remains and substr
        // stops at the end of the text.
        parts.push_back(v.substr(start, end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}
}  // namespace

// Looks from the program's own location, so the working directory does not matter:
// build/host/kestrel-sim finds build/firmware/kestrel.elf. The last resort is a path relative to
// the working directory, returned without a test, so a missing file shows up when the image is
// loaded.
std::string default_elf()
{
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // The error_code overloads report a failure through ec instead of throwing, so a system
    // without /proc falls through to the relative path.
    if (!ec) {
        const auto beside = exe.parent_path().parent_path() / "firmware" / "kestrel.elf";
        if (std::filesystem::exists(beside, ec)) return beside.string();
    }
    return "build/firmware/kestrel.elf";
}

// Throws if the waveform cannot be loaded. No range is tested here, since the parser has done that
// for each value.
SensorSettings sensor_settings(const Options& o)
{
    SensorSettings s;
    s.phase = o.phase_deg;
    s.amplitude = o.amplitude;
    s.offset = o.offset;
    s.noise = o.noise;
    s.seed = o.seed;
    s.codes = o.codes;
    // The file is read on each call, so a second call would find a pipe already drained. Codes and
    // a waveform are not both set, as parse_options refuses the pair.
    if (o.input) s.input = load_waveform(*o.input);
    s.pa2 = o.pa2;
    return s;
}

// sweep_out is a prefix and the extension is appended as it stands: out/a gives out/a.csv and
// out/a.svg.
std::string sweep_csv_path(const Options& o) { return o.sweep_out + ".csv"; }
std::string sweep_svg_path(const Options& o) { return o.sweep_out + ".svg"; }

// Registers what the run reads, then what it will write, each under the option that named it. It
// needs finished Options, since the default ELF and sweep paths are filled in at the end of
// parsing.
void claim_outputs(const Options& o, Outputs& out)
{
    out.input("the ELF image", o.elf);
    if (o.input) out.input("the --input waveform", *o.input);
    for (const auto& s : o.scenarios) out.input("a --scenario file", s);
    if (o.snapshot) out.input("the --snapshot file", *o.snapshot);
    if (o.snapshot_out) out.claim("--snapshot-out", *o.snapshot_out);
    // The display's frames go to standard output in a plain run, unless the report goes there.
    const bool plain = o.scenarios.empty() && !o.live && !o.sweep && !o.serve;
    // An absent --json compares unequal to the "-" text, so without a report the frames do claim
    // standard output.
    if (plain && !o.quiet && o.json != std::string(Outputs::kStdout)) out.claim("the display's frames", "-");
    if (!o.scenarios.empty()) out.claim("the scenarios' results", "-");
    // A plain run's files, or each scenario's own (FILE-STEM.ext).
    std::vector<std::string> stems;
    for (const auto& s : o.scenarios) stems.push_back(scenario_stem(s));
    // A plain run has no scenario, so one empty stem makes the loop below run once for its files.
    if (stems.empty()) stems.emplace_back();
    for (const auto& stem : stems) {
        const RunOutputPaths p = run_output_paths(o, stem);
        if (p.json) out.claim("--json", *p.json);
        if (p.vcd) out.claim("--vcd", *p.vcd);
        // One --profile option stands for three files, so the two with added suffixes are claimed
        // along with FILE itself.
        if (p.profile) out.claim("--profile", *p.profile, {".folded", ".lines"});
        // This trace can be requested without a file of its own, in which case there is nothing to
        // claim.
        if (p.debug.trace_periph && p.debug.trace_periph->file) out.claim("--trace-periph", *p.debug.trace_periph->file);
        if (p.debug.trace_insn) out.claim("--trace-insn", *p.debug.trace_insn);
        if (p.debug.coverage) out.claim("--coverage", *p.debug.coverage);
    }
    if (o.junit) out.claim("--junit", *o.junit);
    if (o.sweep) {
        out.claim("--sweep-out", sweep_csv_path(o));
        out.claim("--sweep-out", sweep_svg_path(o));
    }
}

// build/host/kestrel-sim gives the prefix build/sweep. Unlike default_elf this does not test for
// existence, because the sweep creates the files.
std::string default_sweep_out()
{
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "build/sweep";
    return (exe.parent_path().parent_path() / "sweep").string();
}

// When an option is repeated, a single value is replaced by the later one, while switches, faults,
// peeks, symbols, --fail-on kinds and scenarios add up. --help and --version do not end the parse,
// so a bad option after them is still refused.
Options parse_options(int argc, const char* const* argv)
{
    Options o;
    bool elf_given = false;
    std::vector<std::string> given;   // the options named, for the modes they work in
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // --name=value is the same as --name value.
        std::optional<std::string> inline_value;
        // Splits at the first '=', so --input=a=b has the value "a=b". Words without two leading
        // dashes stay whole, which lets an ELF path contain '='.
        if (a.starts_with("--") && a.find('=') != std::string::npos) {
            inline_value = a.substr(a.find('=') + 1);
            a = a.substr(0, a.find('='));
        }
        // Fetches the value of the current option from either form. Taking the inline value also
        // clears it, and the check at the end of the loop depends on that to notice an option that
        // takes none. Call it once per option, because each call in the separate form uses up a
        // word.
        auto value = [&]() -> std::string {
            if (inline_value) {
                std::string v = std::move(*inline_value);
                inline_value.reset();
                return v;
            }
            if (i + 1 >= argc) throw UsageError(a + " needs a value");
            // The next word is taken even when it begins with a dash, as --phase -30 and --json -
            // need.
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            o.help = true;
            // An optional topic: --help=TOPIC, or the next word when it is not an option.
            if (inline_value || (i + 1 < argc && argv[i + 1][0] != '-')) {
                // A following word without a dash counts as the topic, so an ELF path placed right
                // after --help is refused as an unknown one.
                o.help_topic = value();
                const auto& topics = help_topics();
                if (std::find(topics.begin(), topics.end(), o.help_topic) == topics.end()) {
                    std::string all;
                    for (const auto t : topics) all += (all.empty() ? "" : ", ") + std::string(t);
                    throw UsageError("--help: unknown topic " + quote(o.help_topic) + " (" + all + ")");
                }
            }
        }
        else if (a == "--version") o.version = true;
        else if (a == "--quiet" || a == "-q") o.quiet = true;
        else if (a == "--time") {
            o.time_s = number(a, value());
            if (o.time_s <= 0 || o.time_s > 3600) throw UsageError("--time: must be above 0 and at most 3600 s");
            // Keeps a given time apart from the default: live and served boards go on without a
            // limit unless one was asked for.
            o.time_set = true;
        }
        else if (a == "--phase") o.phase_deg = sensor_value(a, value(), "phase");
        else if (a == "--amplitude") o.amplitude = sensor_value(a, value(), "amplitude");
        else if (a == "--offset") o.offset = sensor_value(a, value(), "offset");
        else if (a == "--noise") o.noise = sensor_value(a, value(), "noise");
        else if (a == "--seed") o.seed = unsigned_number(a, value(), std::numeric_limits<uint64_t>::max());
        else if (a == "--codes") {
            const std::string v = value();
            try {
                o.codes = parse_codes(v);
            } catch (const std::invalid_argument& e) {
                throw UsageError(std::string("--codes: ") + e.what());
            }
        }
        else if (a == "--input") o.input = value();
        else if (a == "--pa2") o.pa2 = static_cast<uint16_t>(unsigned_number(a, value(), 4095));
        else if (a == "--hold") o.switches.push_back({pin_of(value()), 0.0, kInf});
        else if (a == "--press") {
            const std::string v = value();
            const auto at = v.find('@'), colon = v.find(':', at == std::string::npos ? 0 : at);
            if (at == std::string::npos || colon == std::string::npos)
                throw UsageError("--press: " + quote(v) + " is not NAME@T0:T1");
            const double t0 = number("--press", v.substr(at + 1, colon - at - 1));
            const double t1 = number("--press", v.substr(colon + 1));
            if (t0 < 0 || t1 <= t0) throw UsageError("--press: " + quote(v) + " needs 0 <= T0 < T1");
            o.switches.push_back({pin_of(v.substr(0, at)), t0, t1});
        }
        else if (a == "--fault") {
            try {
                o.faults.push_back(parse_fault(value()));
            } catch (const std::invalid_argument& e) {
                throw UsageError(std::string("--fault: ") + e.what());
            }
        }
        else if (a == "--serve") o.serve = static_cast<uint16_t>(unsigned_number(a, value(), 65535));
        else if (a == "--speed") {
            o.speed = number(a, value());
            if (o.speed <= 0 || o.speed > 100) throw UsageError("--speed: must be above 0 and at most 100");
        }
        else if (a == "--vcd") o.vcd = value();
        else if (a == "--vcd-signals") {
            const std::string v = value();
            const auto known = PinTrace::signal_names();
            std::string all;
            for (const auto& k : known) all += (all.empty() ? "" : ", ") + k;
            // A repeated --vcd-signals replaces the earlier list, unlike the options that add up.
            o.vcd_signals.clear();
            for (std::size_t start = 0;;) {
                const auto comma = v.find(',', start);
                // Without a further comma the length is npos and substr takes the rest. An empty
                // name, as in "a,,b", goes through the same lookup as the others.
                const std::string name = v.substr(start, comma == std::string::npos ? comma : comma - start);
                if (std::find(known.begin(), known.end(), name) == known.end())
                    throw UsageError(std::string("--vcd-signals: unknown signal '").append(name).append("' (").append(all).append(")"));
                o.vcd_signals.push_back(name);
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        }
        else if (a == "--vcd-window") {
            // Only the order of the two times is tested here. Whether the window fits a snapshot's
            // time is known once the snapshot is read, so start_from_snapshot tests that.
            const std::string v = value();
            const auto colon = v.find(':');
            if (colon == std::string::npos) throw UsageError("--vcd-window: '" + v + "' is not T0:T1");
            const double t0 = number(a, v.substr(0, colon)), t1 = number(a, v.substr(colon + 1));
            if (t0 < 0 || t1 <= t0) throw UsageError("--vcd-window: '" + v + "' needs 0 <= T0 < T1");
            o.vcd_window = {t0, t1};
        }
        else if (a == "--vcd-timescale") {
            const std::string v = value();
            try {
                // Called for its check alone: the result is dropped and the text is kept as given.
                PinTrace::timescale_picos(v);
            } catch (const std::invalid_argument&) {
                throw UsageError("--vcd-timescale: " + quote(v) + " is not 1, 10 or 100 of s, ms, us, ns or ps");
            }
            o.vcd_timescale = v;
        }
        else if (a == "--json") o.json = value();
        else if (a == "--profile") o.profile = value();
        else if (a == "--peek") {
            const std::string v = value();
            // The text as typed is kept beside the address.
            o.peeks.push_back({v, static_cast<uint32_t>(unsigned_number(a, v, 0xFFFF'FFFF))});
            // A set low bit among the last two means the address is no multiple of 4: 0x20000002
            // is refused, 0x20000004 passes.
            if (o.peeks.back().addr & 3) throw UsageError("--peek: " + quote(v) + " is not word aligned");
        }
        else if (a == "--symbol" || a == "--trace-symbol") {
            // Everything after the first colon is the type, and without a colon the request keeps
            // its default type. Whether the image has the symbol cannot be told yet, since the ELF
            // is loaded after parsing.
            const std::string v = value();
            SymbolRequest s;
            const auto colon = v.find(':');
            s.name = v.substr(0, colon);
            if (colon != std::string::npos) {
                const std::string t = v.substr(colon + 1);
                if (t == "u32") s.type = SymbolRequest::Type::U32;
                else if (t == "i32") s.type = SymbolRequest::Type::I32;
                else if (t == "f32") s.type = SymbolRequest::Type::F32;
                else throw UsageError(a + ": unknown type " + quote(t) + " (u32, i32 or f32)");
            }
            if (s.name.empty()) throw UsageError(a + ": missing name");
            (a == "--symbol" ? o.symbols : o.trace_symbols).push_back(s);
        }
        else if (a == "--cycle-model") {
            const std::string v = value();
            if (v == "ideal") o.timing = CycleTiming::ZeroWait;
            else if (v == "flash") o.timing = CycleTiming::Flash;
            else throw UsageError("--cycle-model: " + quote(v) + " is not 'ideal' or 'flash'");
        }
        else if (a == "--no-idle-skip") o.idle_skip = false;
        else if (a == "--core") {
            const std::string v = value();
            const auto k = parse_core_kind(v);
            if (!k) throw UsageError("--core: " + quote(v) + " is not 'fast', 'unicorn' or 'lockstep'");
            o.core = *k;
        }
        else if (a == "--fail-on") {
            // Kinds from repeated options add up. An unknown kind stops the parse here, so a
            // misspelt check cannot pass by matching nothing.
            for (const auto& k : split(value(), ',')) {
                if (!is_check_kind(k)) throw UsageError("--fail-on: unknown kind '" + k + "' (see --help)");
                o.fail_on.push_back(k);
            }
        }
        else if (a == "--scenario") o.scenarios.push_back(value());
        else if (a == "--junit") o.junit = value();
        else if (a == "--live") o.live = true;
        else if (a == "--sweep") {
            const std::string v = value();
            const auto p = split(v, ':');
            if (p.size() != 3) throw UsageError("--sweep: '" + v + "' is not FROM:TO:STEP");
            Options::Sweep sw{number(a, p[0]), number(a, p[1]), number(a, p[2]), {}};
            // These limits come before the list is built: with TO below FROM, sweep_phases would
            // return no phases at all instead of an error.
            if (sw.step <= 0 || sw.to < sw.from || sw.from < -89.9 || sw.to > 89.9)
                throw UsageError("--sweep: '" + v + "' needs -89.9 <= FROM <= TO <= 89.9 and STEP > 0");
            // Built during parsing, so a sweep with too many points or too small a step is refused
            // before any board runs.
            sw.phases = sweep_phases(sw.from, sw.to, sw.step, v);
            o.sweep = sw;
        }
        else if (a == "--jobs") o.jobs = static_cast<unsigned>(unsigned_number(a, value(), 1024));
        else if (a == "--sweep-out") {
            o.sweep_out = value();
            // An empty prefix is how the end of this function recognises that none was given, so
            // an explicit empty one may not get through.
            if (o.sweep_out.empty()) throw UsageError("--sweep-out: empty path");
        }
        else if (a == "--snapshot") o.snapshot = value();
        else if (a == "--snapshot-out") o.snapshot_out = value();
        else if (a == "--lcd-power-ms") {
            o.lcd_power_ms = number(a, value());
            if (o.lcd_power_ms < 0 || o.lcd_power_ms > 3.6e6)
                throw UsageError("--lcd-power-ms: must be at least 0 and at most 3600000 ms");
        }
        else if ([&] {
                     // Offers the word to the debug module's parser, which draws its value through
                     // the same `value` and so accepts both forms. A true result means it took the
                     // option, and the branch has nothing left to do. This has to stand before the
                     // test for a leading dash, which would call these options unknown.
                     try {
                         return debug::parse_debug_option(a, value, o.debug);
                     } catch (const std::invalid_argument& e) {
                         throw UsageError(e.what());
                     }
                 }()) {}
        else if (!a.empty() && a[0] == '-') throw UsageError("unknown option " + quote(a) + " (see --help)");
        else {
            // elf_given marks the position as taken, so a second path is an error and not a silent
            // replacement.
            if (elf_given) throw UsageError("more than one ELF file given (" + quote(o.elf) + ", " + quote(a) + ")");
            o.elf = a;
            elf_given = true;
        }
        // An inline value still present was not fetched by the option, as in --live=1. Ignoring it
        // would hide a mistake from the user.
        if (inline_value) throw UsageError(a + " takes no value");
        // Recorded once the option has been accepted, in the long form the mode table uses. The
        // short forms -q and -h are left out, which is harmless as neither has a row.
        if (a.starts_with("--")) given.push_back(a);
        // Any of these lets the command line's sensor take over from the one in a snapshot; the
        // flag is handed to inputs_from_now by the plain run.
        for (const char* s : {"--phase", "--amplitude", "--offset", "--noise", "--seed", "--codes", "--input", "--pa2"})
            if (a == s) o.sensor_given = true;
    }
    if (o.codes && o.input) throw UsageError("--codes and --input exclude each other");
    // Each term is a bool that adds 0 or 1, so several --scenario files still count as one mode.
    const int modes = !o.scenarios.empty() + o.live + o.sweep.has_value() + o.serve.has_value();
    if (modes > 1) throw UsageError("--scenario, --live, --sweep and --serve exclude each other");
    // At most one of the first four holds by now, so their order does not matter. --snapshot comes
    // last: together with --live the mode is the live one, and the table then refuses --snapshot
    // there.
    check_modes(given, !o.scenarios.empty() ? kScenario : o.live ? kLive : o.sweep ? kSweep : o.serve ? kServe
                       : o.snapshot ? kSnapshot : kPlain);
    if ((o.snapshot || o.snapshot_out) && o.core != CoreKind::Fast)
        throw UsageError(std::string(o.snapshot ? "--snapshot" : "--snapshot-out") +
                         " needs our own core (--core fast): the " + std::string(to_string(o.core)) + " core takes no snapshots");
    if (!o.scenarios.empty()) {
        // Each scenario writes its own outputs, FILE-STEM.ext after its file's stem.
        if (o.json && *o.json == Outputs::kStdout)
            throw UsageError("--json -: with --scenario each scenario writes a report of its own (--json FILE gives FILE-STEM.json)");
        // True if an output is requested that each scenario writes under its own stem. --junit is
        // not among them, being one file for all scenarios.
        const bool per_scenario = o.json || o.vcd || o.profile || o.debug.trace_insn || o.debug.coverage ||
                                  (o.debug.trace_periph && o.debug.trace_periph->file);
        // Compares each scenario with the ones before it, so each pair is looked at once. This
        // also catches the same file given twice; without such outputs a repeat is allowed.
        for (size_t i = 0; per_scenario && i < o.scenarios.size(); ++i)
            for (size_t j = 0; j < i; ++j)
                if (scenario_stem(o.scenarios[i]) == scenario_stem(o.scenarios[j]))
                    throw UsageError("--scenario " + quote(o.scenarios[j]) + " and " + quote(o.scenarios[i]) + " have one stem " +
                                     quote(scenario_stem(o.scenarios[i])) + ": their outputs would be one file");
    }
    // Defaults that depend on the program's location are worked out just when the user gave
    // nothing.
    if (!elf_given) o.elf = default_elf();
    if (o.sweep && o.sweep_out.empty()) o.sweep_out = default_sweep_out();
    if (!o.vcd && (!o.vcd_signals.empty() || o.vcd_window || o.vcd_timescale))
        throw UsageError("--vcd-signals, --vcd-window and --vcd-timescale need --vcd FILE");
    return o;
}

// parse_options accepts these topics and help_text has to have a branch for each, because a topic
// without one would print the general text. The list is built on the first call and shared
// afterwards, so the reference stays valid.
const std::vector<std::string_view>& help_topics()
{
    static const std::vector<std::string_view> topics = {"sensor", "waveform", "scenario", "checks", "all"};
    return topics;
}

namespace {
// Starts without a blank line because it opens the general help. The sections that follow it begin
// with a line break of their own, which makes the gap between them.
std::string usage_text()
{
    return R"(usage: kestrel-sim [options] [ELF]
       kestrel-sim --scenario FILE [--scenario FILE2 ...] [--junit OUT.xml] [options] [ELF]
       kestrel-sim --live | --serve PORT | --sweep FROM:TO:STEP [options] [ELF]
       kestrel-sim --help [TOPIC] | --version
Runs the firmware image ELF (default: ../firmware/kestrel.elf from this program's folder, as the build puts
it) on the virtual kestrel board: an STM32F407VG with an 8 MHz crystal, an HD44780 2x16 display on PD0-PD3
(DB4-DB7), PD6 (E), PD7 (RS), a sensor on PA1, a level on PA2 and switches S370-S373 on PE3-PE6 (closed = pin
pulled to 3.3 V). Every option also takes its value as --option=value.
More on one subject: kestrel-sim --help TOPIC, TOPIC one of sensor (its timing), waveform (the --input file),
scenario (the --scenario file), checks (the --fail-on kinds) or all. The manual: README.md and docs/ in the
source tree.

run:
  --time S             simulated seconds to run (default 2)
  --quiet              do not draw the display in the terminal (it shows settled frames: the display's content
                       once it changed and no write followed for 1 ms; on standard error with --json -)
  --cycle-model M      'flash' (default): flash wait states as FLASH_ACR sets them, prefetch and caches off;
                       'ideal': the Cortex-M4's instruction timings with zero wait states
  --no-idle-skip       execute provably idle loops instead of skipping to the next event (same results)
  --core C             'fast' (default): the board's own core, interrupts taken between instructions;
                       'unicorn': Unicorn runs the instructions, interrupts are taken between its blocks;
                       'lockstep': both, Unicorn driving the board and the fast core checked against it at
                       every block (a divergence ends the run as a fault, exit 1)
  --help [TOPIC]       this text, or the long text on TOPIC
  --version            the program's version and the commit it was built from
)";
}

std::string sensor_text()
{
    return R"(
sensor on PA1 (one of; kestrel-sim --help sensor for its timing):
  --phase DEG          sine sensor: offset + amplitude * sin(2 pi t / T + phase) (default 30; -90..90)
  --amplitude CODES    (default 1000; 0..4095)
  --offset CODES       (default 2048; 0..4095)
  --noise CODES        gaussian noise, rms, added per sample (default 0; 0..2000)
  --seed N             seed of the noise generator (default 1)
  --codes A,B,C,D      PA1 holds code A while TIM4's counter (the quarter index) is 0, B while it is 1, ...
  --input FILE         waveform file (kestrel-sim --help waveform), read once (a pipe works), at most 32 MiB
  --pa2 CODE           level on PA2 (ADC2, converted and never read by the firmware; default 2048)
  Phase 0 means the sine crosses the offset upwards as PB8 rises. The converter samples 25-32 timer ticks
  after each quarter begins, so the result reads about 0.7 degrees more than the phase set.
)";
}

// Printed by itself as the topic "sensor", hence no leading line break; help_text adds one when it
// joins the long texts.
std::string sensor_timing_text()
{
    return R"(sensor timing:
  The sensor follows the excitation on PB8 as the pin toggles. T is PB8's period between its last two rising
  edges, and t = 0 where the square wave's fundamental crosses upwards: PB8's rising edge at 50 % duty (in
  general the middle of the high half minus T/4). Until PB8 has made one full period, and whenever it has not
  changed for a whole period, there is no excitation: the sine sensor gives its offset (plus noise) and a
  'period' waveform its mean over one period. The firmware's PB8 is high in quarters 0 and 1 and first rises
  as the second group begins. The converter samples at the end of its sampling phase: TIM1 CC1's rising edge
  at the start of each quarter triggers ADC1, the conversion starts at the first ADC clock edge after it and
  samples for 3 ADC clocks (ADC clock 21 MHz: 8 ticks of TIM1 each), so the sample is taken 25-32 ticks
  (0.15-0.19 us) after the quarter begins, about 0.7 degrees of the excitation period after t = 0; samples
  taken right at each quarter's start would give the ratio (r0 - r2) / (r1 - r3) = tan(phase). Phase 0 means
  the sine crosses the offset upwards as PB8 rises. --codes files its codes by the quarter index (TIM4's
  counter) whatever PB8 does. Codes are rounded to the nearest integer and clamped to 0..4095.
)";
}

std::string board_text()
{
    return R"(
switches:
  --hold NAME          NAME (S370..S373) closed from the start; repeatable
  --press NAME@T0:T1   NAME closed from T0 to T1 seconds; repeatable

display:
  --lcd-power-ms MS    how long the display has had power when the chip's reset is released (default 2: one
                       supply for both); the controller ignores writes for 10 ms after its supply is up

board faults:
  --fault NAME[@T]     a fault of the board from T seconds of simulated time on (default 0); repeatable; NAME:
)" + [] {
               // The list without its heading line, which the option above stands for, indented under it.
               const std::string_view list = fault_help();
               std::string out;
               // Starts after the first line break. If the list had none, find would give npos,
               // and npos + 1 wraps to 0, so the whole text would be kept.
               for (std::size_t at = list.find('\n') + 1; at < list.size();) {
                   // The bound covers a last line without a line break. For "H\nab\ncd" the first
                   // pass copies "ab\n" from 2 to 4, the second finds no break, ends at 6 and
                   // copies "cd".
                   const std::size_t end = std::min(list.find('\n', at), list.size() - 1);
                   out += "  " + std::string(list.substr(at, end - at + 1));
                   at = end + 1;
               }
               return out;
           }();
}

std::string outputs_text()
{
    return R"(
outputs and traces:
  --vcd FILE           VCD trace of the pins (GTKWave, PulseView, sigrok-cli); by default every pin below as
                       a single-bit signal, which every reader takes whole
  --vcd-signals LIST   comma-separated signals to trace instead, declared in this order whatever the order
                       given: PA8_sync, PB8_excitation, PE8_isr, PD6_lcd_e, PD7_lcd_rs, PD0_db4, PD1_db5,
                       PD2_db6, PD3_db7, PE3_S370, PE4_S371, PE5_S372, PE6_S373, PD12_led, PD13_led,
                       PD14_led, PD15_led, and two vectors: lcd_nibble (DB7-DB4, 4 bits) and PA1_code (the
                       code of each sample the converter takes of PA1, 12 bits); GTKWave shows vectors,
                       sigrok-cli 0.7 and PulseView stop reading the file at their first value
  --vcd-window T0:T1   trace only from T0 to T1 seconds: the file begins at T0 with the levels then; its
                       times stay those of the run
  --vcd-timescale U    the trace's time unit: 1, 10 or 100 of s, ms, us, ns or ps (default 10ns, which
                       sigrok-cli and PulseView load at once; 1ps is exact). Coarser than 1ps each change
                       goes to the nearest unit, but one unit after the change before it if that is nearer
  --json FILE          JSON report ('-' for standard output)
  --peek ADDR          a 32-bit word read at the end (RAM, flash or a peripheral register); repeatable
  --symbol NAME[:T]    a global of the image by its ELF symbol, read at the end, T = u32 (default), i32 or f32;
                       repeatable
  --trace-symbol NAME[:T]  every write the firmware makes to the global NAME, as [seconds, value] pairs in the
                       report's symbols_trace (the first 100000; symbols_trace_more counts the rest); repeatable
  --profile FILE       cycles per function: FILE gets a flat table, FILE.folded collapsed stacks
  --snapshot-out FILE  the whole board at the end of the run, as a snapshot file (our own core only)
  --snapshot FILE      start from the board in a snapshot file instead of reset: the run goes on exactly as
                       the one that made it would have; presses for later apply, those before its time must
                       be as they were; sensor options given take over from its time (else its sensor goes
                       on); refused for another image, a damaged file or options it cannot honour

)" + std::string(debug::debug_help_text());
}

std::string modes_text()
{
    return R"(
modes (at most one; a plain run without them; an option a mode cannot honour is refused with it):
  --scenario FILE      run a scenario file (kestrel-sim --help scenario); repeatable, each on a fresh board
  --junit FILE         with --scenario: JUnit XML, one test case per scenario
  --live               the board at wall-clock pace in this terminal, the display redrawn in place; keys:
                       3/4 toggle S370/S371, 5/6 toggle S372/S373, +/- move the phase by 5 degrees, q quits
  --serve PORT         the board behind a web panel on http://127.0.0.1:PORT/ (0: any free port), at wall-clock
                       pace until interrupted (with --time the board stops there, the panel stays)
  --speed X            simulated seconds per wall-clock second for --live and --serve (default 1, at most 100)
  --sweep FROM:TO:STEP the sine sensor at each phase (degrees), one board per phase in parallel processes;
                       writes PREFIX.csv (phase set, result shown, result from tan, error, phase error) and
                       PREFIX.svg (result against phase with the ideal curve; the phase error)
  --jobs N             with --sweep: processes at once (default: one per core)
  --sweep-out PREFIX   with --sweep: output path without extension (default: sweep in the build folder
                       this program is in, where the panel shows it from)
)";
}

std::string checks_text()
{
    // The kinds' names wrapped under the option, their meaning in --help checks.
    std::string wrapped, line;
    for (const auto& k : check_kinds()) {
        const std::string word = std::string(k.name) + ",";
        // The 1 is the space before the word. A line of 80 characters takes a word of 4, comma
        // included, for a total of 85; a word of 5 starts the next line.
        if (line.size() + word.size() + 1 > 85) {
            wrapped += "                       " + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    // Writes out the last line, which the loop leaves pending, without the comma that follows its
    // final kind.
    if (!line.empty()) wrapped += "                       " + line.substr(0, line.size() - 1) + "\n";
    return R"(
checks and exit status:
  --fail-on KINDS      exit 3 at the end of the run if any of these comma-separated kinds was seen
                       (kestrel-sim --help checks says what each one counts):
)" + wrapped + R"(
numbers: decimal, whole text, no blanks (2, 0.25, -1.5e-3); --peek, --pa2 and --seed also take 0x hexadecimal.

exit status: 0 normal run (every scenario passed), 1 the firmware faulted or locked up, 2 bad options or input
files (one line naming the file, and the line for a scenario) or an output not written whole, 3 a scenario step
failed or --fail-on matched; of several scenarios the worst: 1, else 3, else 2 (a malformed file; the others
still run), else 0.
)";
}

// One line per kind of the report's diagnostics, from the one table of them (trace/diag_kinds.h).
std::string diagnostics_text()
{
    std::string out = "report diagnostics (the `kind` of each entry of --json's diagnostics; its `source` names the "
                      "block):\n";
    for (const auto& k : diagnostic_kinds()) {
        std::string name(k.name);
        // Pads the name to 21 columns so the meanings line up, with at least one space after a
        // longer name: 10 characters become 21, 25 become 26.
        name.resize(std::max<std::size_t>(name.size() + 1, 21), ' ');
        out += "  " + name + std::string(k.meaning) + "\n";
    }
    return out;
}

// Same column layout as diagnostics_text, with the kinds that --fail-on accepts and what each one
// counts.
std::string check_kinds_text()
{
    std::string kinds = "--fail-on kinds (comma-separated; exit 3 at the end of the run if any was seen):\n";
    for (const auto& k : check_kinds()) {
        std::string name(k.name);
        name.resize(std::max<std::size_t>(name.size() + 1, 21), ' ');
        kinds += "  " + name + std::string(k.what) + "\n";
    }
    return kinds;
}
}  // namespace

std::string help_text(std::string_view topic)
{
    // An empty topic is the general help. The sections keep the order of the text: what to run,
    // the sensor, the board, outputs, modes, checks, then the diagnostics of the report.
    if (topic.empty())
        return usage_text() + sensor_text() + board_text() + outputs_text() + modes_text() + checks_text() + "\n" +
               diagnostics_text();
    if (topic == "sensor") return sensor_timing_text();
    if (topic == "waveform") return std::string(WaveformSensor::format_help());
    if (topic == "scenario") return std::string(scenario_help());
    if (topic == "checks") return check_kinds_text();
    // Calls itself with an empty topic for the general part, which ends in the first branch, so
    // the recursion is one level deep. The long texts follow with a line break between them.
    if (topic == "all")
        return help_text({}) + "\n" + sensor_timing_text() + "\n" + std::string(WaveformSensor::format_help()) + "\n" +
               std::string(scenario_help()) + "\n" + check_kinds_text();
    return help_text({});   // parse_options lets no other topic through
}

}  // namespace ksim

// Scenarios run on the board, their results printed and written as JUnit.
#include "cli/scenario.h"

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

#include "cli/options.h"
#include "cli/run_outputs.h"
#include "run/checks.h"
#include "util/text.h"

namespace ksim {

namespace {


std::string fmt_value(double v)
{
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char b[32];
    std::snprintf(b, sizeof b, "%.9g", v);
    return b;
}

std::string quoted_line(const LcdFrame& f, int line)
{
    if (line == 0) return "'" + f.lines[0] + "' / '" + f.lines[1] + "'";
    return "line " + std::to_string(line) + " '" + f.lines[line - 1] + "'";
}

bool frame_matches(const LcdFrame& f, const ScenarioStep& s)
{
    if (s.lcd_line) return s.lcd.holds(f.lines[s.lcd_line - 1]);
    return s.lcd.holds(f.lines[0]) || s.lcd.holds(f.lines[1]);
}

// A global's value as the step reads it; nullopt when it cannot be read.
std::optional<double> symbol_value(Session& ses, const ScenarioStep& st)
{
    const ElfSymbol* sym = ses.image().symbol(st.symbol);
    uint32_t raw = 0;
    if (!sym || !ses.board().cpu().read(static_cast<uint32_t>(sym->value), &raw, 4)) return std::nullopt;
    if (st.type == SymbolRequest::Type::I32) return static_cast<int32_t>(raw);
    if (st.type == SymbolRequest::Type::F32) return std::bit_cast<float>(raw);
    return raw;
}

// Runs the steps; returns an empty string when all passed, else what went wrong (without the step prefix).
class Runner {
public:
    // `from`: the time the board starts at (a snapshot's), 0 from reset.
    Runner(const Scenario& s, Session& session, ScenarioResult& res, double from = 0)
        : s_(s), ses_(session), res_(res), from_(from)
    {
    }

    void run()
    {
        for (size_t i = 0; i < s_.steps.size(); ++i) {
            const ScenarioStep& st = s_.steps[i];
            if (before_ < from_) {   // the steps' time is still before the board's
                if (const std::string why = pass_over(st); !why.empty()) {
                    res_.steps_run = i + 1;
                    res_.outcome = ScenarioResult::Outcome::Malformed;
                    res_.type = "from";
                    char t[48];
                    std::snprintf(t, sizeof t, "%.6f", before_);
                    res_.failures.push_back(escape(s_.file, 400) + ":" + std::to_string(st.line) + ": step " +
                                            std::to_string(i + 1) + " (" + st.text + ") " + why + " at t = " + t +
                                            " s, before the time the scenario starts from (" + fmt_value(from_) +
                                            " s): start it from reset");
                    return;
                }
                std::string failed;
                if (before_ < from_ || resumed(st, failed)) {
                    res_.steps_run = i + 1;
                    if (!failed.empty()) {
                        fail(i, st, failed);
                        return;
                    }
                    continue;
                }
            }
            std::string failed = step(st);
            res_.steps_run = i + 1;
            if (ses_.board().cpu().fault() && failed.empty()) failed = "the firmware faulted";
            if (!failed.empty()) {
                if (const auto& f = ses_.board().cpu().fault()) {
                    res_.outcome = ScenarioResult::Outcome::Fault;
                    res_.type = "fault";
                    failed += " (" + ses_.fault_line(*f) + ")";
                }
                fail(i, st, failed);
                return;
            }
        }
    }

    void fail(size_t index, const ScenarioStep& st, const std::string& what)
    {
        char t[48];
        std::snprintf(t, sizeof t, "%.6f", ses_.now());
        res_.failures.push_back(escape(s_.file, 400) + ":" + std::to_string(st.line) + ": step " + std::to_string(index + 1) +
                                " (" + st.text + ") failed at t = " + t + " s: " + what);
    }

private:
    using K = ScenarioStep::Kind;

    // A step that a run from reset would begin before the board's own time: a wait, or a wait for the display
    // (its frames before then are in the board's history), passes over it as from reset; `before_` moves to
    // where the step would have ended, from_ when that is the board's time or later (the step then goes on
    // from the board). A wait for the display that the board's own frame ends stops where the board was taken
    // (a booted board is taken at the first look after that frame, as such a wait from reset stops). What else
    // would act or end before then cannot be: the reason.
    std::string pass_over(const ScenarioStep& st)
    {
        const double deadline = std::isinf(st.seconds) ? kInf : before_ + st.seconds;
        if (st.kind == K::Wait) {
            if (deadline >= from_) {
                before_ = from_;
                pending_wait_ = deadline;
            } else {
                before_ = deadline;
            }
            return {};
        }
        if (st.kind != K::WaitLcd) return "would act";
        // The latest frame when the step began (blank before the first), then each one after it. The last frame
        // of the history is the one the board's time was taken at: a match there ends the step where the board is.
        const auto& h = ses_.frames().history();
        size_t i = 0;
        while (i < h.size() && h[i].t <= before_) ++i;
        const LcdFrame blank{0, {std::string(16, ' '), std::string(16, ' ')}};
        if (frame_matches(i ? h[i - 1] : blank, st)) return "would end";
        const double until = std::min(deadline, s_.time_s);
        for (; i < h.size() && h[i].t <= until; ++i) {
            if (!frame_matches(h[i], st)) continue;
            if (i + 1 < h.size()) return "would end";   // at a frame before the board's, where it was not stopped
            before_ = from_;
            matched_at_start_ = true;
            return {};
        }
        if (until < from_) return "would fail";
        before_ = from_;
        pending_lcd_ = deadline;
        return {};
    }

    // The rest of a step passed over up to the board's time (pass_over), from there on the board.
    bool resumed(const ScenarioStep& st, std::string& failed)
    {
        if (matched_at_start_) {
            matched_at_start_ = false;
            return true;
        }
        if (pending_wait_) {
            failed = run_to(*pending_wait_);
            pending_wait_.reset();
            return true;
        }
        if (pending_lcd_) {
            const double deadline = *pending_lcd_;
            pending_lcd_.reset();
            failed = wait_lcd(st, false, deadline);
            return true;
        }
        return false;
    }

    // Runs to `t` within the scenario's limit; an error text when the limit or a fault came first.
    std::string run_to(double t)
    {
        const double end = std::min(t, s_.time_s);
        if (ses_.run_until(end) == Session::Stop::Fault) return "the firmware faulted";
        if (t > s_.time_s) return "the scenario's time limit of " + fmt_value(s_.time_s) + " s was reached";
        return {};
    }

    // Runs until `done` holds (empty), the firmware faults, or the step's timeout or the scenario's limit passes
    // ("within T s", "before the scenario's time limit of T s").
    std::string run_while(const ScenarioStep& st, const std::function<bool()>& done, std::optional<double> until = {})
    {
        const double deadline = until ? *until : std::isinf(st.seconds) ? kInf : ses_.now() + st.seconds;
        if (ses_.run_until(std::min(deadline, s_.time_s), done) == Session::Stop::Condition) return {};
        return deadline <= s_.time_s ? "within " + fmt_value(st.seconds) + " s"
                                     : "before the scenario's time limit of " + fmt_value(s_.time_s) + " s";
    }

    std::string symbol_text(const ScenarioStep& st, double v) const
    {
        return st.symbol + " was " + fmt_value(v) + ", not " + std::string(op_text(st.op)) + " " + fmt_value(st.value);
    }

    std::string step(const ScenarioStep& st)
    {
        switch (st.kind) {
        case K::Wait: return run_to(ses_.now() + st.seconds);
        case K::Command:
            try {
                run_command(ses_, st.command);
            } catch (const CommandError& e) {
                return e.what();
            }
            return {};
        case K::ExpectLcd: {
            const LcdFrame& f = ses_.frames().latest();
            if (frame_matches(f, st)) return {};
            return "the display showed " + quoted_line(f, st.lcd_line);
        }
        case K::WaitLcd: return wait_lcd(st, true);
        case K::ExpectSymbol: {
            const auto v = symbol_value(ses_, st);
            if (!v) return "cannot read " + st.symbol;
            if (compare(*v, st.op, st.value)) return {};
            return symbol_text(st, *v);
        }
        case K::WaitSymbol: {
            std::optional<double> v = symbol_value(ses_, st);
            if (!v) return "cannot read " + st.symbol;
            const std::string why = run_while(st, [&] {
                v = symbol_value(ses_, st);
                return v && compare(*v, st.op, st.value);
            });
            if (why.empty()) return {};
            if (ses_.board().cpu().fault()) return "the firmware faulted";
            if (!v) return "cannot read " + st.symbol;
            return st.symbol + " not " + std::string(op_text(st.op)) + " " + fmt_value(st.value) + " " + why + " (last " +
                   fmt_value(*v) + ")";
        }
        case K::ExpectPeek: {
            const std::optional<uint32_t> v = ses_.peek(st.addr);
            if (!v) return "nothing to read at " + hex32(st.addr);
            if (compare(*v, st.op, st.value)) return {};
            return "the word at " + hex32(st.addr) + " was " + fmt_value(*v) + ", not " + std::string(op_text(st.op)) + " " +
                   fmt_value(st.value);
        }
        case K::ExpectNoViolations: {
            const auto found = findings(ses_, no_violation_kinds());
            if (found.empty()) return {};
            std::string what;
            for (const auto& f : found)
                what += (what.empty() ? "" : "; ") + f.kind + " " + std::to_string(f.count) + " (first: " + f.first + ")";
            return what;
        }
        }
        return "unknown step";
    }

    // The latest settled frame (with `latest`), else each new one, until one matches.
    std::string wait_lcd(const ScenarioStep& st, bool latest, std::optional<double> deadline = {})
    {
        const LcdFrames& frames = ses_.frames();
        if (latest && frame_matches(frames.latest(), st)) return {};
        size_t seen = frames.history().size();
        bool matched = false;
        const std::string why = run_while(st, [&] {
            for (; seen < frames.history().size() && !matched; ++seen) matched = frame_matches(frames.history()[seen], st);
            return matched;
        }, deadline);
        if (why.empty()) return {};
        if (ses_.board().cpu().fault()) return "the firmware faulted";
        return "no frame matched " + why + "; the display showed " + quoted_line(frames.latest(), st.lcd_line);
    }

    const Scenario& s_;
    Session& ses_;
    ScenarioResult& res_;
    const double from_;
    double before_ = 0;                    // where the steps passed over would have ended
    std::optional<double> pending_wait_;   // the end of a wait passed over up to from_
    std::optional<double> pending_lcd_;    // the deadline of a display wait passed over up to from_
    bool matched_at_start_ = false;        // a display wait matched the frame of from_
};

std::string xml_escape(std::string_view s)
{
    std::string o;
    for (char c : s) {
        switch (c) {
        case '&': o += "&amp;"; break;
        case '<': o += "&lt;"; break;
        case '>': o += "&gt;"; break;
        case '"': o += "&quot;"; break;
        case '\'': o += "&apos;"; break;
        default:
            // Control characters other than tab and newline are not allowed in XML 1.0.
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') o += ' ';
            else o += c;
        }
    }
    return o;
}

// A file that could not be loaded, as a result of its own.
ScenarioResult malformed(const std::string& file, const std::string& why)
{
    ScenarioResult r;
    r.file = file;
    r.name = scenario_stem(file);
    r.outcome = ScenarioResult::Outcome::Malformed;
    r.type = "malformed";
    r.failures.push_back(why);
    return r;
}

}  // namespace

// Stops where a scenario's first step waiting from reset for that frame stops: at the first look after it settled.
bool boot(Session& session, double limit)
{
    size_t frames = 0;
    return session.run_until(limit, [&] {
        const size_t now = session.frames().history().size();
        const bool settled = now > frames;
        frames = now;
        return settled && session.status().windows >= 1;
    }) == Session::Stop::Condition;
}

const BoardSnapshot* ScenarioStarts::start_of(const Scenario& s)
{
    if (s.from.empty()) return nullptr;
    const std::string where = escape(s.file, 400) + ":" + std::to_string(s.from_line) + ": from: ";
    if (s.from == "booted") {
        Session session(image_, base_);
        try {
            if (s.sensor) run_command(session, *s.sensor);
        } catch (const CommandError&) {
            return nullptr;   // the scenario reports its sensor itself
        }
        for (const auto& [sensor, snap] : booted_)
            if (same_settings(sensor, session.sensor())) return snap ? &*snap : nullptr;
        session.start();
        std::optional<BoardSnapshot> snap;
        try {
            if (boot(session, kBootLimit)) snap = session.snapshot();
        } catch (const StateError& e) {
            throw ScenarioError(where + e.what());
        }
        booted_.emplace_back(session.sensor(), std::move(snap));
        return booted_.back().second ? &*booted_.back().second : nullptr;
    }
    for (const auto& [path, snap] : files_)
        if (path == s.from) return &snap;
    try {
        files_.emplace_back(s.from, read_snapshot_file(s.from, image_, base_));
    } catch (const std::exception& e) {
        throw ScenarioError(where + quote(s.from, 200) + ": " + e.what());
    }
    return &files_.back().second;
}

ScenarioResult run_scenario(const Scenario& s, const ElfImage& image, const Session::Config& base,
                            const std::vector<std::string>& fail_on, const ScenarioOutputs* files,
                            ScenarioStarts* starts)
{
    const auto host_start = std::chrono::steady_clock::now();
    ScenarioResult res;
    res.file = s.file;
    res.name = s.name;
    res.steps = s.steps.size();
    Session session(image, base);
    std::optional<ScenarioStarts> own_starts;
    if (!starts && !s.from.empty()) starts = &own_starts.emplace(image, base);
    const BoardSnapshot* from = nullptr;
    try {
        from = starts ? starts->start_of(s) : nullptr;
        if (from) session.restore(*from);
    } catch (const std::exception& e) {
        res.outcome = ScenarioResult::Outcome::Malformed;
        res.type = "from";
        res.failures.push_back(e.what());
        return res;
    }
    std::unique_ptr<RunOutputs> outputs;
    const size_t lost_before = files ? files->outputs.failures().size() : 0;   // other scenarios' outputs
    if (files) {
        try {
            outputs = std::make_unique<RunOutputs>(files->options, run_output_paths(files->options, scenario_stem(s.file)),
                                                   session, image, files->outputs);
        } catch (const std::exception& e) {
            res.outcome = ScenarioResult::Outcome::Unwritable;
            res.type = "output";
            res.failures.push_back(escape(s.file, 400) + ": " + e.what());
            return res;
        }
    }
    // A booted board stands in for the start of a run from reset, whose times the steps keep; a snapshot file's
    // board is where its steps begin.
    Runner runner(s, session, res, from && s.from == "booted" ? session.now() : 0.0);
    try {
        if (!from) {
            if (s.sensor) run_command(session, *s.sensor);
            session.start();
        } else {
            // A booted board has the scenario's sensor already; a file's board takes it now, and the presses of
            // the command line from then on.
            if (s.from != "booted") {
                session.inputs_from_now(base, false);
                if (s.sensor) run_command(session, *s.sensor);
            } else {
                session.board().chip.replan_listeners();   // the traces attached after the restore
            }
        }
        runner.run();
    } catch (const CommandError& e) {
        res.type = "sensor";
        res.failures.push_back(escape(s.file, 400) + ": sensor: " + e.what());
    }
    if (outputs && !outputs->finish()) res.unwritten = true;
    if (res.failures.empty()) {
        for (const auto& f : findings(session, fail_on)) {
            res.type = "fail-on";
            res.failures.push_back(escape(s.file, 400) + ": --fail-on " + f.kind + ": " + std::to_string(f.count) +
                                   " found (first: " + f.first + ")");
        }
    } else if (res.type.empty()) {
        res.type = "step";
    }
    if (!res.failures.empty() && res.outcome == ScenarioResult::Outcome::Passed) res.outcome = ScenarioResult::Outcome::Failed;
    if (outputs) {
        // The scenario's own exit status, as a run of it alone would end: an output lost before the report is 2.
        const bool lost = res.unwritten || files->outputs.failures().size() > lost_before;
        const int status = lost ? 2 : res.outcome == ScenarioResult::Outcome::Fault ? 1 : res.passed() ? 0 : 3;
        outputs->write_report(s.time_s, status);
    }
    res.sim_seconds = session.now();
    res.host_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - host_start).count();
    return res;
}

int run_scenarios(const Options& opt, const ElfImage& image, const Session::Config& base, Outputs& outputs)
{
    const std::vector<std::string>& files = opt.scenarios;
    const ScenarioOutputs own{opt, outputs};
    // Every file is read and checked before the first runs, so that its errors come first.
    std::vector<std::optional<Scenario>> loaded;
    std::vector<std::string> errors;
    for (const auto& f : files) {
        try {
            Scenario s = load_scenario(f);
            check_symbols(s, image);
            loaded.emplace_back(std::move(s));
            errors.emplace_back();
        } catch (const ScenarioError& e) {
            loaded.emplace_back();
            errors.emplace_back(e.what());
            std::fprintf(stderr, "kestrel-sim: %s\n", e.what());
        }
    }
    std::vector<ScenarioResult> results;
    ScenarioStarts starts(image, base);   // booted boards, made once for the whole suite
    bool fault = false, failed = false, bad = false;
    for (size_t i = 0; i < files.size(); ++i) {
        if (!loaded[i]) {
            results.push_back(malformed(files[i], errors[i]));
            std::printf("ERROR %s: malformed scenario file\n", escape(files[i], 400).c_str());
            bad = true;
            continue;
        }
        results.push_back(run_scenario(*loaded[i], image, base, opt.fail_on, &own, &starts));
        const ScenarioResult& r = results.back();
        if (r.outcome == ScenarioResult::Outcome::Unwritable) {   // the outputs print why
            std::printf("ERROR %s (%s): its outputs cannot be written\n", escape(r.name, 200).c_str(), escape(r.file, 400).c_str());
            bad = true;
            continue;
        }
        for (const auto& f : r.failures) std::fprintf(stderr, "%s\n", f.c_str());
        const bool cannot = r.outcome == ScenarioResult::Outcome::Malformed;   // its start could not be had
        std::printf("%s %s (%s): %zu of %zu steps, %.3f s simulated\n", r.passed() ? "PASS" : cannot ? "ERROR" : "FAIL",
                    escape(r.name, 200).c_str(), escape(r.file, 400).c_str(), r.steps_run, r.steps, r.sim_seconds);
        bad = bad || r.unwritten || cannot;
        fault = fault || r.outcome == ScenarioResult::Outcome::Fault;
        failed = failed || r.outcome == ScenarioResult::Outcome::Failed;
    }
    std::fflush(stdout);
    if (opt.junit && !outputs.write(*opt.junit, [&](std::ostream& out) { write_junit(out, results); })) return 2;
    return fault ? 1 : failed ? 3 : bad ? 2 : 0;
}

void write_junit(std::ostream& o, const std::vector<ScenarioResult>& results)
{
    size_t failures = 0, errors = 0;
    double host = 0;
    for (const auto& r : results) {
        if (r.error()) ++errors;
        else if (!r.passed()) ++failures;
        host += r.host_seconds;
    }
    char t[32];
    std::snprintf(t, sizeof t, "%.3f", host);
    o << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<testsuites name=\"kestrel-sim\" tests=\"" << results.size() << "\" failures=\"" << failures
      << "\" errors=\"" << errors << "\" time=\"" << t << "\">\n"
      << "  <testsuite name=\"scenarios\" tests=\"" << results.size() << "\" failures=\"" << failures
      << "\" errors=\"" << errors << "\" time=\"" << t << "\">\n";
    for (const auto& r : results) {
        std::snprintf(t, sizeof t, "%.3f", r.host_seconds);
        o << "    <testcase name=\"" << xml_escape(r.name) << "\" classname=\"" << xml_escape(scenario_stem(r.file))
          << "\" time=\"" << t << "\">\n";
        std::string text;
        for (const auto& f : r.failures) text += f + "\n";
        if (!r.passed()) {
            const char* tag = r.error() ? "error" : "failure";
            o << "      <" << tag << " type=\"" << xml_escape(r.type) << "\" message=\""
              << xml_escape(r.failures.empty() ? "" : r.failures.front()) << "\">" << xml_escape(text) << "</" << tag << ">\n";
        }
        if (r.outcome != ScenarioResult::Outcome::Malformed) {
            std::snprintf(t, sizeof t, "%.6f", r.sim_seconds);
            o << "      <system-out>" << r.steps_run << " steps, " << t << " s simulated</system-out>\n";
        }
        o << "    </testcase>\n";
    }
    o << "  </testsuite>\n</testsuites>\n";
}

std::string_view scenario_help()
{
    return R"(scenario files (--scenario FILE, YAML, at most 1 MiB and 100000 steps; each key once):
  name: S371 shortens the period   # shown in results and JUnit (default: the file's name)
  time: 4                          # simulated seconds at most (default 10); a step still waiting then fails
  sensor: {phase: 30}              # phase, amplitude, offset, noise, seed, codes: "3000,3000,1000,1000",
                                   # input: FILE (relative to the scenario's folder), pa2
  from: booted                     # start from a board past reset and its first window, made once per
                                   # suite for each sensor (the results of reset); or a snapshot FILE
                                   # (--snapshot-out), whose time the steps begin at
  steps:                           # run in order from reset; the first failing step ends the scenario
    - wait: 0.5                    # simulated seconds
    - hold: S371                   # closed until released
    - release: S371
    - press: {name: S370, for: 0.3}          # closed for 0.3 s; the next step starts at once
    - wait-lcd: {line: 2, match: 'f\[Hz\]  =  117[1-9][0-9] ', timeout: 2}
                                   # the latest settled frame, else each new one, until one matches
                                   # (ECMAScript regex searched in the 16-character line; no line: either)
    - wait-lcd: {line: 2, op: '<', value: 11650, timeout: 10}   # the last number on the line
    - expect-lcd: {line: 1, near: 1484, within: 6}              # the latest settled frame, now
    - expect-lcd: {line: 1, match: 'Result'}
    - wait-symbol: {name: QuPer, op: '>', value: 3600, timeout: 3}    # checked at least every 10 ms
    - expect-symbol: {name: QuPer, op: '<', value: 3588, type: u32}   # ops == != < <= > >=; u32, i32, f32
    - expect-peek: {addr: 0x4001002C, op: '<', value: 3588}           # a 32-bit word, peeked where the model can
    - set: {phase: 45}             # sensor keys as above; sine keys leave codes and input
    - poke: {name: QuPer, value: 3998, type: u32}   # writes a global in RAM, as a debugger would
    - expect-no-violations         # no display timing violation, unmodelled or clock-off access, timer gap
                                   # or fault so far
  Numbers are decimal (1, -2.5, 1e-3), as on the command line; addr and expect-peek's value may be 0x hex,
  symbol values .inf, -.inf or .nan. A display number is the line's last, with a '-' before it (blanks between
  allowed): 'Result = - 1401 ' is -1401. A wait without timeout runs to the scenario's time.
  Patterns: at most 1000 bytes, 32 nested groups and counts of 1000 (a file's together at most 2000000
  matcher instructions); no back-references, look-around or escapes beyond
  \d \D \w \W \s \S \b \B \f \n \r \t \v \xHH (searched in linear time).
  A failure prints FILE:LINE: step N (TEXT) failed at t = T s: what was seen instead.
  --junit OUT.xml writes one test case per file (classname: the file's stem); a malformed file is an error
  case of its own and the other files still run. Exit status: 1 a firmware faulted, else 3 a step failed,
  else 2 a file was malformed, else 0.
  Outputs per scenario: --json, --vcd, --profile, --coverage, --trace-insn, --trace-periph LIST:FILE write
  FILE-STEM.ext after the scenario file's stem (a device keeps its name); --trace-symbol, --symbol and --peek
  go into each report. Two files with one stem, --json - and --gdb are refused.
)";
}

}  // namespace ksim

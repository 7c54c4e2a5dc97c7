#include "cli/scenario.h"

#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "run/checks.h"

namespace ksim {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Reads one file's YAML and turns its nodes into values, naming FILE:LINE in every error.
class Reader {
public:
    explicit Reader(std::string path) : path_(std::move(path))
    {
        std::ifstream in(path_);
        if (!in) throw ScenarioError(path_ + ": cannot open scenario file");
        for (std::string l; std::getline(in, l);) lines_.push_back(l);
    }
    const std::string& path() const { return path_; }

    int line_of(const YAML::Node& n, int fallback) const { return n.Mark().line >= 0 ? n.Mark().line + 1 : fallback; }
    [[noreturn]] void fail(int line, const std::string& what) const
    {
        throw ScenarioError(path_ + ":" + std::to_string(line) + ": " + what);
    }
    [[noreturn]] void fail(const YAML::Node& n, const std::string& what, int fallback = 1) const
    {
        fail(line_of(n, fallback), what);
    }
    // The source line of a step, without the list dash and surrounding blanks.
    std::string text(int line) const
    {
        if (line < 1 || static_cast<size_t>(line) > lines_.size()) return {};
        std::string t = lines_[line - 1];
        const auto hash = t.find(" #");   // a trailing comment
        if (hash != std::string::npos) t = t.substr(0, hash);
        const auto b = t.find_first_not_of(" \t");
        if (b == std::string::npos) return {};
        t = t.substr(b);
        if (t.starts_with("- ")) t = t.substr(2);
        while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r')) t.pop_back();
        return t;
    }

    void keys(const YAML::Node& map, std::initializer_list<std::string_view> allowed, std::string_view where) const
    {
        if (!map.IsMap()) fail(map, std::string(where) + " must be a map");
        for (const auto& kv : map) {
            const std::string k = kv.first.Scalar();
            bool ok = false;
            for (auto a : allowed) ok = ok || a == k;
            if (!ok) {
                std::string list;
                for (auto a : allowed) list += (list.empty() ? "" : ", ") + std::string(a);
                fail(kv.first, std::string("unknown key '").append(k).append("' in ").append(where).append(" (").append(list).append(")"));
            }
        }
    }
    const YAML::Node need(const YAML::Node& map, const char* key, std::string_view where) const
    {
        const YAML::Node n = map[key];
        if (!n) fail(map, std::string(where) + " needs '" + key + "'");
        return n;
    }
    std::string scalar(const YAML::Node& n, std::string_view what) const
    {
        if (!n.IsScalar()) fail(n, std::string(what) + " must be a single value");
        return n.Scalar();
    }
    double number(const YAML::Node& n, std::string_view what) const
    {
        const std::string v = scalar(n, what);
        if (v == ".inf" || v == "inf" || v == "+.inf") return kInf;
        if (v == "-.inf" || v == "-inf") return -kInf;
        if (v == ".nan" || v == "nan") return std::numeric_limits<double>::quiet_NaN();
        size_t used = 0;
        double d = 0;
        try {
            d = std::stod(v, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        if (v.empty() || used != v.size()) fail(n, std::string(what) + ": '" + v + "' is not a number");
        return d;
    }
    double seconds(const YAML::Node& n, std::string_view what) const
    {
        const double s = number(n, what);
        if (!(s >= 0) || !std::isfinite(s) || s > 3600) fail(n, std::string(what) + ": needs 0 to 3600 seconds");
        return s;
    }
    uint64_t unsigned_number(const YAML::Node& n, std::string_view what, uint64_t max) const
    {
        const std::string v = scalar(n, what);
        std::string_view s = v;
        int base = 10;
        if (s.starts_with("0x") || s.starts_with("0X")) {
            base = 16;
            s.remove_prefix(2);
        }
        uint64_t x = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), x, base);
        if (s.empty() || ec != std::errc() || p != s.data() + s.size() || x > max)
            fail(n, std::string(what) + ": '" + v + "' is not an unsigned number up to " + std::to_string(max));
        return x;
    }

private:
    std::string path_;
    std::vector<std::string> lines_;
};

// A board command's arguments from YAML: a single value is the first argument, a map gives them by name. A
// waveform file is found from the scenario's folder.
Invocation command_args(const Reader& r, const CommandSpec& spec, const YAML::Node& arg, int line)
{
    std::vector<RawArg> positional;
    std::vector<std::pair<std::string, RawArg>> keyed;
    std::vector<std::pair<std::string, int>> lines;   // where each key was written
    if (arg && !arg.IsNull()) {
        if (arg.IsScalar()) {
            positional.push_back({RawArg::Form::Word, arg.Scalar()});
        } else if (arg.IsMap()) {
            for (const auto& kv : arg) {
                const std::string key = kv.first.Scalar();
                std::string value = r.scalar(kv.second, key);
                if (key == "input" && std::filesystem::path(value).is_relative())
                    value = (std::filesystem::path(r.path()).parent_path() / value).string();
                keyed.emplace_back(key, RawArg{RawArg::Form::Word, value});
                lines.emplace_back(key, r.line_of(kv.first, line));
            }
        } else {
            r.fail(arg, std::string(spec.name) + " takes one value or a map of its arguments", line);
        }
    }
    try {
        return parse_command(spec, positional, keyed, Origin::Trusted);
    } catch (const CommandError& e) {
        int at = r.line_of(arg, line);
        for (const auto& [k, l] : lines)
            if (k == e.key) at = l;
        r.fail(at, e.what());
    }
}

CompareOp compare_op(const Reader& r, const YAML::Node& n)
{
    static const std::pair<std::string_view, CompareOp> kOps[] = {
        {"==", CompareOp::Eq}, {"!=", CompareOp::Ne}, {"<", CompareOp::Lt},
        {"<=", CompareOp::Le}, {">", CompareOp::Gt},  {">=", CompareOp::Ge},
    };
    const std::string v = r.scalar(n, "op");
    for (const auto& [name, op] : kOps)
        if (v == name) return op;
    r.fail(n, "op: '" + v + "' is not one of == != < <= > >=");
}

std::string_view op_text(CompareOp op)
{
    switch (op) {
    case CompareOp::Eq: return "==";
    case CompareOp::Ne: return "!=";
    case CompareOp::Lt: return "<";
    case CompareOp::Le: return "<=";
    case CompareOp::Gt: return ">";
    case CompareOp::Ge: return ">=";
    }
    return "?";
}

bool compare(double a, CompareOp op, double b)
{
    switch (op) {
    case CompareOp::Eq: return a == b;
    case CompareOp::Ne: return a != b;
    case CompareOp::Lt: return a < b;
    case CompareOp::Le: return a <= b;
    case CompareOp::Gt: return a > b;
    case CompareOp::Ge: return a >= b;
    }
    return false;
}

void lcd_match(const Reader& r, const YAML::Node& n, ScenarioStep& s, bool timeout)
{
    if (timeout) r.keys(n, {"line", "match", "timeout"}, "wait-lcd");
    else r.keys(n, {"line", "match"}, "expect-lcd");
    if (n["line"]) {
        const uint64_t l = r.unsigned_number(n["line"], "line", 2);
        if (l == 0) r.fail(n["line"], "line: 1 or 2");
        s.lcd_line = static_cast<int>(l);
    }
    s.pattern = r.scalar(r.need(n, "match", timeout ? "wait-lcd" : "expect-lcd"), "match");
    try {
        s.re = TextPattern(s.pattern);
    } catch (const std::invalid_argument& e) {
        r.fail(n["match"], "match: bad regular expression '" + s.pattern + "': " + e.what());
    }
    s.seconds = timeout && n["timeout"] ? r.seconds(n["timeout"], "timeout") : kInf;
}

void comparison(const Reader& r, const YAML::Node& n, ScenarioStep& s)
{
    s.op = compare_op(r, r.need(n, "op", "the step"));
    s.value = r.number(r.need(n, "value", "the step"), "value");
}

ScenarioStep parse_step(const Reader& r, const YAML::Node& n, int fallback_line)
{
    ScenarioStep s;
    s.line = r.line_of(n, fallback_line);
    s.text = r.text(s.line);
    std::string word;
    YAML::Node arg;
    if (n.IsScalar()) {
        word = n.Scalar();
    } else if (n.IsMap() && n.size() == 1) {
        word = n.begin()->first.Scalar();
        arg = n.begin()->second;
    } else {
        r.fail(s.line, "a step is one word or one 'word: argument' pair");
    }
    using K = ScenarioStep::Kind;
    if (const CommandSpec* spec = find_command(word == "set" ? "sensor" : word)) {
        s.kind = K::Command;
        s.command = command_args(r, *spec, arg, s.line);
        return s;
    }
    auto needs_arg = [&] {
        if (!arg || arg.IsNull()) r.fail(s.line, "'" + word + "' needs an argument");
    };
    if (word == "wait") {
        needs_arg();
        s.kind = K::Wait;
        s.seconds = r.seconds(arg, "wait");
    } else if (word == "wait-lcd" || word == "expect-lcd") {
        needs_arg();
        s.kind = word == "wait-lcd" ? K::WaitLcd : K::ExpectLcd;
        lcd_match(r, arg, s, s.kind == K::WaitLcd);
    } else if (word == "expect-symbol") {
        needs_arg();
        s.kind = K::ExpectSymbol;
        r.keys(arg, {"name", "op", "value", "type"}, "expect-symbol");
        s.symbol = r.scalar(r.need(arg, "name", word), "name");
        if (arg["type"]) {
            const std::string t = r.scalar(arg["type"], "type");
            if (t == "u32") s.type = SymbolRequest::Type::U32;
            else if (t == "i32") s.type = SymbolRequest::Type::I32;
            else if (t == "f32") s.type = SymbolRequest::Type::F32;
            else r.fail(arg["type"], "type: '" + t + "' is not u32, i32 or f32");
        }
        comparison(r, arg, s);
    } else if (word == "expect-peek") {
        needs_arg();
        s.kind = K::ExpectPeek;
        r.keys(arg, {"addr", "op", "value"}, "expect-peek");
        const YAML::Node a = r.need(arg, "addr", "expect-peek");
        s.addr = static_cast<uint32_t>(r.unsigned_number(a, "addr", 0xFFFF'FFFF));
        if (s.addr & 3) r.fail(a, "addr: not word aligned");
        comparison(r, arg, s);
    } else if (word == "expect-no-violations") {
        if (arg && !arg.IsNull()) r.fail(s.line, "expect-no-violations takes no argument");
        s.kind = K::ExpectNoViolations;
    } else {
        std::string commands;
        for (const auto& c : board_commands()) commands += ", " + std::string(c.name);
        r.fail(s.line, "unknown step '" + word + "' (wait, wait-lcd, expect-lcd, expect-symbol, expect-peek, " +
                           "expect-no-violations, set" + commands + ")");
    }
    return s;
}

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
    if (s.lcd_line) return s.re.search(f.lines[s.lcd_line - 1]);
    return s.re.search(f.lines[0]) || s.re.search(f.lines[1]);
}

// Runs the steps; returns an empty string when all passed, else what went wrong (without the step prefix).
class Runner {
public:
    Runner(const Scenario& s, Session& session, ScenarioResult& res) : s_(s), ses_(session), res_(res) {}

    void run()
    {
        for (size_t i = 0; i < s_.steps.size(); ++i) {
            const ScenarioStep& st = s_.steps[i];
            std::string failed = step(st);
            res_.steps_run = i + 1;
            if (ses_.board().cpu().fault() && failed.empty()) failed = "the firmware faulted";
            if (!failed.empty()) {
                if (const auto& f = ses_.board().cpu().fault()) {
                    res_.fault = true;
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
        res_.failures.push_back(s_.file + ":" + std::to_string(st.line) + ": step " + std::to_string(index + 1) +
                                " (" + st.text + ") failed at t = " + t + " s: " + what);
    }

private:
    using K = ScenarioStep::Kind;

    // Runs to `t` within the scenario's limit; an error text when the limit or a fault came first.
    std::string run_to(double t)
    {
        const double end = std::min(t, s_.time_s);
        if (ses_.run_until(end) == Session::Stop::Fault) return "the firmware faulted";
        if (t > s_.time_s) return "the scenario's time limit of " + fmt_value(s_.time_s) + " s was reached";
        return {};
    }

    std::string step(const ScenarioStep& st)
    {
        Board& b = ses_.board();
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
        case K::WaitLcd: {
            const LcdFrames& frames = ses_.frames();
            if (frame_matches(frames.latest(), st)) return {};
            size_t seen = frames.history().size();
            bool matched = false;
            const double deadline = std::isinf(st.seconds) ? kInf : ses_.now() + st.seconds;
            const double end = std::min(deadline, s_.time_s);
            const auto stop = ses_.run_until(end, [&] {
                for (; seen < frames.history().size() && !matched; ++seen)
                    matched = frame_matches(frames.history()[seen], st);
                return matched;
            });
            if (matched) return {};
            if (stop == Session::Stop::Fault) return "the firmware faulted";
            std::string why = deadline <= s_.time_s ? "no frame matched within " + fmt_value(st.seconds) + " s"
                                                    : "no frame matched before the scenario's time limit of " +
                                                          fmt_value(s_.time_s) + " s";
            return why + "; the display showed " + quoted_line(frames.latest(), st.lcd_line);
        }
        case K::ExpectSymbol: {
            const ElfSymbol* sym = ses_.image().symbol(st.symbol);
            uint32_t raw = 0;
            if (!sym || !b.cpu().read(static_cast<uint32_t>(sym->value), &raw, 4)) return "cannot read " + st.symbol;
            double v = raw;
            if (st.type == SymbolRequest::Type::I32) v = static_cast<int32_t>(raw);
            if (st.type == SymbolRequest::Type::F32) v = std::bit_cast<float>(raw);
            if (compare(v, st.op, st.value)) return {};
            return st.symbol + " was " + fmt_value(v) + ", not " + std::string(op_text(st.op)) + " " +
                   fmt_value(st.value);
        }
        case K::ExpectPeek: {
            const std::optional<uint32_t> v = ses_.peek(st.addr);
            char a[16];
            std::snprintf(a, sizeof a, "0x%08X", st.addr);
            if (!v) return std::string("nothing to read at ") + a;
            if (compare(*v, st.op, st.value)) return {};
            return std::string("the word at ") + a + " was " + fmt_value(*v) + ", not " + std::string(op_text(st.op)) +
                   " " + fmt_value(st.value);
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

    const Scenario& s_;
    Session& ses_;
    ScenarioResult& res_;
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

}  // namespace

Scenario load_scenario(const std::string& path)
{
    Reader r(path);
    YAML::Node root;
    try {
        root = YAML::LoadFile(path);
    } catch (const YAML::ParserException& e) {
        r.fail(e.mark.line + 1, e.msg);
    } catch (const YAML::Exception& e) {
        throw ScenarioError(path + ": " + e.what());
    }
    if (!root.IsMap()) r.fail(root, "a scenario is a map with name, time, sensor and steps");
    r.keys(root, {"name", "time", "sensor", "steps"}, "a scenario");
    Scenario s;
    s.file = path;
    s.name = root["name"] ? r.scalar(root["name"], "name") : std::filesystem::path(path).stem().string();
    if (root["time"]) {
        s.time_s = r.seconds(root["time"], "time");
        if (s.time_s <= 0) r.fail(root["time"], "time: must be above 0");
    }
    if (root["sensor"] && !(root["sensor"].IsMap() && root["sensor"].size() == 0))
        s.sensor = command_args(r, *find_command("sensor"), root["sensor"], r.line_of(root["sensor"], 1));
    const YAML::Node steps = r.need(root, "steps", "a scenario");
    if (!steps.IsSequence()) r.fail(steps, "steps must be a list");
    int last = r.line_of(steps, 1);
    for (const auto& n : steps) {
        s.steps.push_back(parse_step(r, n, last));
        last = s.steps.back().line;
    }
    return s;
}

void check_symbols(const Scenario& s, const ElfImage& image)
{
    auto check = [&](const ScenarioStep& st, const std::string& name) {
        if (!image.symbol(name))
            throw ScenarioError(s.file + ":" + std::to_string(st.line) + ": no symbol '" + name + "' in the image");
    };
    for (const auto& st : s.steps) {
        if (st.kind == ScenarioStep::Kind::ExpectSymbol) check(st, st.symbol);
        if (st.kind != ScenarioStep::Kind::Command) continue;
        for (size_t i = 0; i < st.command.spec->args.size(); ++i)
            if (st.command.spec->args[i].type == ArgType::Symbol && st.command.values[i]) check(st, st.command.values[i]->text);
    }
}

ScenarioResult run_scenario(const Scenario& s, const ElfImage& image, const Session::Config& base,
                            const std::vector<std::string>& fail_on)
{
    const auto host_start = std::chrono::steady_clock::now();
    ScenarioResult res;
    res.file = s.file;
    res.name = s.name;
    Session session(image, base);
    Runner runner(s, session, res);
    try {
        if (s.sensor) run_command(session, *s.sensor);
        session.start();
        runner.run();
    } catch (const CommandError& e) {
        res.failures.push_back(s.file + ": sensor: " + e.what());
    }
    if (res.failures.empty()) {
        for (const auto& f : findings(session, fail_on))
            res.failures.push_back(s.file + ": --fail-on " + f.kind + ": " + std::to_string(f.count) +
                                   " found (first: " + f.first + ")");
    }
    res.passed = res.failures.empty();
    res.sim_seconds = session.now();
    res.host_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - host_start).count();
    return res;
}

int run_scenarios(const std::vector<Scenario>& scenarios, const ElfImage& image, const Session::Config& base,
                  const std::vector<std::string>& fail_on, const std::optional<std::string>& junit, Outputs& outputs)
{
    std::vector<ScenarioResult> results;
    bool fault = false, failed = false;
    for (const auto& s : scenarios) {
        results.push_back(run_scenario(s, image, base, fail_on));
        const ScenarioResult& r = results.back();
        for (const auto& f : r.failures) std::fprintf(stderr, "%s\n", f.c_str());
        std::printf("%s %s (%s): %zu of %zu steps, %.3f s simulated\n", r.passed ? "PASS" : "FAIL", r.name.c_str(),
                    r.file.c_str(), r.steps_run, s.steps.size(), r.sim_seconds);
        fault = fault || r.fault;
        failed = failed || !r.passed;
    }
    std::fflush(stdout);
    if (junit && !outputs.write(*junit, [&](std::ostream& out) { write_junit(out, results); })) return 2;
    return fault ? 1 : failed ? 3 : 0;
}

void write_junit(std::ostream& o, const std::vector<ScenarioResult>& results)
{
    size_t failures = 0, errors = 0;
    double host = 0;
    for (const auto& r : results) {
        if (r.fault) ++errors;
        else if (!r.passed) ++failures;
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
        o << "    <testcase name=\"" << xml_escape(r.name) << "\" classname=\"" << xml_escape(r.file) << "\" time=\""
          << t << "\">\n";
        std::string text;
        for (const auto& f : r.failures) text += f + "\n";
        if (!r.passed) {
            const char* tag = r.fault ? "error" : "failure";
            o << "      <" << tag << " message=\"" << xml_escape(r.failures.empty() ? "" : r.failures.front())
              << "\">" << xml_escape(text) << "</" << tag << ">\n";
        }
        std::snprintf(t, sizeof t, "%.6f", r.sim_seconds);
        o << "      <system-out>" << r.steps_run << " steps, " << t << " s simulated</system-out>\n";
        o << "    </testcase>\n";
    }
    o << "  </testsuite>\n</testsuites>\n";
}

std::string_view scenario_help()
{
    return R"(scenario files (--scenario FILE, YAML):
  name: S371 shortens the period   # shown in results and JUnit (default: the file's name)
  time: 4                          # simulated seconds at most (default 10); a step still waiting then fails
  sensor: {phase: 30}              # phase, amplitude, offset, noise, seed, codes: "3000,3000,1000,1000",
                                   # input: FILE (relative to the scenario's folder), pa2
  steps:                           # run in order from reset; the first failing step ends the scenario
    - wait: 0.5                    # simulated seconds
    - hold: S371                   # closed until released
    - release: S371
    - press: {name: S370, for: 0.3}          # closed for 0.3 s; the next step starts at once
    - wait-lcd: {line: 2, match: 'f\[Hz\]  =  117[1-9][0-9] ', timeout: 2}
                                   # the latest settled frame, else each new one, until one matches
                                   # (ECMAScript regex searched in the 16-character line; no line: either)
    - expect-lcd: {line: 1, match: 'Result'} # the latest settled frame, now
    - expect-symbol: {name: QuPer, op: '<', value: 3588, type: u32}   # ops == != < <= > >=; u32, i32, f32
    - expect-peek: {addr: 0x4001002C, op: '<', value: 3588}           # a 32-bit word, peeked where the model can
    - set: {phase: 45}             # sensor keys as above; sine keys leave codes and input
    - poke: {name: QuPer, value: 3998, type: u32}   # writes a global of the image, as a debugger would
    - expect-no-violations         # no display timing violation, unmodelled or clock-off access, timer gap
                                   # or fault so far
  A failure prints FILE:LINE: step N (TEXT) failed at t = T s: what was seen instead.
  --junit OUT.xml writes one test case per scenario.
)";
}

}  // namespace ksim

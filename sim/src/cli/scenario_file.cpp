// Scenario files read and checked: YAML to steps, every error naming FILE:LINE.
#include "cli/scenario.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <set>

#include <yaml-cpp/yaml.h>

#include "util/file.h"
#include "util/text.h"

namespace ksim {

namespace {

// Nodes visited when the tree is checked: aliases may repeat a node many times over.
constexpr std::size_t kMaxNodeVisits = 1'000'000;
// The root map is depth 0, the steps list 1, a step 2, its argument map 3 and a value in that map
// 4, so a valid file stays far below this. The bound also limits how deep check_tree recurses.
constexpr int kMaxDepth = 16;
// The compiled patterns of one file together, in matcher instructions: bounds a file's memory and load time
// (a simple pattern is a few dozen; 40 000 of them fit).
constexpr std::size_t kMaxPatternSize = 2'000'000;

// The whole file in one read (util/file.h), at most kMaxScenarioBytes, text only.
std::string read_scenario_file(const std::string& path)
{
    // Declared outside the try so that the NUL check below can use it. The catch turns the
    // reader's std::invalid_argument into the one error type that callers of load_scenario have to
    // handle.
    std::string text;
    try {
        text = read_input_file(path, "scenario file", kMaxScenarioBytes);
    } catch (const std::invalid_argument& e) {
        throw ScenarioError(e.what());
    }
    // The offset in the message counts from 0. A std::string holds NUL bytes like any other, so
    // the search covers the whole file and not only the part before the first one.
    if (const auto nul = text.find('\0'); nul != std::string::npos)
        throw ScenarioError(quote(path, 200) + ": not a text file (a NUL byte at offset " + std::to_string(nul) + ")");
    return text;
}

// The line (from 1) where a second YAML document starts, or 0. yaml-cpp's Load reads the first alone (and
// LoadAll can loop for ever on a stray ','), so the markers are found in the text: at the start of a line,
// "---" after the first document's content or "...", or any content after "...". Inside the root map every
// other line is indented or a key, so no scalar's text is taken for a marker.
int later_document(std::string_view text)
{
    // content: the first document has begun with something other than directives, comments or its
    // marker. started: a "---" was seen. ended: a "..." was seen. For the lines "---", "name: a",
    // "---" the first sets started, the second content, and the third returns 3.
    bool content = false, started = false, ended = false;
    int number = 0;
    for (std::size_t start = 0; start < text.size();) {
        const auto nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
        start = nl == std::string_view::npos ? text.size() : nl + 1;
        ++number;
        // Without this a "---" in a file with CRLF line ends would be four characters long, its
        // fourth neither a blank nor a tab, and would not count as a marker.
        if (line.ends_with('\r')) line.remove_suffix(1);
        auto marker = [&](std::string_view m) {
            // The marker must stand alone or be followed by a blank or tab: "----" and "---x" are
            // ordinary content.
            return line.starts_with(m) && (line.size() == 3 || line[3] == ' ' || line[3] == '\t');
        };
        const auto first = line.find_first_not_of(" \t");
        const bool blank = first == std::string_view::npos || line[first] == '#';
        if (marker("---")) {
            // The first "---" may open the only document, but not after content, an earlier "---"
            // or a "...".
            if (content || started || ended) return number;
            started = true;
            const auto rest = line.find_first_not_of(" \t", 3);
            // Content may follow the marker on its own line, as in "--- {name: a}"; a comment
            // there does not count.
            content = rest != std::string_view::npos && line[rest] != '#';
        } else if (marker("...")) {
            // Not an error by itself: a file may end with "...", and blank lines or comments may
            // follow it. Only later content or a "---" makes a second document.
            ended = true;
        } else if (!blank && !(line.starts_with('%') && !content && !started)) {
            // A '%' line before any content or marker is a directive and was let through by the
            // condition above, so "%YAML 1.2" followed by "---" is still one document.
            if (ended) return number;
            content = true;
        }
    }
    return 0;
}

// Turns one file's YAML nodes into values, naming FILE:LINE in every error.
class Reader {
public:
    // Keeps its own copy of the lines, so the caller's text need not outlive the reader. path_
    // stays as given, for finding files relative to it; name_ is the escaped form that goes into
    // messages.
    Reader(std::string path, std::string_view text) : path_(std::move(path)), name_(escape(path_, 400))
    {
        std::size_t start = 0;
        while (start < text.size()) {
            const auto nl = text.find('\n', start);
            lines_.emplace_back(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
            // The last line has no newline. A text that does end in one leaves the loop through
            // its condition instead, so no empty extra line is stored.
            if (nl == std::string_view::npos) break;
            start = nl + 1;
        }
    }
    const std::string& path() const { return path_; }

    // yaml-cpp counts lines from 0 and gives -1 for a node without a position, such as the empty
    // argument of a one-word step; the fallback, already counted from 1, then stands in.
    int line_of(const YAML::Node& n, int fallback) const { return n.Mark().line >= 0 ? n.Mark().line + 1 : fallback; }
    [[noreturn]] void fail(int line, const std::string& what) const
    {
        throw ScenarioError(name_ + ":" + std::to_string(line) + ": " + what);
    }
    [[noreturn]] void fail(const YAML::Node& n, const std::string& what, int fallback = 1) const
    {
        fail(line_of(n, fallback), what);
    }
    // The source line of a step, without the list dash and surrounding blanks.
    std::string text(int line) const
    {
        // An impossible line gives an empty text rather than an error, since the text only serves
        // to describe the step. "  - wait: 2  # settle" comes out as "wait: 2": the comment goes
        // first, then the indent, the dash and the blanks at the end.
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

    // Every map of the tree has single-word keys, each once; the tree is shallow. yaml-cpp keeps a repeated
    // key and answers the first, so a second value would be lost in silence.
    void check_tree(const YAML::Node& n, int depth, std::size_t& visits) const
    {
        // visits is shared by the whole recursion, so a node reached through several aliases
        // counts each time. Aliases of ten entries nested seven deep would be ten million visits
        // from a few lines of text; the count stops that walk early.
        if (++visits > kMaxNodeVisits) fail(n, "too many nodes (over " + std::to_string(kMaxNodeVisits) + " with aliases expanded)");
        // Tested before the children are entered, so the recursion ends at the first node that is
        // too deep.
        if (depth > kMaxDepth) fail(n, "nested over " + std::to_string(kMaxDepth) + " levels deep");
        if (n.IsMap()) {
            std::set<std::string> seen;
            for (const auto& kv : n) {
                if (!kv.first.IsScalar()) fail(kv.first, "a key must be a single word");
                // insert() reports false when the key was already in this map. The set is made
                // anew for each map, so the same key in two different steps is fine.
                if (!seen.insert(kv.first.Scalar()).second) fail(kv.first, "key " + quote(kv.first.Scalar(), 40) + " given twice");
                check_tree(kv.second, depth + 1, visits);
            }
        } else if (n.IsSequence()) {
            for (const auto& e : n) check_tree(e, depth + 1, visits);
        }
    }

    // Rejects a map with a key outside the list, naming the keys that are allowed. It reads each
    // key as a scalar without a test of its own because check_tree has already been over the whole
    // tree.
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
                fail(kv.first, "unknown key " + quote(k, 40) + " in " + std::string(where) + " (" + list + ")");
            }
        }
    }
    const YAML::Node need(const YAML::Node& map, const char* key, std::string_view where) const
    {
        // The map is const here, so looking up a missing key does not add it. A key written with
        // no value is found and passes; scalar() then refuses it, as a null is not a scalar.
        const YAML::Node n = map[key];
        // Reported at the map, since a missing node has no line of its own.
        if (!n) fail(map, std::string(where) + " needs '" + key + "'");
        return n;
    }
    // The text comes back as written in the YAML, whether quoted or not, so value: "5" and value:
    // 5 read the same. Type checks are left to the callers.
    std::string scalar(const YAML::Node& n, std::string_view what) const
    {
        if (!n.IsScalar()) fail(n, std::string(what) + " must be a single value");
        return n.Scalar();
    }
    // The command line's decimal syntax (util/text.h); with `infinite` also the infinities and NaN as YAML
    // and the command table write them.
    double number(const YAML::Node& n, std::string_view what, bool infinite = false) const
    {
        // The strict decimal form is tried first; the non-finite spellings count only where the
        // caller asked for them, otherwise .inf falls through to the error.
        const std::string v = scalar(n, what);
        if (const auto d = parse_decimal(v)) return *d;
        if (infinite)
            if (const auto d = parse_non_finite(v)) return *d;
        fail(n, std::string(what) + ": " + quote(v, 40) + " is not a decimal number" + (infinite ? " (or .inf, -.inf, .nan)" : ""));
    }
    double seconds(const YAML::Node& n, std::string_view what) const
    {
        const double s = number(n, what);
        // Written as a negated >= so that a NaN would be refused as well. Both ends are allowed: 0
        // and 3600 pass.
        if (!(s >= 0) || s > 3600) fail(n, std::string(what) + ": needs 0 to 3600 seconds");
        return s;
    }
    // max is inclusive and also appears in the message. hex lets 0x forms through: addresses and
    // register values use it, the display line number does not.
    uint64_t unsigned_number(const YAML::Node& n, std::string_view what, uint64_t max, bool hex) const
    {
        const std::string v = scalar(n, what);
        const auto x = parse_unsigned(v, max, hex);
        if (!x)
            fail(n, std::string(what) + ": " + quote(v, 40) + " is not " + (hex ? "an unsigned number (decimal or 0x hex)" : "a whole number") +
                        " up to " + std::to_string(max));
        return *x;
    }

    // Counts a compiled pattern against the file's budget.
    void charge(const YAML::Node& n, std::size_t size) const
    {
        // Called once for each compiled pattern, and the sum lasts as long as the Reader, which is
        // one file. It is mutable because the parsing functions share the reader as const.
        patterns_ += size;
        if (patterns_ > kMaxPatternSize)
            fail(n, "match: the file's patterns are too large together (over " + std::to_string(kMaxPatternSize) +
                        " matcher instructions)");
    }

private:
    std::string path_, name_;
    std::vector<std::string> lines_;
    mutable std::size_t patterns_ = 0;
};

// A board command's arguments from YAML: a single value is the first argument, a map gives them by name. A
// waveform file is found from the scenario's folder.
Invocation command_args(const Reader& r, const CommandSpec& spec, const YAML::Node& arg, int line)
{
    std::vector<RawArg> positional;
    std::vector<std::pair<std::string, RawArg>> keyed;
    std::vector<std::pair<std::string, int>> lines;   // where each key was written
    // A step of one word, or one with nothing after its colon, leaves both lists empty; whether
    // the command can do without arguments is for parse_command to decide.
    if (arg && !arg.IsNull()) {
        if (arg.IsScalar()) {
            positional.push_back({RawArg::Form::Word, arg.Scalar()});
        } else if (arg.IsMap()) {
            for (const auto& kv : arg) {
                const std::string key = kv.first.Scalar();
                // Nested lists or maps are refused here, so every keyed argument reaches
                // parse_command as a single word.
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
        // Starts from the argument's own line, or the step's when there is no argument, and moves
        // to the key that parse_command blames. In a map written over several lines the error then
        // points at the bad entry and not at the top of the step. If the blamed key was not
        // written, the starting line stays.
        int at = r.line_of(arg, line);
        for (const auto& [k, l] : lines)
            if (k == e.key) at = l;
        r.fail(at, e.what());
    }
}

// The match is exact. In a block map a bare > after "op:" begins a folded text in YAML, so > and
// >= have to be quoted there to arrive here as operators.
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

// The last number on a display line: digits with an optional fraction, and a '-' before them, with only
// blanks between, when it stands at the start or after a blank or '=' ("Result = -  140" is -140, "S370-3" 3).
std::optional<double> last_number(std::string_view line)
{
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // Works backwards from the end of the line: end is set just past the last digit, begin on the
    // first digit of that run. Units after the number are skipped, so "12.5 mV" leaves end after
    // the 5.
    std::size_t end = line.size();
    while (end > 0 && !digit(line[end - 1])) --end;
    if (end == 0) return std::nullopt;
    std::size_t begin = end;
    while (begin > 0 && digit(line[begin - 1])) --begin;
    // The run found so far may be a fraction: with "12.5" begin is on the 5, a '.' with a digit
    // before it is taken in, and the second loop goes back over 12. ".5" has no digit before the
    // point and reads as 5; "1.2.3" gives 2.3.
    if (begin >= 2 && line[begin - 1] == '.' && digit(line[begin - 2])) {
        --begin;
        while (begin > 0 && digit(line[begin - 1])) --begin;
    }
    const auto v = parse_decimal(line.substr(begin, end - begin));
    if (!v) return std::nullopt;
    // Looks for the sign separately, over any blanks between it and the digits. In "S370-3" the
    // character before the '-' is a 0, so it is a hyphen and the result is 3; in "= -  140" it is
    // a blank and the result is -140.
    std::size_t i = begin;
    while (i > 0 && line[i - 1] == ' ') --i;
    const bool minus = i > 0 && line[i - 1] == '-' && (i == 1 || line[i - 2] == ' ' || line[i - 2] == '=');
    return minus ? -*v : *v;
}

// Fills s.lcd, s.lcd_line and s.seconds from the argument map of a display step. timeout is set
// for the waiting form, the only one that accepts that key.
void lcd_test(const Reader& r, const YAML::Node& n, ScenarioStep& s, bool timeout)
{
    const char* word = timeout ? "wait-lcd" : "expect-lcd";
    if (timeout) r.keys(n, {"line", "match", "op", "value", "near", "within", "timeout"}, word);
    else r.keys(n, {"line", "match", "op", "value", "near", "within"}, word);
    if (n["line"]) {
        const uint64_t l = r.unsigned_number(n["line"], "line", 2, false);
        // unsigned_number has only an upper bound, and 0 must not get through: in a step it means
        // either line, which a file says by leaving the key out.
        if (l == 0) r.fail(n["line"], "line: 1 or 2");
        s.lcd_line = static_cast<int>(l);
    }
    // Either key of a pair selects that test, so half a pair is reported precisely: {op: "<"}
    // counts as a comparison and then fails on the missing value. The three flags are added as 0
    // or 1, so none at all and a mixture such as match with near are both refused.
    const bool match = n["match"].IsDefined(), cmp = n["op"] || n["value"], near = n["near"] || n["within"];
    if (match + cmp + near != 1)
        r.fail(n, std::string(word) + " takes one of: match; op and value; near and within");
    LcdTest& t = s.lcd;
    if (match) {
        t.kind = LcdTest::Kind::Match;
        t.pattern = r.scalar(n["match"], "match");
        try {
            t.re = TextPattern(t.pattern);
        } catch (const std::invalid_argument& e) {
            r.fail(n["match"], "match: bad regular expression " + quote(t.pattern, 60) + ": " + e.what());
        }
        // The size is known only once the pattern is compiled, so the budget is checked after each
        // one and loading stops at the first that goes over.
        r.charge(n["match"], t.re.size());
    } else if (cmp) {
        t.kind = LcdTest::Kind::Compare;
        t.op = compare_op(r, r.need(n, "op", word));
        t.value = r.number(r.need(n, "value", word), "value");
    } else {
        t.kind = LcdTest::Kind::Near;
        t.value = r.number(r.need(n, "near", word), "near");
        t.within = r.number(r.need(n, "within", word), "within");
        // A negative tolerance could never hold, as the distance it is compared with is at least
        // 0. Zero is allowed and asks for the exact value.
        if (t.within < 0) r.fail(n["within"], "within: must be at least 0");
    }
    // Infinity stands for no timeout of the step's own. An expectation gets it too, having no
    // timeout key.
    s.seconds = timeout && n["timeout"] ? r.seconds(n["timeout"], "timeout") : kInf;
}

// Infinities and NaN are accepted here, unlike in display steps, because an f32 symbol can hold
// them. Note that compare() finds a NaN equal to nothing, itself included, so only != holds
// against .nan.
void comparison(const Reader& r, const YAML::Node& n, ScenarioStep& s, std::string_view word)
{
    s.op = compare_op(r, r.need(n, "op", word));
    s.value = r.number(r.need(n, "value", word), "value", true);
}

// Reads the argument of both symbol steps. Without a type the step keeps the U32 set in
// ScenarioStep. That the symbol exists is not checked here, where there is no image, but in
// check_symbols.
void symbol_step(const Reader& r, const YAML::Node& arg, ScenarioStep& s, const std::string& word, bool timeout)
{
    if (timeout) r.keys(arg, {"name", "op", "value", "type", "timeout"}, word);
    else r.keys(arg, {"name", "op", "value", "type"}, word);
    s.symbol = r.scalar(r.need(arg, "name", word), "name");
    if (arg["type"]) {
        const std::string t = r.scalar(arg["type"], "type");
        if (t == "u32") s.type = SymbolRequest::Type::U32;
        else if (t == "i32") s.type = SymbolRequest::Type::I32;
        else if (t == "f32") s.type = SymbolRequest::Type::F32;
        else r.fail(arg["type"], "type: " + quote(t, 40) + " is not u32, i32 or f32");
    }
    comparison(r, arg, s, word);
    s.seconds = timeout && arg["timeout"] ? r.seconds(arg["timeout"], "timeout") : kInf;
}

// Turns one entry of the steps list into a step. The entry is a bare word or a map with exactly
// one key; the word picks the kind and the value under it is the argument. fallback_line serves
// entries without a position of their own.
ScenarioStep parse_step(const Reader& r, const YAML::Node& n, int fallback_line)
{
    ScenarioStep s;
    s.line = r.line_of(n, fallback_line);
    s.text = r.text(s.line);
    std::string word;
    // Stays null for a bare word, which both command_args and needs_arg below take as no argument.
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
    // Board commands are looked up before the scenario's own words, so a command added to the
    // table under one of those names would take its place. "set" is mapped to "sensor" for the
    // lookup only; s.text keeps what was written.
    if (const CommandSpec* spec = find_command(word == "set" ? "sensor" : word)) {
        s.kind = K::Command;
        s.command = command_args(r, *spec, arg, s.line);
        return s;
    }
    // Gives a missing argument its own message; without it the key checks that follow would
    // complain that the step must be a map.
    auto needs_arg = [&] {
        if (!arg || arg.IsNull()) r.fail(s.line, quote(word, 40) + " needs an argument");
    };
    if (word == "wait") {
        needs_arg();
        s.kind = K::Wait;
        s.seconds = r.seconds(arg, "wait");
    } else if (word == "wait-lcd" || word == "expect-lcd") {
        needs_arg();
        s.kind = word == "wait-lcd" ? K::WaitLcd : K::ExpectLcd;
        lcd_test(r, arg, s, s.kind == K::WaitLcd);
    } else if (word == "wait-symbol" || word == "expect-symbol") {
        needs_arg();
        s.kind = word == "wait-symbol" ? K::WaitSymbol : K::ExpectSymbol;
        symbol_step(r, arg, s, word, s.kind == K::WaitSymbol);
    } else if (word == "expect-peek") {
        needs_arg();
        s.kind = K::ExpectPeek;
        r.keys(arg, {"addr", "op", "value"}, "expect-peek");
        const YAML::Node a = r.need(arg, "addr", "expect-peek");
        s.addr = static_cast<uint32_t>(r.unsigned_number(a, "addr", 0xFFFF'FFFF, true));
        // A word address is a multiple of 4, so its two low bits are clear: 0x20000004 passes,
        // 0x20000002 does not.
        if (s.addr & 3) r.fail(a, "addr: not word aligned");
        s.op = compare_op(r, r.need(arg, "op", word));
        // The value is an unsigned 32-bit number, and a double holds each of those exactly, so ==
        // and != on a register lose nothing in the conversion.
        s.value = static_cast<double>(r.unsigned_number(r.need(arg, "value", word), "value", 0xFFFF'FFFF, true));
    } else if (word == "expect-no-violations") {
        // "expect-no-violations:" with nothing after the colon is a null and is accepted like the
        // bare word.
        if (arg && !arg.IsNull()) r.fail(s.line, "expect-no-violations takes no argument");
        s.kind = K::ExpectNoViolations;
    } else {
        // The board commands in the message come from the table, so they follow it by themselves;
        // the scenario's own words are spelled out in the string below and have to be kept in step
        // with the branches above.
        std::string commands;
        for (const auto& c : board_commands()) commands += ", " + std::string(c.name);
        r.fail(s.line, "unknown step " + quote(word, 40) + " (wait, wait-lcd, expect-lcd, wait-symbol, expect-symbol, " +
                           "expect-peek, expect-no-violations, set" + commands + ")");
    }
    return s;
}

}  // namespace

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
    // Reached only by a value that is none of the enumerators.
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

// A line without a number fails both numeric tests, whatever the operator: a blank line does not
// satisfy != 5. Near includes its bounds: with value 140 and within 2, "Result = 142" holds and
// "Result = 142.5" does not.
bool LcdTest::holds(std::string_view line) const
{
    switch (kind) {
    case Kind::Match: return re.search(line);
    case Kind::Compare: {
        const auto v = last_number(line);
        return v && compare(*v, op, value);
    }
    case Kind::Near: {
        const auto v = last_number(line);
        return v && std::fabs(*v - value) <= within;
    }
    }
    return false;
}

// Only the last extension is dropped, so "a.b.yaml" gives "a.b".
std::string scenario_stem(const std::string& file) { return std::filesystem::path(file).stem().string(); }

Scenario load_scenario(const std::string& path) { return parse_scenario(read_scenario_file(path), path); }

// Checks go from the whole to the parts: one document, valid YAML, a sound tree, known keys, then
// the values. Later steps lean on the earlier ones, and the first error ends the parse.
Scenario parse_scenario(std::string_view text, const std::string& path)
{
    Reader r(path, text);
    YAML::Node root;
    try {
        // Must come before Load, which would ignore a second document without a word. The
        // ScenarioError thrown by fail passes both handlers, as it is not a YAML::Exception.
        if (const int second = later_document(text)) r.fail(second, "a second YAML document; a scenario file holds one");
        root = YAML::Load(std::string(text));
    } catch (const YAML::ParserException& e) {
        // The parser's line counts from 0 and may be -1 when unknown; max keeps the reported line
        // at 1 or more. This handler has to stand before the one for YAML::Exception, its base
        // class.
        r.fail(std::max(1, e.mark.line + 1), escape(e.msg, 200));
    } catch (const YAML::Exception& e) {
        throw ScenarioError(escape(path, 400) + ": " + escape(e.what(), 200));
    }
    if (!root.IsMap()) r.fail(root, "a scenario is a map with name, time, sensor and steps");
    std::size_t visits = 0;
    // Has to run before any lookup by key, as those assume single-word keys that occur once.
    r.check_tree(root, 0, visits);
    r.keys(root, {"name", "time", "sensor", "from", "steps"}, "a scenario");
    Scenario s;
    s.file = path;
    s.name = root["name"] ? r.scalar(root["name"], "name") : scenario_stem(path);
    if (root["time"]) {
        s.time_s = r.seconds(root["time"], "time");
        // seconds() allows 0, which suits a wait but would leave the scenario no time to run.
        if (s.time_s <= 0) r.fail(root["time"], "time: must be above 0");
    }
    // An empty map, "sensor: {}", counts as no settings, and s.sensor stays unset. Otherwise the
    // keys go through the same parsing as a sensor step; find_command's result is used unchecked,
    // so the command table must keep its "sensor" entry.
    if (root["sensor"] && !(root["sensor"].IsMap() && root["sensor"].size() == 0))
        s.sensor = command_args(r, *find_command("sensor"), root["sensor"], r.line_of(root["sensor"], 1));
    if (root["from"]) {
        s.from = r.scalar(root["from"], "from");
        s.from_line = r.line_of(root["from"], 1);
        if (s.from.empty()) r.fail(root["from"], "from: 'booted' or a snapshot file");
        // The word booted is tested before the path is built, so it is never joined to a folder. A
        // snapshot file of that name can be given as "./booted".
        if (s.from != "booted" && std::filesystem::path(s.from).is_relative())
            s.from = (std::filesystem::path(path).parent_path() / s.from).string();
    }
    const YAML::Node steps = r.need(root, "steps", "a scenario");
    if (!steps.IsSequence()) r.fail(steps, "steps must be a list");
    if (steps.size() > kMaxScenarioSteps)
        r.fail(steps, std::to_string(steps.size()) + " steps; a scenario has at most " + std::to_string(kMaxScenarioSteps));
    s.steps.reserve(steps.size());
    // The line of the previous step, at first that of the list, is what a step without a position
    // reports.
    int last = r.line_of(steps, 1);
    for (const auto& n : steps) {
        s.steps.push_back(parse_step(r, n, last));
        last = s.steps.back().line;
    }
    return s;
}

// Stops at the first missing symbol in step order. It is separate from parsing so that a file can
// be parsed without an image.
void check_symbols(const Scenario& s, const ElfImage& image)
{
    auto check = [&](const ScenarioStep& st, const std::string& name) {
        if (!image.symbol(name))
            throw ScenarioError(escape(s.file, 400) + ":" + std::to_string(st.line) + ": no symbol " + quote(name, 60) +
                                " in the image");
    };
    for (const auto& st : s.steps) {
        if (st.kind == ScenarioStep::Kind::ExpectSymbol || st.kind == ScenarioStep::Kind::WaitSymbol) check(st, st.symbol);
        if (st.kind != ScenarioStep::Kind::Command) continue;
        // args and values run in parallel: values[i] belongs to args[i] and is empty when that
        // argument was not given. Going by the argument's type covers any command that takes a
        // symbol, with no list of names to maintain here.
        for (size_t i = 0; i < st.command.spec->args.size(); ++i)
            if (st.command.spec->args[i].type == ArgType::Symbol && st.command.values[i]) check(st, st.command.values[i]->text);
    }
}

}  // namespace ksim

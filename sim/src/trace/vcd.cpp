/*
 * Turns registered wires and their timed value changes into value change dump text on the caller's
 * stream. The calls have an order that state_ enforces: add_wire() collects wires, start() writes
 * the header and initial values, change() appends what differs, and finish() ends the trace and
 * checks the stream. A wire's id is its index in wires_, which also yields its short identifier in
 * the output; its entry there holds the last value, against which change() compares.
 */
#include "trace/vcd.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>

namespace ksim {

namespace {

// Control characters and DEL count as space too.
bool has_space(std::string_view s)
{
    return std::any_of(s.begin(), s.end(), [](char c) { return c <= ' ' || c == 0x7f; });
}

// Splits at each dot: "a.b" gives a and b. An empty scope, a doubled dot and a trailing dot each
// produce an empty part and so throw, hence a returned list has at least one part.
std::vector<std::string> split_scope(const std::string& scope)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto dot = scope.find('.', start);
        parts.push_back(scope.substr(start, dot == std::string::npos ? dot : dot - start));
        if (parts.back().empty() || has_space(parts.back()))
            throw std::invalid_argument("vcd: bad scope '" + scope + "'");
        if (dot == std::string::npos) return parts;
        start = dot + 1;
    }
}

}  // namespace

std::string VcdWriter::check_timescale(const std::string& ts)
{
    std::string_view s = ts;
    std::string_view num;
    // Longest first: with 1 tried before 100, "100 ns" would leave "00 ns" as its unit.
    for (std::string_view n : {"100", "10", "1"})
        if (s.starts_with(n)) {
            num = n;
            break;
        }
    std::string_view unit = s.substr(num.size());
    if (unit.starts_with(' ')) unit.remove_prefix(1);
    constexpr std::array<std::string_view, 6> units{"s", "ms", "us", "ns", "ps", "fs"};
    if (num.empty() || std::find(units.begin(), units.end(), unit) == units.end())
        throw std::invalid_argument("vcd: timescale '" + ts + "' is not 1, 10 or 100 followed by s, ms, us, ns, ps or fs");
    return std::string(num) + " " + std::string(unit);
}

VcdWriter::VcdWriter(std::ostream& out, const std::string& timescale) : out_(out), timescale_(check_timescale(timescale))
{
}

// Index 93 gives the single character ~, while 94 has the digits 0 and 1 and so gives ! followed
// by a double quote.
std::string VcdWriter::identifier(std::size_t index)
{
    // Base 94 over the printable characters '!'..'~', least significant first.
    constexpr std::size_t base = '~' - '!' + 1;
    std::string id;
    do {
        id += static_cast<char>('!' + index % base);
        index /= base;
    } while (index != 0);
    return id;
}

int VcdWriter::add_wire(const std::string& scope, std::string name, unsigned width, uint64_t initial)
{
    if (state_ != State::declaring) throw std::logic_error("vcd: add_wire after start");
    auto parts = split_scope(scope);
    if (name.empty() || has_space(name)) throw std::invalid_argument("vcd: bad wire name '" + name + "'");
    if (width < 1 || width > 64)
        throw std::invalid_argument("vcd: wire " + scope + "." + name + " width " + std::to_string(width) +
                                    " is not 1..64");
    // Shifting a 64-bit value by 64 is undefined, so full-width wires skip this test, which they
    // could not fail anyway.
    if (width < 64 && (initial >> width) != 0)
        throw std::invalid_argument("vcd: initial value of " + scope + "." + name + " does not fit " +
                                    std::to_string(width) + " bits");
    if (std::any_of(wires_.begin(), wires_.end(), [&](const Wire& w) { return w.scope == parts && w.name == name; }))
        throw std::invalid_argument("vcd: wire " + scope + "." + name + " added twice");
    const std::size_t index = wires_.size();
    wires_.push_back({std::move(parts), std::move(name), width, initial, identifier(index)});
    return static_cast<int>(index);
}

void VcdWriter::write_value(const Wire& w)
{
    if (w.width == 1) {
        out_ << (w.value ? '1' : '0') << w.ident << '\n';
        return;
    }
    std::string bits;
    uint64_t v = w.value;
    // Runs at least once so that zero still gives one digit. Leading zeros are left out, as
    // readers extend the value on the left: 6 is collected as 011 and reversed to 110, whatever
    // the width.
    do {
        bits += static_cast<char>('0' + (v & 1));
        v >>= 1;
    } while (v != 0);
    std::reverse(bits.begin(), bits.end());
    out_ << 'b' << bits << ' ' << w.ident << '\n';
}

void VcdWriter::write_time(uint64_t t)
{
    out_ << '#' << t << '\n';
    written_time_ = t;
}

void VcdWriter::start(uint64_t at)
{
    if (state_ != State::declaring) throw std::logic_error("vcd: start called twice");
    out_ << "$version kestrel-sim $end\n";
    out_ << "$timescale " << timescale_ << " $end\n";

    // Scopes in the order they were first named; in each, its wires in the order added, then its
    // inner scopes.
    struct Node {
        std::string name;
        std::vector<std::size_t> wires;
        std::vector<Node> inner;
    };
    Node root;
    for (std::size_t i = 0; i < wires_.size(); ++i) {
        Node* n = &root;
        for (const std::string& part : wires_[i].scope) {
            auto it = std::find_if(n->inner.begin(), n->inner.end(), [&](const Node& c) { return c.name == part; });
            if (it == n->inner.end()) {
                // Growing this vector may move its elements, so the iterator is taken afresh. n
                // stays valid, since it points to the node that owns the vector, not into it.
                n->inner.push_back({part, {}, {}});
                it = n->inner.end() - 1;
            }
            n = &*it;
        }
        n->wires.push_back(i);
    }
    // A lambda cannot name itself, so it receives itself as an argument to recurse.
    auto emit = [&](auto& self, const Node& n) -> void {
        out_ << "$scope module " << n.name << " $end\n";
        for (std::size_t i : n.wires) {
            const Wire& w = wires_[i];
            out_ << "$var wire " << w.width << ' ' << w.ident << ' ' << w.name << " $end\n";
        }
        for (const Node& c : n.inner) self(self, c);
        out_ << "$upscope $end\n";
    };
    // The root is only a nameless holder. Each wire has at least one scope part, so none sits
    // directly in it.
    for (const Node& top : root.inner) emit(emit, top);
    out_ << "$enddefinitions $end\n";
    write_time(at);
    now_ = at;
    out_ << "$dumpvars\n";
    for (const Wire& w : wires_) write_value(w);
    out_ << "$end\n";
    state_ = State::running;
}

void VcdWriter::change(uint64_t time, int id, uint64_t value)
{
    if (state_ != State::running)
        throw std::logic_error(state_ == State::declaring ? "vcd: change before start" : "vcd: change after finish");
    if (id < 0 || static_cast<std::size_t>(id) >= wires_.size())
        throw std::out_of_range("vcd: no wire with id " + std::to_string(id));
    if (time < now_)
        throw std::logic_error("vcd: time " + std::to_string(time) + " is before the previous change at " +
                               std::to_string(now_));
    Wire& w = wires_[static_cast<std::size_t>(id)];
    if (w.width < 64 && (value >> w.width) != 0)
        throw std::invalid_argument("vcd: value " + std::to_string(value) + " does not fit " + std::to_string(w.width) +
                                    "-bit wire " + w.name);
    // The checks above come first, so a refused call alters nothing. The time advances even when
    // the value is the same: after such a call at 5, a change at 3 throws although nothing was
    // written for 5.
    now_ = time;
    if (value == w.value) return;
    w.value = value;
    if (time != written_time_) write_time(time);
    write_value(w);
}

void VcdWriter::finish(uint64_t end_time)
{
    if (state_ != State::running)
        throw std::logic_error(state_ == State::declaring ? "vcd: finish before start" : "vcd: finish called twice");
    if (end_time < now_)
        throw std::logic_error("vcd: end time " + std::to_string(end_time) + " is before the last change at " +
                               std::to_string(now_));
    if (end_time != written_time_) write_time(end_time);
    state_ = State::finished;
    out_.flush();
    // A stream's failure bits stay set until cleared, so one test after the flush covers the
    // earlier writes too.
    if (!out_) throw std::runtime_error("vcd: writing the trace failed");
}

}  // namespace ksim

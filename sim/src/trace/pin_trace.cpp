#include "trace/pin_trace.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace ksim {

namespace {
struct Signal {
    const char* name;
    char port;
    unsigned pin;     // the pin; for the nibble, its lowest
    unsigned width;   // 1, 4 for DB7-DB4 (PD3-PD0) as one value, 12 for PA1's code
    bool sampled = false;   // PA1's code: changes when the converter samples it, not on a pin edge
};
constexpr Signal kSignals[] = {
    {"PA8_sync", 'A', 8, 1},    {"PB8_excitation", 'B', 8, 1}, {"PE8_isr", 'E', 8, 1},   {"PD6_lcd_e", 'D', 6, 1},
    {"PD7_lcd_rs", 'D', 7, 1},  {"PD0_db4", 'D', 0, 1},        {"PD1_db5", 'D', 1, 1},   {"PD2_db6", 'D', 2, 1},
    {"PD3_db7", 'D', 3, 1},     {"PE3_S370", 'E', 3, 1},       {"PE4_S371", 'E', 4, 1},  {"PE5_S372", 'E', 5, 1},
    {"PE6_S373", 'E', 6, 1},    {"PD12_led", 'D', 12, 1},      {"PD13_led", 'D', 13, 1}, {"PD14_led", 'D', 14, 1},
    {"PD15_led", 'D', 15, 1},   {"lcd_nibble", 'D', 0, 4},      {"PA1_code", 'A', 1, 12, true},
};

// Times beyond the clock's range (a window that ends "never") are the end of time.
Picos to_picos(double s)
{
    return s < kNeverSeconds ? static_cast<Picos>(std::llround(s * 1e12)) : std::numeric_limits<Picos>::max();
}
}  // namespace

std::vector<std::string> PinTrace::signal_names()
{
    std::vector<std::string> v;
    for (const auto& s : kSignals) v.emplace_back(s.name);
    return v;
}

std::vector<std::string> PinTrace::default_signals()
{
    std::vector<std::string> v;
    for (const auto& s : kSignals)
        if (s.width == 1) v.emplace_back(s.name);
    return v;
}

PinTrace::PinTrace(Board& board, std::ostream& out) : PinTrace(board, out, Options{}) {}

uint64_t PinTrace::timescale_picos(const std::string& timescale)
{
    VcdWriter::check_timescale(timescale);   // 1, 10 or 100 and a unit, or std::invalid_argument
    std::string_view s = timescale;
    uint64_t n = s.starts_with("100") ? 100 : s.starts_with("10") ? 10 : 1;
    s.remove_prefix(n == 100 ? 3 : n == 10 ? 2 : 1);
    if (s.starts_with(' ')) s.remove_prefix(1);
    constexpr std::pair<std::string_view, uint64_t> kUnits[] = {
        {"s", 1'000'000'000'000}, {"ms", 1'000'000'000}, {"us", 1'000'000}, {"ns", 1'000}, {"ps", 1}};
    for (const auto& [unit, ps] : kUnits)
        if (s == unit) return n * ps;
    throw std::invalid_argument("timescale '" + timescale + "' is finer than the board's picoseconds");
}

PinTrace::PinTrace(Board& board, std::ostream& out, const Options& opt)
    : board_(board), out_(out), timescale_(VcdWriter::check_timescale(opt.timescale)),
      unit_ps_(timescale_picos(opt.timescale))
{
    if (!(opt.from_s >= 0.0) || !(opt.to_s > opt.from_s) || !std::isfinite(opt.from_s))
        throw std::invalid_argument("VCD window: needs 0 <= T0 < T1");
    const auto wanted = opt.signals.empty() ? default_signals() : opt.signals;
    for (const auto& name : wanted)
        if (std::none_of(std::begin(kSignals), std::end(kSignals), [&](const Signal& s) { return name == s.name; }))
            throw std::invalid_argument("VCD: no signal '" + name + "'");
    from_ps_ = to_picos(opt.from_s);
    last_code_ = board.last_sample();   // a board restored from a snapshot has sampled before
    to_ps_ = to_picos(opt.to_s);

    // Declared in table order whatever the order asked for, so that a signal set gives one file.
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        if (std::find(wanted.begin(), wanted.end(), kSignals[i].name) == wanted.end()) continue;
        const Signal& s = kSignals[i];
        if (s.sampled) sampled_.push_back(traced_.size());
        else
            for (unsigned b = 0; b < s.width; ++b) by_pin_[{s.port, s.pin + b}].push_back(traced_.size());
        traced_.push_back({i, value_of(i)});
    }
    if (!sampled_.empty())
        board.on_sample = [this, before = std::move(board.on_sample)](Cycle when, uint16_t code, unsigned quarter) {
            if (before) before(when, code, quarter);
            last_code_ = code;
            for (std::size_t k : sampled_) change(board_.chip.clock.picos(when), k, code);
        };
    std::map<char, uint16_t> pins;   // traced pins by port
    for (const auto& [pin, entries] : by_pin_) pins[pin.first] = static_cast<uint16_t>(pins[pin.first] | 1u << pin.second);
    for (const auto& [port, mask] : pins)
        board.on_pin(port, mask, [this](char p, unsigned pin, std::optional<bool>, Cycle when) {
            const auto it = by_pin_.find({p, pin});
            if (it == by_pin_.end()) return;
            const Picos t = board_.chip.clock.picos(when);
            for (std::size_t k : it->second) change(t, k, value_of(traced_[k].signal));
        });
}

uint64_t PinTrace::value_of(std::size_t signal) const
{
    const Signal& s = kSignals[signal];
    if (s.sampled) return last_code_;
    Gpio& port = board_.gpio(s.port);
    if (s.width == 1) return port.level(s.pin).value_or(false) ? 1 : 0;
    return (port.odr() >> s.pin) & 0xF;   // the nibble as the port drives it
}

uint64_t PinTrace::units(Picos t)
{
    if (t == last_ps_) return last_unit_;   // changes of one edge share its unit
    uint64_t u = t / unit_ps_ + (t % unit_ps_ >= (unit_ps_ + 1) / 2 ? 1 : 0);
    if (u <= last_unit_) u = last_unit_ + 1;   // a later edge: its own unit, after the last
    last_ps_ = t;
    last_unit_ = u;
    return u;
}

void PinTrace::begin(Picos at)
{
    vcd_ = std::make_unique<VcdWriter>(out_, timescale_);
    for (auto& t : traced_) {
        const Signal& s = kSignals[t.signal];
        t.id = vcd_->add_wire("board", s.name, s.width, t.value);
    }
    last_ps_ = at;
    last_unit_ = at / unit_ps_ + (at % unit_ps_ >= (unit_ps_ + 1) / 2 ? 1 : 0);
    vcd_->start(last_unit_);
}

void PinTrace::change(Picos t, std::size_t traced, uint64_t value)
{
    if (t > to_ps_) return;
    if (!vcd_ && t >= from_ps_) begin(from_ps_);
    if (traced_[traced].value == value) return;
    traced_[traced].value = value;
    if (vcd_) vcd_->change(units(t), traced_[traced].id, value);
}

void PinTrace::finish()
{
    const Picos end = std::min(board_.chip.clock.picos(board_.chip.clock.now()), to_ps_);
    if (!vcd_) begin(std::min(from_ps_, end));
    try {
        vcd_->finish(std::max(units(end), last_unit_));
    } catch (const std::runtime_error&) {
        // The stream failed: its owner reports it when it closes the file.
    }
}

}  // namespace ksim

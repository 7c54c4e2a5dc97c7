#include "trace/pin_trace.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace ksim {

namespace {
struct Signal {
    const char* name;
    char port;
    unsigned pin;     // the pin; for the nibble, its lowest
    unsigned width;   // 1, or 4 for DB7-DB4 (PD3-PD0) as one value
};
constexpr Signal kSignals[] = {
    {"PA8_sync", 'A', 8, 1},    {"PB8_excitation", 'B', 8, 1}, {"PE8_isr", 'E', 8, 1},   {"PD6_lcd_e", 'D', 6, 1},
    {"PD7_lcd_rs", 'D', 7, 1},  {"PD0_db4", 'D', 0, 1},        {"PD1_db5", 'D', 1, 1},   {"PD2_db6", 'D', 2, 1},
    {"PD3_db7", 'D', 3, 1},     {"PE3_S370", 'E', 3, 1},       {"PE4_S371", 'E', 4, 1},  {"PE5_S372", 'E', 5, 1},
    {"PE6_S373", 'E', 6, 1},    {"PD12_led", 'D', 12, 1},      {"PD13_led", 'D', 13, 1}, {"PD14_led", 'D', 14, 1},
    {"PD15_led", 'D', 15, 1},   {"lcd_nibble", 'D', 0, 4},
};

Picos to_picos(double s) { return static_cast<Picos>(std::llround(s * 1e12)); }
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

PinTrace::PinTrace(Board& board, std::ostream& out, const Options& opt) : board_(board), out_(out)
{
    if (!(opt.from_s >= 0.0) || !(opt.to_s > opt.from_s) || !std::isfinite(opt.from_s))
        throw std::invalid_argument("VCD window: needs 0 <= T0 < T1");
    const auto wanted = opt.signals.empty() ? default_signals() : opt.signals;
    for (const auto& name : wanted)
        if (std::none_of(std::begin(kSignals), std::end(kSignals), [&](const Signal& s) { return name == s.name; }))
            throw std::invalid_argument("VCD: no signal '" + name + "'");
    from_ps_ = to_picos(opt.from_s);
    to_ps_ = std::isfinite(opt.to_s) ? to_picos(opt.to_s) : std::numeric_limits<Picos>::max();

    // Declared in table order whatever the order asked for, so that a signal set gives one file.
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        if (std::find(wanted.begin(), wanted.end(), kSignals[i].name) == wanted.end()) continue;
        const Signal& s = kSignals[i];
        for (unsigned b = 0; b < s.width; ++b) by_pin_[{s.port, s.pin + b}].push_back(traced_.size());
        traced_.push_back({i, value_of(i)});
    }
    board.on_pin([this](char port, unsigned pin, std::optional<bool>, Cycle when) {
        const auto it = by_pin_.find({port, pin});
        if (it == by_pin_.end()) return;
        const Picos t = board_.chip.clock.picos(when);
        for (std::size_t k : it->second) change(t, k, value_of(traced_[k].signal));
    });
}

uint64_t PinTrace::value_of(std::size_t signal) const
{
    const Signal& s = kSignals[signal];
    Gpio& port = board_.gpio(s.port);
    if (s.width == 1) return port.level(s.pin).value_or(false) ? 1 : 0;
    return (port.odr() >> s.pin) & 0xF;   // the nibble as the port drives it
}

void PinTrace::begin(Picos at)
{
    vcd_ = std::make_unique<VcdWriter>(out_, "1 ps");
    for (auto& t : traced_) {
        const Signal& s = kSignals[t.signal];
        t.id = vcd_->add_wire("board", s.name, s.width, t.value);
    }
    vcd_->start(at);
}

void PinTrace::change(Picos t, std::size_t traced, uint64_t value)
{
    if (t > to_ps_) return;
    if (!vcd_ && t >= from_ps_) begin(from_ps_);
    traced_[traced].value = value;
    if (vcd_) vcd_->change(t, traced_[traced].id, value);
}

void PinTrace::finish()
{
    const Picos end = std::min(board_.chip.clock.picos(board_.chip.clock.now()), to_ps_);
    if (!vcd_) begin(std::min(from_ps_, end));
    try {
        vcd_->finish(end);
    } catch (const std::runtime_error&) {
        // The stream failed: its owner reports it when it closes the file.
    }
}

}  // namespace ksim

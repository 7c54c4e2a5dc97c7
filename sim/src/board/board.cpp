#include "board/board.h"

#include <cmath>
#include <stdexcept>

#include "chip/stm32f407_map.h"
#include "util/text.h"

namespace ksim {

namespace {
// Where the PCB connects its parts.
constexpr Pin kSensorPin{'A', 1}, kPa2Pin{'A', 2};
constexpr char kLcdPort = 'D';
constexpr unsigned kLcdDb4 = 0, kLcdE = 6, kLcdRs = 7;   // DB4-DB7 on PD0-PD3
constexpr char kSwitchPort = 'E';                         // S370-S373 on PE3-PE6, closed: pulled to 3.3 V

constexpr uint16_t kLcdPins = 0xFu << kLcdDb4 | 1u << kLcdE | 1u << kLcdRs;

bool has(const std::vector<BoardFault>& faults, FaultKind kind)
{
    for (const auto& f : faults)
        if (f.kind == kind) return true;
    return false;
}

Hd44780::Config lcd_config(double power_ms)
{
    if (!std::isfinite(power_ms) || power_ms < 0) throw std::invalid_argument("display power time must be >= 0");
    Hd44780::Config c;
    c.power_on_ps = -std::llround(power_ms * 1e9);
    return c;
}

constexpr Pin kExcitationPin{'B', 8};   // the sensor's excitation input

// A floating input picks up whatever is around: noise about mid-scale.
constexpr double kOpenInputNoise = 300.0;
}  // namespace

unsigned switch_pin(std::string_view name)
{
    for (const auto& s : kSwitches)
        if (name == s.name) return s.pin;
    throw std::invalid_argument("unknown switch " + quote(name) + " (S370, S371, S372 or S373)");
}

std::string_view switch_name(unsigned pin)
{
    for (const auto& s : kSwitches)
        if (pin == s.pin) return s.name;
    return {};
}

Board::Board(BoardConfig cfg)
    : chip(Stm32f407::Config{cfg.cpu, has(cfg.faults, FaultKind::HseDead) ? 0 : cfg.hse_hz}),
      lcd(lcd_config(cfg.lcd_power_ms)), cfg_(std::move(cfg))
{
    lcd.attach(chip.diag);
    if (!cfg_.sensor) cfg_.sensor = std::make_unique<SineSensor>(30.0, 1000.0, 2048.0);
    if (has(cfg_.faults, FaultKind::AdcOpen)) open_input_ = std::make_unique<SineSensor>(0.0, 0.0, 2048.0, kOpenInputNoise, 1);
    chip.on_pin(kLcdPort, kLcdPins, &Board::lcd_pin, this);
    // The sensor looks at the excitation when it is sampled: the chip brings PB8's edges up to each sample.
    chip.on_pin(kExcitationPin.port, 1u << kExcitationPin.pin, &Board::excitation_pin, this, PinWatch::Latest);
    chip.set_analog_source([](void* b, Pin p, Cycle when) { return static_cast<Board*>(b)->analog(p, when); }, this);
}

void Board::lcd_pin(void* board, char, unsigned, std::optional<bool>, Cycle when)
{
    static_cast<Board*>(board)->lcd_pins(when);
}

void Board::excitation_pin(void* board, char, unsigned, std::optional<bool> level, Cycle when)
{
    auto* b = static_cast<Board*>(board);
    if (when < b->excitation_seen_) return;   // worked out at a sample already
    b->excitation.level(level.value_or(false), b->chip.clock.picos(when));
}

void Board::on_pin(PinListener l)
{
    PinListener* f = &pin_listeners_.emplace_back(std::move(l));
    for (const char port : Stm32f407::kPorts)
        if (port) on_pin(port, 0xFFFF, f);
}

void Board::on_pin(char port, uint16_t pins, PinListener l) { on_pin(port, pins, &pin_listeners_.emplace_back(std::move(l))); }

void Board::on_pin(char port, uint16_t pins, PinListener* f)
{
    chip.on_pin(port, pins, [](void* ctx, char p, unsigned pin, std::optional<bool> level, Cycle when) {
        (*static_cast<PinListener*>(ctx))(p, pin, level, when);
    }, f);
}

const BoardFault* Board::find_fault(FaultKind kind, Cycle when) const
{
    const double t = chip.clock.seconds(when);
    for (const auto& f : cfg_.faults)
        if (f.kind == kind && t >= f.at_s) return &f;
    return nullptr;
}

void Board::lcd_pins(Cycle when)
{
    if (fault(FaultKind::LcdUnplugged, when)) return;
    const Gpio& d = chip.gpio(kLcdPort);
    LcdBus b;
    for (unsigned i = 0; i < 4; ++i)
        if (d.level(kLcdDb4 + i).value_or(false)) b.data = static_cast<uint8_t>(b.data | (0x10u << i));
    b.e = d.level(kLcdE).value_or(false);
    b.rs = d.level(kLcdRs).value_or(false);
    lcd.bus(chip.clock.picos(when), b);
}

uint16_t Board::analog(Pin pin, Cycle when)
{
    if (pin == kPa2Pin) return cfg_.pa2_code;
    if (pin != kSensorPin) return 0;
    const uint32_t quarter = chip.tim4.counter(when) & 3;
    // PB8's edges since the last sample that the timer driving it has not told yet.
    std::array<Timer::OutputEdge, 5> edges{};   // enough for two rises and a fall after the first one told again
    const size_t n = chip.recent_edges(kExcitationPin, excitation_seen_, when, edges);
    for (size_t i = 0; i < n; ++i) excitation.level(edges[i].level, chip.clock.picos(edges[i].when));
    excitation_seen_ = when;
    if (const BoardFault* f = fault(FaultKind::AdcStuck, when)) {
        const auto code = static_cast<uint16_t>(f->param);
        last_sample_ = code;
        if (on_sample) on_sample(when, code, quarter);
        return code;
    }

    // The sensor follows the excitation it sees on PB8; the quarter index is only for sensors that file
    // codes by it.
    SampleInstant s{chip.clock.seconds(when), 0.0, 0.0, quarter, false};
    if (const auto ph = excitation.at(chip.clock.picos(when)); ph && !fault(FaultKind::ExcitationOpen, when)) {
        s.since_ref_s = ph->since_s;
        s.period_s = ph->period_s;
        s.excited = true;
    }
    Sensor& source = open_input_ && fault(FaultKind::AdcOpen, when) ? *open_input_ : *cfg_.sensor;
    const uint16_t code = source.code(s);
    last_sample_ = code;
    if (on_sample) on_sample(when, code, quarter);
    return code;
}

void Board::set_sensor(std::unique_ptr<Sensor> sensor)
{
    if (sensor) cfg_.sensor = std::move(sensor);
}

void Board::set_switch(unsigned pin, bool closed) { drive_switch(pin, closed, chip.clock.now()); }

void Board::reset()
{
    chip.reset();
    for (const auto& sw : cfg_.switches) schedule(sw);
}

void Board::schedule(const SwitchPress& sw)
{
    switch_edge(sw.pin, sw.from, true, sw.from);
    if (std::isfinite(sw.to)) switch_edge(sw.pin, sw.to, false, sw.from);
}

bool Board::switch_closed(unsigned pin) const { return pin < closed_.size() && closed_[pin]; }

void Board::drive_switch(unsigned pin, bool closed, Cycle when)
{
    if (pin < closed_.size()) closed_[pin] = closed;
    chip.drive({kSwitchPort, pin}, closed ? std::optional(true) : std::nullopt, when);
}

// A switch closes or opens at `at`; with contact bounce it chatters between both states for the bounce time
// (irregular intervals of 20 to 400 us, the same for every run) before it settles.
void Board::switch_edge(unsigned pin, double at, bool closed, double origin)
{
    if (!(at < kNeverSeconds)) return;   // a time the board's clock never reaches
    double settle = at;
    for (const auto& f : cfg_.faults) {
        if (f.kind != FaultKind::SwitchBounce) continue;
        uint64_t x = 0x9E37'79B9'7F4A'7C15ull ^ (uint64_t{pin} << 32) ^ static_cast<uint64_t>(at * 1e6);
        bool level = closed;
        for (double t = at; t < at + f.param * 1e-3;) {
            at_seconds(contact_edges_.emplace_back(this, pin, level, t, origin));
            level = !level;
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            t += (20 + static_cast<double>(x % 381)) * 1e-6;
        }
        settle = at + f.param * 1e-3;
    }
    at_seconds(contact_edges_.emplace_back(this, pin, closed, settle, origin));
}

// Cycles map to seconds piecewise (the core clock changes at run time): an edge due at a time in seconds is
// scheduled at the current frequency and moved on when it comes early.
void Board::at_seconds(ContactEdge& e)
{
    if (!(e.seconds < kNeverSeconds)) return;   // never comes (and would not fit a cycle count)
    const double left = e.seconds - chip.clock.seconds();
    const Cycle delta = left <= 0 ? 0 : static_cast<Cycle>(std::ceil(left * static_cast<double>(chip.clock.hz())));
    chip.sched.at(e.ev, chip.clock.now() + delta, Wake::Quiet);
}

void Board::contact_edge(ContactEdge* e, Cycle when)
{
    if (chip.clock.seconds(when) + 1e-12 < e->seconds) {
        at_seconds(*e);
        return;
    }
    const unsigned pin = e->pin;
    const bool closed = e->closed;
    contact_edges_.remove_if([e](const ContactEdge& x) { return &x == e; });
    drive_switch(pin, closed, when);
}

void Board::drop_presses_from(double seconds)
{
    contact_edges_.remove_if([seconds](const ContactEdge& e) { return e.origin >= seconds; });
}

void Board::walk_state(StateWalker& w)
{
    w.section("lcd", [&] { lcd.walk_state(w); });
    w.section("excitation", [&] { excitation.walk_state(w); });
    w.section("sensor", [&] { cfg_.sensor->walk_state(w); });
    bool open = open_input_ != nullptr;
    w("open_input", open);
    if (open) {
        // An open input's noise the board does not have (its fault comes later here) is read and left.
        SineSensor unused(0.0, 0.0, 2048.0, kOpenInputNoise, 1);
        Sensor& s = open_input_ ? *open_input_ : unused;
        w.section("open_input_noise", [&] { s.walk_state(w); });
    }
    w("pa2", cfg_.pa2_code);
    w("closed", closed_);
    w("last_sample", last_sample_);
    // A file of format 1 has no such field: its board had told the sensor PB8's edges up to its time.
    if (w.loading() && w.format() == 1) excitation_seen_ = chip.clock.now();
    else w("excitation_seen", excitation_seen_);
    // Edges are saved in the order they will come; the scheduler numbers them as it did.
    const uint32_t n = w.length("contact_edges", contact_edges_.size(), StateWalker::kMaxElements);
    if (w.loading()) {
        contact_edges_.clear();
        for (uint32_t i = 0; i < n; ++i) contact_edges_.emplace_back(this, 0, false, 0.0, 0.0);
    }
    for (ContactEdge& e : contact_edges_)
        w.section("contact_edge", [&] {
            w("pin", e.pin);
            if (w.loading() && e.pin >= closed_.size()) throw StateError("contact_edge: no switch on pin " + std::to_string(e.pin));
            w("closed", e.closed);
            w("seconds", e.seconds);
            w("origin", e.origin);
            chip.sched.walk_event(w, "edge", e.ev);
        });
}

}  // namespace ksim

#include "run/session.h"

#include "util/text.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace ksim {

namespace {
constexpr unsigned kAdcIrq = 18;
constexpr uint64_t kConversionsPerWindow = 2048 * 4;
constexpr uint32_t kTim1Arr = 0x4001'002C;
}  // namespace

std::unique_ptr<Sensor> SensorSettings::make() const
{
    if (codes) return std::make_unique<CodesSensor>(*codes);
    if (input) return load_waveform(*input);
    return std::make_unique<SineSensor>(phase, amplitude, offset, noise, seed);
}

unsigned switch_pin(const std::string& name)
{
    for (const auto& s : kSwitches)
        if (name == s.name) return s.pin;
    throw std::invalid_argument("unknown switch " + quote(name) + " (S370, S371, S372 or S373)");
}

BoardConfig Session::board_config(const Config& cfg)
{
    BoardConfig b;
    b.cpu = cfg.cpu;
    b.sensor = cfg.sensor.make();
    b.pa2_code = cfg.sensor.pa2;
    b.switches = cfg.switches;
    b.faults = cfg.faults;
    b.lcd_power_ms = cfg.lcd_power_ms;
    return b;
}

Session::Session(const ElfImage& image, const Config& cfg)
    : image_(image), sensor_(cfg.sensor), board_(board_config(cfg)), frames_(board_)
{
    board_.load(image);
    if (const ElfSymbol* s = image.symbol("QuPer")) quper_addr_ = static_cast<uint32_t>(s->value);
}

void Session::start() { board_.reset(); }

Session::Stop Session::run_until(double seconds, const std::function<bool()>& done)
{
    while (true) {
        if (board_.cpu().fault()) return Stop::Fault;
        if (done && done()) return Stop::Condition;
        const double now = board_.chip.clock.seconds();
        if (now >= seconds) return Stop::Reached;
        // Cycles map to seconds piecewise (the core clock changes at run time): slices of at most 10 ms, each
        // ending at the next settle check so that a frame is seen at its own time.
        const uint64_t hz = board_.chip.clock.hz();
        const Cycle left = std::max<Cycle>(1, static_cast<Cycle>(std::ceil((seconds - now) * static_cast<double>(hz))));
        Cycle end = board_.chip.clock.now() + std::min<Cycle>(left, hz / 100);
        end = std::min(end, std::max(frames_.next_check(), board_.chip.clock.now() + 1));
        if (board_.run_until(end) == StopReason::Watchpoint && on_watch)
            if (const auto& hit = board_.cpu().last_watch()) on_watch(*hit);
    }
}

void Session::press(unsigned pin, double seconds)
{
    board_.set_switch(pin, true);
    board_.schedule({pin, now(), now() + seconds});
}

void Session::set_sensor(const SensorSettings& s)
{
    board_.set_sensor(s.make());
    board_.set_pa2(s.pa2);
    sensor_ = s;
}

std::optional<uint32_t> Session::peek(uint32_t addr)
{
    const bool device = (addr >= 0x4000'0000 && addr < 0x6000'0000) || addr >= 0xE000'0000;
    if (!device) {
        uint32_t v = 0;
        if (!board_.cpu().read(addr, &v, 4)) return std::nullopt;
        return v;
    }
    if (auto v = board_.chip.bus.peek(addr, 4)) return v;
    if (!board_.chip.bus.block_name(addr).empty()) return board_.chip.bus.read(addr, 4, 0, board_.chip.clock.now());
    return std::nullopt;
}

Session::Status Session::status()
{
    Status st{};
    st.t = now();
    const uint32_t arr = peek(kTim1Arr).value_or(0);
    uint32_t quper = arr;
    if (quper_addr_) board_.cpu().read(*quper_addr_, &quper, 4);
    st.quper = quper;
    const double tick_hz = static_cast<double>(board_.chip.clock.hz()) /
                           static_cast<double>(std::max<uint64_t>(1, board_.chip.rcc.timer_cycles(Apb::Apb2)));
    st.frequency_hz = tick_hz / (4.0 * (arr + 1.0));
    st.windows = board_.cpu().entries()[16 + kAdcIrq] / kConversionsPerWindow;
    return st;
}

}  // namespace ksim

#include "run/session.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "board/firmware.h"
#include "chip/stm32f407_map.h"
#include "image/source_map.h"
#include "util/text.h"

namespace ksim {

namespace {
bool debug_stop(StopReason r)
{
    return r == StopReason::Breakpoint || r == StopReason::Watchpoint || r == StopReason::StepDone ||
           r == StopReason::StopRequested;
}
}  // namespace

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

Session::Session(const ElfImage& image, const Config& cfg) : Session(image, board_config(cfg))
{
    sensor_ = cfg.sensor;
    sensor_settable_ = true;
}

Session::Session(const ElfImage& image, BoardConfig board)
    : image_(image), sensor_settable_(false), board_(std::move(board)), frames_(board_)
{
    sensor_.pa2 = board_.config().pa2_code;
    board_.load(image);
    if (const ElfSymbol* s = image.symbol(firmware::kQuPer)) quper_addr_ = static_cast<uint32_t>(s->value);
}

void Session::start() { board_.reset(); }

Session::Stop Session::after(StopReason r)
{
    last_stop_ = r;
    if (r == StopReason::Fault && !first_fault_ && board_.cpu().fault()) first_fault_ = board_.cpu().fault();
    if (r == StopReason::Watchpoint && on_watch)
        if (const auto& hit = board_.cpu().last_watch()) on_watch(*hit);
    return board_.cpu().fault() ? Stop::Fault : Stop::Debug;
}

Session::Stop Session::run_until(double seconds, const Until& until)
{
    while (true) {
        if (board_.cpu().fault()) return Stop::Fault;
        if (until.done && until.done()) return Stop::Condition;
        const double now = board_.chip.clock.seconds();
        if (now >= seconds) return Stop::Reached;
        // Cycles map to seconds piecewise (the core clock changes at run time): slices of at most 10 ms, each
        // ending at the next settle check so that a frame is seen at its own time.
        const uint64_t hz = board_.chip.clock.hz();
        // In cycles only below the slice, where the conversion is exact (any time of the user's is a double).
        const Cycle slice = hz / 100;
        const double left = std::ceil((seconds - now) * static_cast<double>(hz));
        const Cycle step = left < static_cast<double>(slice) ? std::max<Cycle>(1, static_cast<Cycle>(left)) : slice;
        Cycle end = board_.chip.clock.now() + step;
        end = std::min(end, std::max(frames_.next_check(), board_.chip.clock.now() + 1));
        // A debug stop passed over resumes the same slice: a run with stops ends each slice where one without
        // them does.
        for (StopReason r; (r = board_.chip.run(end)) != StopReason::TimeReached;) {
            const Stop s = after(r);
            if (s == Stop::Fault) return s;
            if (until.debug && debug_stop(r) && until.debug(r)) return Stop::Debug;
        }
        last_stop_ = StopReason::TimeReached;
    }
}

Session::Stop Session::step() { return after(board_.cpu().step()); }

void Session::reset()
{
    board_.chip.system_reset();
    if (on_reset) on_reset();
}

void Session::press(unsigned pin, double seconds)
{
    board_.set_switch(pin, true);
    board_.schedule({pin, now(), now() + seconds});
}

void Session::set_sensor(const SensorSettings& s)
{
    if (!sensor_settable_) throw std::invalid_argument("the sensor on PA1 is the test's own and has no settings");
    board_.set_sensor(s.make());
    board_.set_pa2(s.pa2);
    sensor_ = s;
}

std::optional<uint32_t> Session::peek(uint32_t addr)
{
    const auto& map = stm32f407::kMemory;
    const bool device = map.peripherals.contains(addr) || addr >= map.system.base;
    if (!device) {
        uint32_t v = 0;
        if (!board_.cpu().read(addr, &v, 4)) return std::nullopt;
        return v;
    }
    if (auto v = board_.chip.bus.peek(addr, 4)) return v;
    if (!board_.chip.bus.block_name(addr).empty()) return board_.chip.bus.read(addr, 4, 0, board_.chip.clock.now());
    return std::nullopt;
}

const std::optional<CpuFault>& Session::fault() const
{
    return board_.cpu().fault() ? board_.cpu().fault() : first_fault_;
}

std::string Session::fault_line(const CpuFault& f) const
{
    const std::string line = SourceMap(image_).line(f.pc);
    char t[48];
    std::snprintf(t, sizeof t, "), t = %.6f s", board_.chip.clock.seconds(f.when));
    return "firmware " + f.kind + " at pc " + hex32(f.pc) + " (" + image_.function_at(f.pc).first +
           (line.empty() ? "" : " at " + line) + t;
}

Session::Status Session::status()
{
    Status st{};
    st.t = now();
    const uint32_t arr = peek(stm32f407::reg::TIM1_ARR).value_or(0);
    uint32_t quper = arr;
    if (quper_addr_) board_.cpu().read(*quper_addr_, &quper, 4);
    st.quper = quper;
    const double tick_hz = static_cast<double>(board_.chip.clock.hz()) /
                           static_cast<double>(std::max<uint64_t>(1, board_.chip.rcc.timer_cycles(Apb::Apb2)));
    st.frequency_hz = tick_hz / (4.0 * (arr + 1.0));
    st.windows = board_.cpu().entries()[16 + firmware::kSampleIrq] / firmware::kConversionsPerWindow;
    return st;
}

}  // namespace ksim

/*
 * Drives the simulated board through time and saves, restores and compares its state. Both timed
 * runs go through run_slices(), which advances the chip in short slices and passes each early stop
 * to after(), where the last stop and the first fault are recorded. One walk_state() serves saving
 * and loading, so its order of fields is the snapshot's layout; restore() builds on it and undoes
 * a load that fails. The constructor loads the image, and start() then resets the board before the
 * first run.
 */
#include "run/session.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <tuple>

#include "board/firmware.h"
#include "chip/stm32f407_map.h"
#include "image/source_map.h"
#include "util/file.h"
#include "util/text.h"

namespace ksim {

namespace {
// Tells the stops a debugger may want from a fault or the end of a slice; run_slices() offers just
// these to until.debug.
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

// Delegates to the other constructor, which marks the sensor as not settable, then turns that
// round: here the sensor was made from settings, so they can be kept, changed and saved.
Session::Session(const ElfImage& image, const Config& cfg) : Session(image, board_config(cfg))
{
    sensor_ = cfg.sensor;
    sensor_settable_ = true;
}

// frames_ is built from board_, so board_ must stay declared before it in the class.
Session::Session(const ElfImage& image, BoardConfig board)
    : image_(image), sensor_settable_(false), board_(std::move(board)), frames_(board_)
{
    sensor_.pa2 = board_.config().pa2_code;
    board_.load(image);
    // Looked up once; without the symbol the address stays empty and status() reports the ARR
    // value instead.
    if (const ElfSymbol* s = image.symbol(firmware::kQuPer)) quper_addr_ = static_cast<uint32_t>(s->value);
}

void Session::start() { board_.reset(); }

// Books a stop and sorts it into Fault or Debug. step() returns this directly, so a plain finished
// step comes back as Debug.
Session::Stop Session::after(StopReason r)
{
    last_stop_ = r;
    // Keeps the first fault only, so that fault() can still report it when the CPU no longer holds
    // one.
    if (r == StopReason::Fault && !first_fault_ && board_.cpu().fault()) first_fault_ = board_.cpu().fault();
    if (r == StopReason::Watchpoint && on_watch)
        if (const auto& hit = board_.cpu().last_watch()) on_watch(*hit);
    return board_.cpu().fault() ? Stop::Fault : Stop::Debug;
}

// Runs to a time in seconds. The remaining cycles are worked out anew for each slice, because the
// clock rate may have changed in the last one.
Session::Stop Session::run_until(double seconds, const Until& until)
{
    return run_slices(
        [this, seconds]() -> Cycle {
            const double now = board_.chip.clock.seconds();
            if (now >= seconds) return 0;
            // In cycles only below the slice, where the conversion is exact (any time of the user's is a double).
            const uint64_t hz = board_.chip.clock.hz();
            const Cycle slice = hz / 100;
            const double left = std::ceil((seconds - now) * static_cast<double>(hz));
            // Compared as a double before the cast, so an infinite or huge target simply gives a
            // full slice. At 100 MHz a slice is 1,000,000 cycles: 0.0255 s left gives a full
            // slice, 0.0055 s left gives about 550,000. Rounding up keeps a remainder below one
            // cycle from ending the run short of its target.
            return left < static_cast<double>(slice) ? std::max<Cycle>(1, static_cast<Cycle>(left)) : slice;
        },
        until);
}

Session::Stop Session::run_until_cycle(Cycle end, const Until& until)
{
    // Cycle counts are compared before subtracting: an end already past gives 0, not a wrapped
    // huge count.
    return run_slices([this, end] { return end > board_.chip.clock.now() ? end - board_.chip.clock.now() : 0; }, until);
}

// The loop behind both timed runs; `left` gives the cycles still to go, 0 when done. A fault is
// checked first, so a faulted board never runs on, and the condition comes before the time, so one
// met exactly at the end is reported as Condition.
Session::Stop Session::run_slices(const std::function<Cycle()>& left, const Until& until)
{
    while (true) {
        if (board_.cpu().fault()) return Stop::Fault;
        if (until.done && until.done()) return Stop::Condition;
        const Cycle todo = left();
        if (todo == 0) return Stop::Reached;
        // Cycles map to seconds piecewise (the core clock changes at run time): slices of at most 10 ms, each
        // ending at the next settle check so that a frame is seen at its own time.
        const Cycle slice = board_.chip.clock.hz() / 100;
        Cycle end = board_.chip.clock.now() + std::min(todo, slice);
        // At least one cycle ahead, so that a settle check due now or overdue cannot stall the
        // loop.
        end = std::min(end, std::max(frames_.next_check(), board_.chip.clock.now() + 1));
        // A debug stop passed over resumes the same slice: a run with stops ends each slice where one without
        // them does.
        for (StopReason r; (r = board_.chip.run(end)) != StopReason::TimeReached;) {
            // after() sees each early stop, even one that is passed over, so on_watch fires
            // whether or not until.debug ends the run. With no until.debug, debug stops never end
            // it.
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
    // The hook runs after the chip's reset, so it sees the board already reset.
    board_.chip.system_reset();
    if (on_reset) on_reset();
}

// Closes the switch at once and schedules the press for its end: pressed at 2.0 s for 0.3 s, it
// spans 2.0 to 2.3 s.
void Session::press(unsigned pin, double seconds)
{
    board_.set_switch(pin, true);
    board_.schedule({pin, now(), now() + seconds});
}

void Session::set_sensor(const SensorSettings& s)
{
    if (!sensor_settable_) throw std::invalid_argument("the sensor on PA1 is the test's own and has no settings");
    // make() can throw on bad settings; it runs before anything is changed, and sensor_ is updated
    // last, so the kept settings still describe the sensor in use.
    board_.set_sensor(s.make());
    board_.set_pa2(s.pa2);
    sensor_ = s;
}

bool Session::keep_snapshot(const std::string& name)
{
    const auto at = kept_.find(name);
    // The limit counts names: a full store refuses a new name but still replaces the snapshot
    // under an old one.
    if (at == kept_.end() && kept_.size() >= kKeptSnapshots) return false;
    BoardSnapshot s = snapshot();
    if (at == kept_.end()) kept_.emplace(name, std::move(s));
    else at->second = std::move(s);
    return true;
}

// False means an unknown name; a snapshot that does not fit throws StateError from restore().
bool Session::restore_kept(const std::string& name)
{
    const auto at = kept_.find(name);
    if (at == kept_.end()) return false;
    restore(at->second);
    return true;
}

// Reads a word for display. Memory goes through the CPU's read; a device address tries the bus's
// peek first and falls back to a bus read only where a named block sits. Nothing there gives
// nullopt.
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
    // The text starts with the bracket that closes the one opened before the function name, so the
    // two pieces must change together.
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
    // The counter runs from 0 to ARR, hence ARR + 1 ticks. With a 100 MHz tick and ARR 999 this
    // gives 100e6 / 4000 = 25 kHz.
    st.frequency_hz = tick_hz / (4.0 * (arr + 1.0));
    // The first 16 Cortex-M exception numbers are the core's own, so an IRQ's count sits 16
    // further on. The division drops a window still in progress.
    st.windows = board_.cpu().entries()[16 + firmware::kSampleIrq] / firmware::kConversionsPerWindow;
    return st;
}

// ---- snapshots -----------------------------------------------------------------------------------------------------

// The sensor's settings as a snapshot holds them: a waveform by its hash (the snapshot holds the points).
void Session::walk_settings(StateWalker& w, SensorSettings& s)
{
    w("phase", s.phase);
    w("amplitude", s.amplitude);
    w("offset", s.offset);
    w("noise", s.noise);
    w("seed", s.seed);
    w("codes", s.codes);
    w("pa2", s.pa2);
    bool wave = s.input != nullptr;
    w("waveform", wave);
    uint64_t hash = wave && !w.loading() ? hash_of(s.input) : 0;
    w("waveform_hash", hash);
    if (!w.loading()) return;
    if (!wave) {
        s.input.reset();
        return;
    }
    for (const auto& c : {sensor_.input, loading_waveform_})
        if (c && hash_of(c) == hash) {
            s.input = c;
            return;
        }
    throw StateError("sensor: the snapshot's waveform is neither this board's nor held with the snapshot");
}

uint64_t Session::hash_of(const std::shared_ptr<const WaveformSensor>& wave)
{
    // Cached by pointer, since hashing goes over the whole waveform. Each entry shares ownership,
    // so an address cannot be reused by another waveform while it is listed. Past four entries the
    // oldest goes.
    for (const auto& [w, h] : wave_hashes_)
        if (w == wave) return h;
    if (wave_hashes_.size() >= 4) wave_hashes_.erase(wave_hashes_.begin());
    wave_hashes_.emplace_back(wave, waveform_hash(*wave));
    return wave_hashes_.back().second;
}

bool same_points(const std::vector<WaveformSensor::Point>& a, const std::vector<WaveformSensor::Point>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const auto& x, const auto& y) { return x.time == y.time && x.code == y.code; });
}

bool same_settings(const SensorSettings& a, const SensorSettings& b)
{
    // The same object is equal at once; otherwise the contents decide, so a file read twice still
    // matches. A waveform on one side only is a difference.
    const bool waves = a.input == b.input ||
                       (a.input && b.input && a.input->time_base() == b.input->time_base() &&
                        a.input->source() == b.input->source() && same_points(a.input->points(), b.input->points()));
    return std::tie(a.phase, a.amplitude, a.offset, a.noise, a.seed, a.codes, a.pa2) ==
               std::tie(b.phase, b.amplitude, b.offset, b.noise, b.seed, b.codes, b.pa2) &&
           waves;
}

void Session::walk_state(StateWalker& w)
{
    w.section("session", [&] {
        w("last_stop", last_stop_);
        w("first_fault", first_fault_);
        if (!sensor_settable_) return;
        SensorSettings s = sensor_;
        w.section("sensor_settings", [&] { walk_settings(w, s); });
        // The new sensor goes in before the chip and board sections load, so that what they
        // restore is not overwritten by it. Equal settings leave the present sensor in place.
        if (w.loading() && !same_settings(s, sensor_)) {
            try {
                board_.set_sensor(s.make());
            } catch (const std::invalid_argument& e) {
                // Turned into StateError because that is what load_state() and restore() catch to
                // clean up and roll back.
                throw StateError(std::string("sensor: ") + e.what());
            }
            sensor_ = s;
        }
    });
    w.section("chip", [&] { board_.chip.walk_state(w); });
    w.section("board", [&] { board_.walk_state(w); });
    w.section("frames", [&] { frames_.walk_state(w); });
    w.section("stall_watch", [&] { stall_.walk_state(w); });
}

BoardSnapshot Session::snapshot() const
{
    StateWriter w;
    // Saving reads the fields and changes nothing.
    const_cast<Session*>(this)->walk_state(w);
    BoardSnapshot s;
    s.body_ = w.take();
    s.seconds_ = now();
    s.cycle_ = board_.chip.clock.now();
    // The state names the waveform by hash alone; holding it here lets a board that has since
    // changed sensor go back.
    if (sensor_settable_) s.waveform_ = sensor_.input;
    return s;
}

void Session::load_state(const BoardSnapshot& s)
{
    // Offered to walk_settings() for the length of this load, and dropped on both ways out.
    loading_waveform_ = s.waveform_;
    StateReader r(s.body_.data(), s.body_.size());
    if (s.version_ != kSnapshotVersion) r.set_format(s.version_);
    try {
        walk_state(r);
    } catch (const StateError&) {
        loading_waveform_.reset();
        throw;
    }
    loading_waveform_.reset();
    // By now the state is already overwritten; restore() is what puts the old one back.
    if (!r.done()) throw StateError("the snapshot holds more than this board declares");
}

void Session::restore(const BoardSnapshot& s)
{
    const BoardSnapshot before = snapshot();
    try {
        load_state(s);
    } catch (const StateError&) {
        load_state(before);
        throw;
    }
}

// Replaces the inputs still to come with those of `cfg`. At t = 2 s, a configured press from 2.0 s
// is scheduled, while one from 1.5 s is not given again.
void Session::inputs_from_now(const Config& cfg, bool sensor)
{
    const double t = now();
    board_.drop_presses_from(t);
    for (const auto& sw : cfg.switches)
        if (sw.from >= t) board_.schedule(sw);
    if (sensor && sensor_settable_ && !same_settings(cfg.sensor, sensor_)) set_sensor(cfg.sensor);
    // Comes last, once the presses and the sensor are as they will stay.
    board_.chip.replan_listeners();
}

// Hashes the options that shaped the run before `seconds`, so that a snapshot is matched on its
// past alone: for 2 s, a press at 1.5 s counts and one at 2.0 s does not. The sensor is left out,
// as the snapshot carries its settings.
uint64_t snapshot_options_hash(const Session::Config& cfg, double seconds)
{
    std::vector<uint8_t> b;
    // Appends a value's raw bytes. Structs are put field by field, so that padding never reaches
    // the hash; changing a field's type or order changes the result.
    auto put = [&b](auto v) {
        const auto* p = reinterpret_cast<const uint8_t*>(&v);
        b.insert(b.end(), p, p + sizeof v);
    };
    put(static_cast<uint8_t>(cfg.cpu.timing));
    put(cfg.cpu.exception_entry_cycles);
    put(cfg.cpu.exception_exit_cycles);
    put(cfg.cpu.fp_stack_cycles);
    put(cfg.lcd_power_ms);
    auto presses = cfg.switches;
    std::erase_if(presses, [seconds](const SwitchPress& p) { return !(p.from < seconds); });
    // Sorted by all the hashed fields, so the order in which presses were listed makes no
    // difference.
    std::sort(presses.begin(), presses.end(), [](const auto& x, const auto& y) {
        return std::tie(x.from, x.pin, x.to) < std::tie(y.from, y.pin, y.to);
    });
    // The count marks where the presses end and the faults begin, so different lists cannot run
    // together into the same bytes.
    put(static_cast<uint32_t>(presses.size()));
    for (const auto& p : presses) {
        put(p.pin);
        put(p.from);
        put(p.to);
    }
    // A dead crystal acts from reset, whenever it is given for: the chip is built without it.
    auto faults = cfg.faults;
    std::erase_if(faults, [seconds](const BoardFault& f) { return !(f.at_s < seconds) && f.kind != FaultKind::HseDead; });
    std::sort(faults.begin(), faults.end(), [](const auto& x, const auto& y) {
        return std::tie(x.at_s, x.kind, x.param) < std::tie(y.at_s, y.kind, y.param);
    });
    put(static_cast<uint32_t>(faults.size()));
    for (const auto& f : faults) {
        put(static_cast<uint8_t>(f.kind));
        put(f.at_s);
        put(f.param);
    }
    return fnv1a(b);
}

BoardSnapshot read_snapshot_file(const std::string& path, const ElfImage& image, const Session::Config& cfg)
{
    const std::string bytes = read_input_file(path, "snapshot file", kMaxSnapshotBytes);
    SnapshotFile f = parse_snapshot({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    // Parsing comes first because the options hash depends on the snapshot's own time.
    check_snapshot(f, image_hash(image), snapshot_options_hash(cfg, f.snapshot.seconds()));
    return std::move(f.snapshot);
}

}  // namespace ksim

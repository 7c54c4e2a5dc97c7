#pragma once
// Models of the signal on PA1: each gives the 12-bit code ADC1 produces at the instant it samples.
#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/state.h"

namespace ksim {

inline constexpr uint16_t kAdcMaxCode = 4095;

// When the converter samples, as seen by the excitation on PB8 (see board/excitation.h).
struct SampleInstant {
    double now_s;         // absolute simulated time of the sample
    double since_ref_s;   // time since the excitation's fundamental last crossed upwards (PB8's rise at 50 % duty)
    double period_s;      // excitation period, between PB8's last two rising edges
    unsigned quarter;     // TIM4 counter at the sample (the firmware's quarter index), 0..3
    bool excited = true;  // false: PB8 is not toggling; since_ref_s and period_s mean nothing then
};

class Sensor {
public:
    virtual ~Sensor() = default;
    virtual uint16_t code(const SampleInstant& at) = 0;   // 0..4095
    virtual std::string describe() const = 0;
    // What changes as it is sampled (a noise generator), for a snapshot of the board; none by default.
    virtual void walk_state(StateWalker&) {}
};

// offset + amplitude * sin(2 pi since_ref / period + phase) + gaussian noise, rounded to the nearest
// code and clamped to 0..4095; without excitation, offset + noise. Sampled at the four quarter starts
// this gives (r0 - r2) / (r1 - r3) = tan(phase). The noise comes from a generator of our own
// (xoshiro256** seeded through splitmix64, Box-Muller), so a seed gives the same codes on every host
// and library version. With noise_rms 0 the generator is never drawn.
class SineSensor final : public Sensor {
public:
    // Throws std::invalid_argument for non-finite values or a negative noise_rms.
    SineSensor(double phase_deg, double amplitude, double offset, double noise_rms = 0.0, uint64_t seed = 1);
    uint16_t code(const SampleInstant& at) override;
    std::string describe() const override;
    void walk_state(StateWalker& w) override
    {
        w("rng", rng_);
        w("spare", spare_);
        w("has_spare", has_spare_);
    }

private:
    double gaussian();   // unit variance
    uint64_t next_u64();
    double excited_level(const SampleInstant& at);   // offset + the wave at the instant, without noise

    // The converter samples the same few instants of each period (a handful of since/period pairs as the
    // picoseconds round): the noiseless level at an instant is kept by the instant's bits. A cache, not state.
    struct Level {
        uint64_t since = 0, period = 0;   // bits of since_ref_s and period_s
        double value = 0.0;
        bool known = false;
    };
    static constexpr unsigned kLevelBits = 8;
    std::array<Level, size_t{1} << kLevelBits> levels_{};

    double phase_deg_;
    double amplitude_;
    double offset_;
    double noise_rms_;
    uint64_t seed_;
    std::array<uint64_t, 4> rng_{};
    double spare_ = 0.0;
    bool has_spare_ = false;
};

// A fixed code per quarter index (TIM4's counter), whatever PB8 does: the fixture for exact arithmetic.
class CodesSensor final : public Sensor {
public:
    explicit CodesSensor(std::array<uint16_t, 4> codes);   // throws std::invalid_argument above 4095
    uint16_t code(const SampleInstant& at) override;       // throws std::out_of_range for quarter > 3
    std::string describe() const override;

private:
    std::array<uint16_t, 4> codes_;
};

// Waveform file, plain text:
//
//     # comment (a '#' starts a comment anywhere on a line; blank lines are ignored)
//     period              optional directive, before the first sample: TIME is a fraction 0..1 of
//                         the excitation period, measured from the fundamental's upward zero
//                         crossing (PB8's rise at 50 % duty)
//     TIME CODE           one sample per line: TIME in seconds (>= 0) or a period fraction, CODE 0..4095
//
// TIMEs are non-decreasing. Between two points the code is interpolated linearly and rounded to the
// nearest code; two points with the same TIME make a step (at that TIME the later one applies).
// Before the first point the first code holds, after the last the last code. In seconds the file is
// one trace over simulated time; with `period` it is one period's shape that repeats and stretches
// with the excitation (for a shape that joins up, give points at 0 and 1), and while PB8 is not
// toggling the sensor rests at the shape's mean over one period.
class WaveformSensor final : public Sensor {
public:
    enum class TimeBase { seconds, period };
    struct Point {
        double time;
        uint16_t code;
    };

    // Throws std::invalid_argument for no points, decreasing or out-of-range times, codes above 4095.
    WaveformSensor(std::vector<Point> points, TimeBase base, std::string source = "waveform");
    uint16_t code(const SampleInstant& at) override;
    std::string describe() const override;

    TimeBase time_base() const { return base_; }
    const std::string& source() const { return source_; }   // the file it was read from
    const std::vector<Point>& points() const { return points_; }
    uint16_t code_at(double t) const;   // t in the file's TIME units
    // With `period`: the level without excitation, the shape's mean over one period (nearest code).
    uint16_t rest_code() const { return rest_code_; }

    // The file format above, for the command line's help.
    static std::string_view format_help();

private:
    std::vector<Point> points_;
    TimeBase base_;
    std::string source_;
    uint16_t rest_code_ = 0;
};

// "A,B,C,D": four decimal codes 0..4095 for quarters 0..3. Throws std::invalid_argument.
std::array<uint16_t, 4> parse_codes(std::string_view text);

// A waveform file's size limit: about three million points.
inline constexpr std::size_t kMaxWaveformBytes = 32u << 20;
// Reads a waveform file once (a pipe works as a file does), at most kMaxWaveformBytes; errors
// (std::invalid_argument) name the file and line.
std::unique_ptr<WaveformSensor> load_waveform(const std::string& path);

// Everything the sensor on PA1 and the level on PA2 are set by; `codes` or `input` replace the sine. A waveform
// is held as its points, read once from its file: a new sensor from the same settings (a change of another
// setting, a reset, a new board) never reads the file again.
struct SensorSettings {
    double phase = 30.0, amplitude = 1000.0, offset = 2048.0, noise = 0.0;
    uint64_t seed = 1;
    std::optional<std::array<uint16_t, 4>> codes;
    std::shared_ptr<const WaveformSensor> input;   // a waveform file's points (load_waveform)
    uint16_t pa2 = 2048;

    // A sensor as set; throws std::invalid_argument for bad values.
    std::unique_ptr<Sensor> make() const;
};
// The same from a stream; `source` names it in messages.
std::unique_ptr<WaveformSensor> parse_waveform(std::istream& in, const std::string& source);

}  // namespace ksim

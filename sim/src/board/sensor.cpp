/*
 * Turns a sampling instant into an ADC code from 0 to 4095, taken from a sine with optional noise,
 * four fixed codes picked by quarter, or a piecewise-linear curve read from text. The constructors
 * reject bad parameters with std::invalid_argument, so the code() methods can compute, index and
 * interpolate without checking them again. The text parsers test the same limits earlier, while
 * they can still name the line or quarter at fault. The sine source keeps its random generator and
 * a table of computed levels between calls, so with noise on its codes depend on the order of
 * calls as well as on the instant.
 */
#include "board/sensor.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "util/file.h"
#include "util/text.h"

namespace ksim {

namespace {

// Nearest code (halves away from zero), clamped to the converter's range.
uint16_t to_code(double v)
{
    // NaN fails every ordered comparison, so the negated form catches it where v <= 0.0 would let
    // it through to the cast, which is undefined for NaN.
    if (!(v > 0.0)) return 0;   // also NaN
    if (v >= kAdcMaxCode) return kAdcMaxCode;
    // 0 < v < 4095: the truncation is the floor, and v less its floor is exact.
    const auto whole = static_cast<uint16_t>(v);
    // Adding 0.5 before truncating would turn 0.49999999999999994 into 1, because the sum itself
    // rounds to 1.0. Comparing the fraction gives 0 there, while 2047.5 gives 2048 and 4094.7
    // gives 4095, still in range.
    return static_cast<uint16_t>(whole + (v - whole >= 0.5 ? 1 : 0));
}

// Keeps six significant digits, enough for messages but not for reading the value back: 1234567
// becomes 1.23457e+06.
std::string format_number(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// The result is a view into the caller's text and must not outlive it; text of nothing but
// whitespace gives an empty view.
std::string_view trim(std::string_view s)
{
    // The '\r' matters for files with CRLF line ends, since read_line() removes only the '\n'.
    constexpr std::string_view ws = " \t\r\n\v\f";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// The fraction is not reduced to 0..1: 1.25 periods after the reference gives 1.25. The sine
// repeats by itself, but code_at() would hold its last code there, so a period waveform relies on
// since_ref_s staying within one period.
double period_fraction(const SampleInstant& at, const char* who)
{
    if (!(at.period_s > 0.0) || !std::isfinite(at.period_s))
        throw std::invalid_argument(std::string(who) + ": excitation period must be positive");
    return at.since_ref_s / at.period_s;
}

// Advances x by a fixed odd step and returns a scrambled copy, so successive calls with the same
// variable give a sequence.
uint64_t splitmix64(uint64_t& x)
{
    uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// SineSensor

SineSensor::SineSensor(double phase_deg, double amplitude, double offset, double noise_rms, uint64_t seed)
    : phase_deg_(phase_deg), amplitude_(amplitude), offset_(offset), noise_rms_(noise_rms), seed_(seed)
{
    if (!std::isfinite(phase_deg) || !std::isfinite(amplitude) || !std::isfinite(offset) ||
        !std::isfinite(noise_rms))
        throw std::invalid_argument("sine sensor: phase, amplitude, offset and noise must be finite");
    // NaN would pass this comparison; the finiteness test above has already caught it.
    if (noise_rms < 0.0) throw std::invalid_argument("sine sensor: noise rms must not be negative");
    // splitmix64() changes its argument, so it works on a copy and seed_ keeps the value that
    // describe() prints.
    uint64_t x = seed;
    // An all-zero state would make xoshiro return zeros for good. The scrambling is one-to-one and
    // x differs at each step, so at most one of these words can be zero, whatever the seed.
    for (auto& s : rng_) s = splitmix64(x);
}

uint64_t SineSensor::next_u64()
{
    // xoshiro256**
    auto& s = rng_;
    const uint64_t result = std::rotl(s[1] * 5, 7) * 9;
    const uint64_t t = s[1] << 17;
    // The order of these updates matters: s[1] and s[0] take in the s[2] and s[3] just changed,
    // while t holds s[1] from before.
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = std::rotl(s[3], 45);
    return result;
}

// Box-Muller transform: two uniform numbers give two independent normal values, one returned and
// one kept in spare_ for the next call. The generator therefore moves two words on every second
// call. With r = 1 and u2 = 0.25 this returns about 0 and keeps 1.
double SineSensor::gaussian()
{
    if (has_spare_) {
        has_spare_ = false;
        return spare_;
    }
    // This is 2^-53, matching the 53 bits left after the shift, which a double holds exactly. The
    // smallest u1 is then 2^-53, which limits r to about 8.57, so noise stays within that many
    // times the rms.
    constexpr double scale = 0x1.0p-53;
    const double u1 = static_cast<double>((next_u64() >> 11) + 1) * scale;   // (0, 1]: log stays finite
    const double u2 = static_cast<double>(next_u64() >> 11) * scale;         // [0, 1)
    const double r = std::sqrt(-2.0 * std::log(u1));
    const double a = 2.0 * std::numbers::pi * u2;
    spare_ = r * std::sin(a);
    has_spare_ = true;
    return r * std::cos(a);
}

// Without excitation the level rests at the offset, but noise is still added. With offset 2048,
// amplitude 1000 and phase 90 degrees, an excited, noise-free sample at the reference gives 3048.
uint16_t SineSensor::code(const SampleInstant& at)
{
    double v = offset_;
    if (at.excited) v = excited_level(at);
    // One normal value is drawn per call, so the noise follows the number of samples and not their
    // times; clamping comes after it.
    if (noise_rms_ > 0.0) v += noise_rms_ * gaussian();
    return to_code(v);
}

// Remembers computed sine levels, keyed by the exact bits of both times. Each key has one slot,
// and a colliding key simply overwrites it. The stored level also contains phase, amplitude and
// offset, so changing any of these later would require clearing the table.
double SineSensor::excited_level(const SampleInstant& at)
{
    const auto since = std::bit_cast<uint64_t>(at.since_ref_s), period = std::bit_cast<uint64_t>(at.period_s);
    // Rotating the period keeps equal times from cancelling to zero in the XOR. The top kLevelBits
    // bits of the product form the index, so levels_ needs at least 2^kLevelBits entries.
    Level& l = levels_[((since ^ std::rotl(period, 29)) * 0x9E37'79B9'7F4A'7C15ull) >> (64 - kLevelBits)];
    // The known flag keeps an unfilled slot from matching a key that happens to equal its initial
    // contents.
    if (l.known && l.since == since && l.period == period) return l.value;
    const double angle =
        2.0 * std::numbers::pi * period_fraction(at, "sine sensor") + phase_deg_ * (std::numbers::pi / 180.0);
    // Stored only after period_fraction() has accepted the period, so a bad period throws each
    // time and is never cached.
    l = Level{since, period, offset_ + amplitude_ * std::sin(angle), true};
    return l.value;
}

std::string SineSensor::describe() const
{
    std::string d = "sine: phase " + format_number(phase_deg_) + " deg, amplitude " + format_number(amplitude_) +
                    ", offset " + format_number(offset_);
    // The seed has no effect on the codes without noise, so it is shown only with it.
    if (noise_rms_ > 0.0) d += ", noise " + format_number(noise_rms_) + " rms, seed " + std::to_string(seed_);
    return d;
}

// ---------------------------------------------------------------------------------------------------
// CodesSensor

CodesSensor::CodesSensor(std::array<uint16_t, 4> codes) : codes_(codes)
{
    // Checked here because code() returns the stored values without clamping.
    for (unsigned q = 0; q < codes.size(); ++q)
        if (codes[q] > kAdcMaxCode)
            throw std::invalid_argument("codes sensor: quarter " + std::to_string(q) + " code " +
                                        std::to_string(codes[q]) + " is outside 0..4095");
}

uint16_t CodesSensor::code(const SampleInstant& at)
{
    // The array's operator[] does no bounds check of its own.
    if (at.quarter >= codes_.size())
        throw std::out_of_range("codes sensor: quarter index " + std::to_string(at.quarter) + " is not 0..3");
    return codes_[at.quarter];
}

std::string CodesSensor::describe() const
{
    return "codes: " + std::to_string(codes_[0]) + "," + std::to_string(codes_[1]) + "," +
           std::to_string(codes_[2]) + "," + std::to_string(codes_[3]) + " in quarters 0..3";
}

// Empty fields count as parts: "1,2,3" gives three and fails the count, while "1,2,3," gives four,
// the last one empty.
std::array<uint16_t, 4> parse_codes(std::string_view text)
{
    std::array<uint16_t, 4> out{};
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const auto comma = text.find(',', start);
        parts.push_back(trim(text.substr(start, comma == std::string_view::npos ? comma : comma - start)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (parts.size() != out.size())
        throw std::invalid_argument("codes: expected four comma-separated values A,B,C,D for quarters 0..3, got " +
                                    std::to_string(parts.size()) + " in " + quote(text));
    for (unsigned q = 0; q < out.size(); ++q) {
        // The full 64-bit limit leaves the range to the check below, which can then name a value
        // such as 5000.
        const auto v = parse_unsigned(parts[q], std::numeric_limits<uint64_t>::max());
        if (!v)
            throw std::invalid_argument("codes: quarter " + std::to_string(q) + " value " + quote(parts[q]) +
                                        " is not a decimal integer");
        if (*v > kAdcMaxCode)
            throw std::invalid_argument("codes: quarter " + std::to_string(q) + " value " + std::to_string(*v) +
                                        " is outside 0..4095");
        out[q] = static_cast<uint16_t>(*v);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------
// WaveformSensor

WaveformSensor::WaveformSensor(std::vector<Point> points, TimeBase base, std::string source)
    : points_(std::move(points)), base_(base), source_(std::move(source))
{
    // The source parameter has been moved from by now, so messages must use source_.
    if (points_.empty()) throw std::invalid_argument(source_ + ": waveform has no points");
    for (std::size_t i = 0; i < points_.size(); ++i) {
        const Point& p = points_[i];
        if (!std::isfinite(p.time) || p.time < 0.0 || (base_ == TimeBase::period && p.time > 1.0))
            throw std::invalid_argument(source_ + ": point " + std::to_string(i) + " time " + format_number(p.time) +
                                        " is out of range");
        if (p.code > kAdcMaxCode)
            throw std::invalid_argument(source_ + ": point " + std::to_string(i) + " code " +
                                        std::to_string(p.code) + " is outside 0..4095");
        // Equal times pass, since they form a step. The non-decreasing order is what the binary
        // search in code_at() depends on.
        if (i > 0 && p.time < points_[i - 1].time)
            throw std::invalid_argument(source_ + ": point " + std::to_string(i) + " time " + format_number(p.time) +
                                        " is before the previous point's");
    }
    if (base_ == TimeBase::period) {
        // Mean of the shape over [0, 1]: the first code before the first point, the last after the last,
        // linear between (steps have no width).
        double area = points_.front().code * points_.front().time + points_.back().code * (1.0 - points_.back().time);
        // For the points 0/2048, 0.25/3048, 0.75/1048 and 1/2048 the end terms are 0 and the
        // trapezoids add 637, 1024 and 387, giving a rest code of 2048.
        for (std::size_t i = 1; i < points_.size(); ++i)
            area += 0.5 * (points_[i - 1].code + points_[i].code) * (points_[i].time - points_[i - 1].time);
        rest_code_ = to_code(area);
    }
}

uint16_t WaveformSensor::code_at(double t) const
{
    // First point strictly after t: at a step (equal times) the later point applies.
    const auto after = std::upper_bound(points_.begin(), points_.end(), t,
                                        [](double x, const Point& p) { return x < p.time; });
    // These two exits hold the end codes outside the curve and guarantee a neighbour on both sides
    // for the interpolation.
    if (after == points_.begin()) return points_.front().code;
    if (after == points_.end()) return points_.back().code;
    const Point& a = *(after - 1);
    const Point& b = *after;   // b.time > a.time here
    // The search gives a.time <= t < b.time, so the divisor is positive even next to a step. At t
    // = 0.5 between 0.25/3048 and 0.75/1048, f is 0.5 and the code 2048.
    const double f = (t - a.time) / (b.time - a.time);
    return to_code(a.code + f * (static_cast<double>(b.code) - a.code));
}

// A curve in seconds runs on simulated time and ignores the excitation; only a period curve falls
// back to rest_code_.
uint16_t WaveformSensor::code(const SampleInstant& at)
{
    if (base_ == TimeBase::seconds) return code_at(at.now_s);
    return at.excited ? code_at(period_fraction(at, "waveform sensor")) : rest_code_;
}

std::string WaveformSensor::describe() const
{
    return "waveform " + source_ + ": " + std::to_string(points_.size()) + " points, linear, time " +
           (base_ == TimeBase::seconds ? "in seconds" : "as a fraction of the excitation period");
}

// These rules are carried out by parse_waveform(), the constructor and code_at(), so a change
// there must be matched here.
std::string_view WaveformSensor::format_help()
{
    return "Waveform file (plain text):\n"
           "  # comment            '#' starts a comment anywhere; blank lines are ignored\n"
           "  period               optional, before the first sample: TIME is a fraction 0..1 of the\n"
           "                       excitation period from its reference (PB8's rise at 50 % duty); the\n"
           "                       shape repeats every period, follows period changes, and rests at its\n"
           "                       mean over a period while PB8 is not toggling\n"
           "  TIME CODE            one sample per line; TIME in seconds of simulated time (>= 0),\n"
           "                       or a period fraction; CODE is the ADC code 0..4095\n"
           "TIMEs must not decrease. Between points the code is interpolated linearly; two points with\n"
           "the same TIME make a step. Before the first point the first code holds, after the last the\n"
           "last code (with 'period', give points at 0 and 1 for a shape that joins up).\n"
           "Example:\n"
           "  period\n"
           "  0    2048\n"
           "  0.25 3048\n"
           "  0.75 1048\n"
           "  1    2048\n";
}

namespace {
// One line without its '\n'; false at the end of the input. Throws past `max` bytes, so that a file without
// line breaks (a device, a binary file) cannot grow the line without bound.
bool read_line(std::istream& in, std::string& line, std::size_t max, bool& too_long)
{
    line.clear();
    too_long = false;
    // Reading from the buffer directly lets its exceptions reach the caller; the stream's own read
    // functions would by default catch them and only set badbit.
    std::streambuf* buf = in.rdbuf();
    if (!buf) return false;
    for (;;) {
        const auto c = buf->sbumpc();
        // A last line without '\n' still counts: "a\nb" gives "a", then "b", and the next call
        // returns false.
        if (c == std::char_traits<char>::eof()) return !line.empty();
        if (c == '\n') return true;
        // A line of exactly max bytes passes. One more byte sets too_long and is dropped with the
        // rest unread, so the caller must stop there.
        if (line.size() == max) {
            too_long = true;
            return true;
        }
        line += static_cast<char>(c);
    }
}
}  // namespace

// Reads line by line and checks each sample as it arrives, so the first error ends the parse with
// the source name and line number.
std::unique_ptr<WaveformSensor> parse_waveform(std::istream& in, const std::string& source)
{
    constexpr std::size_t kMaxLine = 64 * 1024;
    std::vector<WaveformSensor::Point> points;
    auto base = WaveformSensor::TimeBase::seconds;
    bool period_given = false;
    unsigned line_no = 0;
    std::string line;
    const std::string name = escape(source, 200);

    // Always throws, which the code below relies on when it dereferences t and c after a failed
    // check. line_no is captured by reference, so the message carries the current line.
    auto fail = [&](const std::string& what) {
        throw std::invalid_argument(name + ":" + std::to_string(line_no) + ": " + what);
    };

    for (;;) {
        bool too_long = false;
        try {
            if (!read_line(in, line, kMaxLine, too_long)) break;
        } catch (const InputTooLarge& e) {
            // The increment after the try block is not reached on this path, so the line being
            // read is counted here.
            ++line_no;
            fail(e.what());
        } catch (const std::exception& e) {   // the file buffer throws on a read error
            ++line_no;
            fail(std::string("read error (") + e.what() + ")");
        }
        ++line_no;
        if (too_long) fail("line longer than " + std::to_string(kMaxLine) + " bytes");
        std::string_view body = line;
        // The comment is cut before trimming, so "0 2048 # start" leaves "0 2048" and a line with
        // only a comment becomes empty and is skipped.
        if (const auto hash = body.find('#'); hash != std::string_view::npos) body = body.substr(0, hash);
        body = trim(body);
        if (body.empty()) continue;

        // The tokens are views into line and are valid only until the next read_line() call.
        std::vector<std::string_view> tok;
        for (std::size_t pos = 0; pos < body.size();) {
            const auto b = body.find_first_not_of(" \t", pos);
            if (b == std::string_view::npos) break;
            const auto e = body.find_first_of(" \t", b);
            tok.push_back(body.substr(b, e == std::string_view::npos ? e : e - b));
            pos = e == std::string_view::npos ? body.size() : e;
        }

        if (tok.size() == 1 && tok[0] == "period") {
            if (period_given) fail("'period' given twice");
            // Samples already taken as seconds were not held to the upper limit of 1, so the time
            // base must not change after them.
            if (!points.empty()) fail("'period' must come before the first sample");
            period_given = true;
            base = WaveformSensor::TimeBase::period;
            continue;
        }
        if (tok.size() != 2) fail("expected 'TIME CODE' or 'period', got " + quote(body));

        const auto t = parse_decimal(tok[0]);
        if (!t) fail("time " + quote(tok[0]) + " is not a number");
        if (*t < 0.0) fail("time " + escape(tok[0], 40) + " is negative");
        if (base == WaveformSensor::TimeBase::period && *t > 1.0)
            fail("time " + escape(tok[0], 40) + " is outside the period fraction 0..1");
        if (!points.empty() && *t < points.back().time)
            fail("time " + escape(tok[0], 40) + " is before the previous sample's " +
                 format_number(points.back().time));

        const auto c = parse_unsigned(tok[1], std::numeric_limits<uint64_t>::max());
        if (!c) fail("code " + quote(tok[1]) + " is not a decimal integer");
        if (*c > kAdcMaxCode) fail("code " + std::to_string(*c) + " is outside 0..4095");

        points.push_back({*t, static_cast<uint16_t>(*c)});
    }
    if (points.empty()) {
        line_no = std::max(line_no, 1u);
        fail("no samples in the file");
    }
    return std::make_unique<WaveformSensor>(std::move(points), base, source);
}

std::unique_ptr<WaveformSensor> load_waveform(const std::string& path)
{
    // The file is needed only during the parse; the returned sensor owns its points.
    InputFile file(path, "waveform file", kMaxWaveformBytes);
    return parse_waveform(file.stream(), path);
}

// Fixed codes take precedence over a waveform, and the sine is used when neither is set. Each call
// builds a separate sensor, and a sine starts again from the seed, so its noise sequence repeats
// from one sensor to the next.
std::unique_ptr<Sensor> SensorSettings::make() const
{
    if (codes) return std::make_unique<CodesSensor>(*codes);
    if (input) return std::make_unique<WaveformSensor>(*input);
    return std::make_unique<SineSensor>(phase, amplitude, offset, noise, seed);
}

}  // namespace ksim

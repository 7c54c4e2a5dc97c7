/*
 * Turns a board snapshot into the bytes of a file and back, and computes the two hashes that name
 * a firmware image and a sensor waveform. serialise() lays out header, state, waveform and
 * checksum; parse_snapshot() reads the same layout and throws before it returns anything that is
 * not whole. The board's state passes through as opaque bytes, while a waveform is decoded and
 * rebuilt here. check_snapshot() comes after parsing, since the options hash it compares depends
 * on the snapshot's time.
 */
#include "run/snapshot.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "board/sensor.h"
#include "image/elf.h"
#include "util/state.h"

namespace ksim {

namespace {
constexpr char kMagic[8] = {'K', 'S', 'I', 'M', 'S', 'N', 'A', 'P'};
// Magic, version, reserved word, image hash, options hash, seconds, cycle and body length: 56
// bytes, so the body length sits at offset 48 and the state starts at 56. The literal offsets in
// parse_snapshot() must follow any change here.
constexpr size_t kHeaderBytes = 8 + 4 + 4 + 8 + 8 + 8 + 8 + 8;
constexpr size_t kTrailerBytes = 8 + 8;   // the waveform's length and the checksum

std::string hex64(uint64_t v)
{
    char b[24];
    std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
    return b;
}

// Appends the value's bytes in the host's order, without padding between fields.
template <class T> void put(std::vector<uint8_t>& out, T v)
{
    const auto* b = reinterpret_cast<const uint8_t*>(&v);
    out.insert(out.end(), b, b + sizeof v);
}
template <class T> T get(const uint8_t* p)
{
    T v;
    // A copy and not a cast: the fields after the state lie at whatever offset its length gives,
    // so they may be unaligned.
    std::memcpy(&v, p, sizeof v);
    return v;
}
}  // namespace

namespace {
// A waveform as a section of state: its time base, source and points.
void walk_waveform(StateWalker& w, const WaveformSensor& wave)
{
    auto base = wave.time_base();
    std::string source = wave.source();
    w("time_base", base);
    w("source", source);
    auto n = static_cast<uint32_t>(wave.points().size());
    w("points", n);
    for (auto p : wave.points()) {
        w("time", p.time);
        w("code", p.code);
    }
}

std::shared_ptr<const WaveformSensor> read_waveform(StateReader& r)
{
    auto base = WaveformSensor::TimeBase::seconds;
    std::string source;
    std::vector<WaveformSensor::Point> points;
    r.section("waveform", [&] {
        r("time_base", base);
        r("source", source);
        // The count is bounded before the vector is sized from it.
        const uint32_t n = r.length("points", 0, kMaxWaveformBytes / 4);
        points.assign(n, WaveformSensor::Point{});
        for (auto& p : points) {
            r("time", p.time);
            r("code", p.code);
        }
    });
    if (!r.done()) throw StateError("bytes after its points");
    // The base comes from file bytes, so it can hold a value that is no enumerator.
    if (base != WaveformSensor::TimeBase::seconds && base != WaveformSensor::TimeBase::period)
        throw StateError("no such time base");
    // The constructor's refusal becomes a StateError, the one type parse_snapshot() catches to
    // name the waveform in its message.
    try {
        return std::make_shared<const WaveformSensor>(std::move(points), base, std::move(source));
    } catch (const std::invalid_argument& e) {
        throw StateError(e.what());
    }
}
}  // namespace

uint64_t waveform_hash(const WaveformSensor& wave)
{
    StateWriter w;
    walk_waveform(w, wave);
    return fnv1a(w.take());
}

uint64_t image_hash(const ElfImage& image)
{
    uint64_t h = fnv1a({});
    for (const auto& s : image.segments()) {
        // Hashing address and sizes ahead of the bytes keeps segment boundaries in the result: the
        // same bytes split differently, or loaded elsewhere, give another hash.
        const uint32_t head[3] = {s.paddr, static_cast<uint32_t>(s.bytes.size()), s.memsz};
        h = fnv1a({reinterpret_cast<const uint8_t*>(head), sizeof head}, h);
        h = fnv1a(s.bytes, h);
    }
    const uint32_t entry = image.entry();
    return fnv1a({reinterpret_cast<const uint8_t*>(&entry), sizeof entry}, h);
}

std::vector<uint8_t> serialise(const BoardSnapshot& s, uint64_t image_hash, uint64_t options_hash)
{
    std::vector<uint8_t> out(sizeof kMagic);
    std::memcpy(out.data(), kMagic, sizeof kMagic);
    out.reserve(kHeaderBytes + s.body_.size() + kTrailerBytes);
    // The snapshot's own version, not the newest: one read from a version 1 file still has a body
    // of that version and is written back as such.
    put<uint32_t>(out, s.version_);
    put<uint32_t>(out, 0);
    put<uint64_t>(out, image_hash);
    put<uint64_t>(out, options_hash);
    put<double>(out, s.seconds_);
    put<uint64_t>(out, s.cycle_);
    put<uint64_t>(out, s.body_.size());
    out.insert(out.end(), s.body_.begin(), s.body_.end());
    std::vector<uint8_t> wave;
    if (s.waveform_) {
        StateWriter w;
        w.section("waveform", [&] { walk_waveform(w, *s.waveform_); });
        wave = w.take();
    }
    put<uint64_t>(out, wave.size());
    out.insert(out.end(), wave.begin(), wave.end());
    // The sum is computed before put() appends it, so it covers everything up to itself, both
    // lengths included.
    put<uint64_t>(out, fnv1a(out));
    return out;
}

SnapshotFile parse_snapshot(std::span<const uint8_t> bytes)
{
    // The size is tested first, so the comparison never reads past a short input.
    if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
        throw SnapshotError("not a board snapshot (no KSIMSNAP magic)");
    if (bytes.size() < kHeaderBytes + kTrailerBytes)
        throw SnapshotError("the snapshot is truncated: " + std::to_string(bytes.size()) + " bytes, shorter than its header");
    const uint8_t* p = bytes.data();
    const auto version = get<uint32_t>(p + 8);
    if (version < kOldestSnapshotVersion || version > kSnapshotVersion)
        throw SnapshotError("snapshot version " + std::to_string(version) + ", this build reads versions " +
                            std::to_string(kOldestSnapshotVersion) + " to " + std::to_string(kSnapshotVersion));
    const auto body = get<uint64_t>(p + 48);
    const size_t have = bytes.size() - kHeaderBytes - kTrailerBytes;
    // Once this holds, the offsets below stay inside the file. With 1072 bytes, `have` is 1072 -
    // 56 - 16 = 1000; a body of 900 then leaves exactly 100 for the waveform.
    if (body > have)
        throw SnapshotError("the snapshot is truncated: its header gives " + std::to_string(body) +
                            " bytes of state, the file has " + std::to_string(have));
    const size_t wave_at = kHeaderBytes + body + 8;
    const auto wave = get<uint64_t>(p + kHeaderBytes + body);
    if (wave != have - body)
        throw SnapshotError("the snapshot is " + std::string(wave > have - body ? "truncated" : "longer than it says") +
                            ": " + std::to_string(wave) + " bytes of waveform after the state, the file has " +
                            std::to_string(have - body));
    const size_t sum_at = bytes.size() - 8;
    // Checked after the lengths, so a cut file is reported as truncated and not as corrupted.
    if (fnv1a(bytes.first(sum_at)) != get<uint64_t>(p + sum_at))
        throw SnapshotError("the snapshot is corrupted: its checksum does not match its contents");
    if (get<uint32_t>(p + 12) != 0) throw SnapshotError("the snapshot's reserved header word is not 0");
    SnapshotFile f;
    f.image_hash = get<uint64_t>(p + 16);
    f.options_hash = get<uint64_t>(p + 24);
    f.snapshot.seconds_ = get<double>(p + 32);
    // The finiteness test is needed for NaN, which would pass the comparison with 0.
    if (!std::isfinite(f.snapshot.seconds_) || f.snapshot.seconds_ < 0)
        throw SnapshotError("the snapshot's time is not a time");
    f.snapshot.cycle_ = get<uint64_t>(p + 40);
    f.snapshot.version_ = version;
    f.snapshot.body_.assign(p + kHeaderBytes, p + kHeaderBytes + body);
    // Length 0 means no waveform file, and the pointer stays null.
    if (wave) {
        StateReader r(p + wave_at, wave);
        try {
            f.snapshot.waveform_ = read_waveform(r);
        } catch (const StateError& e) {
            throw SnapshotError(std::string("the snapshot's waveform: ") + e.what());
        }
    }
    return f;
}

void check_snapshot(const SnapshotFile& f, uint64_t image, uint64_t options)
{
    if (f.image_hash != image)
        throw SnapshotError("the snapshot was taken with another firmware image (image hash " + hex64(f.image_hash) +
                            ", this image " + hex64(image) + ")");
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.6f", f.snapshot.seconds());
    if (f.options_hash != options)
        throw SnapshotError("the snapshot was taken with other options before its time (switch presses, faults, "
                            "display power or core timing before t = " + std::string(seconds) + " s)");
}

}  // namespace ksim

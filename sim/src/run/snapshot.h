#pragma once
// The whole board at one instant between two instructions, as a value: every model's declared state
// (util/state.h) one after another, in the order the board walks them. Session::snapshot() takes one and
// Session::restore() puts the board back to it; the board then runs on exactly as the original did.
//
// As a file (serialise / parse_snapshot), little-endian:
//     "KSIMSNAP"                 magic, 8 bytes
//     u32 version                kSnapshotVersion
//     u32 reserved               0
//     u64 image hash             image_hash() of the image it was taken with
//     u64 options hash           what acted on the board before its time (snapshot_options_hash)
//     f64 seconds                the simulated time it was taken at
//     u64 cycle                  the same in core cycles since reset
//     u64 body length
//     body                       the board's state
//     u64 waveform length        0, or the bytes of the sensor's waveform that follow (a state section:
//     waveform                   time base, source, points)
//     u64 checksum               FNV-1a over every byte before it
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/clock.h"
#include "util/fnv1a.h"

namespace ksim {

class ElfImage;
class WaveformSensor;

inline constexpr uint32_t kSnapshotVersion = 2;
// Files of version 1 lack the board's `excitation_seen` (their board had told the sensor every edge of PB8 up to
// the snapshot's time); they load with it derived.
inline constexpr uint32_t kOldestSnapshotVersion = 1;

// A waveform file's points are not copied into each snapshot (a debugger keeps many): the state holds their
// hash, the snapshot the points themselves, shared; a file holds them after the state.
class BoardSnapshot {
public:
    BoardSnapshot() = default;
    size_t size_bytes() const { return body_.size(); }
    double seconds() const { return seconds_; }   // the simulated time it was taken at
    Cycle cycle() const { return cycle_; }        // the same in core cycles since reset
    bool empty() const { return body_.empty(); }
    // The same state (a waveform by its hash, which the state holds).
    friend bool operator==(const BoardSnapshot& a, const BoardSnapshot& b)
    {
        return a.body_ == b.body_ && a.seconds_ == b.seconds_ && a.cycle_ == b.cycle_ && a.version_ == b.version_;
    }

private:
    friend class Session;
    friend std::vector<uint8_t> serialise(const BoardSnapshot& s, uint64_t image_hash, uint64_t options_hash);
    friend struct SnapshotFile parse_snapshot(std::span<const uint8_t> bytes);
    std::vector<uint8_t> body_;
    double seconds_ = 0;
    Cycle cycle_ = 0;
    uint32_t version_ = kSnapshotVersion;   // of the file it was read from
    std::shared_ptr<const WaveformSensor> waveform_;   // the sensor's waveform file, if it has one
};

// FNV-1a over a waveform's time base, source and points: how a snapshot's state names it.
uint64_t waveform_hash(const WaveformSensor& w);

// A snapshot file that cannot be used: one line that says why.
struct SnapshotError : std::runtime_error { using std::runtime_error::runtime_error; };

struct SnapshotFile {
    BoardSnapshot snapshot;
    uint64_t image_hash = 0;
    uint64_t options_hash = 0;
};

std::vector<uint8_t> serialise(const BoardSnapshot& s, uint64_t image_hash, uint64_t options_hash);
// Throws SnapshotError for a file too short, of another format or version, truncated or corrupted. Whether
// it fits the image and options is the caller's check (check_snapshot).
SnapshotFile parse_snapshot(std::span<const uint8_t> bytes);
// Throws SnapshotError when the file was made with another image or other options before its time.
void check_snapshot(const SnapshotFile& f, uint64_t image_hash, uint64_t options_hash);

// FNV-1a (64 bits) over the image's loaded segments and its entry point.
uint64_t image_hash(const ElfImage& image);

}  // namespace ksim

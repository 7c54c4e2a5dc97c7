// The snapshot loader on arbitrary bytes: as a file (its header, length and checksum), and as the state inside
// one whose checksum holds (the walk of every model's declared fields), restored into a board that then runs on
// for a moment. A snapshot that does not fit is refused with the board as it was; nothing may crash.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "chip/stm32f407_map.h"
#include "run/session.h"

namespace {

constexpr size_t kHeader = 56;   // run/snapshot.h: magic, version, reserved, two hashes, time, cycle, length

// `body` in a file whose header and checksum are right.
std::vector<uint8_t> wrapped(std::span<const uint8_t> body)
{
    std::vector<uint8_t> f(kHeader, 0);
    std::memcpy(f.data(), "KSIMSNAP", 8);
    const uint32_t version = ksim::kSnapshotVersion;
    std::memcpy(f.data() + 8, &version, 4);
    const uint64_t n = body.size();
    std::memcpy(f.data() + 48, &n, 8);
    f.insert(f.end(), body.begin(), body.end());
    f.insert(f.end(), 8, 0);   // no waveform
    const uint64_t sum = ksim::fnv1a(f);
    const auto* s = reinterpret_cast<const uint8_t*>(&sum);
    f.insert(f.end(), s, s + 8);
    return f;
}

const ksim::ElfImage& image()
{
    // Reset vectors only: the state restored brings its own memory.
    static const ksim::ElfImage img = [] {
        const auto& flash = ksim::stm32f407::kMemory.flash;
        std::vector<uint8_t> words = {0x00, 0x00, 0x02, 0x20, 0x09, 0x00, 0x00, 0x08, 0xFE, 0xE7};
        return ksim::ElfImage::raw(flash.base, words, "vectors", flash);
    }();
    return img;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> in(data, size);
    try {
        (void)ksim::parse_snapshot(in);
    } catch (const ksim::SnapshotError&) {
    }
    const bool file = size >= kHeader + 16 && std::memcmp(data, "KSIMSNAP", 8) == 0;
    const auto f = ksim::parse_snapshot(wrapped(file ? in.subspan(kHeader, size - kHeader - 16) : in));

    ksim::Session session(image(), ksim::Session::Config{});
    session.start();
    const ksim::BoardSnapshot before = session.snapshot();
    try {
        session.restore(f.snapshot);
    } catch (const ksim::StateError&) {
        if (!(session.snapshot() == before)) __builtin_trap();   // a refused snapshot left the board changed
        return 0;
    }
    session.run_until(session.now() + 20e-6);
    (void)session.board().lcd.lines();
    return 0;
}

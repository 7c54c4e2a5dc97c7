#pragma once
// FNV-1a in 64 bits: how the board names an image, a waveform and a snapshot's contents.
#include <cstdint>
#include <span>

namespace ksim {

inline constexpr uint64_t kFnv1aBasis = 0xCBF2'9CE4'8422'2325ull;

// The hash of `bytes` going on from `h` (the basis for a first block).
inline uint64_t fnv1a(std::span<const uint8_t> bytes, uint64_t h = kFnv1aBasis)
{
    for (const uint8_t b : bytes) {
        h ^= b;
        h *= 0x0000'0100'0000'01B3ull;
    }
    return h;
}

}  // namespace ksim

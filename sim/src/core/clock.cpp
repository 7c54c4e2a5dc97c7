/*
 * Converts between cycles and picoseconds from the start of the current frequency segment, using
 * 128-bit products because cycles times 10^12 soon overflows 64 bits.
 */
#include "core/clock.h"

namespace ksim {

namespace {
__extension__ typedef unsigned __int128 u128;
}

void Clock::set_hz(uint64_t hz, Cycle at)
{
    if (hz == hz_) return;
    // Must come first, since picos() still needs the old segment start and frequency.
    seg_picos_ = picos(at);
    seg_cycle_ = at;
    hz_ = hz;
}

Picos Clock::picos(Cycle c) const
{
    const Cycle d = c >= seg_cycle_ ? c - seg_cycle_ : 0;
    return seg_picos_ + static_cast<Picos>(static_cast<u128>(d) * kPicosPerSecond / hz_);
}

Cycle Clock::cycles_for_picos(Picos ps) const
{
    return static_cast<Cycle>((static_cast<u128>(ps) * hz_ + kPicosPerSecond - 1) / kPicosPerSecond);
}

Cycle Clock::cycle_at_picos(Picos ps) const
{
    if (ps <= seg_picos_) return seg_cycle_;
    return seg_cycle_ + cycles_for_picos(ps - seg_picos_);
}

}  // namespace ksim

#pragma once
// Virtual time of the board, counted in core (HCLK) cycles since reset.
#include <cstdint>

#include "util/state.h"

namespace ksim {

using Cycle = uint64_t;   // core clock cycles since reset
using Picos = uint64_t;   // picoseconds since reset

// The core clock changes frequency at run time (16 MHz HSI after reset, 168 MHz from the PLL), so
// converting cycles to real time is piecewise: each frequency change starts a new segment.
class Clock {
public:
    static constexpr uint64_t kPicosPerSecond = 1'000'000'000'000u;

    Cycle now() const { return now_; }
    void set_now(Cycle c) { now_ = c; }

    uint64_t hz() const { return hz_; }
    // Takes effect at cycle `at` (>= the start of the current segment).
    void set_hz(uint64_t hz, Cycle at);

    Picos picos(Cycle c) const;
    double seconds(Cycle c) const { return static_cast<double>(picos(c)) * 1e-12; }
    // Whether picos(to) - picos(from) exceeds `limit`. The picoseconds between two cycles exceed the span's own
    // length at the current frequency by less than one, so no division is made while that cannot pass it.
    bool span_exceeds(Cycle from, Cycle to, Picos limit) const
    {
        __extension__ typedef unsigned __int128 u128;
        if (to >= from && limit > 0 && u128{to - from} * kPicosPerSecond <= u128{limit - 1} * hz_) return false;
        return picos(to) - picos(from) > limit;
    }
    double seconds() const { return seconds(now_); }
    // Cycles spanning at least `ps` picoseconds at the current frequency.
    Cycle cycles_for_picos(Picos ps) const;
    // First cycle whose time is at or after `ps` (in the current segment).
    Cycle cycle_at_picos(Picos ps) const;

    void walk_state(StateWalker& w)
    {
        w("now", now_);
        w("hz", hz_);
        w("seg_cycle", seg_cycle_);
        w("seg_picos", seg_picos_);
        if (w.loading() && hz_ == 0) throw StateError("clock: a frequency of 0 Hz");
    }

private:
    Cycle now_ = 0;
    uint64_t hz_ = 16'000'000;
    Cycle seg_cycle_ = 0;
    Picos seg_picos_ = 0;
};

}  // namespace ksim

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
    Cycle now() const { return now_; }
    void set_now(Cycle c) { now_ = c; }

    uint64_t hz() const { return hz_; }
    // Takes effect at cycle `at` (>= the start of the current segment).
    void set_hz(uint64_t hz, Cycle at);

    Picos picos(Cycle c) const;
    double seconds(Cycle c) const { return static_cast<double>(picos(c)) * 1e-12; }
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

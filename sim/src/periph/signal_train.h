#pragma once
// A signal whose edges another model can work out for itself, instead of being told each one at its time: a
// timer running a fixed pattern (its counter on the internal clock, nothing waiting in a shadow register) puts
// out its TRGO pulses and OCxREF edges at instants that repeat with its period. The follower plans with the
// pattern and is told when it may change.
#include <cstdint>
#include <optional>

#include "core/clock.h"
#include "core/scheduler.h"

namespace ksim {

// Instants first, first + period, first + 2 period, ...; first == kNever: none at all.
struct Train {
    Cycle first = Scheduler::kNever;
    Cycle period = 0;

    bool none() const { return first == Scheduler::kNever; }
    // The first instant strictly after `t`.
    Cycle after(Cycle t) const
    {
        if (none() || first > t) return first;
        return first + ((t - first) / period + 1) * period;
    }
    // Instants in (a, b].
    uint64_t count(Cycle a, Cycle b) const
    {
        if (none() || b < first || b <= a) return 0;
        const uint64_t upto_b = (b - first) / period + 1;
        const uint64_t upto_a = a < first ? 0 : (a - first) / period + 1;
        return upto_b - upto_a;
    }
};

// One edge polarity of a signal: its instants from now on while its source stays as it is, or nullopt when
// they cannot be worked out in advance (then the source tells each edge at its time).
class EdgeTrain {
public:
    virtual std::optional<Train> edges(bool rising) const = 0;

protected:
    ~EdgeTrain() = default;
};

// A model that works a source's edges out for itself. The source calls it before it changes (the follower
// catches up with the old pattern, up to `when`) and after (it plans with the new one).
class SignalFollower {
public:
    virtual void source_changing(Cycle when) = 0;
    virtual void source_changed(Cycle when) = 0;

protected:
    ~SignalFollower() = default;
};

}  // namespace ksim

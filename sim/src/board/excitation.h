#pragma once
// The excitation as the sensor on PA1 sees it: the fundamental of the square wave on PB8, taken from the
// pin's edges alone (no timer is consulted, so whatever the firmware does to the pin shows in the sensor).
//
// A square wave high for h of its period T has its fundamental centred on the middle of the high half;
// its upward zero crossing, the sensor's phase reference, lies a quarter period before that centre:
// rise + h/2 - T/4. For 50 % duty that is the rising edge itself.
#include <optional>

#include "core/clock.h"

namespace ksim {

// Where an instant falls in the excitation's fundamental.
struct ExcitationPhase {
    double since_s;    // time since the fundamental last crossed upwards, 0 <= since_s < period_s
    double period_s;   // between PB8's last two rising edges
};

class ExcitationTracker {
public:
    // The pin's level at t (t never decreases). A floating pin counts as low; repeated levels are harmless.
    void level(bool high, Picos t);

    // The fundamental at t (at or after the last edge). nullopt when PB8 is not toggling: it has not yet
    // made one full period (rise, fall, rise), or it has not changed for a whole period.
    std::optional<ExcitationPhase> at(Picos t) const;

    void walk_state(StateWalker& w)
    {
        w("high", high_);
        w("rise", rise_);
        w("prev_rise", prev_rise_);
        w("fall", fall_);
    }

private:
    bool high_ = false;
    std::optional<Picos> rise_;        // latest rising edge
    std::optional<Picos> prev_rise_;   // the one before
    std::optional<Picos> fall_;        // latest falling edge
};

}  // namespace ksim

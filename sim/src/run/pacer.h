#pragma once
// Wall-clock pace for a session (live mode, the web panel): the board runs `speed` simulated seconds per
// wall-clock second, one slice at a time, and the caller sleeps between slices (waiting for its own input
// meanwhile), so that at speed 1 the process uses little more host time than the board's own work. A board
// that cannot keep up runs as fast as it can without building up a debt.
#include <chrono>
#include <limits>

#include "run/session.h"
#include "run/timeline.h"

namespace ksim {

class Pacer {
public:
    using WallClock = std::chrono::steady_clock;
    // Wall time between slices, and the most wall time's worth of simulated time one slice runs.
    static constexpr double kTickSeconds = 0.02;
    static constexpr double kMaxSliceSeconds = 0.05;

    explicit Pacer(double speed) : speed_(speed) {}
    double speed() const { return speed_; }
    // From now on, at `speed` from the session's time `sim_now`.
    void set_speed(double speed, double sim_now)
    {
        speed_ = speed;
        anchor(sim_now);
    }
    // Pace from `sim_now` at this wall-clock instant (after a pause, a reset or a change of speed).
    void anchor(double sim_now);

    struct Slice {
        Session::Stop stop;
        WallClock::time_point next;   // when the next slice is due
    };
    // Runs the session up to where the wall clock says it should be, not past `end_s`; through `timeline` when
    // the run is recorded (its inputs given again where the board has gone back).
    Slice advance(Session& s, double end_s = std::numeric_limits<double>::infinity(), Timeline* timeline = nullptr);
    // Simulated seconds per wall-clock second over about the last half second.
    double achieved() const { return achieved_; }

private:
    double wall() const { return std::chrono::duration<double>(WallClock::now() - wall0_).count(); }

    double speed_;
    WallClock::time_point wall0_ = WallClock::now();
    double sim0_ = 0;
    // The rate shown goes by a clock of its own: the pace's anchor moves whenever the board falls behind.
    double achieved_ = 0;
    WallClock::time_point rate_wall_ = WallClock::now();
    double rate_sim_ = 0;
};

}  // namespace ksim

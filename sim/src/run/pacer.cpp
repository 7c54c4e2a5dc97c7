#include "run/pacer.h"

#include <algorithm>

namespace ksim {

void Pacer::anchor(double sim_now)
{
    wall0_ = WallClock::now();
    sim0_ = sim_now;
}

Pacer::Slice Pacer::advance(Session& s, double end_s, Timeline* timeline)
{
    const double target = sim0_ + speed_ * wall();
    const double end = std::min({target, s.now() + speed_ * kMaxSliceSeconds, end_s});
    Session::Stop stop = Session::Stop::Reached;
    if (end > s.now()) stop = timeline ? timeline->run_until(end) : s.run_until(end);
    // Behind by more than a moment (a slow host at a high speed): give up the lag rather than race.
    if (sim0_ + speed_ * wall() - s.now() > 0.25 * speed_) anchor(s.now());

    const auto now = WallClock::now();
    const double since = std::chrono::duration<double>(now - rate_wall_).count();
    if (since >= 0.5) {
        achieved_ = (s.now() - rate_sim_) / since;
        rate_wall_ = now;
        rate_sim_ = s.now();
    }
    // Due when the wall clock has made a tick's worth of simulated time to run.
    const double due = (s.now() - sim0_) / speed_ + kTickSeconds;
    const auto next = wall0_ + std::chrono::duration_cast<WallClock::duration>(std::chrono::duration<double>(due));
    return {stop, std::max(next, WallClock::now())};
}

}  // namespace ksim

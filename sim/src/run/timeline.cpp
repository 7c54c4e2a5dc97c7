#include "run/timeline.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "util/state.h"

namespace ksim {

Timeline::Timeline(Session& session, Config cfg) : session_(session), cfg_(cfg)
{
    try {
        add(take(false));
    } catch (const StateError& e) {
        why_ = e.what();
        return;
    }
    session_.on_input = [this](const Invocation& inv) { record(inv); };
    reach();
}

Timeline::~Timeline()
{
    if (recording()) session_.on_input = nullptr;
}

Timeline::Checkpoint Timeline::take(bool cut) const
{
    // The first input not in the board now: the ones before it are.
    const uint64_t seq = next_input_ < inputs_.size() ? inputs_[next_input_].seq : next_seq_;
    return {session_.board().chip.clock.now(), session_.now(), seq, cut, session_.snapshot()};
}

void Timeline::add(Checkpoint c)
{
    // A checkpoint of the same cycle replaces the one there; the rest of the ring lies before it (the future
    // was dropped or none lies ahead).
    while (!ring_.empty() && ring_.back().at >= c.at) {
        bytes_ -= ring_.back().board.size_bytes();
        ring_.pop_back();
    }
    bytes_ += c.board.size_bytes();
    ring_.push_back(std::move(c));
    while (bytes_ > cfg_.max_bytes && ring_.size() > 1) {
        bytes_ -= ring_.front().board.size_bytes();
        ring_.pop_front();
    }
    // What the oldest checkpoint holds needs no giving again.
    const uint64_t oldest = ring_.front().seq;
    size_t gone = 0;
    while (gone < inputs_.size() && inputs_[gone].seq < oldest) ++gone;
    inputs_.erase(inputs_.begin(), inputs_.begin() + static_cast<std::ptrdiff_t>(gone));
    next_input_ -= std::min(next_input_, gone);
    if (spare_ && spare_->at < ring_.front().at) spare_.reset();
}

void Timeline::reach()
{
    const Cycle now = session_.board().chip.clock.now();
    if (now >= reached_) {
        reached_ = now;
        reached_s_ = session_.now();
    }
}

void Timeline::drop_future()
{
    const Cycle now = session_.board().chip.clock.now();
    while (!ring_.empty() && ring_.back().at > now) {
        bytes_ -= ring_.back().board.size_bytes();
        ring_.pop_back();
    }
    if (spare_ && spare_->at > now) spare_.reset();
    inputs_.erase(inputs_.begin() + static_cast<std::ptrdiff_t>(next_input_), inputs_.end());
    reached_ = now;
    reached_s_ = session_.now();
}

void Timeline::keep_change()
{
    dirty_ = false;
    drop_future();
    // A spare of this cycle holds the board as it was before the change.
    if (spare_ && spare_->at == session_.board().chip.clock.now()) spare_.reset();
    add(take(true));
}

void Timeline::record(const Invocation& inv)
{
    if (replaying_) return;
    if (inv.spec->effect == Effect::Jump) {
        // The board is at another point of its time: nothing recorded leads there.
        ring_.clear();
        spare_.reset();
        inputs_.clear();
        next_input_ = 0;
        bytes_ = 0;
        dirty_ = false;
        reached_ = 0;
        add(take(false));
        reach();
        return;
    }
    if (dirty_) keep_change();
    drop_future();
    inputs_.push_back({session_.board().chip.clock.now(), session_.now(), next_seq_++, inv});
    next_input_ = inputs_.size();
}

void Timeline::note()
{
    if (!recording()) return;
    if (dirty_) return keep_change();
    reach();
    const Cycle now = session_.board().chip.clock.now();
    if (!ring_.empty() && ring_.back().at > now) return;   // the span goes on ahead: its checkpoints are there
    if (ring_.empty() || session_.now() - ring_.back().t >= cfg_.interval_s) add(take(false));
}

void Timeline::keep_spare()
{
    if (!recording()) return;
    if (dirty_) keep_change();
    spare_ = take(false);
}

// The latest checkpoint, of the ring's and the spare, that `fits`; nullptr if none does.
const Timeline::Checkpoint* Timeline::latest(auto fits) const
{
    const Checkpoint* best = nullptr;
    for (const Checkpoint& k : ring_)
        if (fits(k)) best = &k;
    if (spare_ && fits(*spare_) && (!best || spare_->at > best->at)) best = &*spare_;
    return best;
}

const Timeline::Checkpoint* Timeline::before(Cycle c, bool or_at) const
{
    return latest([&](const Checkpoint& k) { return k.at < c || (or_at && k.at == c); });
}

void Timeline::restore(const Checkpoint& c)
{
    session_.restore(c.board);
    next_input_ = 0;
    while (next_input_ < inputs_.size() && inputs_[next_input_].seq < c.seq) ++next_input_;
    dirty_ = false;
}

void Timeline::apply_due()
{
    const Cycle now = session_.board().chip.clock.now();
    while (next_input_ < inputs_.size() && inputs_[next_input_].at <= now) {
        replaying_ = true;
        try {
            run_command(session_, inputs_[next_input_].command);
        } catch (const std::exception&) {
            // It failed the first time as well, then it would not have been recorded: the same board refuses
            // nothing it took once. Nothing to give again.
        }
        replaying_ = false;
        ++next_input_;
    }
}

Session::Until Timeline::with_notes(const Session::Until& until)
{
    return {[this, done = until.done] {
                note();
                return done && done();
            },
            until.debug};
}

// The run to an end, stopping at each recorded input and each cut on the way: `run` runs to the end,
// `before_end(cycle, t)` tells whether an event lies before it.
template <class Run>
Session::Stop Timeline::run_events(Run run, auto before_end, const Session::Until& until)
{
    if (dirty_) keep_change();
    const Session::Until u = with_notes(until);
    while (true) {
        apply_due();
        const Cycle now = session_.board().chip.clock.now();
        const Input* input = next_input_ < inputs_.size() ? &inputs_[next_input_] : nullptr;
        const Checkpoint* cut = nullptr;
        for (const Checkpoint& k : ring_)
            if (k.cut && k.at > now) {
                cut = &k;
                break;
            }
        Cycle at = 0;
        double t = 0;
        bool is_cut = false;
        if (input) {
            at = input->at;
            t = input->t;
        }
        if (cut && (!input || cut->at < input->at || (cut->at == input->at && cut->seq <= input->seq))) {
            at = cut->at;
            t = cut->t;
            is_cut = true;
        }
        if ((!input && !cut) || !before_end(at, t)) {
            const Session::Stop s = run(u);
            reach();
            return s;
        }
        const Session::Stop s = session_.run_until_cycle(at, u);
        reach();
        if (s != Session::Stop::Reached) return s;
        if (is_cut) restore(*cut);
    }
}

Session::Stop Timeline::run_until(double seconds, const Session::Until& until)
{
    if (!recording()) return session_.run_until(seconds, until);
    return run_events([&](const Session::Until& u) { return session_.run_until(seconds, u); },
                      [seconds](Cycle, double t) { return t < seconds; }, until);
}

Session::Stop Timeline::run_until_cycle(Cycle end, const Session::Until& until)
{
    if (!recording()) return session_.run_until_cycle(end, until);
    return run_events([&](const Session::Until& u) { return session_.run_until_cycle(end, u); },
                      [end](Cycle at, double) { return at < end; }, until);
}

Session::Stop Timeline::step()
{
    if (!recording()) return session_.step();
    if (dirty_) keep_change();
    apply_due();
    const Cycle from = session_.board().chip.clock.now();
    const Session::Stop s = session_.step();
    // A step onto the point of a change takes the board from its checkpoint, as a run does.
    const Cycle now = session_.board().chip.clock.now();
    for (const Checkpoint& k : ring_)
        if (k.cut && k.at > from && k.at <= now) {
            restore(k);
            break;
        }
    note();
    return s;
}

std::optional<Session::Stop> Timeline::go_to(Cycle c, const Session::Until& until)
{
    if (!recording()) return std::nullopt;
    if (dirty_) keep_change();
    const Checkpoint* k = before(c, true);
    if (!k || c > reached_) return std::nullopt;
    restore(*k);
    if (session_.board().chip.clock.now() >= c) return Session::Stop::Reached;
    return run_until_cycle(c, until);
}

std::optional<Session::Stop> Timeline::go_to_seconds(double seconds)
{
    if (!recording()) return std::nullopt;
    if (dirty_) keep_change();
    if (seconds < begin_seconds() || seconds > reached_s_) return std::nullopt;
    const Checkpoint* best = latest([&](const Checkpoint& k) { return k.t <= seconds; });
    if (!best) return std::nullopt;
    restore(*best);
    if (session_.now() >= seconds) return Session::Stop::Reached;
    return run_until(seconds);
}

bool Timeline::restore_before(Cycle c)
{
    if (!recording()) return false;
    if (dirty_) keep_change();
    const Checkpoint* k = before(c, false);
    if (!k) return false;
    restore(*k);
    return true;
}

Cycle Timeline::begin() const { return ring_.empty() ? session_.board().chip.clock.now() : ring_.front().at; }
double Timeline::begin_seconds() const { return ring_.empty() ? session_.now() : ring_.front().t; }

}  // namespace ksim

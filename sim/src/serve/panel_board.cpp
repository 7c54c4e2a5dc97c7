/*
 * Drives the simulated board for the web panel and turns what happens on it into published events.
 * Hooks on the session fill small rings with samples and pin edges, and the scope block is cut out
 * of those rings on demand. Queued commands are taken under the shared mutex and applied outside
 * it; a pass then advances the board along the wall clock and publishes scope and state when due.
 * Commands and passes touch the session without a lock, so they must run on the same thread.
 */
#include "serve/panel_board.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>


namespace ksim {

namespace {

using json = nlohmann::json;

constexpr auto kScopeEvery = std::chrono::milliseconds(100);
constexpr auto kStateEvery = std::chrono::milliseconds(250);
constexpr auto kPausedTick = std::chrono::milliseconds(20);

}  // namespace

PanelBoard::PanelBoard(const ElfImage& image, const Session::Config& cfg, PanelShared& shared)
    : session_(image, cfg)
{
    Board& b = session_.board();
    session_.frames().on_frame([&shared](const LcdFrame& f) {
        shared.publish("frame", json{{"t", f.t}, {"lines", {f.lines[0], f.lines[1]}}});
    });
    // The hooks capture `this`, so the board must stay at one address: PanelRunner holds it
    // through a pointer and replaces the pointer.
    b.on_sample = [this](Cycle when, uint16_t code, unsigned quarter) {
        samples_.push({session_.board().chip.clock.seconds(when), code, quarter});
    };
    // The order is also the index into pins_: scope() triggers on pins_[0] and names the rings in
    // the same order, so the two lists must change together.
    static constexpr char kScopePorts[] = {'B', 'A', 'E'};   // PB8, PA8, PE8: the scope's traces in order
    for (size_t i = 0; i < std::size(kScopePorts); ++i)
        b.on_pin(kScopePorts[i], 1u << 8, [this, i](char, unsigned, std::optional<bool> level, Cycle when) {
            pins_[i].push({session_.board().chip.clock.seconds(when), level.value_or(false)});
        });
    session_.start();
    history_.emplace(session_);   // the span starts at the reset
}

void PanelBoard::go_back_to(double seconds)
{
    if (!history_->recording()) throw std::runtime_error("back: nothing is recorded: " + history_->why());
    history_->go_to_seconds(std::clamp(seconds, history_->begin_seconds(), history_->reached_seconds()));
    // The rings still hold times later than the one restored; kept, they would mix the abandoned
    // future with new edges and break the time order scope() counts on.
    samples_ = {};
    pins_ = {};
}

json PanelBoard::scope(double period) const
{
    std::vector<double> rises;
    bool level = true;   // no rise before the first edge seen
    pins_[0].for_each([&](const Edge& e) {
        if (e.level && !level) rises.push_back(e.t);
        level = e.level;
    });
    // Three rises bound two whole periods: rises at 0.10, 0.12 and 0.14 s give the window 0.10 to
    // 0.14. With fewer, the window ends at the later of now and the newest sample: ending at 5 s
    // with a period of 0.02 s, it starts at 4.96.
    double start = 0, end = 0;
    if (rises.size() >= 3) {
        start = rises[rises.size() - 3];
        end = rises.back();
    } else {
        end = seconds();
        samples_.for_each([&](const Sample& s) { end = std::max(end, s.t); });
        start = end - 2 * period;
    }
    json samples = json::array();
    samples_.for_each([&](const Sample& s) {
        // Half-open, so a sample exactly on the closing edge is left to the next period.
        if (s.t >= start && s.t < end) samples.push_back({s.t, s.code, s.quarter});
    });
    json pins = json::object();
    static constexpr const char* kNames[] = {"PB8", "PA8", "PE8"};
    for (size_t i = 0; i < pins_.size(); ++i) {
        json edges = json::array();
        // Ends as the level of the last edge ahead of the window, low if the ring holds none, and
        // becomes a point at `start` so that a trace without edges still shows a level. PB8's own
        // rise at `start` then follows it: [start, 0], [start, 1].
        bool before = false;
        pins_[i].for_each([&](const Edge& e) {
            if (e.t < start) before = e.level;
            else if (e.t <= end) edges.push_back({e.t, e.level ? 1 : 0});
        });
        edges.insert(edges.begin(), json{start, before ? 1 : 0});
        pins[kNames[i]] = edges;
    }
    return json{{"start", start}, {"end", end}, {"period_s", period}, {"samples", samples}, {"pins", pins}};
}

PanelRunner::PanelRunner(const ElfImage& image, PanelConfig cfg, PanelShared& shared)
    : image_(image), cfg_(std::move(cfg)), shared_(shared),
      board_(std::make_unique<PanelBoard>(image, cfg_.session, shared)), pace_(cfg_.speed), last_scope_(Clock::now()), last_state_(Clock::now() - kStateEvery)
{
    shared_.state = snapshot();   // there before the first request can come
}

std::optional<std::string> PanelRunner::stopped() const
{
    const Session& s = std::as_const(*board_).session();
    if (const auto& f = s.fault()) return s.fault_line(*f);
    if (cfg_.time_s && s.now() >= *cfg_.time_s) return "end of the run at " + json(*cfg_.time_s).dump() + " s";
    return std::nullopt;
}

json PanelRunner::snapshot()
{
    Session& ss = board_->session();
    const auto& lines = ss.frames().latest().lines;
    const Session::Status st = ss.status();
    json sw = json::object();
    for (const auto& s : kSwitches) sw[s.name] = ss.switch_closed(s.pin);
    const SensorSettings& k = ss.sensor();
    json sj{{"phase", k.phase}, {"amplitude", k.amplitude}, {"offset", k.offset}, {"noise", k.noise}, {"pa2", k.pa2}};
    if (k.codes) sj["codes"] = {(*k.codes)[0], (*k.codes)[1], (*k.codes)[2], (*k.codes)[3]};
    const auto why = stopped();
    // `running` reads false while a stop reason holds, but running_ itself stays set, so going
    // back to before the time limit lets the board run on without a new run command.
    json out{{"t", st.t},
             {"lines", {lines[0], lines[1]}},
             {"quper", st.quper},
             {"frequency_hz", st.frequency_hz},
             {"switches", sw},
             {"sensor", sj},
             {"running", running_ && !why},
             {"speed", pace_.speed()},
             {"windows", st.windows}};
    if (board_->history().recording())
        out["history"] = {{"start", board_->history().begin_seconds()}, {"end", board_->history().reached_seconds()}};
    if (why) out["stopped"] = *why;
    return out;
}

void PanelRunner::apply(const PanelCommand& c)
{
    Session& ss = board_->session();
    switch (c.kind) {
    case PanelCommand::Kind::Board: {
        const double before = ss.now();
        run_command(ss, c.board);
        if (ss.now() != before) pace_.anchor(ss.now());   // a snapshot restored: paced from its time on
        break;
    }
    case PanelCommand::Kind::Run:
        if (c.running) running_ = *c.running;
        pace_.set_speed(c.speed > 0 ? c.speed : pace_.speed(), ss.now());
        break;
    case PanelCommand::Kind::Back:
        board_->go_back_to(c.back_to ? *c.back_to : ss.now() - c.back_by);
        pace_.anchor(board_->seconds());
        break;
    case PanelCommand::Kind::PowerOn: {
        // A new board with the sensor as set and the switches as held; the old one stays if it cannot be made.
        Session::Config next = cfg_.session;
        next.sensor = ss.sensor();
        auto fresh = std::make_unique<PanelBoard>(image_, next, shared_);
        for (const auto& s : kSwitches)
            if (ss.switch_closed(s.pin)) fresh->session().set_switch(s.pin, true);
        // The old board is destroyed here and `ss` refers into it, so the sensor and switches are
        // copied before, and the time below is read through board_.
        board_ = std::move(fresh);
        pace_.anchor(board_->seconds());
        break;
    }
    }
}

void PanelRunner::take_commands()
{
    std::deque<PanelCommand> todo;
    {
        std::lock_guard lock(shared_.m);
        todo.swap(shared_.commands);
    }
    for (const PanelCommand& c : todo) {
        try {
            apply(c);
        } catch (const std::exception& e) {
            shared_.publish("error", json{{"message", e.what()}});
        } catch (...) {
            shared_.publish("error", json{{"message", "the command failed"}});
        }
        // Set for a failed command too; the next pass then publishes the state without waiting out
        // kStateEvery.
        changed_ = true;
    }
}

PanelRunner::Clock::time_point PanelRunner::pass()
{
    const bool go = running_ && !stopped();
    auto next = Clock::now() + kPausedTick;
    // While paused or stopped the pacer is anchored anew on each pass, so idle wall time is not
    // made up for when the board runs again.
    if (go)
        next = pace_.advance(board_->session(), cfg_.time_s.value_or(std::numeric_limits<double>::infinity()),
                             &board_->history())
                   .next;
    else pace_.anchor(board_->seconds());

    const auto t = Clock::now();
    if (go && t - last_scope_ >= kScopeEvery) {
        last_scope_ = t;
        // frequency_hz is the excitation's: PB8's square wave, sampled four times a period.
        const double period = 1.0 / board_->session().status().frequency_hz;
        // A frequency of 0 makes the period infinite; passed on as 0, it keeps the fallback window
        // in scope() from starting at minus infinity.
        shared_.publish("scope", board_->scope(std::isfinite(period) ? period : 0.0));
    }
    if (t - last_state_ >= kStateEvery || changed_) {
        last_state_ = t;
        changed_ = false;
        json s = snapshot();
        {
            std::lock_guard lock(shared_.m);
            shared_.state = s;
        }
        shared_.publish("state", s);
    }
    return std::min(next, last_state_ + kStateEvery);
}

}  // namespace ksim

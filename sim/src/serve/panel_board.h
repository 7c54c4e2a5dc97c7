#pragma once
// The board thread of the web panel: the session the page drives, what the page watches on it (settled frames,
// a scope of PA1's samples and the pins), and the commands the HTTP threads queue. No command can stop it: a
// command that fails becomes an "error" event and the board runs on as it was.
#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "image/elf.h"
#include "run/pacer.h"
#include "run/session.h"
#include "run/timeline.h"
#include "serve/panel.h"
#include "serve/panel_api.h"

namespace ksim {

// Ring of the last N values.
template <typename T, size_t N>
class Recent {
public:
    void push(T v)
    {
        buf_[head_] = v;
        head_ = (head_ + 1) % N;
        if (size_ < N) ++size_;
    }
    template <typename F>
    void for_each(F&& f) const
    {
        for (size_t i = 0; i < size_; ++i) f(buf_[(head_ + N - size_ + i) % N]);
    }

private:
    std::array<T, N> buf_{};
    size_t head_ = 0, size_ = 0;
};

// A session with the panel's watchers on it, and its recorded span (run/timeline.h, its default bounds).
class PanelBoard {
public:
    PanelBoard(const ElfImage& image, const Session::Config& cfg, PanelShared& shared);
    Session& session() { return session_; }
    Timeline& history() { return *history_; }
    // The board as it was at `seconds` of the recorded span (clamped to it); the scope starts afresh.
    void go_back_to(double seconds);
    const Session& session() const { return session_; }
    double seconds() const { return session_.now(); }

    // The scope block: the last two excitation periods, from a rising edge of PB8 to the rising edge two
    // periods later (as a scope triggered on PB8 shows them), with every sample of PA1 taken in them and the
    // levels of PB8, PA8 and PE8. Until PB8 has run for two periods: the last 2 * `period` seconds.
    nlohmann::json scope(double period) const;

private:
    struct Sample { double t; uint16_t code; unsigned quarter; };
    struct Edge { double t; bool level; };

    Session session_;
    std::optional<Timeline> history_;   // from the reset on: a checkpoint before it would hold no board
    Recent<Sample, 32> samples_;             // four a period: eight periods
    std::array<Recent<Edge, 64>, 3> pins_;   // PB8 two edges a period, PA8 and PE8 eight
};

class PanelRunner {
public:
    using Clock = std::chrono::steady_clock;
    PanelRunner(const ElfImage& image, PanelConfig cfg, PanelShared& shared);

    // Runs the commands queued so far; one that fails is an "error" event.
    void take_commands();
    // Runs the board up to where the wall clock says, publishes scope and state when due; returns when the
    // next pass is due.
    Clock::time_point pass();
    nlohmann::json snapshot();
    PanelBoard& board() { return *board_; }

private:
    void apply(const PanelCommand& c);
    std::optional<std::string> stopped() const;

    const ElfImage& image_;
    PanelConfig cfg_;
    PanelShared& shared_;
    std::unique_ptr<PanelBoard> board_;
    bool running_ = true;
    bool changed_ = true;   // a command ran since the last state
    Pacer pace_;
    Clock::time_point last_scope_, last_state_;
};

}  // namespace ksim

#pragma once
// Settled display frames: the display's content once it has changed and no write to it followed for 1 ms of
// simulated time. A reader (terminal, scenario, report, browser) sees whole fields only, never a field the
// firmware is half-way through rewriting.
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "board/board.h"

namespace ksim {

struct LcdFrame {
    double t = 0;                       // simulated seconds when it settled
    std::array<std::string, 2> lines;   // 16 characters each, UTF-8
    void walk_state(StateWalker& w)
    {
        w("t", t);
        w("lines", lines);
    }
};

class LcdFrames {
public:
    static constexpr Picos kSettlePicos = 1'000'000'000;   // 1 ms without a write

    explicit LcdFrames(Board& board);
    LcdFrames(const LcdFrames&) = delete;
    LcdFrames& operator=(const LcdFrames&) = delete;

    const std::vector<LcdFrame>& history() const { return history_; }
    // The latest frame; before the first one, the blank display.
    const LcdFrame& latest() const { return history_.empty() ? blank_ : history_.back(); }
    // Cycle at which the pending settle check runs, Scheduler::kNever if none: a runner that wants to react to
    // a frame at its own time ends its slice there.
    Cycle next_check() const { return check_at_; }
    // Called for every new frame, in order of registration.
    void on_frame(std::function<void(const LcdFrame&)> listener) { listeners_.push_back(std::move(listener)); }
    // The frames so far and the pending settle check, for a snapshot of the board (the listeners hear only
    // frames that settle after a restore).
    void walk_state(StateWalker& w);

private:
    void wrote(Cycle when);
    void check(Cycle when);

    Board& board_;
    LcdFrame blank_;
    std::vector<LcdFrame> history_;
    std::vector<std::function<void(const LcdFrame&)>> listeners_;
    Picos last_write_ = 0;
    Cycle check_at_ = Scheduler::kNever;
    Scheduler::Event check_ = Scheduler::member<&LcdFrames::check>(this);
};

}  // namespace ksim

#include "trace/lcd_frames.h"

namespace ksim {

namespace {
constexpr char kLcdPort = 'D';
constexpr unsigned kLcdE = 6;   // the controller latches a write on the falling edge of E
}  // namespace

LcdFrames::LcdFrames(Board& board) : board_(board)
{
    blank_.lines = board.lcd.lines();
    board.on_pin(kLcdPort, 1u << kLcdE, [this](char, unsigned, std::optional<bool> level, Cycle when) {
        if (!level.value_or(false)) wrote(when);
    });
}

void LcdFrames::wrote(Cycle when)
{
    last_write_ = board_.chip.clock.picos(when);
    if (check_at_ != Scheduler::kNever) return;   // the pending check moves itself on
    check_at_ = when + board_.chip.clock.cycles_for_picos(kSettlePicos);
    // Waking: the CPU's slice ends there, so that a runner sees the frame at its own time.
    board_.chip.sched.at(check_, check_at_, Wake::Cpu);
}

void LcdFrames::check(Cycle when)
{
    const Picos now = board_.chip.clock.picos(when);
    if (now < last_write_ + kSettlePicos) {
        // Written again meanwhile: wait out the quiet time after the last write.
        check_at_ = when + board_.chip.clock.cycles_for_picos(last_write_ + kSettlePicos - now);
        board_.chip.sched.at(check_, check_at_, Wake::Cpu);
        return;
    }
    check_at_ = Scheduler::kNever;
    const auto lines = board_.lcd.lines();
    if (lines == latest().lines) return;
    history_.push_back({board_.chip.clock.seconds(when), lines});
    for (const auto& l : listeners_) l(history_.back());
}

void LcdFrames::walk_state(StateWalker& w)
{
    const uint32_t n = w.length("history", history_.size(), StateWalker::kMaxElements);
    if (w.loading()) history_.assign(n, LcdFrame{});
    for (LcdFrame& f : history_) w("frame", f);
    w("last_write", last_write_);
    w("check_at", check_at_);
    board_.chip.sched.walk_event(w, "settle_check", check_);
}

}  // namespace ksim

#pragma once
// A firmware that waits for ever: the core polls one device register for more than 100 ms of simulated time
// with no exception taken, as the clock set-up does for HSERDY when the crystal never starts. Such a poll is
// reported once as a `stalled` diagnostic of the CPU, at the polling instruction and the time the poll began,
// naming the register.
//
// It sees the bus's reads and the core's exception entries (observers of the Bus and Cpu interfaces, nothing of
// an engine's own). A loop that reads a device register is never an idle loop to the engines (what it reads may
// change), so its reads keep coming with idle skipping on: the report is the same either way.
#include <cstdint>
#include <string_view>

#include "board/board.h"

namespace ksim {

class StallWatch {
public:
    static constexpr std::string_view kKind = "stalled";
    static constexpr std::string_view kSource = "CPU";
    static constexpr Picos kLimitPicos = 100'000'000'000;   // 100 ms

    // Watches `board` from now on (its bus's read tap and the core's exception-entry observer, which it chains).
    explicit StallWatch(Board& board);
    ~StallWatch();
    StallWatch(const StallWatch&) = delete;
    StallWatch& operator=(const StallWatch&) = delete;

    void walk_state(StateWalker& w)
    {
        w("addr", addr_);
        w("pc", pc_);
        w("size", size_);
        w("since", since_);
        w("polling", polling_);
        w("reported", reported_);
        w("interrupted", interrupted_);
    }

private:
    static void tap(void* self, uint32_t addr, unsigned size, uint32_t pc, Cycle when);
    void read(uint32_t addr, unsigned size, uint32_t pc, Cycle when);
    [[gnu::noinline]] void poll(uint32_t pc, Cycle when);   // the same register again
    void report(Cycle when);

    Board& board_;
    bool device(uint32_t addr) const;
    uint32_t addr_ = 0;        // the register read last, and since when without another or an exception
    uint32_t pc_ = 0;
    unsigned size_ = 4;
    Cycle since_ = 0;
    bool polling_ = false;
    bool reported_ = false;    // this poll was reported
    bool interrupted_ = false; // an exception was entered since the last read
};

}  // namespace ksim

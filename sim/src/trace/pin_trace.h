#pragma once
// Records the board's pins into a VCD file.
//
// By default every traced signal is a single bit, which every VCD reader takes whole (sigrok-cli 0.7 and
// so PulseView stop reading at the first multi-bit value). The display's data nibble as one 4-bit vector and
// PA1's code (each sample the converter takes, as a 12-bit vector) are there on request, for GTKWave.
//
// Times are written in the trace's time unit (default 10 ns, which sigrok-cli and PulseView load at once: a
// 1 ps trace of 2 s is 2e12 samples to them). Pins change at core-clock edges, 5.95 ns apart at 168 MHz, which
// fall on no unit coarser than 1 ps: each change goes to the nearest unit (halves up), except that a change of
// a later clock edge never shares a unit with one written before it; it goes one unit after that instead. So
// the order of changes is kept, no pulse vanishes, and a time is off by at most half a unit except in a burst
// of changes less than a unit apart.
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "board/board.h"
#include "trace/vcd.h"

namespace ksim {

class PinTrace {
public:
    static constexpr const char* kDefaultTimescale = "10 ns";

    struct Options {
        // Signals by name (see signal_names()); empty: every single-bit signal.
        std::vector<std::string> signals;
        // Only changes from from_s to to_s seconds are written: the file begins at from_s with the levels
        // then and ends at to_s (or the end of the run); its times stay those of the run.
        double from_s = 0.0;
        double to_s = std::numeric_limits<double>::infinity();
        // The VCD time unit: 1, 10 or 100 of s, ms, us, ns or ps (see timescale_picos).
        std::string timescale = kDefaultTimescale;
    };

    // Writes the trace to `out` (an output of the run, trace/outputs.h, which checks and closes it). Throws
    // std::invalid_argument for an unknown signal, a bad window or a bad timescale.
    PinTrace(Board& board, std::ostream& out, const Options& opt);
    PinTrace(Board& board, std::ostream& out);   // the default set, the whole run
    void finish();   // the final time, and a flush

    // Every signal the trace knows, in the order a file declares them.
    static std::vector<std::string> signal_names();
    // The names of the default set.
    static std::vector<std::string> default_signals();
    // One unit of `timescale` ("10 ns", "1us", ...) in picoseconds; throws std::invalid_argument for one that
    // is not 1, 10 or 100 of s, ms, us, ns or ps (femtoseconds are finer than the board's clock).
    static uint64_t timescale_picos(const std::string& timescale);

private:
    struct Traced {
        std::size_t signal;   // index in the signal table
        uint64_t value;
        int id = -1;          // in the writer, once started
    };

    void change(Picos t, std::size_t traced, uint64_t value);
    void begin(Picos at);
    uint64_t value_of(std::size_t signal) const;
    uint64_t units(Picos t);   // a change's time in the trace's unit (see the rounding above)

    Board& board_;
    std::ostream& out_;
    std::string timescale_;
    uint64_t unit_ps_ = 1;
    std::unique_ptr<VcdWriter> vcd_;   // made when the window opens
    std::vector<Traced> traced_;       // in table order
    std::map<std::pair<char, unsigned>, std::vector<std::size_t>> by_pin_;   // pin -> entries of traced_
    std::vector<std::size_t> sampled_;   // entries of traced_ that follow PA1's samples
    uint16_t last_code_ = 0;             // PA1's last sample
    Picos from_ps_ = 0, to_ps_ = 0;
    Picos last_ps_ = 0;                  // the last change written, and its unit
    uint64_t last_unit_ = 0;
};

}  // namespace ksim

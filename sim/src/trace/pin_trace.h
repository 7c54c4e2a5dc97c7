#pragma once
// Records the board's pins into a VCD file.
//
// By default every traced signal is a single bit, which every VCD reader takes whole (sigrok-cli 0.7 and
// so PulseView stop reading at the first multi-bit value). The display's data nibble as one 4-bit vector
// is there on request, for GTKWave.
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
    struct Options {
        // Signals by name (see signal_names()); empty: every single-bit signal.
        std::vector<std::string> signals;
        // Only changes from from_s to to_s seconds are written: the file begins at from_s with the levels
        // then and ends at to_s (or the end of the run); its times stay those of the run.
        double from_s = 0.0;
        double to_s = std::numeric_limits<double>::infinity();
    };

    // Writes the trace to `out` (an output of the run, trace/outputs.h, which checks and closes it). Throws
    // std::invalid_argument for an unknown signal or a bad window.
    PinTrace(Board& board, std::ostream& out, const Options& opt);
    PinTrace(Board& board, std::ostream& out);   // the default set, the whole run
    void finish();   // the final time, and a flush

    // Every signal the trace knows, in the order a file declares them.
    static std::vector<std::string> signal_names();
    // The names of the default set.
    static std::vector<std::string> default_signals();

private:
    struct Traced {
        std::size_t signal;   // index in the signal table
        uint64_t value;
        int id = -1;          // in the writer, once started
    };

    void change(Picos t, std::size_t traced, uint64_t value);
    void begin(Picos at);
    uint64_t value_of(std::size_t signal) const;

    Board& board_;
    std::ostream& out_;
    std::unique_ptr<VcdWriter> vcd_;   // made when the window opens
    std::vector<Traced> traced_;       // in table order
    std::map<std::pair<char, unsigned>, std::vector<std::size_t>> by_pin_;   // pin -> entries of traced_
    Picos from_ps_ = 0, to_ps_ = 0;
};

}  // namespace ksim

#pragma once
// Value change dump of pin traces, for GTKWave and PulseView.
//
// The output is reproducible: no $date, a fixed $version, identifiers and declaration order fixed by
// the order of add_wire() calls, so identical call sequences give identical bytes.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace ksim {

class VcdWriter {
public:
    // `timescale` is "1", "10" or "100" followed by s, ms, us, ns, ps or fs (a space between is
    // optional). Throws std::invalid_argument otherwise.
    explicit VcdWriter(std::ostream& out, const std::string& timescale = "1 ps");

    // Before start(). `scope` may be nested with dots ("board.gpioa"); scope parts and names are
    // non-empty and free of white space. Width 1..64; `initial` must fit. Returns the wire's id for
    // change(). Throws std::invalid_argument for bad arguments or a repeated scope/name,
    // std::logic_error after start().
    int add_wire(const std::string& scope, std::string name, unsigned width = 1, uint64_t initial = 0);

    // Header, declarations and the initial values at time `at` (a trace may begin late). Once only.
    void start(uint64_t at = 0);

    // `time` in timescale units, never earlier than the previous change() (std::logic_error).
    // Writes nothing when the value is unchanged; changes at one time share one #time line.
    // `value` must fit the wire (std::invalid_argument); unknown id: std::out_of_range.
    void change(uint64_t time, int id, uint64_t value);

    // A final #time so viewers show the tail; no further changes. Throws std::runtime_error if the
    // stream failed anywhere along the way.
    void finish(uint64_t end_time);

    static std::string identifier(std::size_t index);   // '!', '"', ... '~', "!\"", ...
    // `timescale` as the file writes it ("10 ns"); std::invalid_argument as the constructor throws it.
    static std::string check_timescale(const std::string& timescale);

private:
    enum class State { declaring, running, finished };
    struct Wire {
        std::vector<std::string> scope;
        std::string name;
        unsigned width;
        uint64_t value;
        std::string ident;
    };

    void write_value(const Wire& w);
    void write_time(uint64_t t);

    std::ostream& out_;
    std::string timescale_;
    std::vector<Wire> wires_;
    State state_ = State::declaring;
    uint64_t now_ = 0;            // latest time seen by change()
    uint64_t written_time_ = 0;   // latest #time in the output
};

}  // namespace ksim

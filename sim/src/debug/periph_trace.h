#pragma once
// --trace-periph: one line per peripheral register access of the chosen blocks, with the register's and
// changed fields' names, the instruction and where in the source it is.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/clock.h"
#include "debug/debug_options.h"

namespace ksim::debug {

struct RegField { std::string name; uint8_t lsb = 0; uint8_t width = 1; };
struct RegDesc { std::string name; std::vector<RegField> fields; };
// The register at `offset` of a block, if the block's tables name it.
using RegisterNames = std::function<std::optional<RegDesc>(const Peripheral& block, uint32_t offset)>;
// "function (file:line)" of an instruction.
using Locate = std::function<std::string(uint32_t pc)>;

class PeriphTrace {
public:
    // Writes to `file`, an output of the run (trace/outputs.h, which checks and closes it), or to standard error
    // without one. Throws std::runtime_error naming the known blocks if one in `opt.blocks` is not on the bus.
    PeriphTrace(Bus& bus, const Clock& clock, const PeriphTraceOptions& opt, std::ostream* file, TraceWindow window,
                Locate locate, RegisterNames names);
    ~PeriphTrace();
    // Flushes; throws std::runtime_error if standard error could not be written.
    void finish();
    uint64_t lines() const { return lines_; }

    // One line for an access (public for tests of the format).
    std::string format(const BusAccess& a) const;

private:
    void access(const BusAccess& a);

    Bus& bus_;
    const Clock& clock_;
    std::set<std::string> blocks_;   // empty: all
    TraceWindow window_;
    Locate locate_;
    RegisterNames names_;
    std::ostream* out_;
    bool to_stderr_;
    uint64_t lines_ = 0;
};

}  // namespace ksim::debug

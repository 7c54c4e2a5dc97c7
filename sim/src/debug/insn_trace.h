#pragma once
// --trace-insn: every executed instruction with its time, cycles, function and disassembly.
#include <cstdint>
#include <ostream>
#include <string>

#include "core/clock.h"
#include "core/cycle_model.h"
#include "debug/debug_options.h"
#include "debug/disasm.h"
#include "image/source_map.h"

namespace ksim::debug {

class InsnTrace {
public:
    using Fetch = CycleModel::Fetch;
    // Writes to `out`, an output of the run (trace/outputs.h), which checks and closes it.
    InsnTrace(std::ostream& out, const Clock& clock, const SourceMap& sources, Fetch fetch, TraceWindow window);
    // The block [addr, addr + size) ran from `start` for `cycles` (wait states included).
    void block(uint32_t addr, uint32_t size, Cycle start, uint32_t cycles);
    void finish();   // flushes

private:
    std::ostream& out_;
    const Clock& clock_;
    const SourceMap& sources_;
    Fetch fetch_;
    CycleModel model_;
    Disassembler disasm_;
    TraceWindow window_;
};

}  // namespace ksim::debug

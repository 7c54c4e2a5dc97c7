#pragma once
// --trace-insn: every executed instruction with its time, cycles, function and disassembly.
#include <cstdint>
#include <fstream>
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
    // Throws std::runtime_error if the file cannot be opened.
    InsnTrace(const std::string& path, const Clock& clock, const SourceMap& sources, Fetch fetch, TraceWindow window);
    // The block [addr, addr + size) ran from `start` for `cycles` (wait states included).
    void block(uint32_t addr, uint32_t size, Cycle start, uint32_t cycles);
    void finish();   // throws std::runtime_error if the file could not be written

private:
    std::ofstream out_;
    std::string path_;
    const Clock& clock_;
    const SourceMap& sources_;
    Fetch fetch_;
    CycleModel model_;
    Disassembler disasm_;
    TraceWindow window_;
};

}  // namespace ksim::debug

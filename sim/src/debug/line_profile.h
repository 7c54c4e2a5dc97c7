#pragma once
// --profile by source line: the cycles of each executed instruction go to its line; a block's flash wait
// states and skipped idle-loop passes go to the line of the block's first instruction.
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/cycle_model.h"
#include "image/elf.h"
#include "image/source_map.h"

namespace ksim::debug {

class LineProfile {
public:
    LineProfile(const ElfImage& image, const SourceMap& sources, CycleModel::Fetch fetch);
    void block(uint32_t addr, uint32_t size, uint32_t cycles);
    void idle(uint64_t cycles);   // skipped passes of the last block
    // "cycles share file:line function", most cycles first, to `out` (an output of the run, which checks it).
    void write(std::ostream& out) const;
    uint64_t total() const { return total_; }

private:
    struct Charge { unsigned line_id; uint32_t cycles; };
    unsigned line_id(uint32_t addr);

    const ElfImage& image_;
    const SourceMap& sources_;
    CycleModel model_;
    std::map<std::string, unsigned> ids_;         // "file:line\tfunction" -> id
    std::vector<std::string> names_;              // id -> "file:line"
    std::vector<std::string> functions_;          // id -> function of its first instruction seen
    std::vector<uint64_t> cycles_;
    std::unordered_map<uint64_t, std::vector<Charge>> blocks_;   // (addr, size) -> zero-wait charges
    unsigned last_first_line_ = 0;
    bool have_last_ = false;
    uint64_t total_ = 0;
};

}  // namespace ksim::debug

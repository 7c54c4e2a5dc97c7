#pragma once
// --coverage: which lines of the firmware's sources the executed instructions belong to, and how often
// each ran, for lcov's tracefile format.
#include <cstdint>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "image/elf.h"
#include "debug/lcov.h"

namespace ksim::debug {

class Coverage {
public:
    explicit Coverage(const ElfImage& image);
    // A block of instructions [addr, addr + size) ran once: each line with code in it counts one run.
    void block(uint32_t addr, uint32_t size);
    LineHits hits() const;
    // lcov's tracefile to `out` (an output of the run, which checks it).
    void write(std::ostream& out, const std::string& test_name) const;

private:
    struct Range { uint32_t addr, end; unsigned line_id; };
    const std::vector<unsigned>& lines_of(uint32_t addr, uint32_t size);

    std::vector<std::string> files_;
    std::vector<Range> ranges_;                          // by address
    std::vector<std::pair<unsigned, unsigned>> lines_;   // line id -> (file index, line)
    std::vector<uint64_t> count_;                        // line id -> runs
    std::unordered_map<uint64_t, std::vector<unsigned>> block_lines_;   // (addr, size) -> line ids
};

}  // namespace ksim::debug

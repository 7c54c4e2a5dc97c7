#pragma once
// Cycles per function of the image: a flat table and collapsed stacks for flame-graph tools.
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "board/board.h"
#include "image/elf.h"

namespace ksim {

class Profiler {
public:
    Profiler(Board& board, const ElfImage& image);
    // The flat table: cycles, share and function, most cycles first.
    void write_flat(std::ostream& out) const;
    // Collapsed stacks ("main;LCD_string;delay 1234"), for flame-graph tools (FILE.folded).
    void write_folded(std::ostream& out) const;
    uint64_t total() const { return total_; }

private:
    int function_of(uint32_t addr);
    void charge(uint64_t cycles);
    int intern(const std::string& name);

    const ElfImage& image_;
    std::vector<std::string> names_;
    std::unordered_map<std::string, int> ids_;
    std::unordered_map<uint32_t, int> block_fn_;
    std::vector<int> stack_;
    std::vector<size_t> exception_marks_;
    std::vector<uint64_t> self_;
    std::map<std::vector<int>, uint64_t> stacks_;
    uint64_t total_ = 0;
};

}  // namespace ksim

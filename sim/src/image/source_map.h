#pragma once
// Where an address is in the firmware's sources: its function and, from the image's line table, its file
// and line.
#include <cstdint>
#include <string>

#include "image/elf.h"
#include "image/unwind.h"

namespace ksim {

class SourceMap {
public:
    explicit SourceMap(const ElfImage& image) : image_(image) {}
    // "ADC_IRQHandler+0x1a" (or "0x08000410" outside every function).
    std::string function(uint32_t pc) const;
    // "ADC_IRQHandler+0x1a (Core/Src/stm32f4xx_it.cpp:66)"; without a line entry just the function.
    std::string where(uint32_t pc) const;
    // A backtrace frame: named by its call site, with the offset of its pc.
    std::string frame(const StackFrame& f) const;
    // "Core/Src/main.cpp:62", or empty.
    std::string line(uint32_t pc) const;

private:
    std::string function(uint32_t site, uint32_t pc) const;   // the function at `site`, offset of `pc`

    const ElfImage& image_;
};

}  // namespace ksim

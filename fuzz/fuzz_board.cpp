// The whole board running arbitrary bytes as its flash image for a few hundred thousand cycles: a firmware
// may fault or hang, the board must neither crash nor misbehave.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "board/board.h"
#include "chip/stm32f407_map.h"

namespace {
constexpr ksim::Cycle kCycles = 300'000;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > ksim::stm32f407::kMemory.flash.size) return -1;   // not kept in the corpus
    ksim::Board board{ksim::BoardConfig{}};
    const auto& flash = ksim::stm32f407::kMemory.flash;
    board.load(ksim::ElfImage::raw(flash.base, std::vector<uint8_t>(data, data + size), "input", flash));
    board.reset();
    board.chip.run(kCycles);
    (void)board.lcd.lines();
    return 0;
}

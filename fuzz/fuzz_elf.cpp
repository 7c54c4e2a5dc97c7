// The ELF loader on arbitrary bytes: it refuses with ElfError or gives an image whose lookups are safe.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "chip/stm32f407_map.h"
#include "image/elf.h"
#include "image/unwind.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> bytes(data, data + size);
    try {
        const ksim::ElfImage img = ksim::ElfImage::parse(std::move(bytes), "input", ksim::stm32f407::kMemory);
        std::vector<uint32_t> probes{img.entry(), img.entry() & ~1u, 0, 0xFFFF'FFFFu};
        for (const auto& s : img.segments()) probes.insert(probes.end(), {s.paddr, s.paddr + s.memsz / 2});
        for (const auto& [name, sym] : img.symbols()) {
            probes.push_back(sym.value);
            if (probes.size() > 64) break;
        }
        for (uint32_t a : probes) {
            (void)img.function_at(a);
            (void)img.function_bounds(a);
            (void)img.line_at(a);
            (void)img.frame_at(a);
        }
        // Unwinding by the image's rules over made-up memory: it ends, whatever the rules say.
        const ksim::ReadWord read = [](uint32_t addr) -> std::optional<uint32_t> {
            if (addr < 0x2000'0000u || addr >= 0x2002'0000u) return std::nullopt;
            return addr % 7 == 0 ? 0xFFFF'FFE9u : addr * 2654435761u;
        };
        for (uint32_t pc : probes) {
            ksim::CoreRegisters regs;
            regs.r[13] = regs.msp = 0x2001'0000u;
            regs.r[14] = pc + 8;
            regs.r[15] = pc;
            (void)ksim::backtrace(img, regs, read, 16);
        }
    } catch (const ksim::ElfError&) {
    }
    return 0;
}

#pragma once
// The Cortex-M4F as gdb is told about it: the register set (m-profile core, VFP, the special registers) in
// the numbering the `g`, `p` and `P` packets use, and the memory map of the STM32F407.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ksim::debug {

// Architectural register a gdb register number stands for.
enum class ArchReg : uint8_t {
    R0, R1, R2, R3, R4, R5, R6, R7, R8, R9, R10, R11, R12, Sp, Lr, Pc,
    Xpsr,
    D0, D1, D2, D3, D4, D5, D6, D7, D8, D9, D10, D11, D12, D13, D14, D15,
    Fpscr,
    S0, S1, S2, S3, S4, S5, S6, S7, S8, S9, S10, S11, S12, S13, S14, S15,
    S16, S17, S18, S19, S20, S21, S22, S23, S24, S25, S26, S27, S28, S29, S30, S31,
    Msp, Psp, Primask, Basepri, Faultmask, Control,
};

struct RegisterDesc {
    std::string_view name;
    unsigned bits;
    std::string_view type;      // gdb's type name
    std::string_view group;     // empty: gdb's default
    std::string_view feature;
    ArchReg arch;
};

// In gdb register number order: the regnum is the index.
std::span<const RegisterDesc> registers();
std::string target_xml();

// The address space as the debugger is told about it, in address order. Flash comes in groups of sectors of
// one size (the STM32F407's 16, 64 and 128 KiB sectors), at 0x08000000 and in its boot alias at 0.
struct MemoryRegion {
    enum class Kind : uint8_t { Flash, Ram, Device } kind;
    uint32_t start;
    uint32_t length;
    uint32_t block;   // flash: the erase sector's size
    std::string_view name;
    uint64_t end() const { return uint64_t{start} + length; }
};
std::span<const MemoryRegion> memory_regions();
// The region that holds `addr`, nullptr where nothing is mapped.
const MemoryRegion* region_at(uint32_t addr);
std::string memory_map_xml();
// The answer to lldb's qMemoryRegionInfo: the region around `addr` with its permissions, or the unmapped
// gap around it ("start:...;size:...;" without permissions).
std::string memory_region_info(uint32_t addr);

}  // namespace ksim::debug

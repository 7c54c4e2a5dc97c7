#include "debug/target_xml.h"

#include <array>
#include <cstdio>

namespace ksim::debug {

namespace {
constexpr std::string_view kCore = "org.gnu.gdb.arm.m-profile";
constexpr std::string_view kVfp = "org.gnu.gdb.arm.vfp";
constexpr std::string_view kSystem = "org.gnu.gdb.arm.m-system";

using A = ArchReg;
constexpr std::array<RegisterDesc, 72> kRegisters{{
    {"r0", 32, "uint32", "", kCore, A::R0},       {"r1", 32, "uint32", "", kCore, A::R1},
    {"r2", 32, "uint32", "", kCore, A::R2},       {"r3", 32, "uint32", "", kCore, A::R3},
    {"r4", 32, "uint32", "", kCore, A::R4},       {"r5", 32, "uint32", "", kCore, A::R5},
    {"r6", 32, "uint32", "", kCore, A::R6},       {"r7", 32, "uint32", "", kCore, A::R7},
    {"r8", 32, "uint32", "", kCore, A::R8},       {"r9", 32, "uint32", "", kCore, A::R9},
    {"r10", 32, "uint32", "", kCore, A::R10},     {"r11", 32, "uint32", "", kCore, A::R11},
    {"r12", 32, "uint32", "", kCore, A::R12},     {"sp", 32, "data_ptr", "", kCore, A::Sp},
    {"lr", 32, "uint32", "", kCore, A::Lr},       {"pc", 32, "code_ptr", "", kCore, A::Pc},
    {"xpsr", 32, "uint32", "", kCore, A::Xpsr},
    {"d0", 64, "ieee_double", "float", kVfp, A::D0},   {"d1", 64, "ieee_double", "float", kVfp, A::D1},
    {"d2", 64, "ieee_double", "float", kVfp, A::D2},   {"d3", 64, "ieee_double", "float", kVfp, A::D3},
    {"d4", 64, "ieee_double", "float", kVfp, A::D4},   {"d5", 64, "ieee_double", "float", kVfp, A::D5},
    {"d6", 64, "ieee_double", "float", kVfp, A::D6},   {"d7", 64, "ieee_double", "float", kVfp, A::D7},
    {"d8", 64, "ieee_double", "float", kVfp, A::D8},   {"d9", 64, "ieee_double", "float", kVfp, A::D9},
    {"d10", 64, "ieee_double", "float", kVfp, A::D10}, {"d11", 64, "ieee_double", "float", kVfp, A::D11},
    {"d12", 64, "ieee_double", "float", kVfp, A::D12}, {"d13", 64, "ieee_double", "float", kVfp, A::D13},
    {"d14", 64, "ieee_double", "float", kVfp, A::D14}, {"d15", 64, "ieee_double", "float", kVfp, A::D15},
    {"fpscr", 32, "int", "float", kVfp, A::Fpscr},
    // The single-precision view of the same registers: lldb offers only the registers it is given (gdb
    // would make these of d0-d15 itself, and takes them as given when the description has them).
    {"s0", 32, "ieee_single", "float", kVfp, A::S0},     {"s1", 32, "ieee_single", "float", kVfp, A::S1},
    {"s2", 32, "ieee_single", "float", kVfp, A::S2},     {"s3", 32, "ieee_single", "float", kVfp, A::S3},
    {"s4", 32, "ieee_single", "float", kVfp, A::S4},     {"s5", 32, "ieee_single", "float", kVfp, A::S5},
    {"s6", 32, "ieee_single", "float", kVfp, A::S6},     {"s7", 32, "ieee_single", "float", kVfp, A::S7},
    {"s8", 32, "ieee_single", "float", kVfp, A::S8},     {"s9", 32, "ieee_single", "float", kVfp, A::S9},
    {"s10", 32, "ieee_single", "float", kVfp, A::S10},     {"s11", 32, "ieee_single", "float", kVfp, A::S11},
    {"s12", 32, "ieee_single", "float", kVfp, A::S12},     {"s13", 32, "ieee_single", "float", kVfp, A::S13},
    {"s14", 32, "ieee_single", "float", kVfp, A::S14},     {"s15", 32, "ieee_single", "float", kVfp, A::S15},
    {"s16", 32, "ieee_single", "float", kVfp, A::S16},     {"s17", 32, "ieee_single", "float", kVfp, A::S17},
    {"s18", 32, "ieee_single", "float", kVfp, A::S18},     {"s19", 32, "ieee_single", "float", kVfp, A::S19},
    {"s20", 32, "ieee_single", "float", kVfp, A::S20},     {"s21", 32, "ieee_single", "float", kVfp, A::S21},
    {"s22", 32, "ieee_single", "float", kVfp, A::S22},     {"s23", 32, "ieee_single", "float", kVfp, A::S23},
    {"s24", 32, "ieee_single", "float", kVfp, A::S24},     {"s25", 32, "ieee_single", "float", kVfp, A::S25},
    {"s26", 32, "ieee_single", "float", kVfp, A::S26},     {"s27", 32, "ieee_single", "float", kVfp, A::S27},
    {"s28", 32, "ieee_single", "float", kVfp, A::S28},     {"s29", 32, "ieee_single", "float", kVfp, A::S29},
    {"s30", 32, "ieee_single", "float", kVfp, A::S30},     {"s31", 32, "ieee_single", "float", kVfp, A::S31},
    {"msp", 32, "data_ptr", "system", kSystem, A::Msp},  {"psp", 32, "data_ptr", "system", kSystem, A::Psp},
    {"primask", 32, "uint32", "system", kSystem, A::Primask},
    {"basepri", 32, "uint32", "system", kSystem, A::Basepri},
    {"faultmask", 32, "uint32", "system", kSystem, A::Faultmask},
    {"control", 32, "uint32", "system", kSystem, A::Control},
}};

// The STM32F407VG: 1 MiB flash in sectors of 16, 64 and 128 KiB (and its alias at 0 while booting from it),
// 64 KiB CCM, 128 KiB SRAM, then the peripherals and the core's private peripheral bus, which the debugger may
// read register by register. Nothing above that (0xFFFFFFF9 and its kin are exception return values, not
// addresses).
using K = MemoryRegion::Kind;
constexpr MemoryRegion kMemory[] = {
    {K::Flash, 0x0000'0000, 0x1'0000, 0x4000, "flash (boot alias)"},
    {K::Flash, 0x0001'0000, 0x1'0000, 0x1'0000, "flash (boot alias)"},
    {K::Flash, 0x0002'0000, 0xE'0000, 0x2'0000, "flash (boot alias)"},
    {K::Flash, 0x0800'0000, 0x1'0000, 0x4000, "flash"},
    {K::Flash, 0x0801'0000, 0x1'0000, 0x1'0000, "flash"},
    {K::Flash, 0x0802'0000, 0xE'0000, 0x2'0000, "flash"},
    {K::Ram, 0x1000'0000, 0x1'0000, 0, "CCM"},
    {K::Ram, 0x2000'0000, 0x2'0000, 0, "SRAM"},
    {K::Device, 0x4000'0000, 0x2000'0000, 0, "peripherals"},
    {K::Device, 0xE000'0000, 0x10'0000, 0, "system"},   // the private peripheral bus: SCS, NVIC, SysTick, ...
};

std::string hex32(uint32_t v)
{
    static constexpr char d[] = "0123456789abcdef";
    std::string s = "0x";
    for (int sh = 28; sh >= 0; sh -= 4) s.push_back(d[(v >> sh) & 15]);
    return s;
}

// lldb's invalidate_regnums (gdb passes over the attribute): the registers that a write to this one changes
// too, the halves of a double and the stack pointers.
std::string invalidated_by(ArchReg r)
{
    auto num = [](ArchReg a) {
        for (size_t n = 0; n < kRegisters.size(); ++n)
            if (kRegisters[n].arch == a) return std::to_string(n);
        return std::string();
    };
    const auto u = static_cast<unsigned>(r);
    const auto d0 = static_cast<unsigned>(A::D0), s0 = static_cast<unsigned>(A::S0);
    if (r >= A::D0 && r <= A::D15)
        return num(static_cast<A>(s0 + 2 * (u - d0))) + "," + num(static_cast<A>(s0 + 2 * (u - d0) + 1));
    if (r >= A::S0 && r <= A::S31) return num(static_cast<A>(d0 + (u - s0) / 2));
    if (r == A::Sp) return num(A::Msp) + "," + num(A::Psp);
    if (r == A::Msp || r == A::Psp) return num(A::Sp);
    return {};
}
}  // namespace

std::span<const RegisterDesc> registers() { return kRegisters; }
std::span<const MemoryRegion> memory_regions() { return kMemory; }

const MemoryRegion* region_at(uint32_t addr)
{
    for (const auto& m : kMemory)
        if (addr >= m.start && addr < m.end()) return &m;
    return nullptr;
}

std::string memory_region_info(uint32_t addr)
{
    uint64_t start = 0, end = uint64_t{1} << 32;
    const char* perms = nullptr;
    if (const MemoryRegion* m = region_at(addr)) {
        start = m->start;
        end = m->end();
        perms = m->kind == K::Flash ? "rx" : "rw";
    } else {
        for (const auto& r : kMemory) {
            if (r.end() <= addr) start = r.end();
            if (r.start > addr && r.start < end) end = r.start;
        }
    }
    char b[64];
    std::snprintf(b, sizeof b, "start:%llx;size:%llx;", static_cast<unsigned long long>(start),
                  static_cast<unsigned long long>(end - start));
    std::string r = b;
    if (perms) {
        r += "permissions:";
        r += perms;
        r += ';';
    }
    return r;
}

std::string target_xml()
{
    std::string x = "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n<target version=\"1.0\">\n"
                    "<architecture>arm</architecture>\n";
    std::string_view open;
    for (size_t n = 0; n < kRegisters.size(); ++n) {
        const auto& r = kRegisters[n];
        if (r.feature != open) {
            if (!open.empty()) x += "</feature>\n";
            x += "<feature name=\"" + std::string(r.feature) + "\">\n";
            open = r.feature;
        }
        x += "<reg name=\"" + std::string(r.name) + "\" bitsize=\"" + std::to_string(r.bits) + "\" regnum=\"" +
             std::to_string(n) + "\" type=\"" + std::string(r.type) + "\"";
        if (!r.group.empty()) x += " group=\"" + std::string(r.group) + "\"";
        // lldb's encoding and format (it shows the floating-point registers in hex otherwise).
        if (r.type == "ieee_single" || r.type == "ieee_double") x += " encoding=\"ieee754\" format=\"float\"";
        if (const std::string inv = invalidated_by(r.arch); !inv.empty()) x += " invalidate_regnums=\"" + inv + "\"";
        x += "/>\n";
    }
    x += "</feature>\n</target>\n";
    return x;
}

std::string memory_map_xml()
{
    std::string x = "<?xml version=\"1.0\"?>\n<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
                    "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n<memory-map>\n";
    for (const auto& m : kMemory) {
        x += std::string("<memory type=\"") + (m.kind == K::Flash ? "flash" : "ram") + "\" start=\"" + hex32(m.start) +
             "\" length=\"" + hex32(m.length) + "\"";
        if (m.kind == K::Flash)
            x += "><property name=\"blocksize\">" + hex32(m.block) + "</property></memory>\n";
        else
            x += "/>\n";
    }
    x += "</memory-map>\n";
    return x;
}

}  // namespace ksim::debug

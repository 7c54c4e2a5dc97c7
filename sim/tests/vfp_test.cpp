// The FPv4-SP arithmetic against Unicorn's: each function and the instruction it stands for run from the same S
// registers and FPSCR, and the destination register and the whole FPSCR must agree bit for bit.  Inputs: tables of
// special values crossed with every rounding mode and FZ/DN (and AHP) setting, then seeded random operands.
//
// KSIM_VFP_CASES=<n> sets the random cases per instruction (default 50000); KSIM_VFP_SEED=<n> the seed.
#include "chip/stm32f407.h"
#include "core/vfp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using namespace ksim;

// ---- the reference: the same instructions on the board's Unicorn core --------------------------------------------

// One case: S0, S1, S2 and FPSCR before the instruction, S0 and FPSCR after it.
struct Case {
    uint32_t s0, s1, s2, fpscr;
    uint32_t out_s0, out_fpscr;
};
static_assert(sizeof(Case) == 24);

// Runs a batch of cases through one instruction in a guest loop on the chip's Unicorn core, so that one call
// covers thousands of them.  FPSCR goes in through VMSR and comes back through VMRS, as the firmware's own code
// would see it.
class ReferenceFpu {
public:
    ReferenceFpu() : chip_(config())
    {
        chip_.reset();
        chip_.bus.write(stm32f407::base::SCB + 0x88, 0x00F0'0000, 4, 0, chip_.clock.now());   // CPACR: CP10, CP11
    }
    ReferenceFpu(const ReferenceFpu&) = delete;
    ReferenceFpu& operator=(const ReferenceFpu&) = delete;

    static constexpr size_t kMaxBatch = 4096;

    // `insn` is a 32-bit Thumb instruction, first halfword in the high half, with its operands in S0-S2 and its
    // result in S0.  Fills in out_s0 and out_fpscr of every case.
    void run(uint32_t insn, std::vector<Case>& cases)
    {
        if (cases.empty()) return;
        if (cases.size() > kMaxBatch) throw std::logic_error("batch too large");
        const uint32_t at = loop_for(insn);
        Cpu& cpu = chip_.cpu();
        if (!cpu.write(kData, cases.data(), cases.size() * sizeof(Case))) throw std::runtime_error("write cases");
        const uint32_t begin = kData;
        const uint32_t end = static_cast<uint32_t>(kData + cases.size() * sizeof(Case));
        if (!cpu.call(at, {begin, 0, end}, Cycle{64} * cases.size() + 1000))
            throw std::runtime_error("the reference loop did not return");
        if (cpu.reg(CoreReg::R0) != end) throw std::runtime_error("the reference loop stopped early");
        if (!cpu.read(kData, cases.data(), cases.size() * sizeof(Case))) throw std::runtime_error("read cases");
    }

private:
    static Stm32f407::Config config()
    {
        Stm32f407::Config c;
        c.cpu.core = CoreKind::Unicorn;   // the reference, whichever core the board runs by default
        return c;
    }
    static constexpr uint32_t kCode = stm32f407::kMemory.flash.base + 0x1'0000;
    static constexpr uint32_t kCodeSize = 0x4'0000;
    static constexpr uint32_t kData = stm32f407::kMemory.sram.base;
    static_assert(kMaxBatch * sizeof(Case) <= stm32f407::kMemory.sram.size);
    static constexpr uint32_t kSlot = 64;

    // arm-none-eabi-as output, r0 = first case, r2 = end:
    //   loop: vldr s0,[r0]; vldr s1,[r0,#4]; vldr s2,[r0,#8]; ldr r1,[r0,#12]; vmsr fpscr,r1
    //         <the instruction>; vstr s0,[r0,#16]; vmrs r1,fpscr; str r1,[r0,#20]; adds r0,#24; cmp r0,r2; bne loop
    //         bx lr
    static constexpr uint8_t kLoop[] = {0x90, 0xed, 0x00, 0x0a, 0xd0, 0xed, 0x01, 0x0a, 0x90, 0xed, 0x02, 0x1a,
                                        0xc1, 0x68, 0xe1, 0xee, 0x10, 0x1a, 0x00, 0x00, 0x00, 0x00, 0x80, 0xed,
                                        0x04, 0x0a, 0xf1, 0xee, 0x10, 0x1a, 0x41, 0x61, 0x18, 0x30, 0x90, 0x42,
                                        0xec, 0xd1, 0x70, 0x47};
    static constexpr size_t kInsnAt = 0x12;
    static_assert(sizeof kLoop <= kSlot);

    // Each instruction gets a loop of its own, written once, so translated code is never stale.
    uint32_t loop_for(uint32_t insn)
    {
        auto [it, fresh] = loops_.try_emplace(insn, kCode + kSlot * static_cast<uint32_t>(loops_.size()));
        if (fresh) {
            if (it->second + kSlot > kCode + kCodeSize) throw std::runtime_error("out of code slots");
            uint8_t code[sizeof kLoop];
            std::memcpy(code, kLoop, sizeof kLoop);
            code[kInsnAt + 0] = static_cast<uint8_t>(insn >> 16);
            code[kInsnAt + 1] = static_cast<uint8_t>(insn >> 24);
            code[kInsnAt + 2] = static_cast<uint8_t>(insn);
            code[kInsnAt + 3] = static_cast<uint8_t>(insn >> 8);
            if (!chip_.cpu().write(it->second, code, sizeof code)) throw std::runtime_error("write code");
        }
        return it->second;
    }

    Stm32f407 chip_;
    std::unordered_map<uint32_t, uint32_t> loops_;
};

ReferenceFpu& reference()
{
    static ReferenceFpu fpu;
    return fpu;
}

// ---- the instructions, with Sd = S0, Sn = S1, Sm = S2 ------------------------------------------------------------

// Which registers an instruction reads, and what kind of data they hold.
enum Reads : unsigned { kReadD = 1, kReadN = 2, kReadM = 4 };
enum class Domain : uint8_t { kFloat, kInteger, kHalfBottom, kHalfTop };

// The model: the new S0 from S0, S1, S2; FPSCR updated in place.
using Model = std::function<uint32_t(uint32_t d, uint32_t n, uint32_t m, uint32_t& fpscr)>;

struct Instr {
    std::string name;
    uint32_t encoding;
    unsigned reads;
    Domain domain;
    Model model;
    bool uses_ahp = false;
};

constexpr uint32_t kSdSnSm = 0x0000'0081u;  // D=0 Vd=0, N=1 Vn=0, M=0 Vm=1: s0, s1, s2
constexpr uint32_t kSdSm = 0x0000'0001u;    // s0, s2

std::vector<Instr> arithmetic()
{
    using namespace vfp;
    return {
        {"VADD", 0xEE30'0A00u | kSdSnSm, kReadN | kReadM, Domain::kFloat,
         [](uint32_t, uint32_t n, uint32_t m, uint32_t& f) { return add(n, m, f); }},
        {"VSUB", 0xEE30'0A40u | kSdSnSm, kReadN | kReadM, Domain::kFloat,
         [](uint32_t, uint32_t n, uint32_t m, uint32_t& f) { return sub(n, m, f); }},
        {"VMUL", 0xEE20'0A00u | kSdSnSm, kReadN | kReadM, Domain::kFloat,
         [](uint32_t, uint32_t n, uint32_t m, uint32_t& f) { return mul(n, m, f); }},
        {"VNMUL", 0xEE20'0A40u | kSdSnSm, kReadN | kReadM, Domain::kFloat,
         [](uint32_t, uint32_t n, uint32_t m, uint32_t& f) { return vnmul(n, m, f); }},
        {"VDIV", 0xEE80'0A00u | kSdSnSm, kReadN | kReadM, Domain::kFloat,
         [](uint32_t, uint32_t n, uint32_t m, uint32_t& f) { return div(n, m, f); }},
        {"VSQRT", 0xEEB1'0AC0u | kSdSm, kReadM, Domain::kFloat,
         [](uint32_t, uint32_t, uint32_t m, uint32_t& f) { return sqrt(m, f); }},
        {"VCMP", 0xEEB4'0A40u | kSdSm, kReadD | kReadM, Domain::kFloat,
         [](uint32_t d, uint32_t, uint32_t m, uint32_t& f) { return compare(d, m, false, f), d; }},
        {"VCMPE", 0xEEB4'0AC0u | kSdSm, kReadD | kReadM, Domain::kFloat,
         [](uint32_t d, uint32_t, uint32_t m, uint32_t& f) { return compare(d, m, true, f), d; }},
        {"VCMP#0", 0xEEB5'0A40u, kReadD, Domain::kFloat,
         [](uint32_t d, uint32_t, uint32_t, uint32_t& f) { return compare(d, 0, false, f), d; }},
        {"VCMPE#0", 0xEEB5'0AC0u, kReadD, Domain::kFloat,
         [](uint32_t d, uint32_t, uint32_t, uint32_t& f) { return compare(d, 0, true, f), d; }},
    };
}

std::vector<Instr> multiply_accumulate()
{
    using namespace vfp;
    constexpr unsigned dnm = kReadD | kReadN | kReadM;
    return {
        {"VMLA", 0xEE00'0A00u | kSdSnSm, dnm, Domain::kFloat, vmla},
        {"VMLS", 0xEE00'0A40u | kSdSnSm, dnm, Domain::kFloat, vmls},
        {"VNMLA", 0xEE10'0A40u | kSdSnSm, dnm, Domain::kFloat, vnmla},
        {"VNMLS", 0xEE10'0A00u | kSdSnSm, dnm, Domain::kFloat, vnmls},
        {"VFMA", 0xEEA0'0A00u | kSdSnSm, dnm, Domain::kFloat,
         [](uint32_t d, uint32_t n, uint32_t m, uint32_t& f) { return fma(d, n, m, f); }},
        {"VFMS", 0xEEA0'0A40u | kSdSnSm, dnm, Domain::kFloat, vfms},
        {"VFNMA", 0xEE90'0A40u | kSdSnSm, dnm, Domain::kFloat, vfnma},
        {"VFNMS", 0xEE90'0A00u | kSdSnSm, dnm, Domain::kFloat, vfnms},
    };
}

std::vector<Instr> conversions()
{
    using namespace vfp;
    std::vector<Instr> v = {
        {"VCVT.U32.F32", 0xEEBC'0AC0u | kSdSm, kReadM, Domain::kFloat,
         [](uint32_t, uint32_t, uint32_t m, uint32_t& f) { return to_int(m, false, true, f); }},
        {"VCVT.S32.F32", 0xEEBD'0AC0u | kSdSm, kReadM, Domain::kFloat,
         [](uint32_t, uint32_t, uint32_t m, uint32_t& f) { return to_int(m, true, true, f); }},
        {"VCVTR.U32.F32", 0xEEBC'0A40u | kSdSm, kReadM, Domain::kFloat,
         [](uint32_t, uint32_t, uint32_t m, uint32_t& f) { return to_int(m, false, false, f); }},
        {"VCVTR.S32.F32", 0xEEBD'0A40u | kSdSm, kReadM, Domain::kFloat,
         [](uint32_t, uint32_t, uint32_t m, uint32_t& f) { return to_int(m, true, false, f); }},
        {"VCVT.F32.U32", 0xEEB8'0A40u | kSdSm, kReadM, Domain::kInteger,
         [](uint32_t, uint32_t, uint32_t m, uint32_t& f) { return from_int(m, false, f); }},
        {"VCVT.F32.S32", 0xEEB8'0AC0u | kSdSm, kReadM, Domain::kInteger,
         [](uint32_t, uint32_t, uint32_t m, uint32_t& f) { return from_int(m, true, f); }},
        // Half precision in one half of S0; the other half keeps its bits.
        {"VCVTB.F16.F32", 0xEEB3'0A40u | kSdSm, kReadD | kReadM, Domain::kFloat,
         [](uint32_t d, uint32_t, uint32_t m, uint32_t& f) { return (d & 0xFFFF'0000u) | to_half(m, f); }, true},
        {"VCVTT.F16.F32", 0xEEB3'0AC0u | kSdSm, kReadD | kReadM, Domain::kFloat,
         [](uint32_t d, uint32_t, uint32_t m, uint32_t& f) { return (d & 0xFFFFu) | uint32_t{to_half(m, f)} << 16; },
         true},
        {"VCVTB.F32.F16", 0xEEB2'0A40u | kSdSm, kReadM, Domain::kHalfBottom,
         [](uint32_t, uint32_t, uint32_t m, uint32_t& f) { return from_half(static_cast<uint16_t>(m), f); }, true},
        {"VCVTT.F32.F16", 0xEEB2'0AC0u | kSdSm, kReadM, Domain::kHalfTop,
         [](uint32_t, uint32_t, uint32_t m, uint32_t& f) { return from_half(static_cast<uint16_t>(m >> 16), f); },
         true},
    };
    return v;
}

// VCVT between F32 and fixed point in S0, every size, signedness and encodable fraction length.
struct FixedForm {
    bool to_fixed;
    bool is_signed;
    unsigned size;
    unsigned frac;
};

uint32_t fixed_encoding(const FixedForm& f)
{
    const unsigned imm = f.size - f.frac;  // imm4:i
    return 0xEEBA'0A40u | (f.to_fixed ? 0x0004'0000u : 0u) | (f.is_signed ? 0u : 0x0001'0000u) |
           (f.size == 32 ? 0x80u : 0u) | ((imm & 1u) << 5) | (imm >> 1);
}

std::vector<Instr> fixed_point()
{
    std::vector<Instr> v;
    for (const bool to : {true, false}) {
        for (const bool sgn : {true, false}) {
            for (const unsigned size : {16u, 32u}) {
                // 32-bit forms encode 1..32 fraction bits, 16-bit ones 0..16.
                for (unsigned frac = size == 32 ? 1 : 0; frac <= size; ++frac) {
                    const FixedForm f{to, sgn, size, frac};
                    std::string name = std::string(to ? "VCVT." : "VCVT.F32.") + (sgn ? "S" : "U") +
                                       std::to_string(size) + (to ? ".F32" : "") + " #" + std::to_string(frac);
                    Model model;
                    if (to) {
                        model = [f](uint32_t d, uint32_t, uint32_t, uint32_t& fp) {
                            return vfp::to_fixed(d, f.size, f.is_signed, f.frac, fp);
                        };
                    } else {
                        model = [f](uint32_t d, uint32_t, uint32_t, uint32_t& fp) {
                            return vfp::from_fixed(d, f.size, f.is_signed, f.frac, fp);
                        };
                    }
                    v.push_back({name, fixed_encoding(f), kReadD, to ? Domain::kFloat : Domain::kInteger, model});
                }
            }
        }
    }
    return v;
}

// ---- inputs ------------------------------------------------------------------------------------------------------

// Positive special values; each is also taken negated.
const uint32_t kSpecialMagnitudes[] = {
    0x0000'0000u,  // zero
    0x0000'0001u,  // smallest denormal
    0x0000'0002u,
    0x0040'0000u,  // denormal, half the smallest normal
    0x007F'FFFFu,  // largest denormal
    0x0080'0000u,  // smallest normal
    0x0080'0001u,
    0x00FF'FFFFu,
    0x0100'0000u,  // 2^-125
    0x3F00'0000u,  // 0.5
    0x3F7F'FFFFu,  // just below 1
    0x3F80'0000u,  // 1
    0x3F80'0001u,  // 1 + ulp: products and sums that round differently per mode
    0x3FC0'0000u,  // 1.5
    0x4020'0000u,  // 2.5: a tie when rounded to an integer
    0x3FFF'FFFFu,  // just below 2
    0x4040'0000u,  // 3
    0x3380'0000u,  // 2^-24: 1 + this is a tie; smallest half denormal
    0x3300'0000u,  // 2^-25
    0x3400'0000u,  // 2^-23
    0x387F'C000u,  // largest half denormal
    0x3880'0000u,  // smallest half normal
    0x477F'E000u,  // 65504, largest half
    0x477F'F000u,  // 65520: rounds to half infinity or stays largest
    0x4780'0000u,  // 65536
    0x4B80'0000u,  // 2^24
    0x4B80'0001u,
    0x4EFF'FFFFu,  // just below 2^31
    0x4F00'0000u,  // 2^31
    0x4F80'0000u,  // 2^32
    0x5F80'0000u,  // 2^64
    0x1F80'0000u,  // 2^-64
    0x7F00'0000u,  // 2^127
    0x7F7F'FFFFu,  // largest normal
    0x7F80'0000u,  // infinity
    0x7FC0'0000u,  // default quiet NaN
    0x7FC1'2345u,  // quiet NaN with payload
    0x7F80'0001u,  // signalling NaN, smallest payload
    0x7FA5'A5A5u,  // signalling NaN with payload
};

// Each magnitude, positive then negative.
std::vector<uint32_t> with_both_signs(std::span<const uint32_t> magnitudes)
{
    std::vector<uint32_t> v;
    for (const uint32_t m : magnitudes) {
        v.push_back(m);
        v.push_back(m | 0x8000'0000u);
    }
    return v;
}

std::vector<uint32_t> special_floats() { return with_both_signs(kSpecialMagnitudes); }

// A smaller set for the three-operand instructions, whose cross product grows as its cube.
std::vector<uint32_t> special_floats_small()
{
    static constexpr uint32_t kMagnitudes[] = {0x0000'0000u, 0x0000'0001u, 0x007F'FFFFu, 0x0080'0000u,
                                               0x3F80'0000u, 0x3F80'0001u, 0x3380'0000u, 0x7F7F'FFFFu,
                                               0x7F80'0000u, 0x7FC1'2345u, 0x7FA5'A5A5u};
    return with_both_signs(kMagnitudes);
}

std::vector<uint32_t> special_integers()
{
    return {0u,          1u,          2u,          3u,          0xFFFF'FFFFu, 0xFFFF'FFFEu, 0x7FFF'FFFFu,
            0x8000'0000u, 0x8000'0001u, 0x00FF'FFFFu, 0x0100'0000u, 0x0100'0001u, 0x0100'0003u, 0xFEFF'FFFFu,
            0x7FFF'FFC0u, 0x7FFF'FFBFu, 0x7FFF'FF80u, 0x0000'7FFFu, 0x0000'8000u, 0x0000'8001u, 0x0000'FFFFu,
            0xFFFF'8000u, 0x1234'5678u, 0x0001'0000u, 0x0000'0005u, 0x0000'0006u, 0x0000'0007u};
}

// FPSCR control settings: every rounding mode with FZ and DN on and off (and AHP where it matters).
std::vector<uint32_t> control_settings(bool with_ahp)
{
    std::vector<uint32_t> v;
    for (uint32_t rmode = 0; rmode < 4; ++rmode) {
        for (const uint32_t fz : {0u, vfp::kFz}) {
            for (const uint32_t dn : {0u, vfp::kDn}) {
                for (const uint32_t ahp : with_ahp ? std::vector<uint32_t>{0u, vfp::kAhp} : std::vector<uint32_t>{0u}) {
                    v.push_back((rmode << vfp::kRmodeShift) | fz | dn | ahp);
                }
            }
        }
    }
    return v;
}

std::string hex(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

// Runs cases of one instruction on both sides and reports the first few differences in full.
class Checker {
public:
    explicit Checker(const Instr& instr) : instr_(instr) { pending_.reserve(ReferenceFpu::kMaxBatch); }

    void check(uint32_t d, uint32_t n, uint32_t m, uint32_t fpscr)
    {
        pending_.push_back({d, n, m, fpscr, 0, 0});
        if (pending_.size() == ReferenceFpu::kMaxBatch) flush();
    }

    // Checks what is still queued; returns the number of cases run.
    uint64_t finish()
    {
        flush();
        if (failures_ > kShown) {
            ADD_FAILURE() << instr_.name << ": " << failures_ << " of " << cases_ << " cases differ ("
                          << failures_ - kShown << " not shown)";
        }
        return cases_;
    }

private:
    void flush()
    {
        reference().run(instr_.encoding, pending_);
        for (const Case& c : pending_) {
            ++cases_;
            uint32_t got_fpscr = c.fpscr;
            const uint32_t got = instr_.model(c.s0, c.s1, c.s2, got_fpscr);
            if (got == c.out_s0 && got_fpscr == c.out_fpscr) continue;
            if (++failures_ > kShown) continue;
            ADD_FAILURE() << instr_.name << " S0=" << hex(c.s0) << " S1=" << hex(c.s1) << " S2=" << hex(c.s2)
                          << " FPSCR=" << hex(c.fpscr) << "\n  Unicorn: S0=" << hex(c.out_s0)
                          << " FPSCR=" << hex(c.out_fpscr) << "\n  ours:    S0=" << hex(got)
                          << " FPSCR=" << hex(got_fpscr);
        }
        pending_.clear();
    }

    static constexpr uint64_t kShown = 8;
    const Instr& instr_;
    std::vector<Case> pending_;
    uint64_t cases_ = 0;
    uint64_t failures_ = 0;
};

// Cumulative flags already set before an instruction: none, or IXC (which Unicorn's own arithmetic takes as leave to
// use the host's FPU), or all of them.
constexpr uint32_t kPresetFlags[] = {0u, vfp::kIxc, vfp::kCumulativeFlags};

// Every combination of the table's values over the registers the instruction reads, under every control setting.
void cross(const Instr& instr, const std::vector<uint32_t>& values, Checker& checker)
{
    const std::vector<uint32_t> controls = control_settings(instr.uses_ahp);
    const std::vector<uint32_t> one{0x5A5A'A5A5u};  // filler for registers not read
    const auto& ds = (instr.reads & kReadD) ? values : one;
    const auto& ns = (instr.reads & kReadN) ? values : one;
    const auto& ms = (instr.reads & kReadM) ? values : one;
    size_t k = 0;
    for (const uint32_t control : controls) {
        for (const uint32_t d : ds) {
            for (const uint32_t n : ns) {
                for (const uint32_t m : ms) {
                    const uint32_t preset = kPresetFlags[k++ % std::size(kPresetFlags)];
                    checker.check(d, n, m, control | preset);
                }
            }
        }
    }
}

// ---- random operands -----------------------------------------------------------------------------------------

uint64_t env_number(const char* name, uint64_t fallback)
{
    const char* s = std::getenv(name);
    if (!s || !*s) return fallback;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(s, &end, 0);
    if (*end != '\0') throw std::invalid_argument(std::string(name) + " is not a number: " + s);
    return v;
}

uint64_t random_cases() { return env_number("KSIM_VFP_CASES", 50000); }
uint64_t random_seed() { return env_number("KSIM_VFP_SEED", 0x6b657374); }

class Operands {
public:
    explicit Operands(uint64_t seed) : rng_(seed) {}

    uint32_t bits() { return static_cast<uint32_t>(rng_()); }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

    // Floats weighted toward the places where rounding, underflow and overflow happen.
    uint32_t floating()
    {
        static const std::vector<uint32_t> specials = special_floats();
        switch (below(8)) {
        case 0: return specials[below(static_cast<uint32_t>(specials.size()))];
        case 1: return bits();
        case 2: {  // few significand bits, or all of them
            const uint32_t frac = below(2) ? (bits() & (bits() | 0xFFFF'0000u) & 0x007F'FFFFu) : 0x007F'FFFFu - below(4);
            return (bits() & 0xFF80'0000u) | frac;
        }
        default: {
            static const uint32_t exps[] = {0, 1, 2, 3, 24, 25, 102, 103, 104, 110, 111, 112, 113, 126, 127,
                                            128, 141, 142, 143, 150, 157, 158, 159, 160, 190, 252, 253, 254, 255};
            const uint32_t e = below(3) ? exps[below(static_cast<uint32_t>(std::size(exps)))] : below(256);
            return (bits() & 0x8000'0000u) | (e << 23) | (bits() & 0x007F'FFFFu);
        }
        }
    }

    uint32_t integer()
    {
        static const std::vector<uint32_t> specials = special_integers();
        switch (below(4)) {
        case 0: return specials[below(static_cast<uint32_t>(specials.size()))];
        case 1: return bits() >> below(32);
        case 2: return ~(bits() >> below(32));
        default: return bits();
        }
    }

    uint32_t of(Domain d)
    {
        switch (d) {
        case Domain::kFloat: return floating();
        case Domain::kInteger: return integer();
        case Domain::kHalfBottom:
        case Domain::kHalfTop: return bits();
        }
        return bits();
    }

    uint32_t control(bool with_ahp)
    {
        uint32_t c = (below(4) << vfp::kRmodeShift) | (below(2) ? vfp::kFz : 0u) | (below(2) ? vfp::kDn : 0u);
        if (with_ahp && below(2)) c |= vfp::kAhp;
        return c | (bits() & vfp::kCumulativeFlags) | (bits() & vfp::kNzcvMask);
    }

private:
    std::mt19937_64 rng_;
};

// FNV-1a, so that each instruction's random stream is the same on every host.
uint64_t name_hash(const std::string& s)
{
    uint64_t h = 0xcbf2'9ce4'8422'2325u;
    for (const char c : s) h = (h ^ static_cast<uint8_t>(c)) * 0x100'0000'01b3u;
    return h;
}

void random_cases(const Instr& instr, uint64_t count, uint64_t seed, Checker& checker)
{
    Operands ops(seed ^ name_hash(instr.name));
    for (uint64_t i = 0; i < count; ++i) {
        const uint32_t control = ops.control(instr.uses_ahp);
        uint32_t d = ops.of(instr.domain), n = ops.of(instr.domain), m = ops.of(instr.domain);
        if ((instr.reads & kReadN) && (instr.reads & kReadD) && ops.below(4) == 0) {
            // An addend close to minus the product: the cancellations a fused operation must get right.
            uint32_t scratch = 0;
            d = vfp::neg(vfp::mul(n, m, scratch)) ^ ops.below(4);
        }
        checker.check(d, n, m, control);
    }
}

// ---- the tests ---------------------------------------------------------------------------------------------------

void report(uint64_t cases) { std::printf("%llu cases against Unicorn\n", static_cast<unsigned long long>(cases)); }

uint64_t run_table(const std::vector<Instr>& instrs, const std::vector<uint32_t>& values)
{
    const uint64_t count = random_cases();
    const uint64_t seed = random_seed();
    uint64_t total = 0;
    for (const Instr& instr : instrs) {
        Checker checker(instr);
        cross(instr, values, checker);
        random_cases(instr, count, seed, checker);
        total += checker.finish();
    }
    return total;
}

TEST(VfpAgainstUnicorn, AddSubMulDivSqrtCompare) { report(run_table(arithmetic(), special_floats())); }

// Addend, multiplicand, multiplier whose exact sum has bits below any 64-bit window aligned to the addend: the
// significands multiply to H * 2^38 + 1 (8789273 * 9695017 with H = 310, 8434757 * 14958221 with H = 459), and
// the addend's last place lies 2^16 or so above the product's top bit, so the trailing 1 decides between exact and
// inexact (H even) or between a tie and just above one (H odd).
const uint32_t kFusedEdges[][3] = {
    {0x4780'0000u, 0x3F86'1D19u, 0x3F93'EF29u}, {0x4700'0000u, 0x3F86'1D19u, 0x3F93'EF29u},
    {0x4800'0000u, 0x3F86'1D19u, 0x3F93'EF29u}, {0x4780'0000u, 0x3F80'B445u, 0x3FE4'3E8Du},
    {0x4780'0001u, 0x3F80'B445u, 0x3FE4'3E8Du}, {0x4700'0000u, 0x3F80'B445u, 0x3FE4'3E8Du},
    {0x4780'0000u, 0x3F93'EF29u, 0x3F86'1D19u},
};

TEST(VfpAgainstUnicorn, MultiplyAccumulate)
{
    uint64_t total = run_table(multiply_accumulate(), special_floats_small());
    for (const Instr& instr : multiply_accumulate()) {
        Checker checker(instr);
        for (const uint32_t control : control_settings(false)) {
            for (const auto& edge : kFusedEdges) {
                for (uint32_t signs = 0; signs < 8; ++signs) {
                    checker.check(edge[0] ^ (signs << 31), edge[1] ^ ((signs & 2u) << 30), edge[2] ^ ((signs & 4u) << 29),
                                  control | kPresetFlags[signs % 3]);
                }
            }
        }
        total += checker.finish();
    }
    report(total);
}

TEST(VfpAgainstUnicorn, IntegerAndHalfConversions)
{
    const uint64_t count = random_cases();
    const uint64_t seed = random_seed();
    uint64_t total = 0;
    for (const Instr& instr : conversions()) {
        Checker checker(instr);
        switch (instr.domain) {
        case Domain::kFloat: cross(instr, special_floats(), checker); break;
        case Domain::kInteger: cross(instr, special_integers(), checker); break;
        case Domain::kHalfBottom:
        case Domain::kHalfTop: {
            // Every half-precision pattern, under every control setting in turn, the other half random.
            const std::vector<uint32_t> controls = control_settings(true);
            Operands ops(seed);
            for (uint32_t h = 0; h <= 0xFFFFu; ++h) {
                const uint32_t other = ops.bits() & 0xFFFFu;
                const uint32_t m = instr.domain == Domain::kHalfBottom ? (other << 16) | h : (h << 16) | other;
                checker.check(ops.bits(), 0, m, controls[h % controls.size()] | kPresetFlags[h % 3]);
            }
            break;
        }
        }
        random_cases(instr, count, seed, checker);
        total += checker.finish();
    }
    report(total);
}

TEST(VfpAgainstUnicorn, FixedPointConversions)
{
    const uint64_t seed = random_seed();
    // Fewer random cases per form: there are 196 forms.
    const uint64_t count = random_cases() / 16 + 1;
    uint64_t total = 0;
    for (const Instr& instr : fixed_point()) {
        Checker checker(instr);
        cross(instr, instr.domain == Domain::kFloat ? special_floats() : special_integers(), checker);
        random_cases(instr, count, seed, checker);
        total += checker.finish();
    }
    report(total);
}

TEST(VfpAgainstUnicorn, ImmediateExpansion)
{
    for (unsigned imm = 0; imm < 256; ++imm) {
        // VMOV.F32 S0, #imm: imm4H in bits 19:16, imm4L in bits 3:0.
        const uint32_t enc = 0xEEB0'0A00u | ((imm >> 4) << 16) | (imm & 0xFu);
        std::vector<Case> one{{0xDEAD'BEEFu, 0, 0, 0, 0, 0}};
        reference().run(enc, one);
        EXPECT_EQ(vfp::expand_imm(static_cast<uint8_t>(imm)), one[0].out_s0) << "imm8 " << imm;
    }
}

// The encodings this test builds must be the assembler's; a wrong one would test the wrong operation.
TEST(VfpAgainstUnicorn, EncodingsAreTheAssemblers)
{
    // arm-none-eabi-as -mcpu=cortex-m4 output for "<op> s0, s1, s2" (two-register forms "s0, s2"), and for
    // vcvt.s16.f32 s0,s0,#3 / vcvt.u32.f32 s0,s0,#17 / vcvt.f32.s16 s0,s0,#16 / vcvt.f32.u32 s0,s0,#1.
    const std::unordered_map<std::string, uint32_t> assembled = {
        {"VMLA", 0xEE000A81u},          {"VMLS", 0xEE000AC1u},          {"VNMLS", 0xEE100A81u},
        {"VNMLA", 0xEE100AC1u},         {"VMUL", 0xEE200A81u},          {"VNMUL", 0xEE200AC1u},
        {"VADD", 0xEE300A81u},          {"VSUB", 0xEE300AC1u},          {"VDIV", 0xEE800A81u},
        {"VFNMS", 0xEE900A81u},         {"VFNMA", 0xEE900AC1u},         {"VFMA", 0xEEA00A81u},
        {"VFMS", 0xEEA00AC1u},          {"VSQRT", 0xEEB10AC1u},         {"VCMP", 0xEEB40A41u},
        {"VCMPE", 0xEEB40AC1u},         {"VCMP#0", 0xEEB50A40u},        {"VCMPE#0", 0xEEB50AC0u},
        {"VCVTB.F32.F16", 0xEEB20A41u}, {"VCVTT.F32.F16", 0xEEB20AC1u}, {"VCVTB.F16.F32", 0xEEB30A41u},
        {"VCVTT.F16.F32", 0xEEB30AC1u}, {"VCVT.U32.F32", 0xEEBC0AC1u},  {"VCVT.S32.F32", 0xEEBD0AC1u},
        {"VCVTR.U32.F32", 0xEEBC0A41u}, {"VCVTR.S32.F32", 0xEEBD0A41u}, {"VCVT.F32.U32", 0xEEB80A41u},
        {"VCVT.F32.S32", 0xEEB80AC1u},  {"VCVT.S16.F32 #3", 0xEEBE0A66u}, {"VCVT.U32.F32 #17", 0xEEBF0AE7u},
        {"VCVT.F32.S16 #16", 0xEEBA0A40u}, {"VCVT.F32.U32 #1", 0xEEBB0AEFu},
    };
    size_t seen = 0;
    for (const auto& group : {arithmetic(), multiply_accumulate(), conversions(), fixed_point()}) {
        for (const Instr& instr : group) {
            const auto it = assembled.find(instr.name);
            if (it == assembled.end()) continue;
            EXPECT_EQ(instr.encoding, it->second) << instr.name;
            ++seen;
        }
    }
    EXPECT_EQ(seen, assembled.size());
}

}  // namespace

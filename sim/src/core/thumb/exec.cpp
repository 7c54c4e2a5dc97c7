#include "core/thumb/exec.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/thumb/timing.h"
#include "core/vfp.h"

namespace ksim::thumb {

namespace {
// Flash as fast as SRAM, for an executor given no flash timing.
class NoWaitStates final : public FlashTiming {};
const NoWaitStates kNoWaitStates;

constexpr unsigned kPageShift = 10;                         // decoded pages of 1 KiB of code
constexpr unsigned kPageInsns = (1u << kPageShift) / 2;     // one slot a halfword

constexpr uint32_t kControlNpriv = 1, kControlSpsel = 2, kControlFpca = 4;
constexpr uint32_t kFpccrAspen = 1u << 31, kFpccrLspen = 1u << 30, kFpccrLspact = 1u << 0, kFpccrUser = 1u << 1,
                   kFpccrThread = 1u << 3, kFpccrHfrdy = 1u << 4;
constexpr uint32_t kCcrUnalignTrp = 1u << 3, kCcrDiv0Trp = 1u << 4, kCcrStkalign = 1u << 9;
constexpr uint32_t kFpscrWritable = 0xF7C0'009Fu;   // NZCV, AHP, DN, FZ, RMode, the cumulative flags
constexpr uint32_t kFpscrDefaults = 0x07C0'0000u;   // AHP, DN, FZ, RMode: what FPDSCR supplies

inline bool within(const AddressRange& r, uint32_t addr, size_t n, uint32_t& off)
{
    off = addr - r.base;
    return off < r.size && r.size - off >= n;
}

constexpr uint32_t sext8(uint32_t v) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(v))); }
constexpr uint32_t sext16(uint32_t v) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v))); }
constexpr int32_t s32(uint32_t v) { return static_cast<int32_t>(v); }
constexpr uint32_t lo(uint64_t v) { return static_cast<uint32_t>(v); }
constexpr uint32_t hi(uint64_t v) { return static_cast<uint32_t>(v >> 32); }

// Shift_C: the shifted value and the carry out (unchanged for a shift by 0).
inline uint32_t shift_c(uint32_t v, Shift t, unsigned n, bool& c)
{
    if (n == 0) return v;
    switch (t) {
    case Shift::LSL:
        if (n < 32) { c = (v >> (32 - n)) & 1; return v << n; }
        c = n == 32 ? (v & 1) : false;
        return 0;
    case Shift::LSR:
        if (n < 32) { c = (v >> (n - 1)) & 1; return v >> n; }
        c = n == 32 ? (v >> 31) : false;
        return 0;
    case Shift::ASR:
        if (n < 32) { c = (s32(v) >> (n - 1)) & 1; return static_cast<uint32_t>(s32(v) >> n); }
        c = v >> 31;
        return static_cast<uint32_t>(s32(v) >> 31);
    case Shift::ROR: {
        const uint32_t r = std::rotr(v, static_cast<int>(n & 31));
        c = r >> 31;
        return r;
    }
    default: {   // RRX
        const uint32_t r = (static_cast<uint32_t>(c) << 31) | (v >> 1);
        c = v & 1;
        return r;
    }
    }
}

// Signed and unsigned saturation to `bits` bits (SignedSatQ / UnsignedSatQ).
inline int64_t ssat(int64_t v, unsigned bits, bool& sat)
{
    const int64_t max = (int64_t{1} << (bits - 1)) - 1, min = -(int64_t{1} << (bits - 1));
    if (v > max) { sat = true; return max; }
    if (v < min) { sat = true; return min; }
    return v;
}
inline int64_t usat(int64_t v, unsigned bits, bool& sat)
{
    const int64_t max = (int64_t{1} << bits) - 1;
    if (v > max) { sat = true; return max; }
    if (v < 0) { sat = true; return 0; }
    return v;
}

}  // namespace

inline bool Executor::sram_code_at(uint32_t off, uint32_t n) const
{
    return (sram_code_[off >> kPageShift] | sram_code_[(off + n - 1) >> kPageShift]) != 0;
}

struct Executor::Page {
    std::array<Insn, kPageInsns> insn{};
};

// A value as a pass works it out: a location's value at the pass's start (a register, a stack slot) plus a
// constant, or a constant.
struct Executor::CountLoop {
    static constexpr int8_t kConst = -1;
    static constexpr int kSlots = 4;
    struct Sym {
        int8_t loc = kConst;   // 0-14: registers, 16 + n: stack slot n
        int64_t off = 0;
    };
    uint32_t head = 0;
    uint32_t epoch = 0;
    bool ok = false;
    int8_t counter = 0;       // the location counted
    int64_t step = 0;         // by this much a pass
    Sym compared;             // what the pass's last flag-setting instruction compares
    uint32_t imm = 0;         // with this
    bool add = false;         // CMN/ADDS: the flags of compared + imm; else of compared - imm
    uint8_t cond = 0;         // the branch back's condition
    std::array<int32_t, kSlots> slot_off{};   // SP offsets of the slots
    int slots = 0;
    std::array<Sym, 16 + kSlots> end{};        // every location at the end of a pass (loc == own, off 0: unchanged)
    uint32_t insns = 0, stores = 0;
};

const char* fault_name(FaultKind k)
{
    switch (k) {
    case FaultKind::UndefInstr: return "UsageFault: UNDEFINSTR";
    case FaultKind::Unpredictable: return "UsageFault: UNDEFINSTR (unpredictable encoding)";
    case FaultKind::Unimplemented: return "UsageFault: UNDEFINSTR (not implemented by the board)";
    case FaultKind::InvState: return "UsageFault: INVSTATE";
    case FaultKind::NoCp: return "UsageFault: NOCP";
    case FaultKind::Unaligned: return "UsageFault: UNALIGNED";
    case FaultKind::DivByZero: return "UsageFault: DIVBYZERO";
    case FaultKind::BusFetch: return "BusFault: instruction fetch";
    case FaultKind::ExecuteNever: return "MemManage: instruction fetch from an execute-never region";
    case FaultKind::BusData: return "BusFault: data access";
    case FaultKind::FlashWrite: return "BusFault: data access (flash is not writable)";
    case FaultKind::LazyStacking: return "BusFault: lazy FP state preservation";
    }
    return "fault";
}

// ---- the instructions -----------------------------------------------------------------------------------------

struct Ops {
    using X = Executor;

    static bool setflags(const X& x, const Insn& i)
    {
        return i.s == SetFlags::Yes || (i.s == SetFlags::OutsideIt && x.it_ == 0);
    }
    static void nz(X& x, uint32_t r)
    {
        x.n_ = r;
        x.z_ = r;
    }

    enum class Alu : uint8_t { And, Eor, Orr, Orn, Bic, Mov, Mvn, Add, Adc, Sub, Sbc, Rsb, Tst, Teq, Cmp, Cmn };
    // The second operand: an immediate, a register as it is, or a register shifted by an immediate (of each
    // kind, so that the shift and its carry fold).
    enum class Op2 : uint8_t { Imm, Reg, Lsl, Lsr, Asr, Ror, Rrx };
    template <Op2 O>
    static constexpr Shift kShiftOf = O == Op2::Lsl ? Shift::LSL : O == Op2::Lsr ? Shift::LSR : O == Op2::Asr ? Shift::ASR
                                      : O == Op2::Ror ? Shift::ROR : Shift::RRX;

    // AddWithCarry in 32 bits: the carry out of the unsigned sum, the overflow of the signed one.
    static uint32_t adc(uint32_t a, uint32_t b, bool cin, bool& c, bool& v)
    {
        const uint32_t r = a + b + cin;
        c = cin ? r <= a : r < a;
        v = ((~(a ^ b) & (a ^ r)) >> 31) != 0;
        return r;
    }

    // Data processing, specialised by operation, second operand and flag setting (decided at decode, but for
    // the 16-bit forms that set the flags only outside an IT block).
    template <Alu A, Op2 O, SetFlags S>
    static void dp(X& x, const Insn& i)
    {
        constexpr bool arith = A == Alu::Add || A == Alu::Adc || A == Alu::Sub || A == Alu::Sbc || A == Alu::Rsb ||
                               A == Alu::Cmp || A == Alu::Cmn;
        constexpr bool test = A == Alu::Tst || A == Alu::Teq || A == Alu::Cmp || A == Alu::Cmn;
        const bool flags = test || S == SetFlags::Yes || (S == SetFlags::OutsideIt && x.it_ == 0);
        bool carry = x.c_;
        uint32_t op2;
        if constexpr (O == Op2::Imm) {
            op2 = i.imm;
            if (!arith && i.sub) carry = (op2 >> 31) != 0;
        } else if constexpr (O == Op2::Reg) {
            op2 = x.r_[i.m];
        } else {
            op2 = shift_c(x.r_[i.m], kShiftOf<O>, i.amount, carry);
        }
        const uint32_t a = x.r_[i.n];
        bool c = carry, v = false;
        uint32_t r;
        switch (A) {
        case Alu::And: case Alu::Tst: r = a & op2; break;
        case Alu::Eor: case Alu::Teq: r = a ^ op2; break;
        case Alu::Orr: r = a | op2; break;
        case Alu::Orn: r = a | ~op2; break;
        case Alu::Bic: r = a & ~op2; break;
        case Alu::Mov: r = op2; break;
        case Alu::Mvn: r = ~op2; break;
        case Alu::Add: case Alu::Cmn: r = adc(a, op2, false, c, v); break;
        case Alu::Adc: r = adc(a, op2, x.c_, c, v); break;
        case Alu::Sub: case Alu::Cmp: r = adc(a, ~op2, true, c, v); break;
        case Alu::Sbc: r = adc(a, ~op2, x.c_, c, v); break;
        case Alu::Rsb: r = adc(op2, ~a, true, c, v); break;
        }
        if constexpr (!test) x.r_[i.d] = r;
        if constexpr (test || S != SetFlags::No) {
            if (flags) {
                nz(x, r);
                x.c_ = c;
                if constexpr (arith) x.v_ = v;
            }
        }
    }
    template <Alu A, Op2 O>
    static Handler dp_flags(const Insn& i)
    {
        switch (i.s) {
        case SetFlags::No: return dp<A, O, SetFlags::No>;
        case SetFlags::Yes: return dp<A, O, SetFlags::Yes>;
        default: return dp<A, O, SetFlags::OutsideIt>;
        }
    }
    template <Alu A, bool Imm>
    static Handler dp_for(const Insn& i)
    {
        if constexpr (Imm) return dp_flags<A, Op2::Imm>(i);
        else if (i.amount == 0 && i.shift == Shift::LSL) return dp_flags<A, Op2::Reg>(i);
        switch (i.shift) {
        case Shift::LSL: return dp_flags<A, Op2::Lsl>(i);
        case Shift::LSR: return dp_flags<A, Op2::Lsr>(i);
        case Shift::ASR: return dp_flags<A, Op2::Asr>(i);
        case Shift::ROR: return dp_flags<A, Op2::Ror>(i);
        default: return dp_flags<A, Op2::Rrx>(i);
        }
    }

    static void shift_reg(X& x, const Insn& i)
    {
        bool c = x.c_;
        const uint32_t r = shift_c(x.r_[i.n], i.shift, x.r_[i.m] & 0xFF, c);
        x.r_[i.d] = r;
        if (setflags(x, i)) {
            nz(x, r);
            x.c_ = c;
        }
    }

    static void add_pc(X& x, const Insn& i) { x.branch(x.r_[kPc] + x.r_[i.m]); }
    static void mov_pc(X& x, const Insn& i) { x.branch(x.r_[i.m]); }
    static void movt(X& x, const Insn& i) { x.r_[i.d] = (x.r_[i.d] & 0xFFFF) | (i.imm << 16); }

    // ---- multiply and divide ----
    static void mul(X& x, const Insn& i)
    {
        const uint32_t r = x.r_[i.n] * x.r_[i.m];
        x.r_[i.d] = r;
        if (setflags(x, i)) nz(x, r);
    }
    static void mla(X& x, const Insn& i) { x.r_[i.d] = x.r_[i.n] * x.r_[i.m] + x.r_[i.a]; }
    static void mls(X& x, const Insn& i) { x.r_[i.d] = x.r_[i.a] - x.r_[i.n] * x.r_[i.m]; }
    static void set64(X& x, const Insn& i, uint64_t v)
    {
        x.r_[i.d] = lo(v);
        x.r_[i.a] = hi(v);
    }
    static uint64_t acc64(const X& x, const Insn& i) { return (uint64_t{x.r_[i.a]} << 32) | x.r_[i.d]; }
    static void smull(X& x, const Insn& i) { set64(x, i, static_cast<uint64_t>(int64_t{s32(x.r_[i.n])} * s32(x.r_[i.m]))); }
    static void umull(X& x, const Insn& i) { set64(x, i, uint64_t{x.r_[i.n]} * x.r_[i.m]); }
    static void smlal(X& x, const Insn& i)
    {
        set64(x, i, acc64(x, i) + static_cast<uint64_t>(int64_t{s32(x.r_[i.n])} * s32(x.r_[i.m])));
    }
    static void umlal(X& x, const Insn& i) { set64(x, i, acc64(x, i) + uint64_t{x.r_[i.n]} * x.r_[i.m]); }
    static void umaal(X& x, const Insn& i)
    {
        set64(x, i, uint64_t{x.r_[i.n]} * x.r_[i.m] + x.r_[i.d] + x.r_[i.a]);
    }
    static bool divide_by_zero(X& x)
    {
        if (x.sys_.ccr & kCcrDiv0Trp) {
            x.raise(FaultKind::DivByZero);
            return true;
        }
        return false;
    }
    static void sdiv(X& x, const Insn& i)
    {
        const int32_t n = s32(x.r_[i.n]), m = s32(x.r_[i.m]);
        if (m == 0 && divide_by_zero(x)) return;
        const uint32_t un = n < 0 ? 0u - static_cast<uint32_t>(n) : static_cast<uint32_t>(n);
        const uint32_t um = m < 0 ? 0u - static_cast<uint32_t>(m) : static_cast<uint32_t>(m);
        x.cycles_ += divide_cycles(un, um);   // the whole cost: it depends on the operands
        if (m == 0) x.r_[i.d] = 0;
        else if (n == INT32_MIN && m == -1) x.r_[i.d] = 0x8000'0000u;
        else x.r_[i.d] = static_cast<uint32_t>(n / m);
    }
    static void udiv(X& x, const Insn& i)
    {
        const uint32_t n = x.r_[i.n], m = x.r_[i.m];
        if (m == 0 && divide_by_zero(x)) return;
        x.cycles_ += divide_cycles(n, m);
        x.r_[i.d] = m == 0 ? 0 : n / m;
    }
    static int32_t half(uint32_t v, bool top) { return static_cast<int16_t>(top ? v >> 16 : v); }
    static void smla_xy(X& x, const Insn& i)
    {
        const int64_t r = int64_t{half(x.r_[i.n], i.sub & 2)} * half(x.r_[i.m], i.sub & 1) + s32(x.r_[i.a]);
        x.r_[i.d] = static_cast<uint32_t>(r);
        if (r != s32(static_cast<uint32_t>(r))) x.q_ = true;
    }
    static void smlaw_y(X& x, const Insn& i)
    {
        const int64_t p = (int64_t{s32(x.r_[i.n])} * half(x.r_[i.m], i.sub & 1)) >> 16;
        const int64_t r = p + s32(x.r_[i.a]);
        x.r_[i.d] = static_cast<uint32_t>(r);
        if (r != s32(static_cast<uint32_t>(r))) x.q_ = true;
    }
    static uint32_t swapped(uint32_t m, bool x) { return x ? std::rotr(m, 16) : m; }
    static void smlad(X& x, const Insn& i)
    {
        const uint32_t m = swapped(x.r_[i.m], i.sub & 1), n = x.r_[i.n];
        const int64_t r = int64_t{half(n, false)} * half(m, false) + int64_t{half(n, true)} * half(m, true) +
                          s32(x.r_[i.a]);
        x.r_[i.d] = static_cast<uint32_t>(r);
        if (r != s32(static_cast<uint32_t>(r))) x.q_ = true;
    }
    static void smlsd(X& x, const Insn& i)
    {
        const uint32_t m = swapped(x.r_[i.m], i.sub & 1), n = x.r_[i.n];
        const int64_t r = int64_t{half(n, false)} * half(m, false) - int64_t{half(n, true)} * half(m, true) +
                          s32(x.r_[i.a]);
        x.r_[i.d] = static_cast<uint32_t>(r);
        if (r != s32(static_cast<uint32_t>(r))) x.q_ = true;
    }
    // (Ra << 32) +/- Rn * Rm, of which bits 63:32 are kept: arithmetic modulo 2^64 gives those bits exactly and
    // never overflows a signed type.
    static void smmla(X& x, const Insn& i)
    {
        const auto p = static_cast<uint64_t>(int64_t{s32(x.r_[i.n])} * s32(x.r_[i.m]));
        uint64_t r = (uint64_t{x.r_[i.a]} << 32) + p;
        if (i.sub & 1) r += 0x8000'0000;
        x.r_[i.d] = hi(r);
    }
    static void smmls(X& x, const Insn& i)
    {
        const auto p = static_cast<uint64_t>(int64_t{s32(x.r_[i.n])} * s32(x.r_[i.m]));
        uint64_t r = (uint64_t{x.r_[i.a]} << 32) - p;
        if (i.sub & 1) r += 0x8000'0000;
        x.r_[i.d] = hi(r);
    }
    static void smlal_xy(X& x, const Insn& i)
    {
        const int64_t p = int64_t{half(x.r_[i.n], i.sub & 2)} * half(x.r_[i.m], i.sub & 1);
        set64(x, i, acc64(x, i) + static_cast<uint64_t>(p));
    }
    static void smlald(X& x, const Insn& i)
    {
        const uint32_t m = swapped(x.r_[i.m], i.sub & 1), n = x.r_[i.n];
        const int64_t p = int64_t{half(n, false)} * half(m, false) + int64_t{half(n, true)} * half(m, true);
        set64(x, i, acc64(x, i) + static_cast<uint64_t>(p));
    }
    static void smlsld(X& x, const Insn& i)
    {
        const uint32_t m = swapped(x.r_[i.m], i.sub & 1), n = x.r_[i.n];
        const int64_t p = int64_t{half(n, false)} * half(m, false) - int64_t{half(n, true)} * half(m, true);
        set64(x, i, acc64(x, i) + static_cast<uint64_t>(p));
    }
    static void usada8(X& x, const Insn& i)
    {
        uint32_t sum = x.r_[i.a];
        for (unsigned k = 0; k < 32; k += 8) {
            const int a = static_cast<int>((x.r_[i.n] >> k) & 0xFF), b = static_cast<int>((x.r_[i.m] >> k) & 0xFF);
            sum += static_cast<uint32_t>(a > b ? a - b : b - a);
        }
        x.r_[i.d] = sum;
    }

    // ---- saturation, bit fields, extends, reversal ----
    static void ssat_(X& x, const Insn& i)
    {
        bool c = false, sat = false;
        const uint32_t op = shift_c(x.r_[i.n], i.shift, i.amount, c);
        x.r_[i.d] = static_cast<uint32_t>(ssat(s32(op), i.width, sat));
        if (sat) x.q_ = true;
    }
    static void usat_(X& x, const Insn& i)
    {
        bool c = false, sat = false;
        const uint32_t op = shift_c(x.r_[i.n], i.shift, i.amount, c);
        x.r_[i.d] = static_cast<uint32_t>(usat(s32(op), i.width, sat));
        if (sat) x.q_ = true;
    }
    static void ssat16(X& x, const Insn& i)
    {
        bool sat = false;
        const uint32_t v = x.r_[i.n];
        const uint32_t l = static_cast<uint32_t>(ssat(half(v, false), i.width, sat)) & 0xFFFF;
        const uint32_t h = static_cast<uint32_t>(ssat(half(v, true), i.width, sat)) & 0xFFFF;
        x.r_[i.d] = l | (h << 16);
        if (sat) x.q_ = true;
    }
    static void usat16(X& x, const Insn& i)
    {
        bool sat = false;
        const uint32_t v = x.r_[i.n];
        const uint32_t l = static_cast<uint32_t>(usat(half(v, false), i.width, sat));
        const uint32_t h = static_cast<uint32_t>(usat(half(v, true), i.width, sat));
        x.r_[i.d] = l | (h << 16);
        if (sat) x.q_ = true;
    }
    static uint32_t sat32(int64_t v, bool& sat) { return static_cast<uint32_t>(ssat(v, 32, sat)); }
    static void qadd(X& x, const Insn& i)
    {
        bool sat = false;
        x.r_[i.d] = sat32(static_cast<int64_t>(s32(x.r_[i.m])) + s32(x.r_[i.n]), sat);
        if (sat) x.q_ = true;
    }
    static void qsub(X& x, const Insn& i)
    {
        bool sat = false;
        x.r_[i.d] = sat32(static_cast<int64_t>(s32(x.r_[i.m])) - s32(x.r_[i.n]), sat);
        if (sat) x.q_ = true;
    }
    static void qdadd(X& x, const Insn& i)
    {
        bool sat = false;
        const int64_t dbl = s32(sat32(2 * static_cast<int64_t>(s32(x.r_[i.n])), sat));
        x.r_[i.d] = sat32(static_cast<int64_t>(s32(x.r_[i.m])) + dbl, sat);
        if (sat) x.q_ = true;
    }
    static void qdsub(X& x, const Insn& i)
    {
        bool sat = false;
        const int64_t dbl = s32(sat32(2 * static_cast<int64_t>(s32(x.r_[i.n])), sat));
        x.r_[i.d] = sat32(static_cast<int64_t>(s32(x.r_[i.m])) - dbl, sat);
        if (sat) x.q_ = true;
    }
    static uint32_t field_mask(const Insn& i)
    {
        return (i.width >= 32 ? ~0u : ((1u << i.width) - 1u)) << i.amount;
    }
    static void bfi(X& x, const Insn& i)
    {
        const uint32_t mask = field_mask(i);
        x.r_[i.d] = (x.r_[i.d] & ~mask) | ((x.r_[i.n] << i.amount) & mask);
    }
    static void sbfx(X& x, const Insn& i)
    {
        const unsigned up = 32u - i.amount - i.width;
        x.r_[i.d] = static_cast<uint32_t>(s32(x.r_[i.n] << up) >> (up + i.amount));
    }
    static void ubfx(X& x, const Insn& i)
    {
        const uint32_t v = x.r_[i.n] >> i.amount;
        x.r_[i.d] = i.width >= 32 ? v : v & ((1u << i.width) - 1u);
    }
    static uint32_t rotated(const X& x, const Insn& i) { return std::rotr(x.r_[i.m], i.amount); }
    static void sxtb(X& x, const Insn& i) { x.r_[i.d] = x.r_[i.n] + sext8(rotated(x, i)); }
    static void sxth(X& x, const Insn& i) { x.r_[i.d] = x.r_[i.n] + sext16(rotated(x, i)); }
    static void uxtb(X& x, const Insn& i) { x.r_[i.d] = x.r_[i.n] + (rotated(x, i) & 0xFF); }
    static void uxth(X& x, const Insn& i) { x.r_[i.d] = x.r_[i.n] + (rotated(x, i) & 0xFFFF); }
    static void sxtb16(X& x, const Insn& i)
    {
        const uint32_t v = rotated(x, i), n = x.r_[i.n];
        const uint32_t l = (n + sext8(v)) & 0xFFFF, h = ((n >> 16) + sext8(v >> 16)) & 0xFFFF;
        x.r_[i.d] = l | (h << 16);
    }
    static void uxtb16(X& x, const Insn& i)
    {
        const uint32_t v = rotated(x, i), n = x.r_[i.n];
        const uint32_t l = (n + (v & 0xFF)) & 0xFFFF, h = ((n >> 16) + ((v >> 16) & 0xFF)) & 0xFFFF;
        x.r_[i.d] = l | (h << 16);
    }
    static void clz(X& x, const Insn& i) { x.r_[i.d] = static_cast<uint32_t>(std::countl_zero(x.r_[i.m])); }
    static void rbit(X& x, const Insn& i)
    {
        uint32_t v = x.r_[i.m], r = 0;
        for (int k = 0; k < 32; ++k, v >>= 1) r = (r << 1) | (v & 1);
        x.r_[i.d] = r;
    }
    static void rev(X& x, const Insn& i) { x.r_[i.d] = __builtin_bswap32(x.r_[i.m]); }
    static void rev16(X& x, const Insn& i)
    {
        const uint32_t v = x.r_[i.m];
        x.r_[i.d] = ((v & 0x00FF'00FFu) << 8) | ((v >> 8) & 0x00FF'00FFu);
    }
    static void revsh(X& x, const Insn& i)
    {
        const uint32_t v = x.r_[i.m];
        x.r_[i.d] = sext16(((v & 0xFF) << 8) | ((v >> 8) & 0xFF));
    }
    static void pkh(X& x, const Insn& i)
    {
        bool c = false;
        const uint32_t m = shift_c(x.r_[i.m], i.shift, i.amount, c), n = x.r_[i.n];
        x.r_[i.d] = i.sub ? (n & 0xFFFF'0000u) | (m & 0xFFFF) : (n & 0xFFFF) | (m & 0xFFFF'0000u);
    }
    static void sel(X& x, const Insn& i)
    {
        uint32_t r = 0;
        for (unsigned k = 0; k < 4; ++k) {
            const uint32_t mask = 0xFFu << (8 * k);
            r |= ((x.ge_ >> k) & 1 ? x.r_[i.n] : x.r_[i.m]) & mask;
        }
        x.r_[i.d] = r;
    }
    // SADD16 .. UHSUB8: lanes of 8 or 16 bits, plain (sets GE), saturating or halving; specialised by the
    // variant (unsigned, prefix) and the operation, so that the lanes unroll.
    template <unsigned Sub, unsigned Kind>
    static void parallel(X& x, const Insn& i)
    {
        constexpr bool u = Sub & 8;
        constexpr unsigned prefix = Sub & 3, kind = Kind;
        constexpr bool bytes = kind == 0 || kind == 4;
        constexpr unsigned lanes = bytes ? 4 : 2, w = bytes ? 8 : 16;
        const uint32_t n = x.r_[i.n], m = x.r_[i.m];
        auto lane = [&](uint32_t v, unsigned k) -> int32_t {
            const uint32_t f = (v >> (w * k)) & ((1u << w) - 1);
            if (u) return static_cast<int32_t>(f);
            return bytes ? static_cast<int8_t>(f) : static_cast<int16_t>(f);
        };
        uint32_t r = 0;
        uint8_t ge = 0;
        for (unsigned k = 0; k < lanes; ++k) {
            int32_t a = lane(n, k), b, v;
            bool sum;
            switch (kind) {
            case 0: case 1: b = lane(m, k); sum = true; break;        // ADD8, ADD16
            case 4: case 5: b = lane(m, k); sum = false; break;       // SUB8, SUB16
            case 2: b = lane(m, 1 - k); sum = k == 1; break;           // ASX: low a - b.hi, high a + b.lo
            default: b = lane(m, 1 - k); sum = k == 0; break;          // SAX
            }
            v = sum ? a + b : a - b;
            const bool ge_lane = u ? (sum ? v >= (1 << w) : v >= 0) : v >= 0;
            if (prefix == 1) {
                bool sat = false;
                v = static_cast<int32_t>(u ? usat(v, w, sat) : ssat(v, w, sat));
            } else if (prefix == 2) {
                v >>= 1;
            }
            r |= (static_cast<uint32_t>(v) & ((1u << w) - 1)) << (w * k);
            if (ge_lane) ge = static_cast<uint8_t>(ge | (bytes ? 1u << k : 3u << (2 * k)));
        }
        x.r_[i.d] = r;
        if constexpr (prefix == 0) x.ge_ = ge;
    }
    template <unsigned Sub>
    static Handler parallel_kind(unsigned kind)
    {
        switch (kind) {
        case 0: return parallel<Sub, 0>;
        case 1: return parallel<Sub, 1>;
        case 2: return parallel<Sub, 2>;
        case 4: return parallel<Sub, 4>;
        case 5: return parallel<Sub, 5>;
        default: return parallel<Sub, 6>;
        }
    }
    static Handler parallel_for(const Insn& i)
    {
        switch (i.sub) {
        case 0: return parallel_kind<0>(i.width);
        case 1: return parallel_kind<1>(i.width);
        case 2: return parallel_kind<2>(i.width);
        case 8: return parallel_kind<8>(i.width);
        case 9: return parallel_kind<9>(i.width);
        default: return parallel_kind<10>(i.width);
        }
    }

    // ---- loads and stores ----
    enum class Addr : uint8_t { Offset, Register, General };
    template <Addr A>
    static uint32_t address(X& x, const Insn& i, uint32_t& offset_addr)
    {
        const uint32_t base = x.r_[i.n];
        if constexpr (A == Addr::Offset) {
            offset_addr = base + i.imm;
            return offset_addr;
        } else if constexpr (A == Addr::Register) {
            offset_addr = base + (x.r_[i.m] << i.amount);
            return offset_addr;
        } else {
            offset_addr = i.is(kAdd) ? base + i.imm : base - i.imm;
            return i.is(kIndex) ? offset_addr : base;
        }
    }
    template <typename T>
    static bool unaligned_trap(X& x, uint32_t addr)
    {
        if (sizeof(T) > 1 && (addr & (sizeof(T) - 1)) && (x.sys_.ccr & kCcrUnalignTrp)) {
            x.raise(FaultKind::Unaligned, addr, false, sizeof(T));
            return true;
        }
        return false;
    }
    // Loads and stores single: an aligned access to SRAM with nothing looking on inline, without a frame; the
    // rest the long way (the same result).
    static bool sram_at(const X& x, uint32_t addr, unsigned size, uint32_t& off)
    {
        return (addr & (size - 1)) == 0 && within(x.map_.sram, addr, size, off);
    }
    // A loaded value into Rt (sign-extended for LDRSB/LDRSH), and `wb` into Rn for a writeback form.
    template <typename T, bool Signed, Addr A>
    static void loaded(X& x, const Insn& i, uint32_t wb, T v)
    {
        if (A == Addr::General && i.is(kWriteback)) x.r_[i.n] = wb;
        if constexpr (Signed) x.r_[i.d] = sizeof(T) == 1 ? sext8(v) : sext16(v);
        else x.r_[i.d] = v;
    }
    template <typename T, bool Signed, Addr A>
    static void ld(X& x, const Insn& i)
    {
        uint32_t off, at;
        const uint32_t addr = address<A>(x, i, off);
        if (sram_at(x, addr, sizeof(T), at) && !x.watching_) [[likely]] {
            T v;
            std::memcpy(&v, x.sram_ + at, sizeof(T));
            loaded<T, Signed, A>(x, i, off, v);
            return;
        }
        if ((addr & (sizeof(T) - 1)) == 0 && !x.watching_) {
            if (x.map_.peripherals.contains(addr, sizeof(T))) {
                uint32_t w;   // a peripheral register, straight to the bus
                if (!x.device_read_mapped(addr, sizeof(T), w)) return;
                loaded<T, Signed, A>(x, i, off, static_cast<T>(w));
                return;
            }
            if (within(x.map_.flash, addr, sizeof(T), at) && x.flash_) {
                T v;   // a literal: a data read from flash costs its wait states
                std::memcpy(&v, x.flash_ + at, sizeof(T));
                x.cycles_ += x.wait_states();
                ++x.flash_reads_;
                loaded<T, Signed, A>(x, i, off, v);
                return;
            }
        }
        ld_slow<T, Signed, A>(x, i);
    }
    template <typename T, bool Signed, Addr A>
    [[gnu::noinline]] static void ld_slow(X& x, const Insn& i)
    {
        uint32_t off;
        const uint32_t addr = address<A>(x, i, off);
        if (unaligned_trap<T>(x, addr)) return;
        T v;
        if (!x.load_watched(addr, v)) return;
        loaded<T, Signed, A>(x, i, off, v);
    }
    template <Addr A>
    static void ldr_pc(X& x, const Insn& i)
    {
        uint32_t off;
        const uint32_t addr = address<A>(x, i, off);
        if (unaligned_trap<uint32_t>(x, addr)) return;
        uint32_t v;
        if (!x.load(addr, v)) return;
        if (A == Addr::General && i.is(kWriteback)) x.r_[i.n] = off;
        x.bx(v);
    }
    template <typename T, Addr A>
    static void st(X& x, const Insn& i)
    {
        uint32_t off, at;
        const uint32_t addr = address<A>(x, i, off);
        if (sram_at(x, addr, sizeof(T), at) && !x.store_hooks_ && !x.sram_code_at(at, sizeof(T))) [[likely]] {
            const auto v = static_cast<T>(x.r_[i.d]);
            std::memcpy(x.sram_ + at, &v, sizeof(T));
            ++x.stores_;
            if (x.idle_watch_) [[unlikely]] x.idle_store(addr, sizeof(T));
            if (A == Addr::General && i.is(kWriteback)) x.r_[i.n] = off;
            return;
        }
        if ((addr & (sizeof(T) - 1)) == 0 && !x.store_hooks_ && x.map_.peripherals.contains(addr, sizeof(T))) {
            if (!x.device_write_mapped(addr, sizeof(T), static_cast<T>(x.r_[i.d]))) return;   // a peripheral register
            ++x.stores_;
            if (x.idle_watch_) [[unlikely]] x.idle_store(addr, sizeof(T));
            if (A == Addr::General && i.is(kWriteback)) x.r_[i.n] = off;
            return;
        }
        st_slow<T, A>(x, i);
    }
    template <typename T, Addr A>
    [[gnu::noinline]] static void st_slow(X& x, const Insn& i)
    {
        uint32_t off;
        const uint32_t addr = address<A>(x, i, off);
        if (unaligned_trap<T>(x, addr)) return;
        if (!x.store_watched(addr, static_cast<T>(x.r_[i.d]))) return;
        if (A == Addr::General && i.is(kWriteback)) x.r_[i.n] = off;
    }
    static bool aligned(X& x, uint32_t addr, unsigned size, bool write)
    {
        if (addr & (size - 1)) {
            x.raise(FaultKind::Unaligned, addr, write, size);
            return false;
        }
        return true;
    }
    static void ldrd(X& x, const Insn& i)
    {
        uint32_t off;
        const uint32_t addr = address<Addr::General>(x, i, off);
        uint64_t v;
        if (!aligned(x, addr, 4, false) || !x.load(addr, v)) return;
        if (i.is(kWriteback)) x.r_[i.n] = off;
        x.r_[i.d] = lo(v);
        x.r_[i.a] = hi(v);
    }
    static void strd(X& x, const Insn& i)
    {
        uint32_t off;
        const uint32_t addr = address<Addr::General>(x, i, off);
        const uint64_t v = (uint64_t{x.r_[i.a]} << 32) | x.r_[i.d];
        if (!aligned(x, addr, 4, true) || !x.store(addr, v)) return;
        if (i.is(kWriteback)) x.r_[i.n] = off;
    }
    template <typename T>
    static void ldrex(X& x, const Insn& i)
    {
        const uint32_t addr = x.r_[i.n] + i.imm;
        T v;
        if (!aligned(x, addr, sizeof(T), false) || !x.load(addr, v)) return;
        x.excl_open_ = true;
        x.excl_addr_ = addr;
        x.r_[i.d] = v;
    }
    // The local monitor checks the address (an IMPLEMENTATION DEFINED choice the architecture allows).
    template <typename T>
    static void strex(X& x, const Insn& i)
    {
        const uint32_t addr = x.r_[i.n] + i.imm;
        if (!aligned(x, addr, sizeof(T), true)) return;
        if (x.excl_open_ && x.excl_addr_ == addr) {
            if (!x.store(addr, static_cast<T>(x.r_[i.d]))) return;
            x.r_[i.a] = 0;
        } else {
            x.r_[i.a] = 1;
        }
        x.excl_open_ = false;
    }
    static void clrex(X& x, const Insn&) { x.excl_open_ = false; }

    // LDM/STM: all loads are done before any register changes, so a fault leaves the registers as they were. The
    // register count is the executor's (filled in with the decoded instruction); all in SRAM with nothing looking
    // on, the words are copied at once.
    template <bool Before>
    static void ldm(X& x, const Insn& i)
    {
        const unsigned count = i.width;
        const uint32_t base = x.r_[i.n];
        uint32_t addr = Before ? base - 4 * count : base;
        if (!aligned(x, addr, 4, false)) return;
        uint32_t v[16] = {};
        uint32_t at;
        if (within(x.map_.sram, addr, 4 * count, at) && !x.watching_) [[likely]] {
            std::memcpy(v, x.sram_ + at, 4 * count);
        } else {
            for (unsigned k = 0; k < count; ++k)
                if (!x.load(addr + 4 * k, v[k])) return;
        }
        if (i.is(kWriteback)) x.r_[i.n] = Before ? base - 4 * count : base + 4 * count;
        unsigned k = 0;
        for (uint32_t m = i.list & 0x7FFFu; m; m &= m - 1) x.r_[std::countr_zero(m)] = v[k++];
        if (i.list & (1u << kPc)) x.bx(v[k]);
    }
    template <bool Before>
    static void stm(X& x, const Insn& i)
    {
        const unsigned count = i.width;
        const uint32_t base = x.r_[i.n];
        const uint32_t addr = Before ? base - 4 * count : base;
        if (!aligned(x, addr, 4, true)) return;
        uint32_t at;
        if (within(x.map_.sram, addr, 4 * count, at) && !x.store_hooks_ && !x.sram_code_at(at, 4 * count)) [[likely]] {
            unsigned k = 0;
            for (uint32_t m = i.list & 0x7FFFu; m; m &= m - 1, ++k) std::memcpy(x.sram_ + at + 4 * k, &x.r_[std::countr_zero(m)], 4);
            x.stores_ += k;
            if (x.idle_watch_) [[unlikely]] x.idle_store(addr, 4 * count);
        } else {
            unsigned k = 0;
            for (uint32_t m = i.list & 0x7FFFu; m; m &= m - 1)
                if (!x.store(addr + 4 * k++, x.r_[std::countr_zero(m)])) return;
        }
        if (i.is(kWriteback)) x.r_[i.n] = Before ? base - 4 * count : base + 4 * count;
    }
    static void pld(X&, const Insn&) {}

    // ---- branches ----
    static void b(X& x, const Insn& i) { x.branch(i.imm); }
    template <unsigned Cond>
    static bool passed(const X& x)
    {
        bool r;
        switch (Cond >> 1) {
        case 0: r = x.zf(); break;
        case 1: r = x.c_; break;
        case 2: r = x.nf(); break;
        case 3: r = x.v_; break;
        case 4: r = x.c_ && !x.zf(); break;
        case 5: r = x.nf() == x.v_; break;
        case 6: r = x.nf() == x.v_ && !x.zf(); break;
        default: return true;
        }
        return (Cond & 1) ? !r : r;
    }
    template <unsigned Cond>
    static void bcond(X& x, const Insn& i)
    {
        if (passed<Cond>(x)) x.branch(i.imm);
    }
    template <unsigned... C>
    static Handler bcond_for(unsigned cond, std::integer_sequence<unsigned, C...>)
    {
        static constexpr Handler kTable[] = {bcond<C>...};
        return kTable[cond & 15];
    }
    static void bl(X& x, const Insn& i)
    {
        x.r_[kLr] = (x.pc_ + i.size) | 1u;
        x.branch(i.imm);
    }
    static void bx(X& x, const Insn& i) { x.bx(x.r_[i.m]); }
    static void blx(X& x, const Insn& i)
    {
        const uint32_t target = x.r_[i.m];
        x.r_[kLr] = (x.pc_ + i.size) | 1u;
        x.bx(target);
    }
    static void cbz(X& x, const Insn& i)
    {
        if (x.r_[i.n] == 0) x.branch(i.imm);
    }
    static void cbnz(X& x, const Insn& i)
    {
        if (x.r_[i.n] != 0) x.branch(i.imm);
    }
    static void tbb(X& x, const Insn& i)
    {
        uint8_t v;
        if (!x.load(x.r_[i.n] + x.r_[i.m], v)) return;
        x.branch(x.r_[kPc] + 2u * v);
    }
    static void tbh(X& x, const Insn& i)
    {
        uint16_t v;
        if (!x.load(x.r_[i.n] + 2 * x.r_[i.m], v)) return;
        x.branch(x.r_[kPc] + 2u * v);
    }

    // ---- system ----
    static void it(X& x, const Insn& i) { x.it_ = static_cast<uint8_t>(i.imm); }
    static void nop(X&, const Insn&) {}
    static void wfi(X& x, const Insn&) { x.stop(Stop::Wfi); }
    static void wfe(X& x, const Insn&)
    {
        if (x.event_) x.event_ = false;
        else x.stop(Stop::Wfe);
    }
    static void sev(X& x, const Insn&) { x.event_ = true; }
    static void svc(X& x, const Insn&) { x.stop(Stop::Svc); }
    static void bkpt(X& x, const Insn&)
    {
        x.flow_ |= X::kAbort;
        x.stop(Stop::Bkpt);
    }
    static void udf(X& x, const Insn&) { x.raise(FaultKind::UndefInstr); }
    static void unpredictable(X& x, const Insn&) { x.raise(FaultKind::Unpredictable); }
    static void unimplemented(X& x, const Insn&) { x.raise(FaultKind::Unimplemented); }
    static void nocp(X& x, const Insn&) { x.raise(FaultKind::NoCp); }
    // Stands in for the handler of an instruction with a breakpoint.
    static void breakpoint(X& x, const Insn& i)
    {
        if (x.instructions_ == x.run_first_) {   // resuming at the breakpoint: the instruction runs
            handler(i)(x, i);
            return;
        }
        x.flow_ |= X::kAbort;
        x.stop(Stop::Breakpoint);
    }
    // An instruction that reads the PC as an operand (the instruction's address + 4).
    static void with_pc(X& x, const Insn& i)
    {
        x.r_[kPc] = x.pc_ + 4;
        handler(i)(x, i);
    }
    static void fetch_fault(X& x, const Insn&)
    {
        const uint32_t pc = x.pc_;
        const bool xn = (pc >= 0x4000'0000u && pc < 0x6000'0000u) || pc >= 0xA000'0000u;
        x.raise(xn ? FaultKind::ExecuteNever : FaultKind::BusFetch, pc);
    }

    static void mrs(X& x, const Insn& i)
    {
        uint32_t v = 0;
        const uint32_t apsr = x.apsr();
        switch (i.imm) {
        case 0: case 2: v = apsr; break;               // APSR, EAPSR (EPSR reads as zero)
        case 1: case 3: v = apsr | x.ipsr_; break;     // IAPSR, XPSR
        case 5: case 7: v = x.ipsr_; break;            // IPSR, IEPSR
        case 6: v = 0; break;                          // EPSR
        case 8: v = x.privileged() ? x.msp() : 0; break;
        case 9: v = x.privileged() ? x.psp() : 0; break;
        case 16: v = x.primask_; break;
        case 17: case 18: v = x.basepri_; break;
        case 19: v = x.faultmask_; break;
        case 20: v = x.control_; break;
        default: break;
        }
        x.r_[i.d] = v;
    }
    static void msr(X& x, const Insn& i)
    {
        const uint32_t v = x.r_[i.n];
        const unsigned sysm = i.imm;
        if (sysm <= 3) {   // APSR forms: NZCVQ with mask<1>, GE with mask<0>
            if (i.sub & 2) {
                x.set_nz(v >> 31, (v >> 30) & 1);
                x.c_ = (v >> 29) & 1;
                x.v_ = (v >> 28) & 1;
                x.q_ = (v >> 27) & 1;
            }
            if (i.sub & 1) x.ge_ = static_cast<uint8_t>((v >> 16) & 0xF);
            return;
        }
        if (!x.privileged()) return;
        const bool was_primask = x.primask_, was_faultmask = x.faultmask_;
        const uint8_t was_basepri = x.basepri_;
        switch (sysm) {
        case 8: x.set_msp(v & ~3u); break;
        case 9: x.set_psp(v & ~3u); break;
        case 16: x.primask_ = v & 1; break;
        case 17: x.basepri_ = static_cast<uint8_t>(v & x.sys_.priority_mask); break;
        case 18: {
            const auto b = static_cast<uint8_t>(v & x.sys_.priority_mask);
            if (b != 0 && (b < x.basepri_ || x.basepri_ == 0)) x.basepri_ = b;
            break;
        }
        case 19:
            if (x.ipsr_ != 2 && x.ipsr_ != 3) x.faultmask_ = v & 1;   // not at priority -1 or below
            break;
        case 20: {
            uint32_t c = (x.control_ & ~kControlNpriv) | (v & kControlNpriv);
            if (x.ipsr_ == 0) c = (c & ~kControlSpsel) | (v & kControlSpsel);
            c = (c & ~kControlFpca) | (v & kControlFpca);
            x.set_mode(x.ipsr_, c);
            break;
        }
        default: break;
        }
        if (x.primask_ != was_primask || x.faultmask_ != was_faultmask || x.basepri_ != was_basepri)
            x.stop(Stop::MaskChange);
    }
    static void cps(X& x, const Insn& i)
    {
        if (!x.privileged()) return;
        const bool disable = i.sub != 0;
        const bool was_primask = x.primask_, was_faultmask = x.faultmask_;
        if (i.imm & 2) x.primask_ = disable;
        if ((i.imm & 1) && (!disable || (x.ipsr_ != 2 && x.ipsr_ != 3))) x.faultmask_ = disable;
        if (x.primask_ != was_primask || x.faultmask_ != was_faultmask) x.stop(Stop::MaskChange);
    }

    // ---- floating point ----
    static bool fp_ok(X& x)
    {
        ++x.fp_ops_;
        return x.fp_ready_ || x.fp_check();
    }

    template <uint32_t (*F)(uint32_t, uint32_t, uint32_t&)>
    static void fp2(X& x, const Insn& i)
    {
        if (!fp_ok(x)) return;
        x.s_[i.d] = F(x.s_[i.n], x.s_[i.m], x.fpscr_);
    }
    template <uint32_t (*F)(uint32_t, uint32_t, uint32_t, uint32_t&)>
    static void fp3(X& x, const Insn& i)
    {
        if (!fp_ok(x)) return;
        x.s_[i.d] = F(x.s_[i.d], x.s_[i.n], x.s_[i.m], x.fpscr_);
    }
    static void vsqrt(X& x, const Insn& i)
    {
        if (!fp_ok(x)) return;
        x.s_[i.d] = vfp::sqrt(x.s_[i.m], x.fpscr_);
    }
    static void vabs(X& x, const Insn& i)
    {
        if (!fp_ok(x)) return;
        x.s_[i.d] = vfp::abs(x.s_[i.m]);
    }
    static void vneg(X& x, const Insn& i)
    {
        if (!fp_ok(x)) return;
        x.s_[i.d] = vfp::neg(x.s_[i.m]);
    }
    static void vmov_s(X& x, const Insn& i)
    {
        if (!fp_ok(x)) return;
        x.s_[i.d] = x.s_[i.m];
    }
    static void vmov_imm(X& x, const Insn& i)
    {
        if (!fp_ok(x)) return;
        x.s_[i.d] = vfp::expand_imm(static_cast<uint8_t>(i.imm));
    }
    static void vcmp(X& x, const Insn& i)
    {
        if (!fp_ok(x)) return;
        vfp::compare(x.s_[i.d], i.m == kNoReg ? 0u : x.s_[i.m], i.sub != 0, x.fpscr_);
    }
    static void vcvt_f2i(X& x, const Insn& i)
    {
        if (!fp_ok(x)) return;
        x.s_[i.d] = vfp::to_int(x.s_[i.m], i.sub & 1, i.sub & 2, x.fpscr_);
    }
    static void vcvt_i2f(X& x, const Insn& i)
    {
        if (!fp_ok(x)) return;
        x.s_[i.d] = vfp::from_int(x.s_[i.m], i.sub & 1, x.fpscr_);
    }
    static void vcvt_f2x(X& x, const Insn& i)
    {
        if (!fp_ok(x)) return;
        x.s_[i.d] = vfp::to_fixed(x.s_[i.d], i.sub & 2 ? 32 : 16, i.sub & 1, i.width, x.fpscr_);
    }
    static void vcvt_x2f(X& x, const Insn& i)
    {
        if (!fp_ok(x)) return;
        x.s_[i.d] = vfp::from_fixed(x.s_[i.d], i.sub & 2 ? 32 : 16, i.sub & 1, i.width, x.fpscr_);
    }
    static void vcvt_f2h(X& x, const Insn& i)
    {
        if (!fp_ok(x)) return;
        const uint32_t h = vfp::to_half(x.s_[i.m], x.fpscr_);
        x.s_[i.d] = i.sub ? (x.s_[i.d] & 0xFFFF) | (h << 16) : (x.s_[i.d] & 0xFFFF'0000u) | h;
    }
    static void vcvt_h2f(X& x, const Insn& i)
    {
        if (!fp_ok(x)) return;
        const uint32_t v = x.s_[i.m];
        x.s_[i.d] = vfp::from_half(static_cast<uint16_t>(i.sub ? v >> 16 : v), x.fpscr_);
    }
    static void vmov_rs(X& x, const Insn& i)
    {
        if (!fp_ok(x)) return;
        x.r_[i.d] = x.s_[i.n];
    }
    static void vmov_sr(X& x, const Insn& i)
    {
        if (!fp_ok(x)) return;
        x.s_[i.n] = x.r_[i.d];
    }
    static void vmov_rr(X& x, const Insn& i)   // Rt, Rt2 from a pair of singles (or a double)
    {
        if (!fp_ok(x)) return;
        x.r_[i.d] = x.s_[i.n];
        x.r_[i.a] = x.s_[i.n + 1];
    }
    static void vmov_ss(X& x, const Insn& i)
    {
        if (!fp_ok(x)) return;
        x.s_[i.n] = x.r_[i.d];
        x.s_[i.n + 1] = x.r_[i.a];
    }
    static void vmrs(X& x, const Insn& i)
    {
        if (!fp_ok(x)) return;
        if (i.d == kPc) {
            const uint32_t f = x.fpscr_;
            x.set_nz(f >> 31, (f >> 30) & 1);
            x.c_ = (f >> 29) & 1;
            x.v_ = (f >> 28) & 1;
        } else {
            x.r_[i.d] = x.fpscr_;
        }
    }
    static void vmsr(X& x, const Insn& i)
    {
        if (!fp_ok(x)) return;
        x.set_fpscr(x.r_[i.n]);
    }
    static void vldr(X& x, const Insn& i)
    {
        if (!fp_ok(x)) return;
        const uint32_t addr = i.is(kAdd) ? x.r_[i.n] + i.imm : x.r_[i.n] - i.imm;
        if (!aligned(x, addr, 4, false)) return;
        if (i.width == 2) {
            uint64_t v;
            if (!x.load(addr, v)) return;
            x.s_[i.d] = lo(v);
            x.s_[i.d + 1u] = hi(v);
        } else {
            uint32_t v;
            if (!x.load(addr, v)) return;
            x.s_[i.d] = v;
        }
    }
    static void vstr(X& x, const Insn& i)
    {
        if (!fp_ok(x)) return;
        const uint32_t addr = i.is(kAdd) ? x.r_[i.n] + i.imm : x.r_[i.n] - i.imm;
        if (!aligned(x, addr, 4, true)) return;
        if (i.width == 2) x.store(addr, (uint64_t{x.s_[i.d + 1u]} << 32) | x.s_[i.d]);
        else x.store(addr, x.s_[i.d]);
    }
    static void vldm(X& x, const Insn& i)
    {
        if (!fp_ok(x)) return;
        const uint32_t base = x.r_[i.n];
        const uint32_t addr = i.is(kAdd) ? base : base - i.imm;
        if (!aligned(x, addr, 4, false)) return;
        uint32_t v[32];
        for (unsigned k = 0; k < i.width; ++k)
            if (!x.load(addr + 4 * k, v[k])) return;
        if (i.is(kWriteback)) x.r_[i.n] = i.is(kAdd) ? base + i.imm : base - i.imm;
        std::copy(v, v + i.width, x.s_.begin() + i.d);
    }
    static void vstm(X& x, const Insn& i)
    {
        if (!fp_ok(x)) return;
        const uint32_t base = x.r_[i.n];
        const uint32_t addr = i.is(kAdd) ? base : base - i.imm;
        if (!aligned(x, addr, 4, true)) return;
        for (unsigned k = 0; k < i.width; ++k)
            if (!x.store(addr + 4 * k, x.s_[i.d + k])) return;
        if (i.is(kWriteback)) x.r_[i.n] = i.is(kAdd) ? base + i.imm : base - i.imm;
    }

    // The handler of a decoded instruction.
    static Handler handler(const Insn& i)
    {
        const bool reg = i.sub == 1;
        const bool offset = i.is(kIndex) && i.is(kAdd) && !i.is(kWriteback);
        auto ls = [&](Handler h_offset, Handler h_register, Handler h_general) {
            return reg ? h_register : offset ? h_offset : h_general;
        };
        switch (i.op) {
        case Op::AND_I: return dp_for<Alu::And, true>(i);
        case Op::AND_R: return dp_for<Alu::And, false>(i);
        case Op::EOR_I: return dp_for<Alu::Eor, true>(i);
        case Op::EOR_R: return dp_for<Alu::Eor, false>(i);
        case Op::ORR_I: return dp_for<Alu::Orr, true>(i);
        case Op::ORR_R: return dp_for<Alu::Orr, false>(i);
        case Op::ORN_I: return dp_for<Alu::Orn, true>(i);
        case Op::ORN_R: return dp_for<Alu::Orn, false>(i);
        case Op::BIC_I: return dp_for<Alu::Bic, true>(i);
        case Op::BIC_R: return dp_for<Alu::Bic, false>(i);
        case Op::MOV_I: return dp_for<Alu::Mov, true>(i);
        case Op::MOV_R: return dp_for<Alu::Mov, false>(i);
        case Op::MVN_I: return dp_for<Alu::Mvn, true>(i);
        case Op::MVN_R: return dp_for<Alu::Mvn, false>(i);
        case Op::ADD_I: return dp_for<Alu::Add, true>(i);
        case Op::ADD_R: return dp_for<Alu::Add, false>(i);
        case Op::ADC_I: return dp_for<Alu::Adc, true>(i);
        case Op::ADC_R: return dp_for<Alu::Adc, false>(i);
        case Op::SUB_I: return dp_for<Alu::Sub, true>(i);
        case Op::SUB_R: return dp_for<Alu::Sub, false>(i);
        case Op::SBC_I: return dp_for<Alu::Sbc, true>(i);
        case Op::SBC_R: return dp_for<Alu::Sbc, false>(i);
        case Op::RSB_I: return dp_for<Alu::Rsb, true>(i);
        case Op::RSB_R: return dp_for<Alu::Rsb, false>(i);
        case Op::TST_I: return dp_for<Alu::Tst, true>(i);
        case Op::TST_R: return dp_for<Alu::Tst, false>(i);
        case Op::TEQ_I: return dp_for<Alu::Teq, true>(i);
        case Op::TEQ_R: return dp_for<Alu::Teq, false>(i);
        case Op::CMP_I: return dp_for<Alu::Cmp, true>(i);
        case Op::CMP_R: return dp_for<Alu::Cmp, false>(i);
        case Op::CMN_I: return dp_for<Alu::Cmn, true>(i);
        case Op::CMN_R: return dp_for<Alu::Cmn, false>(i);
        case Op::SHIFT_REG: return shift_reg;
        case Op::ADD_PC: return add_pc;
        case Op::MOV_PC: return mov_pc;
        case Op::MOVT: return movt;
        case Op::MUL: return mul;
        case Op::MLA: return mla;
        case Op::MLS: return mls;
        case Op::SMULL: return smull;
        case Op::UMULL: return umull;
        case Op::SMLAL: return smlal;
        case Op::UMLAL: return umlal;
        case Op::UMAAL: return umaal;
        case Op::SDIV: return sdiv;
        case Op::UDIV: return udiv;
        case Op::SMLA_XY: return smla_xy;
        case Op::SMLAW_Y: return smlaw_y;
        case Op::SMLAD: return smlad;
        case Op::SMLSD: return smlsd;
        case Op::SMMLA: return smmla;
        case Op::SMMLS: return smmls;
        case Op::SMLAL_XY: return smlal_xy;
        case Op::SMLALD: return smlald;
        case Op::SMLSLD: return smlsld;
        case Op::USADA8: return usada8;
        case Op::SSAT: return ssat_;
        case Op::USAT: return usat_;
        case Op::SSAT16: return ssat16;
        case Op::USAT16: return usat16;
        case Op::QADD: return qadd;
        case Op::QSUB: return qsub;
        case Op::QDADD: return qdadd;
        case Op::QDSUB: return qdsub;
        case Op::BFI: case Op::BFC: return bfi;
        case Op::SBFX: return sbfx;
        case Op::UBFX: return ubfx;
        case Op::SXTB: return sxtb;
        case Op::SXTH: return sxth;
        case Op::UXTB: return uxtb;
        case Op::UXTH: return uxth;
        case Op::SXTB16: return sxtb16;
        case Op::UXTB16: return uxtb16;
        case Op::CLZ: return clz;
        case Op::RBIT: return rbit;
        case Op::REV: return rev;
        case Op::REV16: return rev16;
        case Op::REVSH: return revsh;
        case Op::PKH: return pkh;
        case Op::SEL: return sel;
        case Op::PARALLEL: return parallel_for(i);
        case Op::LDR: return ls(ld<uint32_t, false, Addr::Offset>, ld<uint32_t, false, Addr::Register>,
                                ld<uint32_t, false, Addr::General>);
        case Op::LDRB: return ls(ld<uint8_t, false, Addr::Offset>, ld<uint8_t, false, Addr::Register>,
                                 ld<uint8_t, false, Addr::General>);
        case Op::LDRSB: return ls(ld<uint8_t, true, Addr::Offset>, ld<uint8_t, true, Addr::Register>,
                                  ld<uint8_t, true, Addr::General>);
        case Op::LDRH: return ls(ld<uint16_t, false, Addr::Offset>, ld<uint16_t, false, Addr::Register>,
                                 ld<uint16_t, false, Addr::General>);
        case Op::LDRSH: return ls(ld<uint16_t, true, Addr::Offset>, ld<uint16_t, true, Addr::Register>,
                                  ld<uint16_t, true, Addr::General>);
        case Op::LDR_PC: return ls(ldr_pc<Addr::Offset>, ldr_pc<Addr::Register>, ldr_pc<Addr::General>);
        case Op::STR: return ls(st<uint32_t, Addr::Offset>, st<uint32_t, Addr::Register>, st<uint32_t, Addr::General>);
        case Op::STRB: return ls(st<uint8_t, Addr::Offset>, st<uint8_t, Addr::Register>, st<uint8_t, Addr::General>);
        case Op::STRH:
            return ls(st<uint16_t, Addr::Offset>, st<uint16_t, Addr::Register>, st<uint16_t, Addr::General>);
        case Op::LDRD: return ldrd;
        case Op::STRD: return strd;
        case Op::LDREX: return ldrex<uint32_t>;
        case Op::LDREXB: return ldrex<uint8_t>;
        case Op::LDREXH: return ldrex<uint16_t>;
        case Op::STREX: return strex<uint32_t>;
        case Op::STREXB: return strex<uint8_t>;
        case Op::STREXH: return strex<uint16_t>;
        case Op::CLREX: return clrex;
        case Op::LDM: return ldm<false>;
        case Op::LDMDB: return ldm<true>;
        case Op::STM: return stm<false>;
        case Op::STMDB: return stm<true>;
        case Op::PLD: return pld;
        case Op::B: return b;
        case Op::BCOND: return bcond_for(i.cond, std::make_integer_sequence<unsigned, 16>{});
        case Op::BL: return bl;
        case Op::BX: return bx;
        case Op::BLX: return blx;
        case Op::CBZ: return cbz;
        case Op::CBNZ: return cbnz;
        case Op::TBB: return tbb;
        case Op::TBH: return tbh;
        case Op::IT: return it;
        case Op::NOP: case Op::BARRIER: case Op::ISB: return nop;
        case Op::WFI: return wfi;
        case Op::WFE: return wfe;
        case Op::SEV: return sev;
        case Op::MRS: return mrs;
        case Op::MSR: return msr;
        case Op::CPS: return cps;
        case Op::SVC: return svc;
        case Op::BKPT: return bkpt;
        case Op::UDF: case Op::UNDEFINED: return udf;
        case Op::NOCP: return nocp;
        case Op::VADD: return fp2<vfp::add>;
        case Op::VSUB: return fp2<vfp::sub>;
        case Op::VMUL: return fp2<vfp::mul>;
        case Op::VNMUL: return fp2<vfp::vnmul>;
        case Op::VDIV: return fp2<vfp::div>;
        case Op::VSQRT: return vsqrt;
        case Op::VABS: return vabs;
        case Op::VNEG: return vneg;
        case Op::VMOV_S: return vmov_s;
        case Op::VMOV_IMM: return vmov_imm;
        case Op::VMLA: return fp3<vfp::vmla>;
        case Op::VMLS: return fp3<vfp::vmls>;
        case Op::VNMLA: return fp3<vfp::vnmla>;
        case Op::VNMLS: return fp3<vfp::vnmls>;
        case Op::VFMA: return fp3<vfp::fma>;
        case Op::VFMS: return fp3<vfp::vfms>;
        case Op::VFNMA: return fp3<vfp::vfnma>;
        case Op::VFNMS: return fp3<vfp::vfnms>;
        case Op::VCMP: return vcmp;
        case Op::VCVT_F2I: return vcvt_f2i;
        case Op::VCVT_I2F: return vcvt_i2f;
        case Op::VCVT_F2X: return vcvt_f2x;
        case Op::VCVT_X2F: return vcvt_x2f;
        case Op::VCVT_F2H: return vcvt_f2h;
        case Op::VCVT_H2F: return vcvt_h2f;
        case Op::VMOV_RS: case Op::VMOV_RX: return vmov_rs;
        case Op::VMOV_SR: case Op::VMOV_XR: return vmov_sr;
        case Op::VMOV_RRSS: case Op::VMOV_RRD: return vmov_rr;
        case Op::VMOV_SSRR: case Op::VMOV_DRR: return vmov_ss;
        case Op::VMRS: return vmrs;
        case Op::VMSR: return vmsr;
        case Op::VLDR: return vldr;
        case Op::VSTR: return vstr;
        case Op::VLDM: return vldm;
        case Op::VSTM: return vstm;
        case Op::UNPREDICTABLE: return unpredictable;
        case Op::UNIMPLEMENTED: case Op::Count: return unimplemented;
        }
        return unimplemented;
    }
};

// ---- construction, reset -------------------------------------------------------------------------------------

Executor::Executor(const Config& cfg)
    : map_(cfg.map), flash_(cfg.flash), sram_(cfg.sram), ccm_(cfg.ccm), devices_(cfg.devices),
      flash_timing_(cfg.flash_timing ? cfg.flash_timing : &kNoWaitStates)
{
    auto region = [](AddressRange r, uint8_t* mem, bool flash) {
        // Decoded pages are 1 KiB of code each, aligned as the addresses are (the chip's memories are).
        if (mem && (r.base & ((1u << kPageShift) - 1)))
            throw std::invalid_argument("code memory not aligned to 1 KiB: " + std::to_string(r.base));
        CodeRegion c;
        c.base = r.base;
        c.size = mem ? r.size : 0;
        c.mem = mem;
        c.flash = flash;
        c.pages.resize((c.size + (1u << kPageShift) - 1) >> kPageShift);
        return c;
    };
    code_[0] = region(map_.flash, flash_, true);
    code_[1] = region(map_.boot_alias, flash_, true);
    code_[2] = region(map_.sram, sram_, false);
    sram_code_.assign(code_[2].pages.size() + 1, 0);
    fetch_fault_.exec = Ops::fetch_fault;
    fetch_fault_.size = 2;
    fetch_fault_.flags = kNoExec;
    update_fp_ready();
}

Executor::~Executor() = default;

bool Executor::reset(uint32_t vtor)
{
    r_.fill(0);
    r_[kLr] = 0xFFFF'FFFFu;
    other_sp_ = 0;
    set_nz(false, false);
    c_ = v_ = q_ = false;
    ge_ = 0;
    it_ = 0;
    ipsr_ = 0;
    control_ = 0;
    primask_ = faultmask_ = false;
    basepri_ = 0;
    fpscr_ = 0;
    event_ = false;
    excl_open_ = false;
    sys_.fpccr &= ~kFpccrLspact;
    prev_load_ = 0;
    fetched_line_ = ~0u;
    uint32_t sp = 0, pc = 0;
    const bool ok = read_memory(vtor, &sp, 4) && read_memory(vtor + 4, &pc, 4);
    r_[kSp] = sp & ~3u;
    pc_ = pc & ~1u;
    t_ = pc & 1u;
    update_fp_ready();
    return ok;
}

// ---- the run loop ----------------------------------------------------------------------------------------------

inline bool Executor::passed(unsigned cond) const
{
    bool r;
    switch (cond >> 1) {
    case 0: r = zf(); break;
    case 1: r = c_; break;
    case 2: r = nf(); break;
    case 3: r = v_; break;
    case 4: r = c_ && !zf(); break;
    case 5: r = nf() == v_; break;
    case 6: r = nf() == v_ && !zf(); break;
    default: return true;
    }
    return (cond & 1) ? !r : r;
}

namespace {
// The flash line an instruction's fetch ends on, and the load pipelining it leaves for the next one.
inline uint32_t line_after(const Insn& i)
{
    return (i.fetch & kFetchFlash) ? (i.addr + i.size - 1) & ~(kFlashLine - 1) : ~0u;
}
inline uint32_t load_bits(const Insn& i) { return (i.flags & kLoadSingle) ? (0x1'0000u | (1u << i.load_rt)) : 0u; }
}  // namespace

Stop Executor::run(uint64_t limit)
{
    limit_ = limit;
    stop_ = Stop::Limit;
    run_first_ = instructions_;
    block_pc_ = pc_;
    block_cycles_ = cycles_;
    const Insn* ip = nullptr;   // the decoded instruction at pc_, once known
    while (cycles_ < limit_) {
        if (!ip) {   // after a branch or at the start: EPSR.T can only have changed here
            if (!t_) [[unlikely]] {
                raise(FaultKind::InvState);
                break;
            }
            ip = fetch(pc_);
        }
        // Planned runs execute whole while they end before the limit: outside IT blocks and with no watchpoint
        // (a run never goes through a breakpoint).
        if (it_ == 0 && !watching_) [[likely]] {
            ip = run_fast(ip);
            if (flow_ & kAbort) {
                flow_ = 0;
                break;
            }
            if (!ip || cycles_ >= limit_) continue;
        }
        ip = step_one(*ip);
        if (flow_ & kAbort) {
            flow_ = 0;
            break;
        }
    }
    if (observer_ && cycles_ > block_cycles_)
        observer_(observer_ctx_, block_pc_, pc_ - block_pc_, block_cycles_, cycles_ - block_cycles_);
    return stop_;
}

// Ends a run: an instruction that may transfer control (a conditional branch only when taken), stop the core
// or change its state in a way the following instructions depend on, one that does not execute, and one before
// a breakpoint. An IT block runs within a run, each of its instructions under ITSTATE's condition.
bool Executor::ends_run(const Insn& i) const
{
    // A conditional branch not taken goes on to its neighbour as any instruction does: the run goes through it
    // (taken, it leaves the run there).
    if (i.op == Op::BCOND || i.op == Op::CBZ || i.op == Op::CBNZ) return false;
    if (i.flags & (kBranch | kWfi | kMaskChange | kNoExec)) return true;
    switch (i.op) {
    case Op::SVC: case Op::BKPT: case Op::UDF: case Op::NOCP: return true;
    default: return false;
    }
}

// The run from `first` up to the instruction that ends it, the page's end or the first slot that would not
// execute: each later instruction's cost after its neighbour, and a bound of them all with the extras an
// instruction may add at run time (a flash data read, the deferred FP push, a division, a taken branch).
void Executor::plan_run(Insn& first)
{
    first.run_epoch = code_epoch_;
    first.run_len = 0;
    if (first.exec == Ops::breakpoint || !first.exec || (first.flags & kNoExec)) return;   // one at a time
    const unsigned ws = ws_seen_;
    auto extra = [&](const Insn& i) {
        unsigned e = 0;
        if (i.flags & kDataDependent) e += kDivide;
        if (i.flags & kLoad) e += ws * (i.op == Op::LDRD || i.op == Op::LDM || i.op == Op::LDMDB || i.op == Op::VLDM ? 16u : 1u);
        if (i.flags & kFp) e += fp_push_cycles_;
        if (i.flags & kBranch) e += i.taken;
        return e;
    };
    unsigned n = 1;
    const Insn* p = &first;
    std::array<Insn*, kPageInsns> in_run;   // a run lies within its page
    in_run[0] = &first;
    while (!ends_run(*p)) {
        const uint32_t next_pc = p->addr + p->size;
        if (((next_pc ^ p->addr) >> kPageShift) != 0) break;
        Insn* j = const_cast<Insn*>(p) + (p->size >> 1);
        if (!j->exec) {   // decoded ahead: the code a run goes through comes before anything that could change it
            const Insn* d = decode_ahead(next_pc);
            if (d != j) break;
        }
        if (j->exec == Ops::breakpoint) break;
        unsigned lines = 0;
        if (j->fetch & kFetchFlash) {
            lines = ((j->addr & ~(kFlashLine - 1)) != line_after(*p) ? 1u : 0u) + ((j->fetch & kFetchCrossesLine) ? 1u : 0u);
        }
        const uint32_t prev = load_bits(*p);
        j->ft_pre = static_cast<uint8_t>(lines * ws);
        j->ft_post = static_cast<uint8_t>(((j->flags & kLsSingle) && prev && !(j->addr_regs & prev)) ? 1u
                                          : (j->flags & kDataDependent)                             ? 0u
                                                                                                   : j->cycles);
        p = j;
        in_run[n++] = j;
    }
    first.run_len = static_cast<uint8_t>(std::min(n, 255u));
    first.run_last = p;
    // Stretches of plain instructions: how many from each on, and what the ones after it cost. Like the costs
    // after a neighbour, they depend on the code alone (a stretch ends where every run through it ends), so
    // every run through an instruction finds the same figures there. So does the bound of what follows a
    // conditional branch up to the next one (or the run's end): the run's own bound covers it up to its first
    // conditional branch, and a branch not taken looks at the limit again for the stretch after it.
    auto cond_branch = [](const Insn& i) { return i.op == Op::BCOND || i.op == Op::CBZ || i.op == Op::CBNZ; };
    unsigned stretch = 0;   // the bound from in_run[k + 1] up to the next conditional branch
    for (unsigned k = n; k-- > 0;) {
        Insn* j = in_run[k];
        if (cond_branch(*j)) {
            j->after_bound = k + 1 < n ? stretch : 0u;
            stretch = 0;
        }
        stretch += k == 0 ? extra(*j) : j->ft_pre + j->ft_post + extra(*j);
        const Insn* after = k + 1 < n && in_run[k + 1]->plain ? in_run[k + 1] : nullptr;
        j->seg_len = static_cast<uint16_t>(after ? after->seg_len + 1u : 1u);
        j->seg_cost = after ? after->seg_cost + after->ft_pre + after->ft_post : 0u;
        j->seg_fp = j->is(kFp) || (after && after->seg_fp);
    }
    first.run_bound = stretch;
    // Entered by a taken branch: the fetch restarts (a new line, and the next one if the instruction spans
    // two), and nothing pipelines after a branch that loads no register.
    first.br_pre = static_cast<uint8_t>((first.fetch & kFetchFlash) ? (1u + ((first.fetch & kFetchCrossesLine) ? 1u : 0u)) * ws : 0u);
    first.br_post = static_cast<uint8_t>((first.flags & kDataDependent) ? 0u : first.cycles);
}

// Runs of planned instructions, one after another, while each ends before the limit: the first costing what
// its entry gives (its fetch after the last one fetched, its issue after the last load), the others what
// plan_run() found. Nothing in between looks at the limit. A run ends early after an access to a device (the
// access may have moved the limit), a store into decoded code and a fault. Returns the instruction to go on
// with one at a time (null: look it up at pc_), or null with the limit reached.
const Insn* Executor::run_fast(const Insn* ip)
{
    if (wait_states() != ws_seen_) [[unlikely]] {   // FLASH_ACR changed: the runs are planned anew
        ws_seen_ = wait_states();
        ++code_epoch_;
    }
    // The run state stays in locals from run to run; it goes back to the members where something else may
    // look at it: a handler that is not plain (the time), an idle-loop check, and the way out.
    const unsigned ws = ws_seen_;
    uint64_t t = cycles_, done = instructions_;
    uint32_t line = fetched_line_, pending = prev_load_;
    bool after_branch = false;   // entered by a taken branch that loads no register: the entry cost as planned
    auto write_back = [&] {
        cycles_ = t;
        instructions_ = done;
        fetched_line_ = line;
        prev_load_ = pending;
    };
    for (;;) {
        if (ip->run_epoch != code_epoch_) [[unlikely]] plan_run(const_cast<Insn&>(*ip));
        if (!ip->run_len) break;
        unsigned pre, post;
        if (after_branch) {
            pre = ip->br_pre;
            post = ip->br_post;
        } else {
            // As after a branch, but for the line the last fetch read if it is this one's.
            pre = ip->br_pre;
            if ((ip->fetch & kFetchFlash) && ((ip->addr ^ line) & ~(kFlashLine - 1)) == 0) pre -= ws;
            post = ((ip->flags & kLsSingle) && pending && !(ip->addr_regs & pending)) ? 1u
                   : (ip->flags & kDataDependent)                                    ? 0u
                                                                                     : ip->cycles;
        }
        if (t + pre + post + ip->run_bound >= limit_) break;   // near the limit: one at a time
        const uint64_t limit = limit_;

        // `line` and `pending` stay as the run found them until it ends, and `t` is an instruction's start until
        // it has run: what one that does not run restores, with the instruction before it (looked for only then).
        const Insn* i = ip;
        const Insn* const last = ip->run_last;
        for (;;) {
            // A stretch of plain instructions, its costs summed when planned; with FP instructions only while they
            // need no check (no plain instruction changes that), else one at a time.
            if (i->plain && (!i->seg_fp || fp_ready_)) {
                t += pre + post + i->seg_cost;
                const unsigned len = i->seg_len;
                for (unsigned k = len;;) {
                    i->fast(*this, *i);
                    if (--k == 0) break;
                    i = reinterpret_cast<const Insn*>(reinterpret_cast<const char*>(i) + i->stride);
                }
                done += len - 1;
                goto next;
            }
            cycles_ = t + pre;
            pc_ = i->addr;
            i->fast(*this, *i);
            if (flow_) [[unlikely]] goto flow;
            t = cycles_ + post;
            if (it_ != 0) [[unlikely]] goto it_block;   // an IT instruction: its block follows
            if (i->after_bound && t + i->after_bound >= limit_) goto leave;   // a branch not taken, near the limit
        next:
            ++done;
            if (i == last) goto run_end;
            i = reinterpret_cast<const Insn*>(reinterpret_cast<const char*>(i) + i->stride);
            pre = i->ft_pre;
            post = i->ft_post;
            continue;

        it_block:
            // The instructions of an IT block, each under ITSTATE's condition (BKPT whatever it says), at the same
            // cost whether it passes or not.
            ++done;
            if (i == last) goto run_end;
            i = reinterpret_cast<const Insn*>(reinterpret_cast<const char*>(i) + i->stride);
            post = i->ft_post;
            cycles_ = t + i->ft_pre;
            pc_ = i->addr;
            {
                const uint8_t it = it_;
                if (passed(it >> 4) || i->op == Op::BKPT) i->exec(*this, *i);
                if (!(flow_ & kAbort)) it_ = (it & 7) == 0 ? 0 : static_cast<uint8_t>((it & 0xE0) | ((it << 1) & 0x1F));
            }
            if (flow_) [[unlikely]] goto flow;
            t = cycles_ + post;
            if (i->after_bound && t + i->after_bound >= limit_) goto leave;
            if (it_ != 0) goto it_block;
            goto next;

        flow:
            if (flow_ & kAbort) {   // the instruction did not run: not fetched either
                flow_ = kAbort;
                cycles_ = t;
                const Insn* before = nullptr;
                for (const Insn* p = ip; p != i; p = reinterpret_cast<const Insn*>(reinterpret_cast<const char*>(p) + p->stride))
                    before = p;
                fetched_line_ = before ? line_after(*before) : line;
                prev_load_ = before ? load_bits(*before) : pending;
                instructions_ = done;
                return i;   // run() sees the stop
            }
            t = cycles_ + post;
            if (flow_ & kTaken) {
                flow_ = 0;
                t += i->taken;
                line = ~0u;   // the refill restarts the fetch
                pending = load_bits(*i);
                const uint32_t from = i->addr, to = next_pc_;
                pc_ = to;
                ++done;
                ++blocks_;
                if (observer_) [[unlikely]] {
                    observer_(observer_ctx_, block_pc_, from + i->size - block_pc_, block_cycles_, t - block_cycles_);
                    block_pc_ = to;
                    block_cycles_ = t;
                }
                if (to <= from && idle_detect_) {
                    cycles_ = t;
                    instructions_ = done;
                    loop_check(from);
                    t = cycles_;
                    done = instructions_;
                }
                if (t >= limit_ || !t_ || it_ != 0) {
                    write_back();
                    return nullptr;
                }
                // A branch keeps where it went last (checked against the address it goes to now).
                const Insn* target = i->branch_to;
                if (target && target->addr == to && target->exec) {
                    ip = target;
                } else {
                    ip = fetch(to);
                    i->branch_to = ip;
                }
                after_branch = pending == 0;
                goto next_run;
            }
            // An access to a device that left the limit and the flash timing as they were goes on; one that moved
            // either, or a store into decoded code, ends the run after this instruction.
            if (flow_ == kDevice && limit_ == limit && wait_states() == ws) {
                flow_ = 0;
                if (it_ != 0) goto it_block;
                goto next;
            }
            flow_ = 0;
            ++done;
            pc_ = i->addr + i->size;
            line = line_after(*i);
            pending = load_bits(*i);
            write_back();
            return nullptr;

        leave:   // the rest of the run may not end before the limit: one at a time from the next instruction
            ++done;
            pc_ = i->addr + i->size;
            line = line_after(*i);
            pending = load_bits(*i);
            write_back();
            return i + (i->size >> 1);

        run_end: {
            pc_ = i->addr + i->size;
            line = line_after(*i);
            pending = load_bits(*i);
            const Insn* next = i + (i->size >> 1);
            if (((pc_ ^ i->addr) >> kPageShift) != 0 || !next->exec) {
                write_back();
                return nullptr;
            }
            ip = next;
            after_branch = false;
            if (t >= limit_ || it_ != 0) {   // the limit, or in an IT block: one at a time
                write_back();
                return ip;
            }
            goto next_run;
        }
        }
    next_run:;
    }
    write_back();
    return ip;
}

const Insn* Executor::step_one(const Insn& i)
{
    const uint64_t started = cycles_;
    const uint32_t line_before = fetched_line_;
    if (i.fetch & kFetchFlash) {   // a new flash line costs the wait states
        uint32_t line = pc_ & ~(kFlashLine - 1);
        unsigned lines = line != fetched_line_ ? 1 : 0;
        if (i.fetch & kFetchCrossesLine) {
            ++lines;
            line += kFlashLine;
        }
        fetched_line_ = line;
        if (lines) cycles_ += lines * wait_states();
    }
    r_[kPc] = pc_ + 4;
    next_pc_ = pc_ + i.size;
    cost_ = (i.flags & kDataDependent) ? 0 : i.cycles;
    if ((i.flags & kLsSingle) && prev_load_ && !(i.addr_regs & prev_load_)) cost_ = 1;
    const uint32_t prev_load = prev_load_;
    prev_load_ = load_bits(i);

    const uint8_t it = it_;
    if (it == 0) [[likely]] {
        i.exec(*this, i);
    } else {
        // Inside an IT block: the condition is ITSTATE's; BKPT executes whatever it says.
        if (passed(it >> 4) || i.op == Op::BKPT) i.exec(*this, i);
        if (!(flow_ & kAbort)) it_ = (it & 7) == 0 ? 0 : static_cast<uint8_t>((it & 0xE0) | ((it << 1) & 0x1F));
    }
    if (flow_ & kAbort) [[unlikely]] {   // the instruction did not run (a fault, BKPT, a breakpoint): not fetched
        flow_ = kAbort;   // for run(): the stop stands
        prev_load_ = prev_load;
        cycles_ = started;
        fetched_line_ = line_before;
        return &i;
    }
    flow_ &= ~(kCodeChanged | kDevice);
    if (flow_ & kTaken) {
        cost_ += i.taken;
        flow_ = 0;
        fetched_line_ = ~0u;   // the refill restarts the fetch
        const bool backward = next_pc_ <= pc_;
        cycles_ += cost_;
        const uint32_t block_end = pc_ + i.size;
        pc_ = next_pc_;
        ++instructions_;
        ++stepped_;
        ++blocks_;
        if (observer_)
            observer_(observer_ctx_, block_pc_, block_end - block_pc_, block_cycles_, cycles_ - block_cycles_);
        block_pc_ = pc_;
        block_cycles_ = cycles_;
        if (backward && idle_detect_) loop_check(i.addr);
        return nullptr;
    }
    // Straight on: the next instruction's slot is the neighbour in the same page, if decoded.
    const Insn* next = &i + (i.size >> 1);
    const Insn* ip = ((next_pc_ ^ pc_) >> kPageShift) == 0 && next->exec ? next : nullptr;
    cycles_ += cost_;
    pc_ = next_pc_;
    ++instructions_;
    ++stepped_;
    return ip;
}

void Executor::set_idle_detection(bool on)
{
    idle_detect_ = on;
    loop_target_ = ~0u;
}

bool Executor::loop_check(uint32_t branch)
{
    // Resumed, the registers were found as the loop left them at the return, and the loop's own instructions
    // since then leave them so: no comparison. (loop_regs_ keep what the loop was found with: a later pass
    // compares with them.)
    if (pc_ == loop_target_ && stores_ == loop_stores_ && device_accesses_ == loop_devices_ &&
        fp_ops_ == loop_fp_ops_ &&
        (idle_resumed_ || (std::equal(r_.begin(), r_.begin() + 15, loop_regs_.begin()) && xpsr() == loop_regs_[15]))) {
        if (!idle_resumed_) {   // found anew (resumed: its period and reads are known)
            idle_period_ = cycles_ - loop_cycles_;
            idle_head_ = pc_;
            find_idle_reads(pc_, branch);
        }
        idle_resumed_ = false;
        loop_cycles_ = cycles_;   // the next pass is timed from here
        stop(Stop::Idle);
        return true;
    }
    idle_resumed_ = false;
    if (pc_ == loop_target_ && device_accesses_ == loop_devices_ && fp_ops_ == loop_fp_ops_ && !observer_ &&
        !store_log_)
        count_skip();   // a whole pass timed, with no device access: a counting loop is jumped over
    loop_target_ = pc_;
    loop_cycles_ = cycles_;
    loop_stores_ = stores_;
    loop_devices_ = device_accesses_;
    loop_fp_ops_ = fp_ops_;
    std::copy(r_.begin(), r_.begin() + 15, loop_regs_.begin());
    loop_regs_[15] = xpsr();
    return false;
}

// The idle loop at `head` ends with the branch at `branch`: what its loads read, from its registers (which
// stay as they are in an idle loop). Loads of flash count too (only a debugger changes them, and that forgets
// the loop). Not known where an instruction reads memory in a way not worked out here.
void Executor::find_idle_reads(uint32_t head, uint32_t branch)
{
    idle_reads_ = 0;
    auto add = [&](uint32_t lo, uint32_t n) {
        if (idle_reads_ >= static_cast<int>(idle_read_.size())) {
            idle_reads_ = -1;
            return;
        }
        idle_read_[static_cast<size_t>(idle_reads_++)] = {lo, lo + n};
    };
    for (uint32_t pc = head; pc <= branch && idle_reads_ >= 0;) {
        const Insn* i = decoded(pc);
        if (!i) {
            idle_reads_ = -1;
            return;
        }
        if (i->flags & kLoad) {
            const uint32_t base = i->n == kZeroReg ? 0 : i->n == kPc ? pc + 4 : r_[i->n];
            const uint32_t off = i->sub == 1 ? r_[i->m] << i->amount : i->imm;
            const uint32_t at = !i->is(kIndex) && i->sub != 1 ? base : (i->sub == 1 || i->is(kAdd)) ? base + off : base - off;
            switch (i->op) {
            case Op::LDR: case Op::LDR_PC: add(at, 4); break;
            case Op::LDRB: case Op::LDRSB: add(at, 1); break;
            case Op::LDRH: case Op::LDRSH: add(at, 2); break;
            case Op::LDRD: add(at, 8); break;
            case Op::LDREX: case Op::LDREXB: case Op::LDREXH: add(base + i->imm, 4); break;
            case Op::LDM: add(base, 4u * static_cast<uint32_t>(std::popcount(i->list))); break;
            case Op::LDMDB: {
                const uint32_t n = 4u * static_cast<uint32_t>(std::popcount(i->list));
                add(base - n, n);
                break;
            }
            case Op::TBB: add(base + r_[i->m], 1); break;
            case Op::TBH: add(base + 2 * r_[i->m], 2); break;
            default: idle_reads_ = -1; return;
            }
        }
        pc += i->size;
    }
}

void Executor::resume_idle()
{
    if (idle_reads_ < 0) return;
    loop_target_ = idle_head_;
    loop_stores_ = stores_;
    loop_devices_ = device_accesses_;
    loop_fp_ops_ = fp_ops_;
    idle_resumed_ = true;
}

// ---- counting loops -------------------------------------------------------------------------------------------

const Executor::CountLoop& Executor::count_loop(uint32_t head)
{
    for (CountLoop& c : count_loops_)
        if (c.head == head && c.epoch == code_epoch_) return c;
    if (count_loops_.size() >= 16) count_loops_.erase(count_loops_.begin());
    CountLoop& c = count_loops_.emplace_back();
    c.head = head;
    c.epoch = code_epoch_;
    using Sym = CountLoop::Sym;
    for (int l = 0; l < 16 + CountLoop::kSlots; ++l) c.end[l] = Sym{static_cast<int8_t>(l), 0};
    bool flags = false;
    auto slot = [&](int32_t off) -> int {
        for (int k = 0; k < c.slots; ++k)
            if (c.slot_off[k] == off) return 16 + k;
        if (c.slots == CountLoop::kSlots) return -1;
        c.slot_off[c.slots] = off;
        return 16 + c.slots++;
    };
    uint32_t pc = head;
    for (unsigned n = 0; n < 16; ++n) {
        const Insn* i = decoded(pc);
        if (!i || i->exec == Ops::breakpoint) return c;
        ++c.insns;
        const bool sets = i->s == SetFlags::Yes || i->s == SetFlags::OutsideIt;
        switch (i->op) {
        case Op::LDR: case Op::STR: {
            // A word slot on the stack: [SP, #imm], no index, no write-back.
            if (i->n != kSp || i->sub == 1 || !i->is(kIndex) || !i->is(kAdd) || i->is(kWriteback) || i->d >= 15) return c;
            const int l = slot(static_cast<int32_t>(i->imm));
            if (l < 0) return c;
            if (i->op == Op::LDR) c.end[i->d] = c.end[l];
            else {
                c.end[l] = c.end[i->d];
                ++c.stores;
            }
            break;
        }
        case Op::ADD_I: case Op::SUB_I: case Op::CMP_I: case Op::CMN_I: {
            if (i->n >= 13 || (i->op != Op::CMP_I && i->op != Op::CMN_I && i->d >= 13)) return c;
            const bool add = i->op == Op::ADD_I || i->op == Op::CMN_I;
            const Sym x = c.end[i->n];
            if (i->op == Op::CMP_I || i->op == Op::CMN_I || sets) {
                c.compared = x;
                c.imm = i->imm;
                c.add = add;
                flags = true;
            }
            if (i->op == Op::ADD_I || i->op == Op::SUB_I) {
                Sym r = x;
                r.off += add ? int64_t{i->imm} : -int64_t{i->imm};
                c.end[i->d] = r;
            }
            break;
        }
        case Op::MOV_R:
            if (sets || i->shift != Shift::LSL || i->amount != 0 || i->d >= 13 || i->m >= 13) return c;
            c.end[i->d] = c.end[i->m];
            break;
        case Op::MOV_I:
            if (sets || i->d >= 13) return c;
            c.end[i->d] = Sym{CountLoop::kConst, i->imm};
            break;
        case Op::NOP: break;
        case Op::BCOND: {
            if ((i->imm & ~1u) != head || !flags) return c;
            c.cond = i->cond;
            // One location counts itself by a constant; every other location written comes from it, from a
            // location the pass does not write, or from a constant.
            int counter = -1;
            for (int l = 0; l < 16 + c.slots; ++l) {
                const Sym e = c.end[l];
                if (e.loc == l && e.off != 0) {
                    if (counter >= 0) return c;
                    counter = l;
                }
            }
            if (counter < 0) return c;
            for (int l = 0; l < 16 + c.slots; ++l) {
                const Sym e = c.end[l];
                if (e.loc == CountLoop::kConst || e.loc == l || e.loc == counter) continue;
                if (c.end[e.loc].loc != e.loc || c.end[e.loc].off != 0) return c;   // from a location the pass writes
            }
            if (c.compared.loc != counter) return c;
            switch (c.cond) {
            case 0x1: case 0x2: case 0x3: case 0x8: case 0x9: case 0xA: case 0xB: case 0xC: case 0xD: break;
            default: return c;   // EQ holds one pass at most; MI, PL, VS, VC follow no order
            }
            c.counter = static_cast<int8_t>(counter);
            c.step = c.end[counter].off;
            if (c.step == 0 || c.step > 0xFFFF || c.step < -0xFFFF) return c;
            c.ok = true;
            return c;
        }
        default: return c;
        }
        pc += i->size;
    }
    return c;
}

// At the start of a pass of a counting loop (a whole pass timed since the last one): the passes that would
// all branch back and end before the limit are jumped over, with everything they would have written.
void Executor::count_skip()
{
    const CountLoop& c = count_loop(pc_);
    if (!c.ok) return;
    const uint64_t period = cycles_ - loop_cycles_;
    if (period == 0 || stores_ - loop_stores_ != c.stores) return;
    const uint32_t sp = r_[kSp];
    auto read_loc = [&](int l, uint32_t& v) {
        if (l < 16) {
            v = r_[static_cast<unsigned>(l)];
            return true;
        }
        return read_memory(sp + static_cast<uint32_t>(c.slot_off[l - 16]), &v, 4);
    };
    for (int k = 0; k < c.slots; ++k) {   // the slots are plain SRAM or CCM, with no code
        uint32_t off;
        const uint32_t a = sp + static_cast<uint32_t>(c.slot_off[k]);
        if (within(map_.sram, a, 4, off)) {
            if (sram_code_at(off, 4)) return;
        } else if (!(ccm_ && within(map_.ccm, a, 4, off))) {
            return;
        }
    }
    uint32_t c0;
    if (!read_loc(c.counter, c0)) return;
    // The branch at the end of pass j compares x_j = x_0 + j step; it branches back while the condition holds.
    const uint32_t x0 = c0 + static_cast<uint32_t>(c.compared.off);
    auto branches_back = [&](uint32_t x) {
        bool cf = false, vf = false;
        const uint32_t r = c.add ? Ops::adc(x, c.imm, false, cf, vf) : Ops::adc(x, ~c.imm, true, cf, vf);
        const bool nf = r >> 31, zf = r == 0;
        bool t;
        switch (c.cond >> 1) {
        case 0: t = zf; break;
        case 1: t = cf; break;
        case 4: t = cf && !zf; break;
        case 5: t = nf == vf; break;
        default: t = nf == vf && !zf; break;
        }
        return (c.cond & 1) ? !t : t;
    };
    // Passes that branch back, counted where x moves without wrapping in the order the condition uses
    // (NE: up to the value that ends it, with a step of one).
    const bool is_signed = c.cond >= 0xA;
    const int64_t x = is_signed ? int64_t{static_cast<int32_t>(x0)} : int64_t{x0};
    const int64_t lo = is_signed ? int64_t{INT32_MIN} : 0, hi = is_signed ? int64_t{INT32_MAX} : int64_t{UINT32_MAX};
    if (cycles_ >= limit_) return;
    const uint64_t fit = (limit_ - cycles_) / period;   // the passes that end before the limit
    if (fit == 0) return;
    if (c.step == 0) return;   // not a counting loop
    const int64_t room = c.step > 0 ? (hi - x) / c.step : (x - lo) / -c.step;   // passes before a wrap
    uint64_t taken;
    if (c.cond == 0x1) {   // NE
        if (c.step != 1 && c.step != -1) return;
        const uint32_t to_end = static_cast<uint32_t>(c.step > 0 ? (c.add ? 0u - c.imm : c.imm) - x0
                                                                 : x0 - (c.add ? 0u - c.imm : c.imm));
        taken = to_end;
    } else {
        if (!branches_back(x0)) return;
        // No more than `fit` passes are jumped over now: the search need not look past them (nor past the wrap).
        const int64_t reach = std::min(room, static_cast<int64_t>(std::min<uint64_t>(fit, INT64_MAX)));
        int64_t lo_j = 0, hi_j = reach;   // branches back at lo_j; find the last that does
        if (branches_back(static_cast<uint32_t>(x + reach * c.step))) {
            taken = static_cast<uint64_t>(reach);   // all of them, up to the wrap or the limit: look again after it
        } else {
            while (hi_j - lo_j > 1) {
                const int64_t mid = lo_j + (hi_j - lo_j) / 2;
                (branches_back(static_cast<uint32_t>(x + mid * c.step)) ? lo_j : hi_j) = mid;
            }
            taken = static_cast<uint64_t>(lo_j + 1);
        }
    }
    const uint64_t m = std::min(taken, fit);
    if (m == 0) return;

    // The locations after m passes.
    std::array<uint32_t, 16 + CountLoop::kSlots> start{};
    for (int l = 0; l < 16 + c.slots; ++l)
        if (!read_loc(l, start[l])) return;
    const auto step = static_cast<uint32_t>(c.step);
    const uint32_t last = c0 + static_cast<uint32_t>(m - 1) * step;   // the counter at the last pass's start
    for (int l = 0; l < 16 + c.slots; ++l) {
        const CountLoop::Sym e = c.end[l];
        uint32_t v;
        if (l == c.counter) v = c0 + static_cast<uint32_t>(m) * step;
        else if (e.loc == CountLoop::kConst) v = static_cast<uint32_t>(e.off);
        else if (e.loc == l) continue;
        else if (e.loc == c.counter) v = last + static_cast<uint32_t>(e.off);
        else v = start[e.loc] + static_cast<uint32_t>(e.off);
        if (l < 16) {
            r_[static_cast<unsigned>(l)] = v;
            continue;
        }
        uint32_t off;
        const uint32_t a = sp + static_cast<uint32_t>(c.slot_off[l - 16]);
        if (within(map_.sram, a, 4, off)) std::memcpy(sram_ + off, &v, 4);
        else if (ccm_ && within(map_.ccm, a, 4, off)) std::memcpy(ccm_ + off, &v, 4);
    }
    // The flags of the last pass's comparison.
    const uint32_t xl = last + static_cast<uint32_t>(c.compared.off);
    bool cf = false, vf = false;
    const uint32_t r = c.add ? Ops::adc(xl, c.imm, false, cf, vf) : Ops::adc(xl, ~c.imm, true, cf, vf);
    n_ = r;
    z_ = r;
    c_ = cf;
    v_ = vf;
    cycles_ += m * period;
    instructions_ += m * c.insns;
    blocks_ += m;
    stores_ += m * c.stores;
    skipped_passes_ += m;
}

void Executor::set_watchpoints(std::vector<Watch> watches)
{
    watches_ = std::move(watches);
    watching_ = !watches_.empty();
    hooks_changed();
}

void Executor::watch(uint32_t addr, unsigned size, uint32_t value, bool write)
{
    if (stop_ == Stop::Watchpoint) return;   // the first access of the instruction is the one reported
    const uint64_t lo = addr, hi = uint64_t{addr} + size;
    for (size_t k = 0; k < watches_.size(); ++k) {
        const Watch& w = watches_[k];
        if (!(write ? w.write : w.read) || hi <= w.lo || lo >= w.hi) continue;
        watch_hit_ = WatchHit{k, pc_, addr, value, static_cast<uint8_t>(size), write};
        stop(Stop::Watchpoint);
        return;
    }
}

void Executor::raise(FaultKind kind, uint32_t address, bool write, unsigned size)
{
    fault_ = Fault{};
    fault_.kind = kind;
    fault_.pc = pc_;
    fault_.address = address;
    fault_.write = write;
    fault_.size = static_cast<uint8_t>(size);
    uint16_t hw[2] = {};
    if (read_memory(pc_, hw, 2)) {
        fault_.encoding = hw[0];
        if (is_32bit(hw[0]) && read_memory(pc_ + 2, hw + 1, 2)) fault_.encoding = (uint32_t{hw[0]} << 16) | hw[1];
    }
    flow_ |= kAbort;
    stop(Stop::Fault);
}

void Executor::branch(uint32_t target)
{
    next_pc_ = target & ~1u;
    flow_ |= kTaken;
}

void Executor::bx(uint32_t target)
{
    if (ipsr_ != 0 && (target >> 28) == 0xF) {
        exc_return_ = target;   // the return itself is the caller's, timed by it
        stop(Stop::ExceptionReturn);
        return;
    }
    t_ = target & 1u;
    next_pc_ = target & ~1u;
    flow_ |= kTaken;
}

// ---- decoded instructions ---------------------------------------------------------------------------------------

const Insn* Executor::fetch(uint32_t pc)
{
    // Most branches land in the page of the last one.
    if (last_page_ && pc - last_page_base_ < (1u << kPageShift)) {
        const Insn& i = last_page_->insn[(pc >> 1) & (kPageInsns - 1)];
        if (i.exec) [[likely]] return &i;
    }
    for (CodeRegion& region : code_) {
        const uint32_t off = pc - region.base;
        if (off < region.size) {
            if (Page* p = region.pages[off >> kPageShift].get()) {
                last_page_ = p;
                last_page_base_ = region.base + (off & ~((1u << kPageShift) - 1));
                const Insn& i = p->insn[(off >> 1) & (kPageInsns - 1)];
                if (i.exec) [[likely]] return &i;
            }
            return fill(region, pc);
        }
    }
    return &fetch_fault_;
}

namespace {
// Whether the instruction reads R15 as an operand (then it is the instruction's address + 4, set just before).
bool reads_pc(const Insn& i)
{
    if (i.op == Op::ADD_PC || i.op == Op::TBB || i.op == Op::TBH) return true;
    if (i.flags & kFp) {
        switch (i.op) {
        case Op::VLDR: case Op::VSTR: case Op::VLDM: case Op::VSTM: case Op::VMSR: return i.n == kPc;
        case Op::VMOV_SR: case Op::VMOV_XR: return i.d == kPc;
        case Op::VMOV_SSRR: case Op::VMOV_DRR: return i.d == kPc || i.a == kPc;
        default: return false;
        }
    }
    return i.n == kPc || i.m == kPc || i.a == kPc || ((i.flags & kStore) && i.d == kPc);
}
// Works on registers alone (core or FP): no memory, no transfer of control, no stop, no fault, and its cost
// does not depend on its operands (a run keeps the time and the PC aside while such instructions execute). An
// FP instruction is plain only while FP instructions may run without the slow check (see run_fast).
bool plain(const Insn& i)
{
    if (i.flags & (kBranch | kStore | kLoad | kLiteral | kWfi | kDataDependent | kNoExec | kMaskChange)) return false;
    switch (i.op) {
    case Op::IT: case Op::SVC: case Op::BKPT: case Op::UDF: case Op::NOCP: case Op::MSR: case Op::CPS: return false;
    default: return true;
    }
}
}  // namespace

const Insn* Executor::fill(CodeRegion& region, uint32_t pc, bool ahead)
{
    const uint32_t off = pc - region.base;
    uint16_t hw1 = 0, hw2 = 0;
    std::memcpy(&hw1, region.mem + off, 2);
    if (is_32bit(hw1)) {
        if (region.size - off < 4) return ahead ? nullptr : &fetch_fault_;   // the second halfword lies past the memory
        std::memcpy(&hw2, region.mem + off + 2, 2);
    }
    Insn d = decode(pc, hw1, hw2);
    if (ahead && !d.executes()) return nullptr;   // decoded when reached, if it is (and counted then)
    auto& page = region.pages[off >> kPageShift];
    if (!page) page = std::make_unique<Page>();
    Insn& i = page->insn[(off >> 1) & (kPageInsns - 1)];
    i = d;
    i.addr = pc;
    i.stride = static_cast<uint8_t>((i.size >> 1) * sizeof(Insn));
    i.exec = has_breakpoint(pc) ? Ops::breakpoint : reads_pc(i) ? Ops::with_pc : Ops::handler(i);
    i.fast = i.exec;
    if (i.s == SetFlags::OutsideIt && i.exec != Ops::breakpoint && i.exec != Ops::with_pc) {
        Insn outside = i;   // runs go on outside IT blocks only
        outside.s = SetFlags::Yes;
        i.fast = Ops::handler(outside);
    }
    i.plain = plain(i) && i.exec != Ops::with_pc && i.exec != Ops::breakpoint;
    if (i.op == Op::LDM || i.op == Op::LDMDB || i.op == Op::STM || i.op == Op::STMDB)
        i.width = static_cast<uint8_t>(std::popcount(i.list));   // the register count, for the transfer
    if (!i.executes()) ++unknown_decodes_;
    if (region.flash) {
        i.fetch = kFetchFlash;
        if (((pc + i.size - 1) & ~(kFlashLine - 1)) != (pc & ~(kFlashLine - 1))) i.fetch |= kFetchCrossesLine;
    }
    if (&region == &code_[2]) {
        sram_code_[off >> kPageShift] = 1;
        sram_code_[(off + i.size - 1) >> kPageShift] = 1;
    }
    ++decodes_;
    return &i;
}

const Insn* Executor::decode_ahead(uint32_t pc)
{
    for (CodeRegion& region : code_)
        if (pc - region.base < region.size) return fill(region, pc, true);
    return nullptr;
}

const Insn* Executor::decoded(uint32_t addr)
{
    const Insn* i = fetch(addr & ~1u);
    return i == &fetch_fault_ ? nullptr : i;
}

void Executor::invalidate_code(uint32_t addr, size_t n)
{
    ++code_epoch_;
    // An instruction starting up to 2 bytes before the range may reach into it.
    const uint64_t first = addr >= 2 ? addr - 2 : 0, end = uint64_t{addr} + n;
    for (CodeRegion& region : code_) {
        for (uint64_t a = first & ~1ull; a < end; a += 2) {
            const uint64_t off = a - region.base;
            if (a < region.base || off >= region.size) continue;
            if (Page* p = region.pages[off >> kPageShift].get()) p->insn[(off >> 1) & (kPageInsns - 1)].exec = nullptr;
        }
    }
}

// Pages stay allocated (a running instruction may point into one): their slots are cleared.
void Executor::invalidate_code()
{
    ++code_epoch_;
    for (CodeRegion& region : code_)
        for (auto& p : region.pages)
            if (p)
                for (Insn& i : p->insn) i.exec = nullptr;
}

void Executor::code_written(uint32_t addr, unsigned size)
{
    invalidate_code(addr, size);
    flow_ |= kCodeChanged;   // the instructions after the running one may be others now
}

void Executor::set_breakpoint(uint32_t addr)
{
    addr &= ~1u;
    if (!has_breakpoint(addr)) breakpoints_.push_back(addr);
    invalidate_code(addr, 2);   // decoded again, with the breakpoint
}

void Executor::clear_breakpoint(uint32_t addr)
{
    addr &= ~1u;
    breakpoints_.erase(std::remove(breakpoints_.begin(), breakpoints_.end(), addr), breakpoints_.end());
    invalidate_code(addr, 2);
}

bool Executor::has_breakpoint(uint32_t addr) const
{
    return std::find(breakpoints_.begin(), breakpoints_.end(), addr & ~1u) != breakpoints_.end();
}

// ---- memory ------------------------------------------------------------------------------------------------------


// SRAM inline, the rest out of line (so that the common access needs no frame).
template <typename T>
inline bool Executor::load(uint32_t addr, T& out)
{
    uint32_t off;
    if (within(map_.sram, addr, sizeof(T), off) && !watching_) [[likely]] {
        std::memcpy(&out, sram_ + off, sizeof(T));
        return true;
    }
    return load_watched(addr, out);
}

template <typename T>
bool Executor::load_watched(uint32_t addr, T& out)
{
    const bool ok = load_from(addr, out);
    if (watching_ && ok) [[unlikely]] watch(addr, sizeof(T), static_cast<uint32_t>(out), false);
    return ok;
}

template <typename T>
bool Executor::load_from(uint32_t addr, T& out)
{
    uint32_t off;
    if (within(map_.sram, addr, sizeof(T), off)) [[likely]] {
        std::memcpy(&out, sram_ + off, sizeof(T));
        return true;
    }
    if (flash_ && (within(map_.flash, addr, sizeof(T), off) || within(map_.boot_alias, addr, sizeof(T), off))) {
        std::memcpy(&out, flash_ + off, sizeof(T));
        cycles_ += wait_states();   // a data read from flash
        ++flash_reads_;
        return true;
    }
    if (ccm_ && within(map_.ccm, addr, sizeof(T), off)) {
        std::memcpy(&out, ccm_ + off, sizeof(T));
        return true;
    }
    if constexpr (sizeof(T) == 8) {
        uint32_t l, h;
        if (!load_from(addr, l) || !load_from(addr + 4, h)) return false;
        out = (uint64_t{h} << 32) | l;
        return true;
    } else {
        uint32_t v = 0;
        if (!device_read(addr, sizeof(T), v)) return false;
        out = static_cast<T>(v);
        return true;
    }
}

template <typename T>
inline bool Executor::store(uint32_t addr, T value)
{
    uint32_t off;
    if (within(map_.sram, addr, sizeof(T), off) && !store_hooks_ && !sram_code_at(off, sizeof(T))) [[likely]] {
        std::memcpy(sram_ + off, &value, sizeof(T));
        ++stores_;
        if (idle_watch_) [[unlikely]] idle_store(addr, sizeof(T));
        return true;
    }
    return store_watched(addr, value);
}

template <typename T>
bool Executor::store_watched(uint32_t addr, T value)
{
    const bool ok = store_to(addr, value);
    if (ok) {
        ++stores_;
        if (idle_watch_) [[unlikely]] idle_store(addr, sizeof(T));
        if (watching_) [[unlikely]] watch(addr, sizeof(T), static_cast<uint32_t>(value), true);
        if (store_log_) [[unlikely]] store_log_->emplace_back(addr, static_cast<uint8_t>(sizeof(T)));
    }
    return ok;
}

template <typename T>
bool Executor::store_to(uint32_t addr, T value)
{
    uint32_t off;
    if (within(map_.sram, addr, sizeof(T), off)) [[likely]] {
        std::memcpy(sram_ + off, &value, sizeof(T));
        if (sram_code_at(off, sizeof(T))) [[unlikely]]
            code_written(addr, sizeof(T));
        return true;
    }
    if (ccm_ && within(map_.ccm, addr, sizeof(T), off)) {
        std::memcpy(ccm_ + off, &value, sizeof(T));
        return true;
    }
    if (within(map_.flash, addr, sizeof(T), off) || within(map_.boot_alias, addr, sizeof(T), off)) {
        raise(FaultKind::FlashWrite, addr, true, sizeof(T));
        return false;
    }
    if constexpr (sizeof(T) == 8) {
        return store_to(addr, static_cast<uint32_t>(value)) && store_to(addr + 4, static_cast<uint32_t>(value >> 32));
    } else {
        return device_write(addr, sizeof(T), value);
    }
}

// The bus takes naturally aligned transfers: an unaligned one goes out as bytes, lowest address first.
inline bool Executor::device_read(uint32_t addr, unsigned size, uint32_t& out)
{
    if ((addr & (size - 1)) == 0 && (map_.peripherals.contains(addr, size) || map_.system.contains(addr, size)))
        [[likely]] return device_read_mapped(addr, size, out);
    ++device_accesses_;
    flow_ |= kDevice;
    return device_read_rest(addr, size, out);
}

bool Executor::device_read_rest(uint32_t addr, unsigned size, uint32_t& out)
{
    const bool mapped = map_.peripherals.contains(addr, size) || map_.system.contains(addr, size);
    if (devices_ && mapped && (addr & (size - 1)) != 0) {
        const Access at{pc_, cycles_};
        out = 0;
        bool ok = true;
        for (unsigned k = 0; k < size && ok; ++k) {
            uint32_t b = 0;
            ok = devices_->read(addr + k, 1, b, at);
            out |= (b & 0xFF) << (8 * k);
        }
        if (ok) return true;
    }
    raise(FaultKind::BusData, addr, false, size);
    return false;
}

inline bool Executor::device_write(uint32_t addr, unsigned size, uint32_t value)
{
    if ((addr & (size - 1)) == 0 && (map_.peripherals.contains(addr, size) || map_.system.contains(addr, size)))
        [[likely]] return device_write_mapped(addr, size, value);
    ++device_accesses_;
    flow_ |= kDevice;
    return device_write_rest(addr, size, value);
}

bool Executor::device_write_rest(uint32_t addr, unsigned size, uint32_t value)
{
    const bool mapped = map_.peripherals.contains(addr, size) || map_.system.contains(addr, size);
    if (devices_ && mapped && (addr & (size - 1)) != 0) {
        const Access at{pc_, cycles_};
        bool ok = true;
        for (unsigned k = 0; k < size && ok; ++k) ok = devices_->write(addr + k, 1, (value >> (8 * k)) & 0xFF, at);
        if (ok) return true;
    }
    raise(FaultKind::BusData, addr, true, size);
    return false;
}

// read_memory() itself, inline in this file: a vector and a basic frame of the exception paths are then copied
// with their sizes known.
inline bool Executor::copy_out(uint32_t addr, void* out, size_t n) const
{
    // A word (a vector, a stack slot) and a basic frame are copied inline, not by a call.
    auto copy = [&](const uint8_t* from) {
        if (n == 4) std::memcpy(out, from, 4);
        else if (n == 32) std::memcpy(out, from, 32);
        else std::memcpy(out, from, n);
        return true;
    };
    uint32_t off;
    if (within(map_.sram, addr, n, off)) return copy(sram_ + off);
    if (flash_ && (within(map_.flash, addr, n, off) || within(map_.boot_alias, addr, n, off))) return copy(flash_ + off);
    if (ccm_ && within(map_.ccm, addr, n, off)) return copy(ccm_ + off);
    return false;
}

bool Executor::read_memory(uint32_t addr, void* out, size_t n) const { return copy_out(addr, out, n); }

bool Executor::write_memory(uint32_t addr, const void* in, size_t n)
{
    uint32_t off;
    uint8_t* mem = nullptr;
    if (within(map_.sram, addr, n, off)) mem = sram_;
    else if (flash_ && (within(map_.flash, addr, n, off) || within(map_.boot_alias, addr, n, off))) mem = flash_;
    else if (ccm_ && within(map_.ccm, addr, n, off)) mem = ccm_;
    if (!mem) return false;
    std::memcpy(mem + off, in, n);
    loop_target_ = ~0u;   // what an idle loop reads may have changed
    if (mem == flash_) {   // both views of the flash
        invalidate_code(map_.flash.base + off, n);
        invalidate_code(map_.boot_alias.base + off, n);
    } else if (mem == sram_) {
        invalidate_code(addr, n);
    }
    return true;
}

// ---- registers and modes ---------------------------------------------------------------------------------------

uint32_t Executor::msp() const { return psp_active() ? other_sp_ : r_[kSp]; }
uint32_t Executor::psp() const { return psp_active() ? r_[kSp] : other_sp_; }
void Executor::set_msp(uint32_t v) { (psp_active() ? other_sp_ : r_[kSp]) = v; }
void Executor::set_psp(uint32_t v) { (psp_active() ? r_[kSp] : other_sp_) = v; }

void Executor::set_mode(uint32_t ipsr, uint32_t control)
{
    const uint32_t m = msp(), p = psp();
    ipsr_ = ipsr & 0x1FF;
    control_ = control & 7;
    if (psp_active()) {
        r_[kSp] = p;
        other_sp_ = m;
    } else {
        r_[kSp] = m;
        other_sp_ = p;
    }
    update_fp_ready();
}

void Executor::set_r(unsigned n, uint32_t v)
{
    loop_target_ = ~0u;
    if (n == kPc) set_pc(v);
    else if (n < 16) r_[n] = v;
}

void Executor::set_pc(uint32_t pc)
{
    pc_ = pc & ~1u;
    t_ = pc & 1u;
    fetched_line_ = ~0u;
    prev_load_ = 0;
}

uint32_t Executor::apsr() const
{
    return (n_ & 0x8000'0000u) | (uint32_t{zf()} << 30) | (uint32_t{c_} << 29) | (uint32_t{v_} << 28) |
           (uint32_t{q_} << 27) | (uint32_t{ge_} << 16);
}

uint32_t Executor::xpsr() const
{
    return apsr() | (static_cast<uint32_t>(it_ & 3u) << 25) | (uint32_t{t_} << 24) | (static_cast<uint32_t>(it_ >> 2) << 10) | ipsr_;
}

void Executor::set_xpsr(uint32_t v)
{
    set_nz(v >> 31, (v >> 30) & 1);
    c_ = (v >> 29) & 1;
    v_ = (v >> 28) & 1;
    q_ = (v >> 27) & 1;
    ge_ = static_cast<uint8_t>((v >> 16) & 0xF);
    it_ = static_cast<uint8_t>(((v >> 25) & 3) | ((v >> 8) & 0xFC));
    t_ = (v >> 24) & 1;
    set_mode(v & 0x1FF, control_);
}

void Executor::set_fpscr(uint32_t v) { fpscr_ = v & kFpscrWritable; }

uint32_t Executor::reg(Reg r) const
{
    const auto k = static_cast<unsigned>(r);
    if (k <= 15) return this->r(k);
    if (r >= Reg::S0 && r <= Reg::S31) return s_[k - static_cast<unsigned>(Reg::S0)];
    switch (r) {
    case Reg::XPSR: return xpsr();
    case Reg::MSP: return msp();
    case Reg::PSP: return psp();
    case Reg::PRIMASK: return primask_;
    case Reg::BASEPRI: return basepri_;
    case Reg::FAULTMASK: return faultmask_;
    case Reg::CONTROL: return control_;
    case Reg::FPSCR: return fpscr_;
    default: return 0;
    }
}

void Executor::set_reg(Reg r, uint32_t v)
{
    loop_target_ = ~0u;
    const auto k = static_cast<unsigned>(r);
    if (k <= 15) return set_r(k, v);
    if (r >= Reg::S0 && r <= Reg::S31) {
        s_[k - static_cast<unsigned>(Reg::S0)] = v;
        return;
    }
    switch (r) {
    case Reg::XPSR: set_xpsr(v); break;
    case Reg::MSP: set_msp(v & ~3u); break;
    case Reg::PSP: set_psp(v & ~3u); break;
    case Reg::PRIMASK: primask_ = v & 1; break;
    case Reg::BASEPRI: basepri_ = static_cast<uint8_t>(v & sys_.priority_mask); break;
    case Reg::FAULTMASK: faultmask_ = v & 1; break;
    case Reg::CONTROL: set_mode(ipsr_, v); break;
    case Reg::FPSCR: set_fpscr(v); break;
    default: break;
    }
}

// ---- FP access ---------------------------------------------------------------------------------------------------

void Executor::system_changed() { update_fp_ready(); }

bool Executor::fp_access() const
{
    const unsigned cp10 = (sys_.cpacr >> 20) & 3, cp11 = (sys_.cpacr >> 22) & 3;
    auto ok = [&](unsigned f) { return f == 3 || (f == 1 && privileged()); };
    return ok(cp10) && ok(cp11);
}

void Executor::update_fp_ready()
{
    fp_ready_ = fp_access() && !(sys_.fpccr & kFpccrLspact) &&
                ((control_ & kControlFpca) || !(sys_.fpccr & kFpccrAspen));
}

// ExecuteFPCheck: NOCP, then the deferred push of the interrupted context's FP registers, then a new FP
// context starts with FPSCR as FPDSCR gives it (its modes; flags and NZCV clear).
bool Executor::fp_check()
{
    if (!fp_access()) {
        raise(FaultKind::NoCp);
        return false;
    }
    if (sys_.fpccr & kFpccrLspact) {
        uint32_t w[17];
        std::copy(s_.begin(), s_.begin() + 16, w);
        w[16] = fpscr_;
        if (!push_words(sys_.fpcar, w, 17)) {
            raise(FaultKind::LazyStacking, sys_.fpcar, true, 4);
            return false;
        }
        sys_.fpccr &= ~kFpccrLspact;
        ++lazy_pushes_;
        cycles_ += fp_push_cycles_;
    }
    if ((sys_.fpccr & kFpccrAspen) && !(control_ & kControlFpca)) {
        fpscr_ = sys_.fpdscr & kFpscrDefaults;   // FPDSCR is what FPSCR becomes in a new FP context
        control_ |= kControlFpca;
    }
    update_fp_ready();
    return true;
}

// ---- exception entry and return ----------------------------------------------------------------------------------

inline bool Executor::push_words(uint32_t addr, const uint32_t* w, unsigned n)
{
    if (idle_watch_) idle_store(addr, 4u * n);
    uint32_t off;
    if (within(map_.sram, addr, 4u * n, off)) {
        std::memcpy(sram_ + off, w, 4u * n);
        if (sram_code_at(off, 4 * n)) invalidate_code(addr, 4u * n);
        return true;
    }
    if (ccm_ && within(map_.ccm, addr, 4u * n, off)) {
        std::memcpy(ccm_ + off, w, 4u * n);
        return true;
    }
    return false;
}

inline bool Executor::pop_words(uint32_t addr, uint32_t* w, unsigned n) { return copy_out(addr, w, 4u * n); }

Executor::Entry Executor::enter_exception(unsigned n, uint32_t vtor) { return enter_exception(n, vtor, pc_); }

Executor::Entry Executor::enter_exception(unsigned n, uint32_t vtor, uint32_t return_address)
{
    loop_target_ = ~0u;   // a pass of an idle loop spans no handler
    const bool fpca = control_ & kControlFpca;
    const bool thread = ipsr_ == 0;
    const bool on_psp = psp_active();
    const bool force = sys_.ccr & kCcrStkalign;
    const uint32_t frame = fpca ? 0x68 : 0x20;
    const uint32_t sp0 = r_[kSp];
    const bool padded = force && (sp0 & 4);
    const uint32_t sp = (sp0 - frame) & (force ? ~7u : ~3u);

    const uint32_t psr = (xpsr() & ~(1u << 9)) | (padded ? 1u << 9 : 0u);
    const uint32_t words[8] = {r_[0], r_[1], r_[2], r_[3], r_[12], r_[kLr], return_address & ~1u, psr};
    bool ok = push_words(sp, words, 8);
    entry_fp_stacked_ = entry_fp_lazy_ = false;
    if (fpca) {
        if (sys_.fpccr & kFpccrLspen) {   // space reserved; the registers go there on the handler's first FP use
            sys_.fpcar = sp + 0x20;
            sys_.fpccr = (sys_.fpccr & ~(kFpccrUser | kFpccrThread)) | kFpccrLspact | kFpccrHfrdy |
                         (privileged() ? 0 : kFpccrUser) | (thread ? kFpccrThread : 0);
            entry_fp_lazy_ = true;
        } else {
            uint32_t fp[18] = {};
            std::copy(s_.begin(), s_.begin() + 16, fp);
            fp[16] = fpscr_;
            ok = push_words(sp + 0x20, fp, 18) && ok;
            entry_fp_stacked_ = true;
        }
    }
    r_[kSp] = sp;   // the stack the frame went to is the active one
    uint32_t exc_return = thread ? (on_psp ? 0xFFFF'FFFDu : 0xFFFF'FFF9u) : 0xFFFF'FFF1u;
    if (fpca) exc_return &= ~0x10u;
    r_[kLr] = exc_return;
    set_mode(n, control_ & ~(kControlSpsel | kControlFpca));   // Handler mode, MSP, no FP context yet
    return take_vector(n, vtor, ok);
}

Executor::Entry Executor::take_vector(unsigned n, uint32_t vtor, bool stacked)
{
    uint32_t vector = 0;
    const bool vec_ok = copy_out(vtor + 4 * n, &vector, 4);
    pc_ = vector & ~1u;
    t_ = vector & 1u;
    it_ = 0;
    excl_open_ = false;
    fetched_line_ = ~0u;
    prev_load_ = 0;
    if (!stacked) return Entry::StackFault;
    return vec_ok ? Entry::Ok : Entry::VectorFault;
}

Executor::Entry Executor::retarget(unsigned n, uint32_t vtor)
{
    set_mode(n, control_);
    return take_vector(n, vtor, true);
}

Executor::Entry Executor::tail_chain(unsigned n, uint32_t vtor)
{
    r_[kLr] = exc_return_;
    set_mode(n, control_ & ~kControlFpca);
    entry_fp_stacked_ = entry_fp_lazy_ = false;
    return take_vector(n, vtor, true);
}

bool Executor::exception_return(uint32_t exc_return)
{
    loop_target_ = ~0u;
    const bool to_thread = exc_return & 8;
    const bool to_psp = to_thread && (exc_return & 4);
    const bool fp_frame = !(exc_return & 0x10);
    const bool force = sys_.ccr & kCcrStkalign;
    const uint32_t frameptr = to_psp ? psp() : msp();
    uint32_t w[8 + 18];
    bool ok = pop_words(frameptr, w, 8);
    return_fp_restored_ = false;
    if (fp_frame) {
        if (sys_.fpccr & kFpccrLspact) {
            sys_.fpccr &= ~kFpccrLspact;   // never pushed: the registers still hold the interrupted context
        } else if (pop_words(frameptr + 0x20, w + 8, 17)) {
            std::copy(w + 8, w + 24, s_.begin());
            fpscr_ = w[24] & kFpscrWritable;
            return_fp_restored_ = true;
        } else {
            ok = false;
        }
    }
    if (!ok) return false;
    const uint32_t psr = w[7];
    const uint32_t sp = (frameptr + (fp_frame ? 0x68u : 0x20u)) | ((force && (psr & (1u << 9))) ? 4u : 0u);
    r_[0] = w[0];
    r_[1] = w[1];
    r_[2] = w[2];
    r_[3] = w[3];
    r_[12] = w[4];
    r_[kLr] = w[5];
    if (to_psp) set_psp(sp);
    else set_msp(sp);
    uint32_t control = control_ & ~(kControlSpsel | kControlFpca);
    if (to_psp) control |= kControlSpsel;
    if (fp_frame) control |= kControlFpca;
    set_nz(psr >> 31, (psr >> 30) & 1);
    c_ = (psr >> 29) & 1;
    v_ = (psr >> 28) & 1;
    q_ = (psr >> 27) & 1;
    ge_ = static_cast<uint8_t>((psr >> 16) & 0xF);
    it_ = static_cast<uint8_t>(((psr >> 25) & 3) | ((psr >> 8) & 0xFC));
    t_ = (psr >> 24) & 1;
    set_mode(to_thread ? 0 : (psr & 0x1FF), control);
    pc_ = w[6] & ~1u;
    event_ = true;
    excl_open_ = false;
    fetched_line_ = ~0u;
    prev_load_ = 0;
    return true;
}

}  // namespace ksim::thumb

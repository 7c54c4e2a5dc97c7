#pragma once
// One Thumb-2 instruction of ARMv7E-M with FPv4-SP-D16, decoded once: what it does (an operation and its
// operands) and what it costs (the Cortex-M4 issue cycles under zero wait states, see timing.h).
#include <cstdint>

namespace ksim::thumb {

// Every operation the decoder produces. The last three are the ways an encoding does not execute:
// architecturally UNDEFINED, UNPREDICTABLE (we refuse it rather than guess), or valid but not implemented
// by the board. All three raise UNDEFINSTR; the report tells them apart.
#define KSIM_THUMB_OPS(X)                                                                                              \
    /* data processing: op2 an immediate (I) or a register shifted by an immediate (R) */                            \
    X(AND_I, "and") X(AND_R, "and") X(EOR_I, "eor") X(EOR_R, "eor") X(ORR_I, "orr") X(ORR_R, "orr")                  \
    X(ORN_I, "orn") X(ORN_R, "orn") X(BIC_I, "bic") X(BIC_R, "bic") X(MOV_I, "mov") X(MOV_R, "mov")                  \
    X(MVN_I, "mvn") X(MVN_R, "mvn") X(ADD_I, "add") X(ADD_R, "add") X(ADC_I, "adc") X(ADC_R, "adc")                  \
    X(SUB_I, "sub") X(SUB_R, "sub") X(SBC_I, "sbc") X(SBC_R, "sbc") X(RSB_I, "rsb") X(RSB_R, "rsb")                  \
    X(TST_I, "tst") X(TST_R, "tst") X(TEQ_I, "teq") X(TEQ_R, "teq") X(CMP_I, "cmp") X(CMP_R, "cmp")                  \
    X(CMN_I, "cmn") X(CMN_R, "cmn")                                                                                  \
    X(SHIFT_REG, "lsl/lsr/asr/ror") /* shift by a register */                                                        \
    X(ADD_PC, "add pc") X(MOV_PC, "mov pc") /* 16-bit forms that write the PC */                                     \
    X(MOVT, "movt")                                                                                                  \
    /* multiply, divide */                                                                                           \
    X(MUL, "mul") X(MLA, "mla") X(MLS, "mls") X(SMULL, "smull") X(UMULL, "umull") X(SMLAL, "smlal")                  \
    X(UMLAL, "umlal") X(UMAAL, "umaal") X(SDIV, "sdiv") X(UDIV, "udiv")                                              \
    X(SMLA_XY, "smla<x><y>") X(SMLAW_Y, "smlaw<y>") X(SMLAD, "smlad") X(SMLSD, "smlsd") X(SMMLA, "smmla")            \
    X(SMMLS, "smmls") X(SMLAL_XY, "smlal<x><y>") X(SMLALD, "smlald") X(SMLSLD, "smlsld") X(USADA8, "usada8")         \
    /* saturation, bit fields, extension, reversal, packing, SIMD */                                                 \
    X(SSAT, "ssat") X(USAT, "usat") X(SSAT16, "ssat16") X(USAT16, "usat16") X(QADD, "qadd") X(QSUB, "qsub")          \
    X(QDADD, "qdadd") X(QDSUB, "qdsub") X(BFI, "bfi") X(BFC, "bfc") X(SBFX, "sbfx") X(UBFX, "ubfx")                  \
    X(SXTB, "sxtab") X(SXTH, "sxtah") X(UXTB, "uxtab") X(UXTH, "uxtah") X(SXTB16, "sxtab16") X(UXTB16, "uxtab16")    \
    X(CLZ, "clz") X(RBIT, "rbit") X(REV, "rev") X(REV16, "rev16") X(REVSH, "revsh") X(PKH, "pkhbt/pkhtb")            \
    X(SEL, "sel") X(PARALLEL, "parallel add/sub")                                                                    \
    /* loads and stores */                                                                                           \
    X(LDR, "ldr") X(LDRB, "ldrb") X(LDRSB, "ldrsb") X(LDRH, "ldrh") X(LDRSH, "ldrsh") X(LDR_PC, "ldr pc")            \
    X(STR, "str") X(STRB, "strb") X(STRH, "strh") X(LDRD, "ldrd") X(STRD, "strd")                                    \
    X(LDREX, "ldrex") X(LDREXB, "ldrexb") X(LDREXH, "ldrexh") X(STREX, "strex") X(STREXB, "strexb")                  \
    X(STREXH, "strexh") X(CLREX, "clrex")                                                                            \
    X(LDM, "ldm") X(LDMDB, "ldmdb") X(STM, "stm") X(STMDB, "stmdb") X(PLD, "pld/pli")                                \
    /* branches */                                                                                                   \
    X(B, "b") X(BCOND, "b<c>") X(BL, "bl") X(BX, "bx") X(BLX, "blx") X(CBZ, "cbz") X(CBNZ, "cbnz")                   \
    X(TBB, "tbb") X(TBH, "tbh")                                                                                      \
    /* system */                                                                                                     \
    X(IT, "it") X(NOP, "nop") X(WFI, "wfi") X(WFE, "wfe") X(SEV, "sev") X(BARRIER, "dmb/dsb") X(ISB, "isb")          \
    X(MRS, "mrs") X(MSR, "msr") X(CPS, "cps") X(SVC, "svc") X(BKPT, "bkpt") X(UDF, "udf")                            \
    X(NOCP, "coprocessor") /* a coprocessor other than CP10/CP11: there is none on this core */                      \
    /* floating point (single precision) */                                                                          \
    X(VADD, "vadd.f32") X(VSUB, "vsub.f32") X(VMUL, "vmul.f32") X(VNMUL, "vnmul.f32") X(VDIV, "vdiv.f32")            \
    X(VSQRT, "vsqrt.f32") X(VABS, "vabs.f32") X(VNEG, "vneg.f32") X(VMOV_S, "vmov.f32") X(VMOV_IMM, "vmov.f32 #")    \
    X(VMLA, "vmla.f32") X(VMLS, "vmls.f32") X(VNMLA, "vnmla.f32") X(VNMLS, "vnmls.f32") X(VFMA, "vfma.f32")          \
    X(VFMS, "vfms.f32") X(VFNMA, "vfnma.f32") X(VFNMS, "vfnms.f32") X(VCMP, "vcmp.f32") X(VCVT_F2I, "vcvt int")       \
    X(VCVT_I2F, "vcvt.f32 int") X(VCVT_F2X, "vcvt fixed") X(VCVT_X2F, "vcvt.f32 fixed") X(VCVT_F2H, "vcvtb/t.f16")   \
    X(VCVT_H2F, "vcvtb/t.f32.f16") X(VMOV_RS, "vmov r,s") X(VMOV_SR, "vmov s,r") X(VMOV_RRSS, "vmov r,r,s,s")        \
    X(VMOV_SSRR, "vmov s,s,r,r") X(VMOV_RRD, "vmov r,r,d") X(VMOV_DRR, "vmov d,r,r") X(VMOV_RX, "vmov r,d[x]")       \
    X(VMOV_XR, "vmov d[x],r") X(VMRS, "vmrs") X(VMSR, "vmsr") X(VLDR, "vldr") X(VSTR, "vstr") X(VLDM, "vldm")        \
    X(VSTM, "vstm")                                                                                                  \
    /* encodings that do not execute */                                                                              \
    X(UNDEFINED, "undefined") X(UNPREDICTABLE, "unpredictable") X(UNIMPLEMENTED, "not implemented by the board")

enum class Op : uint8_t {
#define KSIM_X(name, text) name,
    KSIM_THUMB_OPS(KSIM_X)
#undef KSIM_X
        Count
};

const char* op_name(Op op);

enum class Shift : uint8_t { LSL, LSR, ASR, ROR, RRX };

// How an instruction sets the flags.
enum class SetFlags : uint8_t {
    No,
    Yes,
    OutsideIt,   // 16-bit data processing: only when not inside an IT block
};

// Classification bits (Insn::flags).
enum InsnFlag : uint16_t {
    kBranch = 1u << 0,        // may transfer control (taken costs Insn::taken more)
    kStore = 1u << 1,         // writes memory
    kLoad = 1u << 2,          // reads memory (data)
    kLiteral = 1u << 3,       // reads data PC-relative: from the code (literal pool, TBB/TBH table)
    kWfi = 1u << 4,           // WFI or WFE
    kFp = 1u << 5,            // an FP instruction (CP10/CP11): checked against CPACR
    kDataDependent = 1u << 6, // SDIV/UDIV: cycles depend on the operands
    kLoadSingle = 1u << 7,    // LDR/LDRB/LDRH/LDRSB/LDRSH (register result): can be pipelined into the next
    kLsSingle = 1u << 8,      // load or store single: can pipeline after a load single
    kWriteback = 1u << 9,     // addressing with base update
    kIndex = 1u << 10,        // addressing: offset applied before the access (P)
    kAdd = 1u << 11,          // addressing: offset added (U)
    kNoExec = 1u << 12,       // UNDEFINED, UNPREDICTABLE, not implemented
    kMaskChange = 1u << 13,   // may change PRIMASK/FAULTMASK/BASEPRI/CONTROL: re-evaluate interrupts after it
};

class Executor;
struct Insn;
using Handler = void (*)(Executor&, const Insn&);

inline constexpr uint8_t kNoReg = 0xFF;
inline constexpr uint8_t kFetchFlash = 1;        // fetched from flash: pays its wait states per new line
inline constexpr uint8_t kFetchCrossesLine = 2;  // its bytes reach into the next flash line

struct Insn {
    Handler exec = nullptr;   // filled in by the executor's decoded-instruction cache
    Handler fast = nullptr;   // the same outside IT blocks (where runs execute): flags set by "outside IT" forms
    uint32_t imm = 0;         // immediate, offset, branch target or literal address, as the operation needs
    Op op = Op::UNDEFINED;
    uint8_t size = 2;         // bytes: 2 or 4
    uint8_t d = 0, n = 0, m = 0, a = 0;   // registers (a: accumulator, Rt2, RdHi, second transfer register)
    Shift shift = Shift::LSL;
    uint8_t amount = 0;       // shift amount; lsb (bit fields); rotation (extends); saturation bit position
    uint8_t width = 0;        // bit-field width; saturate-to; FP: register count, esize, frac bits, ...; LDM/STM:
                              // the register count (filled in by the executor)
    SetFlags s = SetFlags::No;
    uint8_t cond = 0xE;       // condition of B<cond> and IT's first condition; 0xE otherwise
    uint8_t sub = 0;          // operation variant (see decode.cpp: carry of modified immediates, x/y halves, ...)
    uint16_t list = 0;        // register list (LDM/STM/PUSH/POP)
    uint16_t flags = 0;       // InsnFlag bits
    // Timing, zero wait states, per the Cortex-M4 TRM (see timing.h for the documented choices).
    uint8_t cycles = 1;       // issue cycles when not taken
    uint8_t taken = 0;        // extra cycles when it transfers control (pipeline refill)
    uint8_t load_rt = kNoReg; // the register a pipelinable load single writes
    uint8_t accesses = 0;     // loads and stores that can reach a device (base neither SP nor PC)
    uint16_t addr_regs = 0;   // registers the address of a load/store single is formed from
    uint8_t fetch = 0;        // filled in by the executor: kFetchFlash, kFetchCrossesLine
    uint32_t addr = 0;        // filled in by the executor: where the instruction is
    // Filled in by the executor when it plans the run of straight-line instructions that starts here or goes
    // through here: what the instruction costs after the one before it in memory (the new flash lines of its
    // fetch, its issue cycles with the load pipelining against that one), and for a run that starts here, its
    // length and a bound of what its other instructions take (see Executor::plan_run). A run goes through
    // conditional branches not taken.
    uint8_t ft_pre = 0;
    uint8_t ft_post = 0;
    uint8_t run_len = 0;      // 0: no run planned here (else its length, at most 255)
    uint16_t seg_len = 0;     // plain instructions from this one on in memory, up to the end of the runs through it
    uint32_t seg_cost = 0;    // what those after this one cost
    bool seg_fp = false;      // some of them are FP instructions
    uint32_t run_bound = 0;   // up to its first conditional branch (or its end)
    uint32_t after_bound = 0; // a conditional branch in a run: the bound of what follows it up to the next one
    uint32_t run_epoch = 0;   // the version of the code and the flash timing the run was planned for
    uint8_t stride = 0;       // bytes from this slot to the next instruction's
    uint8_t br_pre = 0, br_post = 0;   // the run's first instruction entered by a taken branch
    bool plain = false;       // works on registers alone (see exec.cpp)
    const Insn* run_last = nullptr;     // the run's last instruction
    mutable const Insn* branch_to = nullptr;   // a branch: where it went when last taken

    bool is(InsnFlag f) const { return (flags & f) != 0; }
    bool executes() const { return !is(kNoExec); }
};

// Decodes the instruction whose first halfword is `hw1` and second (used only for 32-bit encodings)
// `hw2`, at address `addr` (PC-relative targets are resolved). Never fails: an encoding that does not
// execute comes back as one of UNDEFINED, UNPREDICTABLE or UNIMPLEMENTED.
Insn decode(uint32_t addr, uint16_t hw1, uint16_t hw2);

// True if `hw1` is the first halfword of a 32-bit encoding.
constexpr bool is_32bit(uint16_t hw1) { return (hw1 >> 11) >= 0b11101; }

}  // namespace ksim::thumb

#include "image/unwind.h"

namespace ksim {

namespace {

constexpr unsigned kSp = 13, kLr = 14, kPc = 15;

bool is_exc_return(uint32_t v) { return (v & 0xFF00'0000u) == 0xFF00'0000u; }

// The caller's registers by the call-frame rules at `frame`; nullopt where the rules or memory fail.
std::optional<CoreRegisters> caller_of(const ElfImage& image, const StackFrame& frame, const CoreRegisters& regs,
                                       const ReadWord& read)
{
    const auto cf = image.frame_at(frame.lookup_pc());
    if (!cf) return std::nullopt;
    const uint32_t cfa = regs.r[cf->cfa_reg] + static_cast<uint32_t>(cf->cfa_offset);
    CoreRegisters caller = regs;
    for (unsigned i = 0; i < kPc; ++i) {
        const RegisterRule& rule = cf->core[i];
        switch (rule.kind) {
        case RegisterRule::Kind::SameValue: break;
        case RegisterRule::Kind::AtCfa: {
            const auto v = read(cfa + static_cast<uint32_t>(rule.offset));
            if (!v) return std::nullopt;
            caller.r[i] = *v;
            break;
        }
        case RegisterRule::Kind::ValueCfa: caller.r[i] = cfa + static_cast<uint32_t>(rule.offset); break;
        case RegisterRule::Kind::InRegister: caller.r[i] = regs.r[rule.reg]; break;
        case RegisterRule::Kind::Undefined:
        case RegisterRule::Kind::Expression:
            if (i == cf->return_reg) return std::nullopt;
            caller.r[i] = 0;
            break;
        }
    }
    // The CFA is the caller's stack pointer at the call, whatever the rule for sp says.
    caller.r[kSp] = cfa;
    caller.r[kPc] = caller.r[cf->return_reg];
    return caller;
}

// The interrupted context from the frame the core stacked on exception entry.
std::optional<CoreRegisters> unstack(const CoreRegisters& regs, uint32_t exc_return, const ReadWord& read)
{
    CoreRegisters out = regs;
    const bool process = (exc_return & 0x4u) != 0;
    const uint32_t sp = process ? regs.psp : regs.r[kSp];
    static constexpr unsigned kStacked[] = {0, 1, 2, 3, 12, kLr, kPc};
    for (unsigned i = 0; i < 7; ++i) {
        const auto v = read(sp + 4 * i);
        if (!v) return std::nullopt;
        out.r[kStacked[i]] = *v;
    }
    const auto xpsr = read(sp + 28);
    if (!xpsr) return std::nullopt;
    uint32_t size = (exc_return & 0x10u) != 0 ? 0x20u : 0x68u;   // basic frame, or with S0-S15 and FPSCR
    if ((*xpsr & (1u << 9)) != 0) size += 4;                      // the core aligned the frame to 8 bytes
    const uint32_t outer = sp + size;
    if (process) out.psp = outer;
    else out.msp = outer;
    out.r[kSp] = outer;
    return out;
}

}  // namespace

std::vector<StackFrame> backtrace(const ElfImage& image, const CoreRegisters& regs, const ReadWord& read,
                                  std::size_t max_frames)
{
    std::vector<StackFrame> frames;
    CoreRegisters cur = regs;
    StackFrame f{cur.r[kPc] & ~1u, cur.r[kSp], true, false};
    while (frames.size() < max_frames) {
        frames.push_back(f);
        auto caller = caller_of(image, f, cur, read);
        if (!caller) break;
        StackFrame next{caller->r[kPc] & ~1u, caller->r[kSp], false, false};
        if (is_exc_return(caller->r[kPc])) {
            caller = unstack(*caller, caller->r[kPc], read);
            if (!caller) break;
            next = {caller->r[kPc] & ~1u, caller->r[kSp], true, true};
        }
        // Outwards only: a frame whose stack does not move would repeat for ever.
        if (next.pc == 0 || next.sp < f.sp || (next.sp == f.sp && next.pc == f.pc)) break;
        cur = *caller;
        f = next;
    }
    return frames;
}

}  // namespace ksim

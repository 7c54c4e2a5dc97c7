#pragma once
// Walks the call stack of a stopped core: call frames by the image's call-frame rules, exception frames
// by the hardware's stacking (EXC_RETURN in the return address), from the innermost frame outwards.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "image/elf.h"

namespace ksim {

struct CoreRegisters {
    std::array<uint32_t, 16> r{};   // r0..r12, sp, lr, pc
    uint32_t msp = 0, psp = 0;      // the two stack pointers (sp is one of them)
};

struct StackFrame {
    uint32_t pc = 0;           // where the frame executes: the next instruction (innermost, or interrupted)
                               // or the return address (a caller)
    uint32_t sp = 0;           // the frame's stack pointer at that point
    bool exact = false;        // pc is the instruction itself, not a return address after a call
    bool interrupted = false;  // an exception entry stopped this frame: the frame before it is a handler
    // The address to name the frame by (function, line): a return address points past the call.
    uint32_t lookup_pc() const { return exact ? pc : pc - 1; }
};

// Memory as the unwinder may read it: a word, or nothing where no memory is.
using ReadWord = std::function<std::optional<uint32_t>(uint32_t addr)>;

// The frames from `regs` outwards, at most `max_frames`; it stops where the rules end (no call-frame
// information, an undefined return address), where memory cannot be read, or where the stack would not
// move outwards.
std::vector<StackFrame> backtrace(const ElfImage& image, const CoreRegisters& regs, const ReadWord& read,
                                  std::size_t max_frames = 64);

}  // namespace ksim

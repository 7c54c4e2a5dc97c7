#pragma once
// Our executor (core/thumb) on this board's core: its memories, the implemented priority bits, and the SCS
// registers it obeys. The Thumb engine and the lockstep pair's follower wire theirs the same way.
#include <cstdint>

#include "core/cpu_base.h"
#include "core/scs.h"
#include "core/thumb/exec.h"

namespace ksim {

// The executor over `mem` as `map` lays it out; `flash_timing` null: no wait states.
inline thumb::Executor::Config executor_config(const MemoryMap& map, CoreMemory& mem, thumb::DeviceBus* devices,
                                               const FlashTiming* flash_timing)
{
    thumb::Executor::Config c;
    c.map = map;
    c.flash = mem.flash.data();
    c.sram = mem.sram.data();
    c.ccm = mem.ccm.data();
    c.devices = devices;
    c.flash_timing = flash_timing;
    return c;
}

// BASEPRI keeps the implemented priority bits only.
inline constexpr uint8_t kBasepriMask = static_cast<uint8_t>(0xFFu << (8 - kPriorityBits));

// FPCCR bits the core keeps itself (LSPACT, USER, THREAD, HFRDY, MMRDY, BFRDY, MONRDY).
inline constexpr uint32_t kFpccrCoreBits = 0x17B;

// CPACR, CCR and FPCCR as the SCS holds them take effect in the executor (at its next instruction).
inline void sync_system_control(thumb::Executor& x, const Scs& scs)
{
    thumb::SystemControl& s = x.system();
    s.cpacr = scs.cpacr();
    s.ccr = scs.ccr();
    s.fpccr = (scs.fpccr() & ~kFpccrCoreBits) | (s.fpccr & kFpccrCoreBits);
    x.system_changed();
}

}  // namespace ksim

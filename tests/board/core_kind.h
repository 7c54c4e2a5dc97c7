#pragma once
// Which core the board tests run on (KSIM_CORE: the board's own by default, Unicorn or the two in lockstep).
#include "core/cpu.h"

namespace ktest {

// The board's own core: what snapshots and reverse debugging need.
inline bool our_core() { return ksim::default_core_kind() == ksim::CoreKind::Fast; }

}  // namespace ktest

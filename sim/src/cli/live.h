#pragma once
// --live: the board at wall-clock pace in a terminal, the display redrawn in place, keys acting on the board.
#include "cli/options.h"
#include "run/session.h"

namespace ksim {

// Exit status: 0 quit by the user (or --time reached), 1 the firmware faulted, 2 no terminal.
int run_live(const Options& opt, const ElfImage& image, const Session::Config& cfg);

}  // namespace ksim

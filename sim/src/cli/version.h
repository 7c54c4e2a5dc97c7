#pragma once

#include <string_view>

namespace ksim {

// "kestrel-sim 0.9.0 (commit 67f0f00)": the project's version and the commit the build was made from
// ("unknown" outside a git checkout). Defined in the source file the build generates for kestrel-sim alone,
// so that a new commit recompiles that one small file and the firmware image never holds it.
std::string_view version_line();

}  // namespace ksim

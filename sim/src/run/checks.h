#pragma once
// Kinds of trouble a run can be failed on (--fail-on, a scenario's expect-no-violations): what the board
// noticed, counted from the display, the diagnostics sink, the converters, the timers and the ports.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "run/session.h"

namespace ksim {

struct CheckKind {
    std::string_view name;
    std::string_view what;   // for --help and messages
};
// violations, unmodelled, clock-off, overrun, timer-gaps, contention and the diagnostics' own kinds.
const std::vector<CheckKind>& check_kinds();
bool is_check_kind(std::string_view name);

struct Finding {
    std::string kind;
    uint64_t count;
    std::string first;   // one line about the first occurrence
};

// Findings of the given kinds so far, in the order given; kinds with nothing found are left out.
std::vector<Finding> findings(const Session& session, const std::vector<std::string>& kinds);
// What expect-no-violations checks: display timing, unmodelled and clock-off accesses, timer gaps, a fault.
const std::vector<std::string>& no_violation_kinds();

}  // namespace ksim

#pragma once
// Every kind of entry the report's `diagnostics` can hold, in one table: --help lists it, and the report's
// schema (docs/report.schema.json) and docs/report.md explain the same kinds in the same words (a test holds
// the three together and finds every kind the models report in it).
#include <span>
#include <string_view>

namespace ksim {

struct DiagnosticKind {
    std::string_view name;      // the entry's `kind`
    std::string_view source;    // the entry's `source`: the blocks or parts that report it
    std::string_view meaning;   // one line of at most 88 characters (one line of --help)
};

std::span<const DiagnosticKind> diagnostic_kinds();
const DiagnosticKind* find_diagnostic_kind(std::string_view name);

}  // namespace ksim

#pragma once
// Text from outside (paths, file contents, option values) inside a one-line message.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace ksim {

// `s` with printable ASCII as it is and anything else (control bytes, bytes above 0x7E, a quote or a
// backslash) as a C escape, cut after `max` input bytes with "..." appended.
std::string escape(std::string_view s, std::size_t max = 80);
// The same in single quotes ("..." after the closing quote when cut).
std::string quote(std::string_view s, std::size_t max = 80);

// The one number syntax of the command line and the input files, strict: the whole text, no blanks.
// Decimal: [-]DIGITS[.DIGITS][(e|E)[+|-]DIGITS] (or [-].DIGITS...), finite; tiny values may round to 0.
std::optional<double> parse_decimal(std::string_view s);
// Unsigned integer: decimal DIGITS, or with `hex` also 0xHEX / 0XHEX; at most `max`.
std::optional<uint64_t> parse_unsigned(std::string_view s, uint64_t max, bool hex = false);

// Infinity, as the input files and the command table spell it (".inf").
inline constexpr double kInf = std::numeric_limits<double>::infinity();
// The infinities and NaN as YAML and the command table write them: ".inf", "+.inf", "inf", "-.inf", "-inf",
// ".nan", "nan"; nullopt for anything else.
std::optional<double> parse_non_finite(std::string_view s);

// "0x%08X"
std::string hex32(uint32_t v);

}  // namespace ksim

/*
 * Makes arbitrary text printable for one-line messages and turns text into numbers under a strict
 * grammar. escape and quote share one escaping loop and differ in the quotes and in where the cut
 * mark goes. The two number parsers check the characters by hand first and then let
 * std::from_chars compute the value, so refused input comes back as nullopt and not as an
 * exception.
 */
#include "util/text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace ksim {

namespace {
// `max` counts input bytes, not output: a control byte grows to four characters. The cut is silent
// here; the callers append the "...".
std::string escaped(std::string_view s, std::size_t max)
{
    std::string out;
    const std::size_t n = s.size() < max ? s.size() : max;
    for (std::size_t i = 0; i < n; ++i) {
        // Without the unsigned cast a byte such as 0xE9 could be negative, and would print as
        // \xFFFFFFE9.
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '\'' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\t') {
            out += "\\t";
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02X", c);
            out += b;
        }
    }
    return out;
}
}  // namespace

std::string escape(std::string_view s, std::size_t max)
{
    std::string out = escaped(s, max);
    if (s.size() > max) out.append("...");
    return out;
}

std::string quote(std::string_view s, std::size_t max)
{
    std::string out(1, '\'');
    out.append(escaped(s, max));
    out.push_back('\'');
    if (s.size() > max) out.append("...");
    return out;
}

namespace {
bool digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

std::optional<double> parse_non_finite(std::string_view s)
{
    if (s == ".inf" || s == "+.inf" || s == "inf") return kInf;
    if (s == "-.inf" || s == "-inf") return -kInf;
    if (s == ".nan" || s == "nan") return std::numeric_limits<double>::quiet_NaN();
    return std::nullopt;
}

std::optional<double> parse_decimal(std::string_view s)
{
    // The grammar first: from_chars alone would take "inf", "nan" and hexadecimal-looking prefixes.
    std::size_t i = 0;
    if (i < s.size() && s[i] == '-') ++i;
    const std::size_t int_start = i;
    while (i < s.size() && digit(s[i])) ++i;
    // Digits on both sides of the point are counted together, so "5." and ".5" pass while "-" and
    // "." are refused.
    std::size_t mantissa_digits = i - int_start;
    if (i < s.size() && s[i] == '.') {
        const std::size_t frac_start = ++i;
        while (i < s.size() && digit(s[i])) ++i;
        mantissa_digits += i - frac_start;
    }
    if (mantissa_digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        const std::size_t exp_start = i;
        while (i < s.size() && digit(s[i])) ++i;
        if (i == exp_start) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    double v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    // Underflow is a number (a subnormal or 0); overflow is not.
    if (p != s.data() + s.size() || (ec != std::errc{} && ec != std::errc::result_out_of_range)) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves v alone then; strtod tells underflow (0) from overflow (infinity).
        const std::string text(s);
        // strtod needs a terminated string, which a string_view does not promise, hence the copy.
        // "1e-400" gives 0 and is kept; "1e400" gives infinity and is refused below.
        v = std::strtod(text.c_str(), nullptr);
    }
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<uint64_t> parse_unsigned(std::string_view s, uint64_t max, bool hex)
{
    int base = 10;
    if (hex && (s.starts_with("0x") || s.starts_with("0X"))) {
        base = 16;
        s.remove_prefix(2);
    }
    // Catches a bare "0x" too, since its prefix is already gone.
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (!(digit(c) || (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))))) return std::nullopt;
    uint64_t v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    // A value beyond 64 bits shows up in `ec`; one that fits but exceeds the caller's limit is
    // caught by the comparison with `max`.
    if (ec != std::errc{} || p != s.data() + s.size() || v > max) return std::nullopt;
    return v;
}

std::string hex32(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

}  // namespace ksim

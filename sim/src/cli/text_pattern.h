#pragma once
// An ECMAScript regular expression searched in a line of text (the scenarios' display matches). The pattern is
// checked as ECMAScript and matched by RE2 in time linear in the text, so no pattern can make a search
// backtrack for ever; what ECMAScript has and a linear-time matcher cannot do (back-references, look-around)
// is refused, as are the few escapes the two read differently. Text is matched byte by byte, as written.
// <regex> and RE2 are kept to text_pattern.cpp alone.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace ksim {

class TextPattern {
public:
    static constexpr std::size_t kMaxLength = 1000;   // bytes of pattern
    static constexpr int kMaxNesting = 32;            // groups inside groups

    TextPattern() = default;   // matches nothing
    // Throws std::invalid_argument with one line of reason for a bad, too long, too deeply nested or
    // unsupported expression.
    explicit TextPattern(std::string_view ecmascript);
    bool search(std::string_view text) const;
    // The compiled matcher's size in instructions (what its memory and compile time grow with); 0 when empty.
    std::size_t size() const;

private:
    struct Compiled;
    std::shared_ptr<const Compiled> re_;
};

}  // namespace ksim

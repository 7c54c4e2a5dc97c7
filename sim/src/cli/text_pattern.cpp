// GCC 12 reports a -Wmaybe-uninitialized false positive inside libstdc++'s std::function when <regex> is
// built with the sanitizers; it is silenced for the library's own lines only (this file includes nothing
// before <regex>, so those headers' lines lie inside the pragma). The code below keeps every warning.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <re2/re2.h>

#include <stdexcept>
#include <string>

#include "cli/text_pattern.h"
#include "util/text.h"

namespace ksim {

namespace {

[[noreturn]] void refuse(const std::string& why) { throw std::invalid_argument(why); }

constexpr int kMaxCount = 1000;   // of a {n,m} repetition

bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// One pass over the pattern before any library sees it: the nesting cap (the libraries' compilers recurse per
// group), and what RE2 cannot match or would read differently from ECMAScript.
void screen(std::string_view p)
{
    if (p.size() > TextPattern::kMaxLength)
        refuse(std::to_string(p.size()) + " characters; a pattern has at most " + std::to_string(TextPattern::kMaxLength));
    int depth = 0;
    bool in_class = false;
    for (std::size_t i = 0; i < p.size(); ++i) {
        const char c = p[i];
        if (c == '\\') {
            if (++i == p.size()) break;   // ECMAScript's own reason below
            const char e = p[i];
            if (!in_class && ((e >= '1' && e <= '9') || e == 'k')) refuse("back-references (\\" + std::string(1, e) + ") are not supported");
            // ECMAScript takes other letters as themselves (\A is 'A'), RE2 as anchors, quotes or classes.
            static constexpr std::string_view kEscapes = "dDwWsSbBfnrtvx";
            if (letter(e) && kEscapes.find(e) == std::string_view::npos)
                refuse("the escape \\" + std::string(1, e) + " is not supported (\\d \\D \\w \\W \\s \\S \\b \\B \\f \\n \\r \\t \\v \\xHH)");
            if (e == 'x' && i + 1 < p.size() && p[i + 1] == '{') refuse("\\x{...} is not ECMAScript (\\xHH)");
            if (in_class && e == 'b') refuse("\\b in a class is not supported (\\x08)");
            continue;
        }
        if (in_class) {
            if (c == ']') in_class = false;
            continue;
        }
        if (c == '[') {
            in_class = true;
            // ECMAScript's [] and [^] are an empty class and any character; RE2 reads a ']' there as itself.
            std::size_t j = i + 1;
            if (j < p.size() && p[j] == '^') ++j;
            if (j < p.size() && p[j] == ']') refuse("the empty class [] and [^] are not supported");
            i = j - 1;
        } else if (c == '(') {
            const std::string_view rest = p.substr(i + 1);
            if (rest.starts_with("?=") || rest.starts_with("?!") || rest.starts_with("?<=") || rest.starts_with("?<!"))
                refuse("look-around (" + std::string(rest.substr(0, rest[1] == '<' ? 3 : 2)).insert(0, "(") +
                       "...) is not supported");
            if (++depth > TextPattern::kMaxNesting)
                refuse("groups nested over " + std::to_string(TextPattern::kMaxNesting) + " deep");
        } else if (c == ')' && depth > 0) {
            --depth;
        } else if (c == '{') {
            // A count's digits are read into a long by std::regex, unchecked; RE2 takes at most 1000.
            for (std::size_t j = i + 1; j < p.size() && p[j] != '}'; ++j) {
                std::size_t k = j;
                while (k < p.size() && p[k] >= '0' && p[k] <= '9') ++k;
                if (k == j) continue;
                if (k - j > 4 || std::stoi(std::string(p.substr(j, k - j))) > kMaxCount)
                    refuse("the count " + std::string(p.substr(j, k - j), 0, 20) + " is over " + std::to_string(kMaxCount));
                j = k - 1;
            }
        }
    }
}

}  // namespace

struct TextPattern::Compiled {
    explicit Compiled(std::string_view p, const RE2::Options& o) : re(re2::StringPiece(p.data(), p.size()), o) {}
    RE2 re;
};

TextPattern::TextPattern(std::string_view ecmascript)
{
    screen(ecmascript);
    // The grammar is ECMAScript's: std::regex is its reference (within the caps above its compiler is safe).
    try {
        (void)std::regex(ecmascript.begin(), ecmascript.end(), std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
        refuse(e.what());
    }
    RE2::Options o;
    o.set_log_errors(false);
    o.set_encoding(RE2::Options::EncodingLatin1);   // bytes, as std::regex over char
    o.set_max_mem(1 << 20);
    auto c = std::make_shared<Compiled>(ecmascript, o);
    if (!c->re.ok()) refuse("not supported by the linear-time matcher: " + escape(c->re.error()));
    re_ = std::move(c);
}

std::size_t TextPattern::size() const { return re_ ? static_cast<std::size_t>(re_->re.ProgramSize()) : 0; }

bool TextPattern::search(std::string_view text) const
{
    return re_ && RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re_->re);
}

}  // namespace ksim

/*
 * Compiles shell patterns into a flat list of tokens and matches texts against them by character,
 * not by byte. decode_at turns UTF-8 into code points and gives each undecodable byte a number of
 * its own above the Unicode range, so arbitrary bytes can be matched and written back. compile
 * reads a pattern once into tokens, and match_run walks them with a single point of backtracking.
 * The free functions test, escape or unescape pattern text or translate it to a regular
 * expression; those that must recognise brackets share parse_bracket with compile, so they agree
 * on where a set ends.
 */
#include "shell/pattern.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <array>
#include <optional>

namespace tw {

namespace {

// One above the last code point, 0x10FFFF, so an invalid byte never equals a real character: byte
// 0xFF becomes 0x1100FF. Code that hands a character to utf8proc has to rule these values out
// first.
constexpr std::uint32_t kInvalidBase = 0x110000;

// Decodes one character at `i` and advances past it; an invalid byte is kInvalidBase + byte.
std::uint32_t decode_at(std::string_view s, std::size_t& i) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    // `len` stays 0 for a stray continuation byte or an impossible lead byte. `min` is the
    // smallest code point that needs this length, used below to refuse overlong forms.
    std::size_t len = 0;
    std::uint32_t cp = 0;
    std::uint32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    }
    // Each failure consumes a single byte, so decoding resumes at the very next one and a valid
    // character after a broken sequence is still found.
    if (len == 0 || i + len > s.size()) {
        ++i;
        return kInvalidBase + b0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return kInvalidBase + b0;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, values past the Unicode range and surrogates are invalid even though their
    // bits are well formed: C0 80 would decode to 0, below the minimum of 0x80, and so yields two
    // invalid bytes instead.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return kInvalidBase + b0;
    }
    i += len;
    return cp;
}

// Lower-cases one character to one character, so folding never changes the length of a text.
// Invalid bytes stay as they are.
std::uint32_t fold(std::uint32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    if (c >= kInvalidBase) return c;
    return static_cast<std::uint32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

// A character may carry several of these bits, and a set matches when it shares at least one with
// the character. classes_of never sets kInvalidClass, which is why it has to be tested on its own.
enum ClassBit : std::uint32_t {
    kAlpha = 1u << 0,
    kDigit = 1u << 1,
    kAlnum = 1u << 2,
    kUpper = 1u << 3,
    kLower = 1u << 4,
    kSpace = 1u << 5,
    kBlank = 1u << 6,
    kPunct = 1u << 7,
    kPrint = 1u << 8,
    kGraph = 1u << 9,
    kCntrl = 1u << 10,
    kXdigit = 1u << 11,
    kWord = 1u << 12,
    kInvalidClass = 1u << 31,  // an unknown class name: the set matches nothing
};

// An unknown name is not an error here: it returns a bit that makes the whole set fail later,
// whatever else the set holds.
std::uint32_t class_bit(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, std::uint32_t>, 13> kNames{{
        {"alpha", kAlpha}, {"digit", kDigit}, {"alnum", kAlnum}, {"upper", kUpper},
        {"lower", kLower}, {"space", kSpace}, {"blank", kBlank}, {"punct", kPunct},
        {"print", kPrint}, {"graph", kGraph}, {"cntrl", kCntrl}, {"xdigit", kXdigit},
        {"word", kWord},
    }};
    for (const auto& [n, bit] : kNames)
        if (n == name) return bit;
    return kInvalidClass;
}

// The classes a character belongs to.
std::uint32_t classes_of(std::uint32_t c) {
    // An invalid byte belongs to no class, so only a range or a negated set can match it.
    if (c >= kInvalidBase) return 0;
    std::uint32_t bits = 0;
    // ASCII is classified by hand because the Unicode categories would differ: '\t' is only a
    // control character there, but here it must be space and blank as well.
    if (c < 0x80) {
        bool upper = c >= 'A' && c <= 'Z';
        bool lower = c >= 'a' && c <= 'z';
        bool digit = c >= '0' && c <= '9';
        bool alpha = upper || lower;
        if (alpha) bits |= kAlpha;
        if (upper) bits |= kUpper;
        if (lower) bits |= kLower;
        if (digit) bits |= kDigit;
        if (alpha || digit) bits |= kAlnum | kWord;
        if (c == '_') bits |= kWord;
        if (digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) bits |= kXdigit;
        if (c == ' ' || (c >= '\t' && c <= '\r')) bits |= kSpace;
        // Blank is narrower than space: '\n' is in space only.
        if (c == ' ' || c == '\t') bits |= kBlank;
        if (c < 0x20 || c == 0x7F) bits |= kCntrl;
        if (c >= 0x20 && c < 0x7F) bits |= kPrint;
        if (c > 0x20 && c < 0x7F) bits |= kGraph;
        if (c > 0x20 && c < 0x7F && !alpha && !digit) bits |= kPunct;
        return bits;
    }
    // Outside ASCII, digits and combining marks count as alnum and word but never as digit, and
    // xdigit is never set. Categories not listed, such as unassigned code points, get no class.
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LT:
            bits |= kAlpha | kAlnum | kWord | kUpper | kPrint | kGraph;
            break;
        case UTF8PROC_CATEGORY_LL:
            bits |= kAlpha | kAlnum | kWord | kLower | kPrint | kGraph;
            break;
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
            bits |= kAlpha | kAlnum | kWord | kPrint | kGraph;
            break;
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_MC:
        case UTF8PROC_CATEGORY_ME:
            bits |= kAlnum | kWord | kPrint | kGraph;
            break;
        case UTF8PROC_CATEGORY_ZS:
            bits |= kSpace | kBlank | kPrint;
            break;
        case UTF8PROC_CATEGORY_ZL:
        case UTF8PROC_CATEGORY_ZP:
            bits |= kSpace;
            break;
        case UTF8PROC_CATEGORY_CC:
            bits |= kCntrl;
            break;
        case UTF8PROC_CATEGORY_PC:
            bits |= kPunct | kWord | kPrint | kGraph;
            break;
        case UTF8PROC_CATEGORY_PD:
        case UTF8PROC_CATEGORY_PS:
        case UTF8PROC_CATEGORY_PE:
        case UTF8PROC_CATEGORY_PI:
        case UTF8PROC_CATEGORY_PF:
        case UTF8PROC_CATEGORY_PO:
        case UTF8PROC_CATEGORY_SM:
        case UTF8PROC_CATEGORY_SC:
        case UTF8PROC_CATEGORY_SK:
        case UTF8PROC_CATEGORY_SO:
            bits |= kPunct | kPrint | kGraph;
            break;
        default:
            break;
    }
    return bits;
}

// A parsed bracket expression and where it ends.
struct BracketParse {
    // Inclusive pairs in the order written; a single character is stored as a pair with equal
    // ends.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    std::uint32_t classes = 0;
    bool negated = false;
    std::size_t end = 0;  // just after the closing `]`
};

// One end of a range element at `j`: an escaped character, a collating symbol or equivalence
// class ([.c.] or [=c=]), or a plain character. Advances `j`.
std::uint32_t bracket_char(std::string_view p, std::size_t& j) {
    // A backslash takes away the special meaning inside brackets too, so `[\]]` is a set holding
    // `]`.
    if (p[j] == '\\' && j + 1 < p.size()) {
        ++j;
        return decode_at(p, j);
    }
    if (p[j] == '[' && j + 1 < p.size() && (p[j + 1] == '.' || p[j + 1] == '=')) {
        char kind = p[j + 1];
        const char close[] = {kind, ']', 0};
        std::size_t k = p.find(close, j + 2);
        // The symbol must be closed and not empty; otherwise the `[` falls through and is read as
        // a plain character.
        if (k != std::string_view::npos && k > j + 2) {
            std::size_t at = j + 2;
            std::uint32_t c = decode_at(p, at);
            j = k + 2;
            return c;
        }
    }
    return decode_at(p, j);
}

// Parses the bracket expression that starts at `start` (a `[`); nothing when it is not closed.
std::optional<BracketParse> parse_bracket(std::string_view p, std::size_t start) {
    BracketParse out;
    std::size_t j = start + 1;
    if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
        out.negated = true;
        ++j;
    }
    // A `]` directly after the opening, or after its `!` or `^`, is a member and does not close
    // the set: `[]a]` holds `]` and `a`, while `[]` alone is unclosed.
    bool first = true;
    while (true) {
        // Running out of pattern means there was no set at all; callers then treat the `[` as an
        // ordinary character and read on just after it.
        if (j >= p.size()) return std::nullopt;
        if (p[j] == ']' && !first) {
            out.end = j + 1;
            return out;
        }
        first = false;
        if (p[j] == '[' && j + 1 < p.size() && p[j + 1] == ':') {
            // Without a closing `:]` the `[` is an ordinary member and is handled below.
            std::size_t k = p.find(":]", j + 2);
            if (k != std::string_view::npos) {
                out.classes |= class_bit(p.substr(j + 2, k - (j + 2)));
                j = k + 2;
                continue;
            }
        }
        std::uint32_t lo = bracket_char(p, j);
        // A `-` makes a range only when something other than `]` follows, so `[a-]` holds `a` and
        // `-`. For `[!a-c_]` the result is negated, with the ranges a-c and _-_ and `end` 7.
        if (j + 1 < p.size() && p[j] == '-' && p[j + 1] != ']') {
            ++j;
            std::uint32_t hi = bracket_char(p, j);
            // A reversed range such as `[c-a]` is kept as written; no character lies in it, so it
            // simply never matches.
            out.ranges.emplace_back(lo, hi);
        } else {
            out.ranges.emplace_back(lo, lo);
        }
    }
}

// ASCII letters and digits are written as they are and everything else as a hexadecimal escape, so
// no character can act as regex syntax: `.` becomes `\x{2e}`. An invalid byte has no code point to
// write, so it becomes `(?!)`, which always fails.
void append_regex_char(std::string& out, std::uint32_t c) {
    if (c >= kInvalidBase) {
        out += "(?!)";
        return;
    }
    if (c < 0x80 && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
        out += static_cast<char>(c);
        return;
    }
    out += fmt::format("\\x{{{:x}}}", c);
}

}  // namespace

// `offsets` has one entry more than `chars`, so character k covers the bytes from offsets[k] up to
// offsets[k + 1]. A text of `a` and a two-byte `é` gives the offsets 0, 1, 3.
PatternText pattern_text(std::string_view text) {
    PatternText out;
    out.chars.reserve(text.size());
    out.offsets.reserve(text.size() + 1);
    std::size_t i = 0;
    while (i < text.size()) {
        out.offsets.push_back(i);
        out.chars.push_back(decode_at(text, i));
    }
    out.offsets.push_back(text.size());
    return out;
}

// Requires `i` to be below the text's size, as decode_at reads that byte unchecked.
std::uint32_t pattern_next_char(std::string_view text, std::size_t& i) { return decode_at(text, i); }

// The empty loop body is intended: decode_at moves `i`, and each invalid byte counts as one
// character.
std::size_t pattern_char_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) decode_at(text, i);
    return count;
}

// A `k` past the last character gives the text's size rather than an error.
std::size_t pattern_char_offset(std::string_view text, std::size_t k) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < k && i < text.size(); ++n) decode_at(text, i);
    return i;
}

// Never fails: a trailing backslash and an unclosed `[` become literals. For `a*[bc]?` the tokens
// are a literal, a run, set 0 and a single wildcard, with a tail start of 2 and a minimum of 3
// characters.
ShellPattern ShellPattern::compile(std::string_view p, PatternOptions options) {
    ShellPattern out;
    out.caseless_ = options.caseless;
    std::size_t i = 0;
    auto literal = [&](std::uint32_t c) {
        // Folding literals once here means that matching only has to fold the text's character.
        out.tokens_.push_back({Token::Kind::Literal, options.caseless ? fold(c) : c});
    };
    while (i < p.size()) {
        char c = p[i];
        if (c == '\\') {
            if (i + 1 < p.size()) {
                ++i;
                literal(decode_at(p, i));
            } else {
                literal('\\');
                ++i;
            }
        } else if (c == '*') {
            ++i;
            out.has_wildcards_ = true;
            out.has_star_ = true;
            // Neighbouring stars are merged, as `**` matches just what `*` does and a second token
            // would only add steps.
            if (out.tokens_.empty() || out.tokens_.back().kind != Token::Kind::AnyRun)
                out.tokens_.push_back({Token::Kind::AnyRun, 0});
        } else if (c == '?') {
            ++i;
            out.has_wildcards_ = true;
            out.tokens_.push_back({Token::Kind::AnyChar, 0});
        } else if (c == '[') {
            if (auto b = parse_bracket(p, i)) {
                out.has_wildcards_ = true;
                CharSet set;
                set.negated = b->negated;
                set.classes = b->classes;
                set.ranges = std::move(b->ranges);
                // The token's value is the set's index, so it has to be taken before the set is
                // pushed.
                out.tokens_.push_back({Token::Kind::Set, static_cast<std::uint32_t>(out.sets_.size())});
                out.sets_.push_back(std::move(set));
                i = b->end;
            } else {
                literal('[');
                ++i;
            }
        } else {
            literal(decode_at(p, i));
        }
    }
    // The tail is what follows the last `*`; without a star it is the whole pattern. Every token
    // but a run takes exactly one character, so their count is the shortest text that can match.
    out.tail_start_ = 0;
    for (std::size_t k = 0; k < out.tokens_.size(); ++k) {
        if (out.tokens_[k].kind == Token::Kind::AnyRun)
            out.tail_start_ = k + 1;
        else
            ++out.min_chars_;
    }
    return out;
}

// Joins the literals and skips the wildcards, so `a*b` gives "ab". In a caseless pattern the text
// comes out folded.
std::string ShellPattern::literal_text() const {
    std::string out;
    for (const Token& t : tokens_) {
        if (t.kind != Token::Kind::Literal) continue;
        // Undoes decode_at's numbering, so an invalid byte comes back as the same single byte.
        if (t.value >= kInvalidBase) {
            out += static_cast<char>(t.value - kInvalidBase);
            continue;
        }
        char buf[4];
        auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(t.value), reinterpret_cast<utf8proc_uint8_t*>(buf));
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

bool ShellPattern::set_matches(const CharSet& set, std::uint32_t c) const {
    // Tested before the negation is applied, so a negated set with an unknown class matches
    // nothing as well.
    if (set.classes & kInvalidClass) return false;
    bool in = false;
    if (set.classes != 0) {
        std::uint32_t have = classes_of(c);
        // Without regard to case, `[[:upper:]]` accepts any letter, including those that have no
        // case.
        if (caseless_ && (set.classes & (kUpper | kLower)) && (have & kAlpha)) have |= kUpper | kLower;
        in = (have & set.classes) != 0;
    }
    for (std::size_t k = 0; !in && k < set.ranges.size(); ++k) {
        auto [lo, hi] = set.ranges[k];
        if (c >= lo && c <= hi) in = true;
        // Range ends are not folded, since that could change the range: `[Z-a]` would turn into
        // z-a, which is empty. Instead the character is tried in both cases.
        if (!in && caseless_ && c < kInvalidBase) {
            auto lower = fold(c);
            auto upper = static_cast<std::uint32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c)));
            in = (lower >= lo && lower <= hi) || (upper >= lo && upper <= hi);
        }
    }
    return in != set.negated;
}

bool ShellPattern::token_matches(const Token& token, std::uint32_t c) const {
    switch (token.kind) {
        case Token::Kind::Literal:
            return token.value == (caseless_ ? fold(c) : c);
        case Token::Kind::AnyChar:
            return true;
        case Token::Kind::Set:
            return set_matches(sets_[token.value], c);
        // match_run handles runs itself, before it asks about a token.
        case Token::Kind::AnyRun:
            return false;
    }
    return false;
}

namespace {

// The characters of a text of ASCII bytes: each byte is its own character.
struct AsciiChars {
    const unsigned char* bytes;
    std::uint32_t operator[](std::size_t i) const { return bytes[i]; }
};

// Gathers the bits of all bytes; the top bit is set only if some byte had it. An empty text counts
// as ASCII.
bool all_ascii(std::string_view text) {
    unsigned char any = 0;
    for (char c : text) any |= static_cast<unsigned char>(c);
    return any < 0x80;
}

}  // namespace

bool ShellPattern::matches_chars(std::span<const std::uint32_t> text, std::uint64_t* steps,
                                 std::uint64_t max_steps) const {
    return match_run(text, text.size(), steps, max_steps);
}

// Both routes give the same answer, because an ASCII byte decodes to itself; the first one just
// avoids the two vectors of pattern_text.
bool ShellPattern::matches_text(std::string_view text, std::uint64_t* steps, std::uint64_t max_steps) const {
    if (all_ascii(text))
        return match_run(AsciiChars{reinterpret_cast<const unsigned char*>(text.data())}, text.size(), steps,
                         max_steps);
    PatternText t = pattern_text(text);
    return matches_chars(t.chars, steps, max_steps);
}

template <typename Text>
bool ShellPattern::match_run(const Text& text, std::size_t n, std::uint64_t* steps, std::uint64_t max_steps) const {
    // Starts at 1, so even a text rejected by its length costs a step. The destructor of Report
    // adds the count to the caller's total on every return, so new exits need no code of their
    // own.
    std::uint64_t count = 1;
    struct Report {
        std::uint64_t* steps;
        std::uint64_t& count;
        ~Report() {
            if (steps) *steps += count;
        }
    } report{steps, count};
    // Also protects the tail check below: the text has at least as many characters as the tail has
    // tokens, so `n - 1 - k` cannot wrap. Without a star the lengths have to be equal.
    if (n < min_chars_ || (!has_star_ && n != min_chars_)) return false;
    // The tokens after the last `*` must sit at the very end: a cheap early rejection for the
    // common patterns of the removal operators (*/, .*).
    if (has_star_) {
        std::size_t tail = tokens_.size() - tail_start_;
        for (std::size_t k = 0; k < tail; ++k) {
            ++count;
            if (!token_matches(tokens_[tokens_.size() - 1 - k], text[n - 1 - k])) return false;
        }
    }
    // Every element other than `*` takes exactly one character, so backtracking to the most
    // recent `*` is complete: O(n * m) at worst.
    std::size_t ti = 0, pi = 0;
    // `star_pi` is the last run seen, with SIZE_MAX for none, and `star_ti` is where the text
    // after that run's share begins.
    std::size_t star_pi = SIZE_MAX, star_ti = 0;
    const std::size_t m = tokens_.size();
    while (ti < n) {
        // Giving up returns false just like a mismatch; the count is then above `max_steps`.
        if (++count > max_steps) return false;
        if (pi < m && tokens_[pi].kind == Token::Kind::AnyRun) {
            star_pi = pi++;
            star_ti = ti;
            continue;
        }
        if (pi < m && token_matches(tokens_[pi], text[ti])) {
            ++pi;
            ++ti;
            continue;
        }
        if (star_pi != SIZE_MAX) {
            // The run takes one more character and the rest is retried. For `*ab` on "aab" the
            // first `a` matches, `b` fails on the second `a`, the run takes the first `a`, and
            // then "ab" matches.
            pi = star_pi + 1;
            ti = ++star_ti;
            continue;
        }
        return false;
    }
    while (pi < m && tokens_[pi].kind == Token::Kind::AnyRun) ++pi;
    // The text is used up, so only runs may be left over: `*ab*` on "ba" stops before the `b`
    // token and fails.
    return pi == m;
}

bool ShellPattern::matches(std::string_view text) const { return matches_text(text); }

// `c` has to be in the form pattern_next_char returns, with invalid bytes numbered from
// kInvalidBase.
bool ShellPattern::matches_one(std::uint32_t c) const {
    return tokens_.size() == 1 && token_matches(tokens_[0], c);
}

// Compiles on each call; to test many texts against one pattern, compile once and use `matches`,
// as expand_pathnames does.
bool shell_pattern_match(std::string_view pattern, std::string_view text, PatternOptions options) {
    return ShellPattern::compile(pattern, options).matches(text);
}

// Follows the same rules as compile: an escaped character does not count, and `[` counts only when
// its set is closed, so `[ab` is plain text. Stepping by bytes is enough because the special
// characters are ASCII and never occur inside a multibyte character.
bool shell_pattern_has_wildcards(std::string_view p) {
    for (std::size_t i = 0; i < p.size(); ++i) {
        char c = p[i];
        if (c == '\\') {
            ++i;
        } else if (c == '*' || c == '?') {
            return true;
        } else if (c == '[' && parse_bracket(p, i)) {
            return true;
        }
    }
    return false;
}

// Characters such as `-` and `!` need no backslash, since they are special only inside a set and
// no set can open once `[` is escaped.
std::string shell_pattern_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// The inverse of shell_pattern_escape. A backslash at the very end has nothing to escape and
// stays, as it does in compile.
std::string shell_pattern_unescape(std::string_view p) {
    std::string out;
    out.reserve(p.size());
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '\\' && i + 1 < p.size()) ++i;
        out += p[i];
    }
    return out;
}

// Reads the pattern in the same steps as compile but writes regex text, anchored at both ends:
// `*.c` becomes `^(?s:.*)\x{2e}c\z`.
std::string shell_pattern_regex(std::string_view p) {
    std::string out = "^";
    std::size_t i = 0;
    while (i < p.size()) {
        char c = p[i];
        if (c == '\\') {
            if (i + 1 < p.size()) {
                ++i;
                append_regex_char(out, decode_at(p, i));
            } else {
                append_regex_char(out, '\\');
                ++i;
            }
        } else if (c == '*') {
            // The `s` flag lets the dot match a newline, which a shell wildcard does too.
            out += "(?s:.*)";
            ++i;
        } else if (c == '?') {
            out += "(?s:.)";
            ++i;
        } else if (c == '[') {
            auto b = parse_bracket(p, i);
            if (!b) {
                append_regex_char(out, '[');
                ++i;
                continue;
            }
            i = b->end;
            if (b->classes & kInvalidClass) {
                out += "(?!)";
                continue;
            }
            out += b->negated ? "[^" : "[";
            static constexpr std::array<std::pair<std::uint32_t, std::string_view>, 13> kClassNames{{
                {kAlpha, "alpha"}, {kDigit, "digit"}, {kAlnum, "alnum"}, {kUpper, "upper"},
                {kLower, "lower"}, {kSpace, "space"}, {kBlank, "blank"}, {kPunct, "punct"},
                {kPrint, "print"}, {kGraph, "graph"}, {kCntrl, "cntrl"}, {kXdigit, "xdigit"},
                {kWord, "word"},
            }};
            for (const auto& [bit, name] : kClassNames)
                if (b->classes & bit) out += fmt::format("[:{}:]", name);
            bool any = b->classes != 0;
            for (auto [lo, hi] : b->ranges) {
                // A reversed range matches nothing and would be an error in regex syntax, and
                // invalid bytes have no code point to write, so such ranges are left out.
                if (lo >= kInvalidBase || hi >= kInvalidBase || lo > hi) continue;
                any = true;
                out += fmt::format("\\x{{{:x}}}", lo);
                if (hi != lo) out += fmt::format("-\\x{{{:x}}}", hi);
            }
            // The opening bracket has already been written and has to be cut off again: `[c-a]`
            // ends up as `(?!)` and `[!c-a]` as `(?s:.)`.
            if (!any) {
                // An empty set: nothing matches it, and its negation matches any character.
                out.resize(out.size() - (b->negated ? 2 : 1));
                out += b->negated ? "(?s:.)" : "(?!)";
                continue;
            }
            out += ']';
        } else {
            append_regex_char(out, decode_at(p, i));
        }
    }
    // `\z` is the very end of the text; `$` could also match before a final newline.
    out += "\\z";
    return out;
}

}  // namespace tw

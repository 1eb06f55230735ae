// The `_re` native module and the methods of re.Pattern and re.Match. Python patterns are
// translated into the syntax of the machine's one regex engine and compiled through a small
// per-thread cache; a pattern object holds its text and flags, and finds its compiled forms again
// while the cache keeps them. Python positions are
// character positions, the engine's are byte offsets: each operation converts between them with a
// running (byte, character) cache so that a walk over many matches costs one pass.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "base/regex.h"
#include "base/utf8.h"
#include "kernel/meter.h"
#include "python/heap/heap.h"
#include "python/objects/descriptors.h"
#include "python/objects/types.h"
#include "python/stdlib/native_rows.h"
#include "python/stdlib/text_modules.h"
#include "python/vm/call.h"
#include "python/vm/native_objects.h"
#include "python/vm/try.h"

namespace tw::py {

namespace {

// The limits on pattern and input are in bytes, not characters; this one is applied when
// re.compile takes its text and again at the cache.
constexpr std::uint64_t kPatternLimit = 4096;
constexpr std::uint64_t kInputLimit = 1 << 20;
// The most matches one findall, finditer, sub or split may produce; going past it is an error, not
// a cut-off result.
constexpr std::uint64_t kResultLimit = 100'000;
// Per thread, and counted over all forms: one pattern used with search, match and fullmatch takes
// three places.
constexpr std::size_t kCacheSize = 16;
// Internal cache-key bits for the anchored forms used by match and fullmatch.
constexpr std::uint32_t kAnchoredKey = 1u << 20;
// Both key bits lie above the low 16 bits that regex_compile_cached reads as Python flags, so they
// part the cache entries and set engine options without reaching the translator.
constexpr std::uint32_t kFullKey = 1u << 21;

// ---- UTF-8 ------------------------------------------------------------------------------------

std::size_t utf8_len(unsigned char c) { return c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4; }

// The code point at byte i and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    // Needs i < s.size(). A sequence cut off by the end of s is shortened to the bytes that are
    // there, so the loop below cannot read past the end.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = std::min(utf8_len(c), s.size() - i);
    if (n == 1) return {c, 1};
    // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. For C3 A9 this gives 3, and the loop makes (3 << 6) | 0x29 = 0xE9.
    char32_t cp = c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return {cp, n};
}

std::uint64_t count_chars(std::string_view s) { return utf8_code_points(s); }

// The byte offset of character `index` (the text length past the end).
std::size_t byte_of_char(std::string_view s, std::uint64_t index) {
    // Steps over one whole character at a time, so the cost grows with index. For index 2 in "aéb"
    // the offsets go 0, 1, 3.
    std::size_t i = 0;
    while (index > 0 && i < s.size()) {
        i += std::min(utf8_len(static_cast<unsigned char>(s[i])), s.size() - i);
        --index;
    }
    return i;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_unicode_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: return true;
        default: return c >= 0x2000 && c <= 0x200A;
    }
}

// ---- translation ------------------------------------------------------------------------------

constexpr std::string_view kAsciiWord = "[0-9A-Za-z_]";
// The ASCII word boundary and its negation, as look-arounds on the ASCII word class.
constexpr std::string_view kAsciiBoundary =
    "(?:(?<=[0-9A-Za-z_])(?![0-9A-Za-z_])|(?<![0-9A-Za-z_])(?=[0-9A-Za-z_]))";
// Holds where both neighbours are word characters or neither is; the negative look-arounds also
// succeed at the ends of the text, so an empty text counts as a non-boundary.
constexpr std::string_view kAsciiNonBoundary =
    "(?:(?<=[0-9A-Za-z_])(?=[0-9A-Za-z_])|(?<![0-9A-Za-z_])(?![0-9A-Za-z_]))";

// The ASCII classes of \d \D \w \W \s \S, outside a class (whole classes) and inside one (ranges).
std::string_view ascii_class(char c, bool verbose) {
    switch (c) {
        case 'd': return "[0-9]";
        case 'D': return "[^0-9]";
        case 'w': return kAsciiWord;
        case 'W': return "[^0-9A-Za-z_]";
        // Under verbose the space is written with a backslash, so it still counts as a space even
        // if bare blanks are skipped.
        case 's': return verbose ? "[\\t\\n\\x0b\\x0c\\r\\ ]" : "[\\t\\n\\x0b\\x0c\\r ]";
        default: return verbose ? "[^\\t\\n\\x0b\\x0c\\r\\ ]" : "[^\\t\\n\\x0b\\x0c\\r ]";
    }
}
// A negated class cannot sit inside another class as [^...], so D, W and S are spelled as the
// ranges around their members: [\D5] becomes [\x{0}-\x{2f}\x{3a}-\x{10ffff}5]. The last case
// stands for S.
std::string_view ascii_members(char c) {
    switch (c) {
        case 'd': return "0-9";
        case 'D': return "\\x{0}-\\x{2f}\\x{3a}-\\x{10ffff}";
        case 'w': return "0-9A-Za-z_";
        // The gaps between the ranges are 30-39, 41-5a, 5f and 61-7a in hex: the digits, the
        // capitals, the underscore and the small letters.
        case 'W': return "\\x{0}-\\x{2f}\\x{3a}-\\x{40}\\x{5b}-\\x{5e}\\x{60}\\x{7b}-\\x{10ffff}";
        case 's': return "\\t\\n\\x0b\\x0c\\r\\x20";
        default: return "\\x{0}-\\x{8}\\x{e}-\\x{1f}\\x{21}-\\x{10ffff}";
    }
}

}  // namespace

// Rewrites the pattern in one pass from left to right, with i at the next unread byte and out
// holding the engine's form of everything before it. Each branch must advance i, or the loop would
// not end. An error comes back as the message text, which regex_compile_cached wraps in a
// ValueError.
std::expected<std::string, std::string> python_regex_translate(std::string_view p, std::uint32_t flags) {
    std::string out;
    out.reserve(p.size() + 16);
    bool in_class = false;
    bool class_just_opened = false;
    bool ascii_mode = (flags & kReAscii) != 0;
    // Of the flags only ASCII and VERBOSE change the spelling; the others matter to the engine
    // alone and are set as options in regex_compile_cached.
    const bool verbose = (flags & kReVerbose) != 0;
    auto bad_escape = [](std::string_view esc) {
        return std::unexpected(fmt::format("bad escape {}", esc));
    };
    std::size_t i = 0;
    while (i < p.size()) {
        const char c = p[i];
        // The mark lasts for one step only, so just the first item of a class sees it.
        const bool just_opened = class_just_opened;
        class_just_opened = false;
        if (c == '\\') {
            if (i + 1 >= p.size()) return std::unexpected(std::string("bad escape (end of pattern)"));
            const char e = p[i + 1];
            // A backslash before punctuation or a non-ASCII character is kept, and the character
            // is copied with all its bytes so that i does not stop inside it.
            if (static_cast<unsigned char>(e) >= 0x80 || !(is_ascii_letter(e) || is_digit(e))) {
                const std::size_t n = std::min(utf8_len(static_cast<unsigned char>(e)), p.size() - i - 1);
                out += '\\';
                out.append(p.substr(i + 1, n));
                i += 1 + n;
                continue;
            }
            i += 2;
            switch (e) {
                case 'd': case 'D': case 'w': case 'W': case 's': case 'S':
                    // Without ASCII mode the class is left to the engine. In ASCII mode it is
                    // spelled out, as bare ranges when already inside brackets, since a bracketed
                    // class cannot be nested there.
                    if (ascii_mode) out += in_class ? ascii_members(e) : ascii_class(e, verbose);
                    else (out += '\\') += e;
                    continue;
                case 'b':
                    // Inside a class Python's \b is the backspace character, not a boundary.
                    if (in_class) out += "\\x08";
                    else if (ascii_mode) out += kAsciiBoundary;
                    else out += "\\b";
                    continue;
                case 'B':
                    if (in_class) return bad_escape("\\B");
                    out += ascii_mode ? kAsciiNonBoundary : std::string_view("\\B");
                    continue;
                case 'A':
                    if (in_class) return bad_escape("\\A");
                    out += "\\A";
                    continue;
                case 'Z':
                    if (in_class) return bad_escape("\\Z");
                    // Python's \Z matches only at the very end; PCRE's \Z also matches before a
                    // final newline, and \z is its strict form.
                    out += "\\z";
                    continue;
                case 'a': out += "\\x07"; continue;
                // In PCRE \v is a class of vertical whitespace, while Python means the one
                // character 0x0B.
                case 'v': out += "\\x0b"; continue;
                case 'f': case 'n': case 'r': case 't': (out += '\\') += e; continue;
                case 'x': {
                    // Exactly two hex digits are needed: \x41 becomes \x{41}, while \x4 at the end
                    // of the pattern is an error.
                    if (i + 2 > p.size() || !is_hex(p[i]) || !is_hex(p[i + 1]))
                        return std::unexpected(fmt::format("incomplete escape \\x{}", p.substr(i, std::min<std::size_t>(2, p.size() - i))));
                    out += "\\x{";
                    out.append(p.substr(i, 2));
                    out += '}';
                    i += 2;
                    continue;
                }
                case 'u': case 'U': {
                    const std::size_t n = e == 'u' ? 4 : 8;
                    // Counts the hex digits present, up to 4 or 8, so a short escape can be
                    // reported with just the digits it had.
                    std::size_t k = 0;
                    while (k < n && i + k < p.size() && is_hex(p[i + k])) ++k;
                    if (k < n) return std::unexpected(fmt::format("incomplete escape \\{}{}", e, p.substr(i, k)));
                    const unsigned long v = std::stoul(std::string(p.substr(i, n)), nullptr, 16);
                    if (v > 0x10FFFF) return std::unexpected(fmt::format("bad escape \\{}{}", e, p.substr(i, n)));
                    out += fmt::format("\\x{{{:x}}}", v);
                    i += n;
                    continue;
                }
                case 'N':
                    return std::unexpected(std::string("unsupported regex pattern: named character escapes are not supported"));
                default: break;
            }
            if (is_digit(e)) {
                // Octal escapes and group references pass through with the same meaning.
                (out += '\\') += e;
                continue;
            }
            // Other letters are refused even where PCRE knows them, such as \K or \R, so a pattern
            // cannot gain a meaning Python does not have.
            return bad_escape(fmt::format("\\{}", e));
        }
        if (in_class) {
            if (c == '[') {
                if (i + 1 < p.size() && (p[i + 1] == ':' || p[i + 1] == '.' || p[i + 1] == '='))
                    out += "\\[";  // never a POSIX class: Python reads these as literals
                else
                    out += "\\[";
            } else if (c == ']' && !just_opened) {
                out += ']';
                in_class = false;
            } else if (c == ']') {
                // A bracket right after [ or [^ is a member, not the end: []a] becomes [\]a].
                out += "\\]";
            } else if (verbose && (c == '#' || c == ' ')) {
                (out += '\\') += c;
            } else {
                const auto [cp, n] = decode_at(p, i);
                if (verbose && cp > 0x20 && is_unicode_space(cp)) out += '\\';
                out.append(p.substr(i, n));
                i += n;
                // i has already moved past the whole character, so the shared ++i below must be
                // skipped.
                continue;
            }
            ++i;
            continue;
        }
        switch (c) {
            case '(': {
                // A comment runs to the first closing parenthesis, with no nesting or escapes, and
                // leaves nothing in the output.
                if (p.substr(i).starts_with("(?#")) {
                    const std::size_t close = p.find(')', i + 3);
                    if (close == std::string_view::npos)
                        return std::unexpected(std::string("missing ), unterminated comment"));
                    i = close + 1;
                    continue;
                }
                if (i + 1 < p.size() && p[i + 1] == '?') {
                    std::size_t j = i + 2;
                    while (j < p.size() && std::string_view("aiLmsux").find(p[j]) != std::string_view::npos) ++j;
                    // A flag group needs at least one letter and then ), : or -. Anything else
                    // falls through to the check of known group forms.
                    if (j > i + 2 && j < p.size() && (p[j] == ')' || p[j] == ':' || p[j] == '-')) {
                        const std::string_view letters = p.substr(i + 2, j - i - 2);
                        if (letters.find('L') != std::string_view::npos)
                            return std::unexpected(std::string("regex flag LOCALE is not supported"));
                        if (letters.find('a') != std::string_view::npos) ascii_mode = true;
                        std::string kept;
                        // The letters a and u are dropped because ASCII mode is handled by this
                        // translation: (?ai) becomes (?i), and (?a) becomes nothing at all.
                        for (char l : letters)
                            if (l != 'a' && l != 'u') kept += l;
                        if (p[j] == ')' && kept.empty()) {
                            i = j + 1;
                            continue;
                        }
                        out += "(?";
                        out += kept;
                        // Only the opening is written here. After a minus, the letters to switch
                        // off are copied by the main loop as plain characters: (?i-s:x) passes
                        // unchanged.
                        out += p[j];
                        i = j + 1;
                        continue;
                    }
                    // The group forms Python knows; PCRE-only forms (recursion, branch reset,
                    // callouts, the (?<name> spelling) are refused rather than run differently.
                    const std::string_view rest = p.substr(i + 2);
                    const bool known = rest.starts_with(":") || rest.starts_with("P<") || rest.starts_with("P=") ||
                                       rest.starts_with("=") || rest.starts_with("!") || rest.starts_with("<=") ||
                                       rest.starts_with("<!") || rest.starts_with(">") || rest.starts_with("(") ||
                                       rest.starts_with("-");
                    if (!known) {
                        // Shows one whole character of the unknown form, or none when the pattern
                        // ends after the question mark.
                        const std::size_t shown = rest.empty() ? 0 : std::min(utf8_len(static_cast<unsigned char>(rest[0])), rest.size());
                        return std::unexpected(fmt::format("unknown extension ?{}", rest.substr(0, shown)));
                    }
                }
                // Only the parenthesis is taken; the rest of a group opening, such as ?P<n>,
                // follows through the default case one character at a time.
                out += '(';
                ++i;
                continue;
            }
            case '[':
                out += '[';
                ++i;
                // The caret is consumed together with the bracket so that a ] after it still
                // counts as the first item: [^]a] becomes [^\]a].
                if (i < p.size() && p[i] == '^') {
                    out += '^';
                    ++i;
                }
                in_class = true;
                class_just_opened = true;
                continue;
            // A brace is read as a repeat only when digits, with at most one comma, and a closing
            // brace follow; otherwise it is a plain character. {2,5} passes unchanged, {,3}
            // becomes {0,3} and {x} becomes \{x\}.
            case '{': {
                std::size_t j = i + 1;
                std::size_t digits = 0, commas = 0;
                while (j < p.size() && (is_digit(p[j]) || (p[j] == ',' && commas == 0))) {
                    if (p[j] == ',') ++commas;
                    else ++digits;
                    ++j;
                }
                if (j < p.size() && p[j] == '}' && digits > 0) {
                    if (p[i + 1] == ',') out += "{0";
                    else out += '{';
                    out.append(p.substr(i + 1, j - i));
                    i = j + 1;
                } else {
                    out += "\\{";
                    ++i;
                }
                continue;
            }
            case '}':
                // The closing brace of a repeat was consumed with its opening one, so one met here
                // is a plain character.
                out += "\\}";
                ++i;
                continue;
            default: {
                const std::size_t n = std::min(utf8_len(static_cast<unsigned char>(c)), p.size() - i);
                out.append(p.substr(i, n));
                i += n;
                continue;
            }
        }
    }
    return out;
}

namespace {

// ---- the compiled-pattern cache ------------------------------------------------------------------

using GroupNames = std::vector<std::optional<std::string>>;

// Shared as const by the cache and the operations using it, so a running search keeps it alive
// after the cache has dropped it. The mutable members are the cache's bookkeeping and change
// through the const pointer.
struct CompiledPattern {
    Regex regex;
    std::shared_ptr<const GroupNames> names;  // per group, group 0 first; shared with its matches
    const void* cache = nullptr;              // the thread cache that holds it
    mutable std::uint64_t used = 0;           // that cache's clock at the entry's last use
    mutable bool cached = true;               // false once the cache let it go
    std::size_t groups() const { return names->size(); }  // group 0 included
};

// Text and flags together are the key, the internal anchoring bits included; text is the Python
// pattern, not its translation.
struct CacheEntry {
    std::string text;
    std::uint32_t flags;
    std::shared_ptr<const CompiledPattern> compiled;
};

thread_local std::vector<CacheEntry> t_cache;
// Counts uses rather than time; the smallest used stamp marks the entry to replace.
thread_local std::uint64_t t_cache_clock = 0;

// Finds the compiled form or makes it: limits and flags are checked first, then the cache is
// searched, then the pattern is translated and compiled. Each failure is a ValueError and leaves
// no entry, so a bad pattern is tried anew each time.
PyResult<std::shared_ptr<const CompiledPattern>> regex_compile_cached(std::string_view text, std::uint32_t flags) {
    const std::uint32_t python_flags = flags & 0xFFFF;
    if (text.size() > kPatternLimit) return fail(PyError::value_error("regex pattern exceeds the bounded pattern limit"));
    if (python_flags & (kReLocale | kReDebug))
        return fail(PyError::value_error("regex flags LOCALE and DEBUG are not supported"));
    if (python_flags >= 512) return fail(PyError::value_error("regex flags are out of range"));
    std::vector<CacheEntry>& cache = t_cache;
    // The least recently used entry leaves when a new one needs its place.
    const std::uint64_t now = ++t_cache_clock;
    // The full flags are compared, key bits included, so an anchored form is not returned for a
    // plain search.
    for (CacheEntry& e : cache)
        if (e.flags == flags && e.text == text) {
            e.compiled->used = now;
            return e.compiled;
        }
    auto translated = python_regex_translate(text, python_flags);
    if (!translated) return fail(PyError::value_error(std::move(translated.error())));
    RegexOptions options;
    options.caseless = python_flags & kReIgnoreCase;
    options.multiline = python_flags & kReMultiline;
    options.dotall = python_flags & kReDotAll;
    options.extended = python_flags & kReVerbose;
    options.anchored = (flags & (kAnchoredKey | kFullKey)) != 0;
    options.end_anchored = (flags & kFullKey) != 0;
    auto regex = Regex::compile(*translated, options);
    if (!regex) return fail(PyError::value_error(fmt::format("unsupported regex pattern: {}", error_text(regex.error()))));
    // One place more than the group count, because index 0 stands for the whole match and index g
    // for group g.
    auto names = std::make_shared<GroupNames>(regex->group_count() + 1);
    for (const NamedGroup& g : regex->named_groups())
        if (g.number < names->size() && !(*names)[g.number]) (*names)[g.number] = g.name;
    // The address of this thread's cache is stored so that regex_expect_pattern can tell whose
    // entry it is without a search.
    auto compiled = std::make_shared<CompiledPattern>(CompiledPattern{*regex, std::move(names), &cache, now});
    CacheEntry entry{std::string(text), flags, compiled};
    if (cache.size() < kCacheSize) {
        cache.push_back(std::move(entry));
    } else {
        auto oldest = std::min_element(cache.begin(), cache.end(),
                                       [](const CacheEntry& a, const CacheEntry& b) { return a.compiled->used < b.compiled->used; });
        // The mark must be cleared before the entry is overwritten, as the pointer to the old form
        // is gone afterwards; pattern objects that still reach that form then know to look again.
        oldest->compiled->cached = false;
        *oldest = std::move(entry);
    }
    return std::shared_ptr<const CompiledPattern>(compiled);
}

// ---- argument helpers -------------------------------------------------------------------------------

// The text of the str argument `v` in place, refused past `limit` bytes, for a caller that makes
// nothing on the heap and runs no Python code while it reads it. `v` must be the call's own
// argument, not a copy: a short str's bytes are held in the value itself, and a heap str's (too
// long for a string's own buffer) stay where they are even when the heap moves its slots.
PyResult<std::string_view> regex_bounded_view(NativeRuntime& rt, const Value& v, std::string_view label,
                                              std::uint64_t limit) {
    TRY_ASSIGN(text, native_expect_str_view(rt, v));
    if (text.size() > limit) return fail(PyError::value_error(fmt::format("{} exceeds the bounded regex input limit", label)));
    return text;
}

// The same text copied, for a caller that may allocate or run Python code while it holds it.
PyResult<std::string> regex_bounded_text(NativeRuntime& rt, Value v, std::string_view label, std::uint64_t limit) {
    TRY_ASSIGN(text, regex_bounded_view(rt, v, label, limit));
    // v is this function's own copy and a short str's bytes lie in it, so the string has to be
    // made before returning.
    return std::string(text);
}

// The text of the str `held`, refused past `limit` bytes, for a caller that may allocate or run
// Python code while it reads it: `held` is the caller's own copy of an argument, which lives
// through the call. The text is read in place where it stays put (a short str's bytes are held
// in `held` itself, a heap str's beyond a string's own buffer never move); any other is copied
// into `copy`.
PyResult<std::string_view> regex_held_text(NativeRuntime& rt, const Value& held, std::string& copy,
                                           std::string_view label, std::uint64_t limit) {
    TRY_ASSIGN(text, regex_bounded_view(rt, held, label, limit));
    // The capacity of an empty string is the size of its built-in buffer. A longer text lies
    // outside the string object and does not move with it.
    static const std::size_t own_buffer = std::string().capacity();
    if (held.is_inline_str() || text.size() > own_buffer) return text;
    copy.assign(text);
    return std::string_view(copy);
}

PyResult<std::int64_t> native_expect_index(NativeRuntime& rt, Value v) {
    auto n = rt.to_i64(v);
    if (!n) return fail(PyError::type_error(fmt::format("expected an integer index, got {}", rt.type_name(v))));
    return *n;
}

// The characters of the str `v` whose text is `text`: a heap str keeps its count.
std::uint64_t str_chars(NativeRuntime& rt, Value v, std::string_view text) {
    if (const HeapSlot* slot = rt.heap().get_if_object(v))
        if (const auto* s = std::get_if<HeapStr>(&slot->object)) return s->char_count;
    return count_chars(text);
}

// The keyword value, or the positional one when given (a positional wins).
PyResult<std::optional<Value>> arg_at(const NativeCall& call, std::size_t index, std::string_view name,
                                      std::string_view keyword) {
    if (call.keywords.empty()) {
        if (index < call.positional.size()) return std::optional<Value>(call.positional[index]);
        return std::optional<Value>();
    }
    TRY_ASSIGN(kw, native_keyword_value(call.keywords, name, keyword));
    if (index < call.positional.size()) return std::optional<Value>(call.positional[index]);
    return kw;
}

// Pays for the engine's steps from the CPU budget; a search that hits the engine's own limit
// would run past any budget in a backtracking matcher, so it ends the budget.
struct RegexPaying final : RegexPayer {
    NativeRuntime& rt;
    // pay can only answer yes or no to the engine, so the budget's own error waits here until
    // error picks it up.
    std::optional<PyError> refused;
    // Built from this object in the constructor, which is why copying is ruled out below: a copy
    // would not be the payer its scope was made for.
    RegexPayScope scope;
    explicit RegexPaying(NativeRuntime& r) : rt(r), scope(*this) {}
    RegexPaying(const RegexPaying&) = delete;
    RegexPaying& operator=(const RegexPaying&) = delete;

    bool pay(std::uint64_t units) override {
        auto s = rt.charge_work(units);
        if (s) return true;
        refused = std::move(s.error());
        return false;
    }

    // Turns an engine failure into the error to raise. The stored budget error is moved out, so it
    // can be asked for only once.
    PyError error(const RegexError& e) {
        if (e.kind == RegexError::Kind::Refused && refused) return std::move(*refused);
        if (e.kind == RegexError::Kind::Refused || e.kind == RegexError::Kind::MatchLimit ||
            e.kind == RegexError::Kind::DepthLimit || e.kind == RegexError::Kind::HeapLimit) {
            const auto limits = rt.meter().limits();
            const std::uint64_t used = rt.meter().cpu_used();
            // Asks for one unit more than is left, which the budget must refuse: with a limit of
            // 1000 and 400 used it charges 601. That refusal becomes the error.
            auto s = rt.charge_work(limits.cpu > used ? limits.cpu - used + 1 : 1);
            if (!s) return std::move(s.error());
        }
        return PyError::runtime_error(fmt::format("regex engine error: {}", error_text(e)));
    }
};

// ---- match objects ------------------------------------------------------------------------------------

struct PosCache {
    // Together with index a known pair: a byte offset and the number of characters before it. Each
    // match moves it on, so only the text since the last match is counted.
    std::size_t byte = 0;
    std::uint64_t index = 0;
    // The subject is ASCII (as many characters as bytes): every byte offset is its character
    // index, and nothing needs counting.
    bool ascii = false;
};

// Converts the engine's byte spans into character positions and stores them with the text they
// cover in a new match object. text is the whole subject, not the part cut at endpos, and cache
// must come from the same subject.
PyResult<Value> regex_build_match(NativeRuntime& rt, const CompiledPattern& cp, const Match& m, std::string_view text,
                                  PosCache& cache, Value regex_value, Value subject, std::uint64_t pos,
                                  std::uint64_t endpos) {
    const Span whole = m.span();
    if (!whole.matched()) return fail(PyError::runtime_error("regex engine returned no whole match"));
    std::uint64_t start_index = whole.start;
    if (!cache.ascii) {
        // A match before the cached place cannot be counted forward from it, so counting restarts
        // at the beginning of the text.
        if (whole.start < cache.byte) cache = {};
        // In "éa éb" a match at byte 4 has "éa " before it, three characters, so its index is 3.
        start_index = cache.index + count_chars(text.substr(cache.byte, whole.start - cache.byte));
    }
    cache.byte = whole.start;
    cache.index = start_index;
    const std::size_t n = cp.groups();
    // The record keeps one copy of the bytes all groups lie in: the whole match, widened by
    // groups inside look-arounds.
    std::size_t lo = whole.start, hi = whole.end;
    // With (?<=(a))b on "ab" the match covers bytes 1 to 2 and group 1 bytes 0 to 1, so lo is 0,
    // hi is 2 and the record keeps "ab".
    for (std::size_t g = 1; g < n; ++g)
        if (const Span s = m.group(g); s.matched()) {
            lo = std::min(lo, s.start);
            hi = std::max(hi, s.end);
        }
    MatchRecord r;
    r.subject = subject;
    r.regex = regex_value;
    r.texts.assign(text.substr(lo, hi - lo));
    r.pos = pos;
    r.endpos = endpos;
    r.group_names = cp.names;
    r.groups.assign(n);
    for (std::size_t g = 0; g < n; ++g) {
        const Span s = m.group(g);
        if (!s.matched()) continue;
        MatchGroup& out = r.groups[g];
        // Offsets are relative to the kept text, not the subject. They fit in 32 bits because the
        // callers refuse subjects over 1 MiB.
        out.offset = std::uint32_t(s.start - lo);
        out.size = std::uint32_t(s.end - s.start);
        if (cache.ascii) {
            out.start = s.start;
            out.end = s.end;
            continue;
        }
        // Counts only between the group and the match start, forward or backward. With (?<=(é))b
        // on "éb" the match starts at index 1, one character lies between, and the group starts at
        // 0.
        if (s.start >= whole.start) out.start = start_index + count_chars(text.substr(whole.start, s.start - whole.start));
        else out.start = start_index - count_chars(text.substr(s.start, whole.start - s.start));  // a look-behind group
        out.end = out.start + count_chars(s.in(text));
    }
    return rt.new_match(std::move(r));
}

// ---- pattern receivers ----------------------------------------------------------------------------------

struct PatternReceiver {
    // An owning pointer, so the form survives when a replacement function compiles enough other
    // patterns to push it out of the cache.
    std::shared_ptr<const CompiledPattern> compiled;
};

// The pattern's compiled form: the one it used last while the cache still holds it (the entry a
// lookup would find), otherwise through the cache. Either way the entry moves to the front.
PyResult<PatternReceiver> regex_expect_pattern(NativeRuntime& rt, Value receiver, std::uint32_t extra = 0) {
    TRY_ASSIGN(record, rt.regex_record(receiver));
    if (!record) return fail(PyError::type_error("expected a compiled regex"));
    // Each pattern object remembers up to three forms: plain at 0, anchored at 1, full at 2.
    const std::size_t form = extra == 0 ? 0 : extra == kAnchoredKey ? 1 : 2;
    if (auto held = record->compiled[form].lock()) {
        auto compiled = std::static_pointer_cast<const CompiledPattern>(std::move(held));
        // A form still alive may already be out of the cache or belong to another thread's; its
        // bookkeeping is not touched then, and the lookup below takes over.
        if (compiled->cached && compiled->cache == &t_cache) {
            compiled->used = ++t_cache_clock;
            return PatternReceiver{std::move(compiled)};
        }
    }
    TRY_ASSIGN(compiled, regex_compile_cached(record->pattern, record->flags | extra));
    record->compiled[form] = compiled;
    return PatternReceiver{std::move(compiled)};
}

// Filled in place and never moved: `text` may lie in `subject` itself.
struct SearchArgs {
    Value subject;
    std::string copy;       // the subject's text when it cannot be read in place
    std::string_view text;  // the subject's text
    // The window in bytes for the engine; pos and endpos are the same window in characters for the
    // match object.
    std::size_t byte_pos = 0, byte_end = 0;
    std::uint64_t pos = 0, endpos = 0;
    bool ascii = false;  // as many characters as bytes
};

// Fills `a` (a fresh SearchArgs) from the call's arguments.
PyStatus regex_search_args(NativeRuntime& rt, const NativeCall& call, std::string_view name, SearchArgs& a) {
    TRY_DO(native_check_positional_arity(call.positional.size(), name, 1, 3));
    static constexpr std::array<std::string_view, 2> kAccepted{"pos", "endpos"};
    TRY_DO(native_reject_unsupported_keywords(call.keywords, name, kAccepted));
    // The subject is stored before its text is read, because a short str's bytes lie in the value
    // and the view must point into a, not into a temporary.
    a.subject = call.positional[0];
    TRY_ASSIGN(held, regex_held_text(rt, a.subject, a.copy, "regex input", kInputLimit));
    a.text = held;
    const std::string_view text = a.text;
    TRY_ASSIGN(pos_v, arg_at(call, 1, name, "pos"));
    TRY_ASSIGN(end_v, arg_at(call, 2, name, "endpos"));
    // Paid before the characters are counted and offsets are walked, both of which may read the
    // text.
    TRY_DO(rt.charge_work(text.size()));
    const std::uint64_t n = str_chars(rt, a.subject, text);
    // An absent value or None gives the fallback, a negative one 0 and one past the end n: for ten
    // characters, -3 becomes 0 and 50 becomes 10. Negative positions do not count from the end.
    auto resolve = [&](const std::optional<Value>& v, std::uint64_t fallback) -> PyResult<std::uint64_t> {
        if (!v || v->is_none()) return fallback;
        TRY_ASSIGN(x, native_expect_index(rt, *v));
        if (x < 0) return std::uint64_t(0);
        return std::min<std::uint64_t>(std::uint64_t(x), n);
    };
    TRY_ASSIGN(pos, resolve(pos_v, 0));
    TRY_ASSIGN(endpos, resolve(end_v, n));
    if (endpos < pos) endpos = pos;
    a.pos = pos;
    a.endpos = endpos;
    // As many characters as bytes means every character is one byte, so positions serve as offsets
    // unchanged.
    a.ascii = n == text.size();
    if (a.ascii) {
        a.byte_pos = pos;
        a.byte_end = endpos;
        return {};
    }
    a.byte_pos = pos == 0 ? 0 : byte_of_char(text, pos);
    // Walks on from byte_pos instead of from the start. For "éab" with pos 1 and endpos 2,
    // byte_pos is 2 and byte_end is 2 + 1 = 3.
    a.byte_end = endpos == n ? text.size() : a.byte_pos + byte_of_char(text.substr(a.byte_pos), endpos - pos);
    return {};
}

enum class SearchMode { Search, Match, Full };

// The one path behind search, match and fullmatch: the mode only chooses which compiled form is
// used, so anchoring is the engine's work, not a check made afterwards.
PyResult<Value> search_body(NativeRuntime& rt, Value receiver, const NativeCall& call, SearchMode mode, std::string_view name) {
    SearchArgs args;
    TRY_DO(regex_search_args(rt, call, name, args));
    const std::uint32_t extra = mode == SearchMode::Search ? 0 : mode == SearchMode::Match ? kAnchoredKey : kFullKey;
    TRY_ASSIGN(pat, regex_expect_pattern(rt, receiver, extra));
    // The end is cut off, so $ and look-aheads see endpos as the end of the text. The start is not
    // cut: the engine gets the offset, and look-behinds can see what lies before pos.
    const std::string_view cut = args.text.substr(0, args.byte_end);
    RegexPaying paying(rt);
    // The engine's answer is read before any Python code could run another search, so one Match
    // per thread serves every search.
    thread_local Match found_match;
    auto found = pat.compiled->regex.find_into(found_match, cut, args.byte_pos);
    if (!found) return fail(paying.error(found.error()));
    if (!*found) return Value::none();
    PosCache cache{args.byte_pos, args.pos, args.ascii};
    return regex_build_match(rt, *pat.compiled, found_match, args.text, cache, receiver, args.subject, args.pos,
                             args.endpos);
}

PyResult<Value> pattern_search(NativeRuntime& rt, Value self, NativeCall call) {
    return search_body(rt, self, call, SearchMode::Search, "re.Pattern.search");
}
PyResult<Value> pattern_match(NativeRuntime& rt, Value self, NativeCall call) {
    return search_body(rt, self, call, SearchMode::Match, "re.Pattern.match");
}
PyResult<Value> pattern_fullmatch(NativeRuntime& rt, Value self, NativeCall call) {
    return search_body(rt, self, call, SearchMode::Full, "re.Pattern.fullmatch");
}

// Walks the matches of `text` from `start`, calling `each` until it answers false.
template <class Each>
PyStatus walk_matches(NativeRuntime& rt, const Regex& regex, std::string_view text, std::size_t start, Each&& each) {
    RegexPaying paying(rt);
    // An empty match directly after another match is allowed, as in Python: x* over "xa" gives "x"
    // and then empty matches at 1 and 2.
    MatchCursor cursor(regex, text, start, EmptyAfterMatch::Allowed);
    Match m;  // reused by every match of the walk
    for (;;) {
        auto next = cursor.next_into(m);
        if (!next) return fail(paying.error(next.error()));
        if (!*next) return {};
        if (!m.span().matched()) return fail(PyError::runtime_error("regex engine returned no whole match"));
        // each may use m only during its call, as the next match overwrites it. False ends the
        // walk as a success, an error ends it as a failure.
        TRY_ASSIGN(go_on, each(std::as_const(m)));
        if (!go_on) return {};
    }
}

PyResult<Value> new_text(NativeRuntime& rt, std::string_view s) {
    // A short text is a str held in the Value itself, as new_str would make it.
    Value v = Value::try_inline_str(s);
    if (!v.is_present()) {
        TRY_ASSIGN(made, rt.new_str(std::string(s)));
        v = made;
    }
    // Callers gather these values in plain vectors while allocating more, so each is rooted to
    // survive a collection.
    rt.heap().push_root(v);
    return v;
}

PyResult<Value> pattern_findall(NativeRuntime& rt, Value self, NativeCall call) {
    SearchArgs args;
    TRY_DO(regex_search_args(rt, call, "re.Pattern.findall", args));
    TRY_ASSIGN(pat, regex_expect_pattern(rt, self));
    const std::string_view cut = args.text.substr(0, args.byte_end);
    const std::size_t groups = pat.compiled->groups() - 1;
    std::vector<Value> results;
    TRY_DO(walk_matches(rt, pat.compiled->regex, cut, args.byte_pos, [&](const Match& m) -> PyResult<bool> {
        TRY_DO(rt.charge_work(1));
        // Checked before the result is made, so exactly 100000 results are allowed and the next
        // one fails.
        if (results.size() >= kResultLimit) return fail(PyError::resource("regex result exceeds the bounded match limit"));
        TRY_DO(rt.charge_memory(64));
        // No group gives the whole match, one group that group's text, more a tuple: (\w)(\d) over
        // "a1 b2" gives [("a", "1"), ("b", "2")].
        if (groups == 0) {
            TRY_ASSIGN(v, new_text(rt, m.text(cut)));
            results.push_back(v);
        } else if (groups == 1) {
            TRY_ASSIGN(v, new_text(rt, m.text(cut, 1)));
            results.push_back(v);
        } else {
            std::vector<Value> items;
            for (std::size_t g = 1; g <= groups; ++g) {
                TRY_ASSIGN(v, new_text(rt, m.text(cut, g)));
                items.push_back(v);
            }
            TRY_ASSIGN(t, rt.new_tuple(std::move(items)));
            rt.heap().push_root(t);
            results.push_back(t);
        }
        return true;
    }));
    return rt.new_list(std::move(results));
}

// All matches are found and built here, before the iterator is returned, so limits and engine
// errors show up at the call and not during iteration.
PyResult<Value> pattern_finditer(NativeRuntime& rt, Value self, NativeCall call) {
    SearchArgs args;
    TRY_DO(regex_search_args(rt, call, "re.Pattern.finditer", args));
    TRY_ASSIGN(pat, regex_expect_pattern(rt, self));
    const std::string_view cut = args.text.substr(0, args.byte_end);
    std::vector<Value> results;
    // One cache serves the whole walk, so each match counts its characters from the one before.
    PosCache cache{args.byte_pos, args.pos, args.ascii};
    TRY_DO(walk_matches(rt, pat.compiled->regex, cut, args.byte_pos, [&](const Match& m) -> PyResult<bool> {
        TRY_DO(rt.charge_work(1));
        if (results.size() >= kResultLimit) return fail(PyError::resource("regex result exceeds the bounded match limit"));
        TRY_DO(rt.charge_memory(64));
        TRY_ASSIGN(v, regex_build_match(rt, *pat.compiled, m, args.text, cache, self, args.subject, args.pos, args.endpos));
        rt.heap().push_root(v);
        results.push_back(v);
        return true;
    }));
    return rt.new_value_iterator(std::move(results));
}

// ---- replacement templates -----------------------------------------------------------------------------

struct ReplacementPart {
    std::string literal;
    std::optional<std::size_t> group;
};

// Splits a replacement template into literal pieces and group numbers, so that escapes are read
// once and not for every match. a\1b gives "a", group 1, "b". References are checked against the
// pattern here, so an unknown one fails even when nothing matches.
PyResult<std::vector<ReplacementPart>> regex_parse_template(std::string_view t, const CompiledPattern& cp) {
    std::vector<ReplacementPart> parts;
    std::string lit;
    auto flush = [&] {
        if (!lit.empty()) parts.push_back({std::move(lit), std::nullopt});
        // A moved-from string has no promised content, so it is cleared before more text is added.
        lit.clear();
    };
    auto group_ref = [&](std::uint64_t n) -> PyStatus {
        // groups() includes group 0, so a pattern with two groups has 3 and allows references 0 to
        // 2.
        if (n >= cp.groups()) return fail(PyError::index_error(fmt::format("invalid group reference {}", n)));
        flush();
        parts.push_back({{}, std::size_t(n)});
        return {};
    };
    std::size_t i = 0;
    while (i < t.size()) {
        const char c = t[i];
        if (c != '\\') {
            lit += c;
            ++i;
            continue;
        }
        if (i + 1 >= t.size()) return fail(PyError::value_error("bad escape (end of pattern)"));
        const char e = t[i + 1];
        i += 2;
        switch (e) {
            case '\\': lit += '\\'; continue;
            case 'a': lit += '\a'; continue;
            case 'b': lit += '\b'; continue;
            case 'f': lit += '\f'; continue;
            case 'n': lit += '\n'; continue;
            case 'r': lit += '\r'; continue;
            case 't': lit += '\t'; continue;
            case 'v': lit += '\v'; continue;
            case 'g': {
                if (i >= t.size() || t[i] != '<') return fail(PyError::value_error("missing <"));
                const std::size_t close = t.find('>', i + 1);
                if (close == std::string_view::npos) return fail(PyError::value_error("missing >, unterminated name"));
                const std::string_view name = t.substr(i + 1, close - i - 1);
                i = close + 1;
                if (name.empty()) return fail(PyError::value_error("missing group name"));
                bool digits = true;
                // Only a name made wholly of digits is a number; all others are looked up among
                // the group names.
                for (char d : name) digits = digits && is_digit(d);
                if (digits) {
                    // The number may have any length, so overflow is caught and reported as an
                    // invalid reference.
                    std::uint64_t n = 0;
                    for (char d : name)
                        if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, std::uint64_t(d - '0'), &n))
                            return fail(PyError::index_error("invalid group reference"));
                    TRY_DO(group_ref(n));
                } else {
                    std::optional<std::size_t> found;
                    for (std::size_t g = 0; g < cp.names->size() && !found; ++g)
                        if ((*cp.names)[g] && *(*cp.names)[g] == name) found = g;
                    if (!found) return fail(PyError::index_error(fmt::format("unknown group name '{}'", name)));
                    TRY_DO(group_ref(*found));
                }
                continue;
            }
            default: break;
        }
        if (is_digit(e)) {
            std::uint64_t n = std::uint64_t(e - '0');
            // Takes at most two digits: \12 means group 12. Group 1 followed by a 2 is written
            // \g<1>2.
            if (i < t.size() && is_digit(t[i])) {
                n = n * 10 + std::uint64_t(t[i] - '0');
                ++i;
            }
            TRY_DO(group_ref(n));
            continue;
        }
        if (is_ascii_letter(e)) return fail(PyError::value_error(fmt::format("bad escape \\{}", e)));
        // Before other characters the backslash is kept, so \. puts both characters in the result.
        lit += '\\';
        lit += e;
    }
    flush();
    return parts;
}

// The length of the replacement `parts` give for `m`.
std::uint64_t expanded_size(const std::vector<ReplacementPart>& parts, const Match& m, std::string_view text) {
    // Must add up the same pieces as expand_into, because sub_body pays and reserves by this
    // number before the text is built.
    std::uint64_t n = 0;
    for (const ReplacementPart& p : parts) n += p.group ? m.text(text, *p.group).size() : p.literal.size();
    return n;
}

void expand_into(std::string& out, const std::vector<ReplacementPart>& parts, const Match& m, std::string_view text) {
    for (const ReplacementPart& p : parts) {
        if (p.group) out += m.text(text, *p.group);
        else out += p.literal;
    }
}

// Serves sub and subn. All arguments are checked and the template parsed first; then each match
// adds the text before it and its replacement to out, and the text after the last match follows.
PyResult<Value> sub_body(NativeRuntime& rt, Value self, const NativeCall& call, bool with_count, std::string_view name) {
    TRY_DO(native_check_positional_arity(call.positional.size(), name, 2, 3));
    static constexpr std::array<std::string_view, 1> kAccepted{"count"};
    TRY_DO(native_reject_unsupported_keywords(call.keywords, name, kAccepted));
    TRY_ASSIGN(pat, regex_expect_pattern(rt, self));
    const Value subject = call.positional[1];
    std::string copy;
    TRY_ASSIGN(text, regex_held_text(rt, subject, copy, "regex input", kInputLimit));
    TRY_ASSIGN(count_v, arg_at(call, 2, name, "count"));
    // Zero, given or by default, means no limit.
    std::uint64_t count = 0;
    if (count_v) {
        TRY_ASSIGN(c, native_expect_index(rt, *count_v));
        if (c < 0) return fail(PyError::value_error("count must be non-negative"));
        count = std::uint64_t(c);
    }
    const Value repl = call.positional[0];
    std::optional<std::vector<ReplacementPart>> parts;
    TRY_ASSIGN(repl_text, str_view(rt.heap(), call.positional[0]));
    if (repl_text) {
        if (repl_text->size() > kInputLimit)
            return fail(PyError::value_error("replacement exceeds the bounded regex input limit"));
        TRY_ASSIGN(parsed, regex_parse_template(*repl_text, *pat.compiled));
        parts = std::move(parsed);
    } else if (!rt.is_callable(repl)) {
        return fail(PyError::type_error("re.sub() replacement must be a string or a callable"));
    }
    TRY_DO(rt.charge_work(text.size()));
    // Pays for the first room of out, plus a small fixed part; charged remembers the room paid for
    // so far.
    TRY_DO(rt.charge_memory(text.size() + 64));
    std::string out;
    out.reserve(text.size());
    std::uint64_t charged = text.size();
    std::size_t last_end = 0;
    std::uint64_t n = 0;
    const std::uint64_t chars = str_chars(rt, subject, text);
    PosCache cache{0, 0, chars == text.size()};
    TRY_DO(walk_matches(rt, pat.compiled->regex, text, 0, [&](const Match& m) -> PyResult<bool> {
        // Tested when a match arrives: with count 2 the third match ends the walk, and it stays in
        // the tail as plain text.
        if (count != 0 && n == count) return false;
        TRY_DO(rt.charge_work(1));
        if (n == kResultLimit) return fail(PyError::resource("regex substitution exceeds the bounded match limit"));
        std::optional<std::string_view> returned;
        if (!parts) {
            // A callable gets a match object for every match. Both it and the answer are rooted,
            // as the call and later work may allocate.
            TRY_ASSIGN(mv, regex_build_match(rt, *pat.compiled, m, text, cache, self, subject, 0, chars));
            rt.heap().push_root(mv);
            const Value argv[1] = {mv};
            TRY_ASSIGN(r, rt.call(repl, argv));
            rt.heap().push_root(r);
            TRY_ASSIGN(s, str_view(rt.heap(), r));
            if (!s) return fail(PyError::type_error("re.sub() replacement function must return a str"));
            returned = *s;
        }
        // The replacement is paid for before it is built: a template repeating a long group can
        // make it far longer than the subject, and the result is held here until the call ends.
        const std::uint64_t added = returned ? returned->size() : expanded_size(*parts, m, text);
        TRY_DO(rt.charge_work(added));
        const std::uint64_t size = out.size() + (m.start() - last_end) + added;
        if (size > out.capacity()) {
            // Grown to twice its room at least, the growth charged first: the host holds no more
            // than the charge and the room it leaves while it moves the text.
            const std::uint64_t room = std::max<std::uint64_t>(size, 2 * std::uint64_t(out.capacity()));
            // With 100 bytes of room and of charge and 130 needed, room becomes 200 and another
            // 100 are charged before reserve runs.
            if (room > charged) TRY_DO(rt.charge_memory(room - charged));
            charged = std::max(charged, room);
            out.reserve(room);
        }
        out.append(text, last_end, m.start() - last_end);
        if (returned) out += *returned;
        else expand_into(out, *parts, m, text);
        last_end = m.end();
        ++n;
        return true;
    }));
    // With no match last_end is still 0 and the whole subject is copied.
    out.append(text, last_end);
    TRY_ASSIGN(result, rt.new_str(std::move(out)));
    if (!with_count) return result;
    // Making the tuple may collect, so the string is rooted first.
    rt.heap().push_root(result);
    return rt.new_tuple({result, Value::from_int(std::int64_t(n))});
}

PyResult<Value> pattern_sub(NativeRuntime& rt, Value self, NativeCall call) {
    return sub_body(rt, self, call, false, "re.Pattern.sub");
}
PyResult<Value> pattern_subn(NativeRuntime& rt, Value self, NativeCall call) {
    return sub_body(rt, self, call, true, "re.Pattern.subn");
}

// Collects the text between matches, with the groups of each match after the piece before it: a
// comma on "a,b" gives ["a", "b"] and (,) gives ["a", ",", "b"].
PyResult<Value> pattern_split(NativeRuntime& rt, Value self, NativeCall call) {
    constexpr std::string_view name = "re.Pattern.split";
    TRY_DO(native_check_positional_arity(call.positional.size(), name, 1, 2));
    static constexpr std::array<std::string_view, 1> kAccepted{"maxsplit"};
    TRY_DO(native_reject_unsupported_keywords(call.keywords, name, kAccepted));
    TRY_ASSIGN(pat, regex_expect_pattern(rt, self));
    const Value subject = call.positional[0];
    std::string copy;
    TRY_ASSIGN(text, regex_held_text(rt, subject, copy, "regex input", kInputLimit));
    TRY_ASSIGN(max_v, arg_at(call, 1, name, "maxsplit"));
    std::uint64_t maxsplit = 0;
    if (max_v) {
        TRY_ASSIGN(c, native_expect_index(rt, *max_v));
        if (c < 0) return fail(PyError::value_error("maxsplit must be non-negative"));
        maxsplit = std::uint64_t(c);
    }
    TRY_DO(rt.charge_work(text.size()));
    std::vector<Value> pieces;
    std::size_t last_end = 0;
    std::uint64_t k = 0;
    const std::size_t groups = pat.compiled->groups() - 1;
    TRY_DO(walk_matches(rt, pat.compiled->regex, text, 0, [&](const Match& m) -> PyResult<bool> {
        // As in sub, 0 means no limit; with maxsplit 1 the second match ends the walk and the
        // remainder stays in one piece.
        if (maxsplit != 0 && k == maxsplit) return false;
        TRY_DO(rt.charge_work(1));
        if (k == kResultLimit) return fail(PyError::resource("regex split exceeds the bounded match limit"));
        TRY_DO(rt.charge_memory(64));
        TRY_ASSIGN(piece, new_text(rt, text.substr(last_end, m.start() - last_end)));
        pieces.push_back(piece);
        for (std::size_t g = 1; g <= groups; ++g) {
            // A group that took no part gives None, which keeps the number of items per match
            // constant.
            if (!m.group(g).matched()) {
                pieces.push_back(Value::none());
                continue;
            }
            TRY_ASSIGN(v, new_text(rt, m.text(text, g)));
            pieces.push_back(v);
        }
        last_end = m.end();
        ++k;
        return true;
    }));
    // The piece after the last match is added even when empty: "a," split at the comma gives ["a",
    // ""].
    TRY_ASSIGN(rest, new_text(rt, text.substr(last_end)));
    pieces.push_back(rest);
    return rt.new_list(std::move(pieces));
}

PyResult<Value> pattern_pattern(NativeRuntime& rt, Value self) {
    if (rt.native_object_kind(self) != std::optional<std::uint8_t>(0)) return fail(PyError::type_error("expected a compiled regex"));
    TRY_ASSIGN(parts, rt.regex_pattern(self));
    return rt.new_str(std::move(parts.first));
}
PyResult<Value> pattern_flags(NativeRuntime& rt, Value self) {
    if (rt.native_object_kind(self) != std::optional<std::uint8_t>(0)) return fail(PyError::type_error("expected a compiled regex"));
    TRY_ASSIGN(parts, rt.regex_pattern(self));
    std::uint32_t f = parts.second;
    // A pattern without ASCII reports UNICODE as well, although it was not asked for; the stored
    // flags stay unchanged.
    if (!(f & kReAscii)) f |= kReUnicode;
    return Value::from_int(std::int64_t(f));
}
// Needs the compiled form, which may be compiled again when the cache has dropped it. Group 0 is
// not counted.
PyResult<Value> pattern_groups(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(pat, regex_expect_pattern(rt, self));
    return Value::from_int(std::int64_t(pat.compiled->groups() - 1));
}
PyResult<Value> pattern_groupindex(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(pat, regex_expect_pattern(rt, self));
    std::vector<ValuePair> pairs;
    const GroupNames& names = *pat.compiled->names;
    // Starts at 1 and skips unnamed groups: (?P<y>a)(b) gives {"y": 1}.
    for (std::size_t g = 1; g < names.size(); ++g)
        if (names[g]) {
            TRY_ASSIGN(k, new_text(rt, *names[g]));
            pairs.push_back({k, Value::from_int(std::int64_t(g))});
        }
    return rt.new_dict(std::move(pairs));
}

// repr of a str as Python writes it.
PyResult<std::string> str_repr(NativeRuntime& rt, std::string_view s) {
    // Goes through a Python str so that quotes and escapes come out as the runtime's own repr
    // writes them.
    TRY_ASSIGN(v, new_text(rt, s));
    return rt.repr(v);
}

PyResult<Value> pattern_repr(NativeRuntime& rt, Value self, NativeCall) {
    if (rt.native_object_kind(self) != std::optional<std::uint8_t>(0)) return fail(PyError::type_error("expected a compiled regex"));
    TRY_ASSIGN(parts, rt.regex_pattern(self));
    TRY_ASSIGN(text, str_repr(rt, parts.first));
    // Sets the order in which names are joined; a flag with no row here, such as UNICODE, is left
    // out of the text.
    static constexpr std::pair<std::uint32_t, std::string_view> kNames[] = {
        {kReAscii, "re.ASCII"},   {kReIgnoreCase, "re.IGNORECASE"}, {kReMultiline, "re.MULTILINE"},
        {kReDotAll, "re.DOTALL"}, {kReVerbose, "re.VERBOSE"},       {kReDebug, "re.DEBUG"},
    };
    std::string flags;
    for (const auto& [bit, n] : kNames)
        if (parts.second & bit) {
            if (!flags.empty()) flags += '|';
            flags += n;
        }
    return rt.new_str(flags.empty() ? fmt::format("re.compile({})", text) : fmt::format("re.compile({}, {})", text, flags));
}

// ---- re.Match -----------------------------------------------------------------------------------------

// The match's record, read in place: the receiver lives through the call and its record never
// changes.
PyResult<const MatchRecord*> regex_expect_match(NativeRuntime& rt, Value v) {
    TRY_ASSIGN(record, rt.match_record(v));
    if (!record) return fail(PyError::type_error("expected a regex match"));
    return record;
}

// Accepts a group's name or number. Unknown names and numbers out of range give the same
// IndexError, and negative numbers do not count from the end.
PyResult<std::size_t> regex_group_index(NativeRuntime& rt, const MatchRecord& m, Value arg) {
    TRY_ASSIGN(name, str_view(rt.heap(), arg));
    if (name) {
        const GroupNames& names = *m.group_names;
        for (std::size_t g = 0; g < names.size(); ++g)
            if (names[g] && *names[g] == *name) return g;
        return fail(PyError::index_error("no such group"));
    }
    TRY_ASSIGN(n, native_expect_index(rt, arg));
    if (n < 0 || std::uint64_t(n) >= m.groups.size()) return fail(PyError::index_error("no such group"));
    return std::size_t(n);
}

PyResult<Value> group_value(NativeRuntime& rt, const MatchRecord& m, std::size_t g) {
    // None marks a group that took no part; one that matched nothing gives an empty str.
    if (!m.groups[g].took_part()) return Value::none();
    return new_text(rt, m.group_text(g));
}

PyResult<Value> match_group(NativeRuntime& rt, Value self, NativeCall call) {
    TRY_DO(native_reject_keywords(!call.keywords.empty(), "re.Match.group"));
    TRY_ASSIGN(record, regex_expect_match(rt, self));
    const MatchRecord& m = *record;
    // Without arguments the whole match, with one its plain value, with several a tuple: group(1,
    // 2) gives a pair.
    if (call.positional.size() == 0) return group_value(rt, m, 0);
    if (call.positional.size() == 1) {
        TRY_ASSIGN(g, regex_group_index(rt, m, call.positional[0]));
        return group_value(rt, m, g);
    }
    std::vector<Value> out;
    for (const Value& a : call.positional) {
        TRY_ASSIGN(g, regex_group_index(rt, m, a));
        TRY_ASSIGN(v, group_value(rt, m, g));
        out.push_back(v);
    }
    return rt.new_tuple(std::move(out));
}

PyResult<Value> match_getitem(NativeRuntime& rt, Value self, NativeCall call) {
    TRY_DO(expect_positional(call, "re.Match.__getitem__", 1, 1));
    TRY_ASSIGN(record, regex_expect_match(rt, self));
    const MatchRecord& m = *record;
    TRY_ASSIGN(g, regex_group_index(rt, m, call.positional[0]));
    return group_value(rt, m, g);
}

// Gives the groups as a tuple, or the named ones as a dict, with the default in place of groups
// that took no part. Group 0 is in neither.
PyResult<Value> groups_body(NativeRuntime& rt, Value self, const NativeCall& call, std::string_view name, bool dict) {
    TRY_DO(native_check_positional_arity(call.positional.size(), name, 0, 1));
    static constexpr std::array<std::string_view, 1> kAccepted{"default"};
    TRY_DO(native_reject_unsupported_keywords(call.keywords, name, kAccepted));
    TRY_ASSIGN(dflt_v, arg_at(call, 0, name, "default"));
    const Value dflt = dflt_v.value_or(Value::none());
    TRY_ASSIGN(record, regex_expect_match(rt, self));
    const MatchRecord& m = *record;
    if (!dict) {
        std::vector<Value> out;
        // Relies on group 0 being present, or the size would wrap around.
        out.reserve(m.groups.size() - 1);
        for (std::size_t g = 1; g < m.groups.size(); ++g) {
            if (!m.groups[g].took_part()) out.push_back(dflt);
            else {
                TRY_ASSIGN(v, group_value(rt, m, g));
                out.push_back(v);
            }
        }
        return rt.new_tuple(std::move(out));
    }
    std::vector<ValuePair> pairs;
    for (std::size_t g = 1; g < m.groups.size(); ++g) {
        if (!(*m.group_names)[g]) continue;
        TRY_ASSIGN(k, new_text(rt, *(*m.group_names)[g]));
        Value v = dflt;
        if (m.groups[g].took_part()) {
            TRY_ASSIGN(t, group_value(rt, m, g));
            v = t;
        }
        pairs.push_back({k, v});
    }
    return rt.new_dict(std::move(pairs));
}

PyResult<Value> match_groups(NativeRuntime& rt, Value self, NativeCall call) {
    return groups_body(rt, self, call, "re.Match.groups", false);
}
PyResult<Value> match_groupdict(NativeRuntime& rt, Value self, NativeCall call) {
    return groups_body(rt, self, call, "re.Match.groupdict", true);
}

PyResult<Value> int_pos(std::uint64_t x, std::string_view message) {
    // The unset mark becomes -1, so the span of a group that took no part is (-1, -1).
    if (x == kMatchUnset) return Value::from_int(-1);
    if (x > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return fail(PyError::overflow_error(std::string(message)));
    return Value::from_int(std::int64_t(x));
}

enum class SpanPart { Start, End, Both };

PyResult<Value> span_body(NativeRuntime& rt, Value self, const NativeCall& call, std::string_view name, SpanPart part) {
    TRY_DO(expect_positional(call, name, 0, 1));
    TRY_ASSIGN(record, regex_expect_match(rt, self));
    const MatchRecord& m = *record;
    std::size_t g = 0;
    if (!call.positional.empty()) {
        TRY_ASSIGN(i, regex_group_index(rt, m, call.positional[0]));
        g = i;
    }
    constexpr std::string_view msg = "match position is outside Python int range";
    // Both ends are converted before the part is chosen, so start and end fail in the same cases
    // as span.
    TRY_ASSIGN(av, int_pos(m.groups[g].start, msg));
    TRY_ASSIGN(bv, int_pos(m.groups[g].end, msg));
    if (part == SpanPart::Start) return av;
    if (part == SpanPart::End) return bv;
    return rt.new_tuple({av, bv});
}

PyResult<Value> match_start(NativeRuntime& rt, Value self, NativeCall call) {
    return span_body(rt, self, call, "re.Match.start", SpanPart::Start);
}
PyResult<Value> match_end(NativeRuntime& rt, Value self, NativeCall call) {
    return span_body(rt, self, call, "re.Match.end", SpanPart::End);
}
PyResult<Value> match_span(NativeRuntime& rt, Value self, NativeCall call) {
    return span_body(rt, self, call, "re.Match.span", SpanPart::Both);
}

// Fills a template from the match's stored texts, without running the engine. The pattern is
// needed only to check and resolve the group references.
PyResult<Value> match_expand(NativeRuntime& rt, Value self, NativeCall call) {
    TRY_DO(expect_positional(call, "re.Match.expand", 1, 1));
    TRY_ASSIGN(record, regex_expect_match(rt, self));
    const MatchRecord& m = *record;
    TRY_ASSIGN(tmpl, regex_bounded_text(rt, call.positional[0], "replacement", kInputLimit));
    TRY_ASSIGN(pat, regex_expect_pattern(rt, m.regex));
    TRY_ASSIGN(parts, regex_parse_template(tmpl, *pat.compiled));
    std::uint64_t size = 0;
    // Adds up the size first so that the memory is charged before it is taken, in one reservation.
    for (const ReplacementPart& p : parts)
        size += !p.group ? p.literal.size() : *p.group < m.groups.size() ? m.group_text(*p.group).size() : 0;
    TRY_DO(rt.charge_memory(size));
    std::string out;
    out.reserve(size);
    for (const ReplacementPart& p : parts) {
        if (!p.group) out += p.literal;
        else if (*p.group < m.groups.size()) out += m.group_text(*p.group);
    }
    return rt.new_str(std::move(out));
}

PyResult<Value> match_repr(NativeRuntime& rt, Value self, NativeCall) {
    TRY_ASSIGN(record, regex_expect_match(rt, self));
    const MatchRecord& m = *record;
    std::uint64_t a = 0, b = 0;
    if (m.groups.size() > 0) a = m.groups[0].start, b = m.groups[0].end;
    TRY_ASSIGN(text, str_repr(rt, m.text()));
    return rt.new_str(fmt::format("<re.Match object; span=({}, {}), match={}>", a, b, text));
}

// Attributes.
PyResult<Value> match_string(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(record, regex_expect_match(rt, self));
    const MatchRecord& m = *record;
    return m.subject;
}
PyResult<Value> match_re(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(record, regex_expect_match(rt, self));
    const MatchRecord& m = *record;
    return m.regex;
}
PyResult<Value> match_pos(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(record, regex_expect_match(rt, self));
    const MatchRecord& m = *record;
    // The value after clamping, so a negative pos argument reads as 0; for matches made by sub it
    // is 0.
    return int_pos(m.pos, "value is outside Python int range");
}
PyResult<Value> match_endpos(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(record, regex_expect_match(rt, self));
    const MatchRecord& m = *record;
    return int_pos(m.endpos, "value is outside Python int range");
}
std::optional<std::size_t> last_group(const MatchRecord& m) {
    std::optional<std::size_t> best;
    for (std::size_t g = 1; g < m.groups.size(); ++g) {
        if (!m.groups[g].took_part()) continue;
        // The group that ends furthest right wins, and on a tie the lower number stays, so an
        // outer group beats one nested at its end: (a(b)) on "ab" gives 1.
        if (!best || m.groups[g].end > m.groups[*best].end) best = g;
    }
    return best;
}
PyResult<Value> match_lastindex(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(record, regex_expect_match(rt, self));
    const MatchRecord& m = *record;
    auto g = last_group(m);
    return g ? Value::from_int(std::int64_t(*g)) : Value::none();
}
PyResult<Value> match_lastgroup(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(record, regex_expect_match(rt, self));
    const MatchRecord& m = *record;
    auto g = last_group(m);
    // An unnamed last group gives None, even when an earlier group has a name.
    if (!g || !(*m.group_names)[*g]) return Value::none();
    return rt.new_str(*(*m.group_names)[*g]);
}
PyResult<Value> match_regs(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(record, regex_expect_match(rt, self));
    const MatchRecord& m = *record;
    std::vector<Value> out;
    // One pair per group, the whole match first, with (-1, -1) for groups that took no part.
    for (const MatchGroup& g : m.groups) {
        TRY_ASSIGN(av, int_pos(g.start, "value is outside Python int range"));
        TRY_ASSIGN(bv, int_pos(g.end, "value is outside Python int range"));
        TRY_ASSIGN(t, rt.new_tuple({av, bv}));
        rt.heap().push_root(t);
        out.push_back(t);
    }
    return rt.new_tuple(std::move(out));
}

// ---- module functions ------------------------------------------------------------------------------------

PyResult<Value> re_compile(NativeRuntime& rt, NativeCall call) {
    TRY_DO(native_check_positional_arity(call.positional.size(), "re.compile", 1, 2));
    static constexpr std::array<std::string_view, 1> kAccepted{"flags"};
    TRY_DO(native_reject_unsupported_keywords(call.keywords, "re.compile", kAccepted));
    TRY_ASSIGN(text, regex_bounded_text(rt, call.positional[0], "regex pattern", kPatternLimit));
    TRY_ASSIGN(kw, native_keyword_value(call.keywords, "re.compile", "flags"));
    if (kw && call.positional.size() > 1) return fail(PyError::type_error("regex flags passed more than once"));
    std::uint32_t flags = 0;
    if (call.positional.size() > 1 || kw) {
        TRY_ASSIGN(f, native_expect_index(rt, call.positional.size() > 1 ? call.positional[1] : *kw));
        if (f < 0 || f > 4'294'967'295LL) return fail(PyError::value_error("regex flags are out of range"));
        flags = std::uint32_t(f);
    }
    // Compiled at once, so a bad pattern fails here and not at its first use.
    TRY_ASSIGN(compiled, regex_compile_cached(text, flags));
    return rt.new_regex(std::move(text), flags, compiled);
}

PyResult<Value> re_escape(NativeRuntime& rt, NativeCall call) {
    TRY_DO(expect_positional(call, "re.escape", 1, 1));
    TRY_ASSIGN(text, regex_bounded_text(rt, call.positional[0], "escape input", kInputLimit));
    TRY_DO(rt.charge_work(text.size()));
    std::string out;
    // Room for the worst case, a backslash before every byte.
    out.reserve(text.size() * 2);
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        const std::size_t n = std::min(utf8_len(static_cast<unsigned char>(c)), text.size() - i);
        // Letters, digits, the underscore and , : ; ! / stay bare; every other character gets one
        // backslash before its first byte, a form the translator accepts: a.b becomes a\.b.
        if (n == 1 && (is_ascii_letter(c) || is_digit(c) || c == '_' || std::string_view(",:;!/").find(c) != std::string_view::npos)) {
            out += c;
        } else {
            out += '\\';
            out.append(text, i, n);
        }
        i += n;
    }
    return rt.new_str(std::move(out));
}

constexpr std::string_view kPatternOwner = "re.Pattern";
constexpr std::string_view kMatchOwner = "re.Match";

// attach_re_classes takes index 8 as the repr handler, so a row added before __repr__ means
// changing that number.
constexpr NativeFunction kPatternMethods[] = {
    {kPatternOwner, "search", nullptr, &pattern_search},
    {kPatternOwner, "match", nullptr, &pattern_match},
    {kPatternOwner, "fullmatch", nullptr, &pattern_fullmatch},
    {kPatternOwner, "findall", nullptr, &pattern_findall},
    {kPatternOwner, "finditer", nullptr, &pattern_finditer},
    {kPatternOwner, "sub", nullptr, &pattern_sub},
    {kPatternOwner, "subn", nullptr, &pattern_subn},
    {kPatternOwner, "split", nullptr, &pattern_split},
    {kPatternOwner, "__repr__", nullptr, &pattern_repr},
};
constexpr NativeProperty kPatternProperties[] = {
    {kPatternOwner, "pattern", &pattern_pattern},
    {kPatternOwner, "flags", &pattern_flags},
    {kPatternOwner, "groups", &pattern_groups},
    {kPatternOwner, "groupindex", &pattern_groupindex},
};
// Indexes 1 and 8, __getitem__ and __repr__, are used by attach_re_classes and must match this
// order.
constexpr NativeFunction kMatchMethods[] = {
    {kMatchOwner, "group", nullptr, &match_group},
    {kMatchOwner, "__getitem__", nullptr, &match_getitem},
    {kMatchOwner, "groups", nullptr, &match_groups},
    {kMatchOwner, "groupdict", nullptr, &match_groupdict},
    {kMatchOwner, "start", nullptr, &match_start},
    {kMatchOwner, "end", nullptr, &match_end},
    {kMatchOwner, "span", nullptr, &match_span},
    {kMatchOwner, "expand", nullptr, &match_expand},
    {kMatchOwner, "__repr__", nullptr, &match_repr},
};
constexpr NativeProperty kMatchProperties[] = {
    {kMatchOwner, "string", &match_string},       {kMatchOwner, "re", &match_re},
    {kMatchOwner, "pos", &match_pos},             {kMatchOwner, "endpos", &match_endpos},
    {kMatchOwner, "lastindex", &match_lastindex}, {kMatchOwner, "lastgroup", &match_lastgroup},
    {kMatchOwner, "regs", &match_regs},
};

constexpr NativeClass kPatternClass{"re.Pattern", kPatternMethods, kPatternProperties};
constexpr NativeClass kMatchClass{"re.Match", kMatchMethods, kMatchProperties};

constexpr std::array kFunctions{
    NativeFunction{"re", "compile", &re_compile, nullptr},
    NativeFunction{"re", "escape", &re_escape, nullptr},
};
// LOCALE and DEBUG can be named from Python, yet regex_compile_cached refuses them.
constexpr std::array kConstants{
    int_constant("IGNORECASE", kReIgnoreCase), int_constant("LOCALE", kReLocale),
    int_constant("MULTILINE", kReMultiline),   int_constant("DOTALL", kReDotAll),
    int_constant("UNICODE", kReUnicode),       int_constant("VERBOSE", kReVerbose),
    int_constant("DEBUG", kReDebug),           int_constant("ASCII", kReAscii),
};

}  // namespace

void attach_re_classes(TypeRegistry& registry, Symbols& symbols) {
    registry.attach_native_class(symbols, type_id(BuiltinType::Regex), kPatternClass);
    registry.attach_native_class(symbols, type_id(BuiltinType::Match), kMatchClass);
    // The special methods are also put in the type's slots, with pointers to rows that are static
    // and so stay valid; the index picks the row, here __repr__.
    registry.get_mut(type_id(BuiltinType::Regex))->resolved[std::size_t(DunderSlot::Repr)] =
        SlotEntry::native_method(&kPatternMethods[8]);
    registry.get_mut(type_id(BuiltinType::Match))->resolved[std::size_t(DunderSlot::Repr)] =
        SlotEntry::native_method(&kMatchMethods[8]);
    registry.get_mut(type_id(BuiltinType::Match))->resolved[std::size_t(DunderSlot::GetItem)] =
        SlotEntry::native_method(&kMatchMethods[1]);
}

extern const NativeModule kReNativeModule{"_re", kFunctions, kConstants};

}  // namespace tw::py

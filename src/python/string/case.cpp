/*
 * Maps the case of UTF-8 text and answers the str predicates such as isalpha, islower and
 * isidentifier. Code points below 0x80 are mostly decided by direct comparison and the others by
 * binary search in the included Unicode tables. str_case_map sends pure ASCII text through a
 * byte-for-byte path and decodes other text one code point at a time, appending each result to a
 * new string. str_predicate decodes in the same way and builds on char_in_class and the same
 * helpers, so mapping and testing agree on what counts as upper, lower or title case.
 */
#include "python/string/case.h"

#include <algorithm>
#include <span>

namespace tw::py {

namespace {

// Both ends belong to the range. The lookup needs a table sorted by first, with no overlaps.
struct CodeRange {
    char32_t first, last;
};
// One code point can map to as many as three; a zero ends a shorter list. Tables of these must be
// sorted by from.
struct CaseMapping {
    char32_t from;
    char32_t to[3];
};

#include "python/string/unicode_tables.inc"

bool in_ranges(std::span<const CodeRange> table, char32_t c) {
    // Finds the first range that starts after c; only the one before it can hold c. With ranges
    // 10-20 and 30-40, c = 25 lands on the second, and the test against the first fails as 25 >
    // 20. If no range starts at or below c, there is nothing to step back to.
    auto it = std::upper_bound(table.begin(), table.end(), c, [](char32_t v, const CodeRange& r) { return v < r.first; });
    return it != table.begin() && c <= std::prev(it)->last;
}

const CaseMapping* find_mapping(std::span<const CaseMapping> table, char32_t c) {
    // Null when c has no entry, which callers take to mean that c maps to itself or that another
    // table decides.
    auto it = std::lower_bound(table.begin(), table.end(), c, [](const CaseMapping& m, char32_t v) { return m.from < v; });
    return it != table.end() && it->from == c ? &*it : nullptr;
}

void append_mapped(std::string& out, std::span<const CaseMapping> table, char32_t c) {
    if (const CaseMapping* m = find_mapping(table, c)) {
        for (char32_t x : m->to) {
            if (!x) break;
            append_code_point(out, x);
        }
        return;
    }
    append_code_point(out, c);
}

bool is_upper(char32_t c) { return c < 0x80 ? (c >= 'A' && c <= 'Z') : in_ranges(kUppercase, c); }
bool is_lower(char32_t c) { return c < 0x80 ? (c >= 'a' && c <= 'z') : in_ranges(kLowercase, c); }
// ASCII has no titlecase letters, so the table is not consulted for it.
bool is_title(char32_t c) { return c >= 0x80 && in_ranges(kTitlecase, c); }
bool is_cased(char32_t c) { return is_upper(c) || is_lower(c) || is_title(c); }
// No ASCII shortcut here: characters such as the apostrophe are case-ignorable, so the table has
// to be asked for them too.
bool is_case_ignorable(char32_t c) { return in_ranges(kCaseIgnorable, c); }

void append_upper(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(char(c >= 'a' && c <= 'z' ? c - 32 : c));
        return;
    }
    append_mapped(out, kUpperMap, c);
}
void append_title(std::string& out, char32_t c) {
    // The title table takes precedence; a code point without an entry there gets its uppercase
    // mapping instead.
    if (c >= 0x80 && find_mapping(kTitleMap, c)) return append_mapped(out, kTitleMap, c);
    append_upper(out, c);
}

// Lowercases the code point at byte `at` (ending at `next`), with the final-sigma rule.
void append_lower(std::string& out, std::string_view s, std::size_t at, std::size_t next, char32_t c) {
    if (c < 0x80) {
        out.push_back(char(c >= 'A' && c <= 'Z' ? c + 32 : c));
        return;
    }
    // Capital sigma has two lowercase forms, and its neighbours choose: U+03C2 at the end of a
    // word, U+03C3 elsewhere. This is why the whole text and both byte offsets are passed in.
    if (c == 0x3A3) {
        bool before = false;
        // Walks back over case-ignorable code points to the first one that counts; only that one
        // decides whether a letter comes before. At the start of the text the answer stays false.
        for (std::size_t p = at; p > 0;) {
            char32_t b = utf8_prev(s, p);
            if (is_case_ignorable(b)) continue;
            before = is_cased(b);
            break;
        }
        bool after = false;
        // The same walk forward, starting after the sigma itself.
        for (std::size_t p = next; p < s.size();) {
            char32_t a = utf8_next(s, p);
            if (is_case_ignorable(a)) continue;
            after = is_cased(a);
            break;
        }
        // A sigma on its own has no cased letter before it and so becomes U+03C3, not the final
        // form.
        append_code_point(out, before && !after ? 0x3C2 : 0x3C3);
        return;
    }
    append_mapped(out, kLowerMap, c);
}

}  // namespace

std::string_view str_unicode_version() { return kUnicodeVersion; }

bool char_in_class(char32_t c, CharClass cls) {
    switch (cls) {
        case CharClass::Uppercase: return is_upper(c);
        case CharClass::Lowercase: return is_lower(c);
        case CharClass::Titlecase: return is_title(c);
        case CharClass::Cased: return is_cased(c);
        case CharClass::CaseIgnorable: return is_case_ignorable(c);
        case CharClass::Alphabetic:
            // Setting bit 32 folds A-Z onto a-z without letting neighbours in: '@' becomes 0x60,
            // below 'a', and '[' becomes 0x7B, above 'z'.
            return c < 0x80 ? ((c | 32) >= 'a' && (c | 32) <= 'z') : in_ranges(kAlphabetic, c);
        case CharClass::Decimal: return c < 0x80 ? (c >= '0' && c <= '9') : in_ranges(kDecimal, c);
        case CharClass::Digit: return c < 0x80 ? (c >= '0' && c <= '9') : in_ranges(kDigit, c);
        case CharClass::Numeric: return c < 0x80 ? (c >= '0' && c <= '9') : in_ranges(kNumeric, c);
        // The separators 0x1C to 0x1F count as space here in addition to what is_str_whitespace
        // accepts.
        case CharClass::Space: return is_str_whitespace(c) || (c >= 0x1C && c <= 0x1F);
        case CharClass::IdentifierStart:
            return c < 0x80 ? ((c | 32) >= 'a' && (c | 32) <= 'z') || c == '_' : in_ranges(kIdentifierStart, c);
        case CharClass::IdentifierContinue:
            return c < 0x80 ? ((c | 32) >= 'a' && (c | 32) <= 'z') || c == '_' || (c >= '0' && c <= '9')
                            : in_ranges(kIdentifierContinue, c);
    }
    return false;
}

// Works in place because an ASCII case change never alters the length. Bytes from 0x80 up pass
// through unchanged, as they lie outside each range tested.
void ascii_case_map_in_place(std::span<char> out, CaseMap map) {
    auto upper = [](char& c) { if (c >= 'a' && c <= 'z') c = char(c - 32); };
    auto lower = [](char& c) { if (c >= 'A' && c <= 'Z') c = char(c + 32); };
    auto letter = [](char c) { return (c | 32) >= 'a' && (c | 32) <= 'z'; };
    switch (map) {
        case CaseMap::Lower: for (char& c : out) lower(c); break;
        case CaseMap::Upper: for (char& c : out) upper(c); break;
        case CaseMap::Title: {
            bool previous_cased = false;
            // Any non-letter starts a new word, so "it's" becomes "It'S". The letter test ignores
            // case, so running it after the change gives the same answer as before it.
            for (char& c : out) {
                if (previous_cased) lower(c);
                else upper(c);
                previous_cased = letter(c);
            }
            break;
        }
        case CaseMap::Capitalize:
            for (std::size_t i = 0; i < out.size(); ++i) i == 0 ? upper(out[i]) : lower(out[i]);
            break;
        case CaseMap::SwapCase:
            for (char& c : out)
                if (letter(c)) c = char(c ^ 32);
            break;
    }
}

namespace {

// The case mappings of ASCII text, byte for byte.
std::string ascii_case_map(std::string_view text, CaseMap map) {
    std::string out(text);
    ascii_case_map_in_place(out, map);
    return out;
}

}  // namespace

PyResult<std::string> str_case_map(Charges& charges, std::string_view text, CaseMap map) {
    if (auto c = charges.charge_work(text.size()); !c) return fail(std::move(c.error()));
    unsigned char high = 0;
    // The OR of all bytes stays below 0x80 exactly when every byte does, so a single test after
    // the loop settles it. Empty text also takes the ASCII path.
    for (unsigned char c : text) high |= c;
    if (high < 0x80) return ascii_case_map(text, map);
    std::string out;
    // Only a starting size: a mapping may yield several code points, and the string then grows.
    out.reserve(text.size());
    bool previous_cased = false;
    bool first = true;
    for (std::size_t p = 0; p < text.size();) {
        // utf8_next moves p past the code point, so its start is kept for the sigma rule, which
        // looks both ways from it.
        const std::size_t at = p;
        const char32_t c = utf8_next(text, p);
        switch (map) {
            case CaseMap::Lower: append_lower(out, text, at, p, c); break;
            case CaseMap::Upper: append_upper(out, c); break;
            case CaseMap::Title:
                if (previous_cased) append_lower(out, text, at, p, c);
                else append_title(out, c);
                // Taken from the source code point, not from what was written, so the state does
                // not depend on the mapping's result.
                previous_cased = is_cased(c);
                break;
            case CaseMap::Capitalize:
                if (first) append_title(out, c);
                else append_lower(out, text, at, p, c);
                break;
            case CaseMap::SwapCase:
                // A titlecase letter is neither upper nor lower and is copied unchanged, as is
                // anything uncased.
                if (is_upper(c)) append_lower(out, text, at, p, c);
                else if (is_lower(c)) append_upper(out, c);
                else append_code_point(out, c);
                break;
        }
        first = false;
    }
    return out;
}

PyResult<bool> str_predicate(Charges& charges, std::string_view text, StrPredicate predicate) {
    // Answered before the charge and true for empty text, unlike the other predicates, which are
    // false for it.
    if (predicate == StrPredicate::IsAscii)
        return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (auto c = charges.charge_work(text.size()); !c) return fail(std::move(c.error()));
    // Stops at the first code point that fails. The explicit test for empty text is needed because
    // the loop alone would return true.
    auto every = [&](auto&& test) {
        if (text.empty()) return false;
        for (std::size_t p = 0; p < text.size();)
            if (!test(utf8_next(text, p))) return false;
        return true;
    };
    switch (predicate) {
        case StrPredicate::IsAlnum:
            return every([](char32_t c) { return char_in_class(c, CharClass::Alphabetic) || char_in_class(c, CharClass::Numeric); });
        case StrPredicate::IsAlpha: return every([](char32_t c) { return char_in_class(c, CharClass::Alphabetic); });
        case StrPredicate::IsDigit: return every([](char32_t c) { return char_in_class(c, CharClass::Digit); });
        case StrPredicate::IsDecimal: return every([](char32_t c) { return char_in_class(c, CharClass::Decimal); });
        case StrPredicate::IsNumeric: return every([](char32_t c) { return char_in_class(c, CharClass::Numeric); });
        case StrPredicate::IsSpace: return every([](char32_t c) { return char_in_class(c, CharClass::Space); });
        case StrPredicate::IsLower:
        case StrPredicate::IsUpper: {
            const bool want_lower = predicate == StrPredicate::IsLower;
            bool seen = false;
            for (std::size_t p = 0; p < text.size();) {
                const char32_t c = utf8_next(text, p);
                // A titlecase letter is cased but neither lower nor upper: it fails both tests.
                const bool up = is_upper(c), low = is_lower(c), title = is_title(c);
                // Uncased code points neither fail nor satisfy the test: "a1" is lower, but "1" is
                // not, because no cased letter was seen.
                if (!up && !low && !title) continue;
                if (want_lower ? !low : !up) return false;
                seen = true;
            }
            return seen;
        }
        case StrPredicate::IsTitle: {
            bool previous_cased = false, seen_cased = false;
            for (std::size_t p = 0; p < text.size();) {
                const char32_t c = utf8_next(text, p);
                // An upper or title letter may only start a run of cased letters and a lower one
                // may only continue it. "Ab C" passes; "AB" fails at B, and "A1b" fails at b
                // because the digit ended the run.
                if (is_upper(c) || is_title(c)) {
                    if (previous_cased) return false;
                    previous_cased = seen_cased = true;
                } else if (is_lower(c)) {
                    if (!previous_cased) return false;
                } else {
                    previous_cased = false;
                }
            }
            return seen_cased;
        }
        case StrPredicate::IsIdentifier: {
            if (text.empty()) return false;
            std::size_t p = 0;
            // Reading the first code point also advances p, so the loop below tests the rest
            // against the wider class, which allows digits.
            if (!char_in_class(utf8_next(text, p), CharClass::IdentifierStart)) return false;
            while (p < text.size())
                if (!char_in_class(utf8_next(text, p), CharClass::IdentifierContinue)) return false;
            return true;
        }
        // Already answered at the top.
        case StrPredicate::IsAscii: break;
    }
    return false;
}

}  // namespace tw::py

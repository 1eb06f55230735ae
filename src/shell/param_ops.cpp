// The ${...} forms: lengths, elements, indirection, the operators and the substring form.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <unordered_map>

#include "base/case_map.h"
#include "base/sat.h"
#include "base/utf8.h"
#include "kernel/machine.h"
#include "shell/arith.h"
#include "shell/expand.h"
#include "shell/param_ops.h"
#include "shell/pattern.h"
#include "shell/variables.h"

namespace tw {

namespace {

// Evaluates the inside of a ${...} expansion and writes the result into a segment list. `braced`
// picks out the length, name-list and indirect forms first, then splits the body into a reference
// (`parse_ref`) and the operator text behind it; `parameter` fetches the value and
// `apply_operator` works on it, handing over to `substring` or `transform` where the text asks for
// it. Pattern operators hold the decoded text on the memory budget with `HeldMemory` and pay for
// their attempts through `MatchWork`, so a refused budget ends the work early.
// `metered_pattern_match` uses the same two classes for matching outside ${...}.
constexpr std::size_t npos = std::string_view::npos;


// Returns a view into the same storage, so the result lives only as long as the text behind `s`.
// Text of blanks alone gives an empty view.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// The index of the `]` closing the `[` at `open` (nested brackets counted, quotes skipped).
std::size_t closing_bracket(std::string_view w, std::size_t open) {
    // Starts at zero because the loop begins on the opening bracket itself, which raises it to 1.
    // For `a[b[1]]` with `open` = 1 the depth goes 1, 2, 1, 0 and the result is 6.
    int depth = 0;
    std::size_t i = open;
    while (i < w.size()) {
        char c = w[i];
        if (c == '\\' || c == '\'' || c == '"') {
            i = skip_quoted(w, i);
            continue;
        }
        if (c == '[') ++depth;
        if (c == ']' && --depth == 0) return i;
        ++i;
    }
    // An unclosed bracket is no error here; `parse_ref` then treats the name as having no
    // subscript.
    return npos;
}

// The first `/` of an operator word that is not quoted, escaped or inside a ${...}.
std::size_t unquoted_slash(std::string_view w) {
    std::size_t i = 0;
    while (i < w.size()) {
        char c = w[i];
        if (c == '\\' || c == '\'' || c == '"') {
            i = skip_quoted(w, i);
        } else if (c == '$' && i + 1 < w.size() && w[i + 1] == '{') {
            // A nested expansion is jumped over whole, so in `${x/y}/z` the slash found is the one
            // at index 6, not the one inside. When the nested form is not closed, the rest of the
            // word counts as part of it and no slash is found.
            std::size_t close = closing_brace(w, i + 2);
            i = close == npos ? w.size() : close + 1;
        } else if (c == '/') {
            return i;
        } else {
            ++i;
        }
    }
    return npos;
}

// `end` is the number of characters the reference took up. What follows it is operator text, and
// callers that want nothing but a reference compare it with the size of the text.
struct ParsedRef {
    ParamRef ref;
    std::size_t end = 0;
};

// The parameter named at the start of a ${...} body: a special character, digits, or a name with
// an optional [subscript].
std::optional<ParsedRef> parse_ref(std::string_view text) {
    if (text.empty()) return std::nullopt;
    char c = text[0];
    // A special parameter takes exactly one character and no subscript; whatever follows it, even
    // a bracket, is left as operator text.
    if (std::string_view("@*#?-$!").find(c) != npos) return ParsedRef{{std::string(1, c), std::nullopt}, 1};
    std::size_t j = 1;
    if (ascii_digit(c)) {
        while (j < text.size() && ascii_digit(text[j])) ++j;
        // All the digits belong to the name, so `12:3` gives parameter 12 and the operator text
        // `:3`.
        return ParsedRef{{std::string(text.substr(0, j)), std::nullopt}, j};
    }
    if (!param_name_start(c)) return std::nullopt;
    while (j < text.size() && param_name_char(text[j])) ++j;
    ParsedRef out{{std::string(text.substr(0, j)), std::nullopt}, j};
    if (j < text.size() && text[j] == '[') {
        std::size_t close = closing_bracket(text, j);
        // Without a closing bracket `end` stays just behind the name, and the `[` becomes the
        // start of the operator text.
        if (close != npos) {
            out.ref.subscript = std::string(text.substr(j + 1, close - j - 1));
            out.end = close + 1;
        }
    }
    return out;
}

std::size_t char_count(std::string_view s) { return pattern_char_count(s); }

// ---- case conversion ----

void append_converted(std::string& out, std::uint32_t cp, int mode /* 1 upper, -1 lower, 0 toggle */) {
    // Values from 0x110000 up lie beyond Unicode and carry one raw byte. Writing that byte back as
    // it was lets text that is not valid UTF-8 pass through case conversion unchanged.
    if (cp >= 0x110000) {
        out += static_cast<char>(cp - 0x110000);
        return;
    }
    if (cp < 0x80) {
        const bool lower = cp >= 'a' && cp <= 'z', upper = cp >= 'A' && cp <= 'Z';
        // ASCII letters differ from their other case only in bit 0x20: `a` is 0x61 and `A` is
        // 0x41. Mode 0 satisfies both halves of the test, so it flips either case.
        if ((mode >= 0 && lower) || (mode <= 0 && upper)) cp ^= 0x20;
        out += static_cast<char>(cp);
        return;
    }
    const auto c = static_cast<char32_t>(cp);
    // Toggling is settled per character: one that has a different upper form goes up, otherwise
    // one that has a different lower form goes down. One with neither keeps mode 0 and is copied
    // as it is.
    if (mode == 0) mode = unicode_simple_upper(c) != c ? 1 : (unicode_simple_lower(c) != c ? -1 : 0);
    if (mode == 1) utf8_append_upper(out, c);
    else if (mode == -1) utf8_append_lower(out, c);
    else utf8_append(out, c);
}

// Converts the characters that `pattern` matches (every one without a pattern); only the
// first character is considered with `first_only`.
std::string convert_matching(std::string_view text, int mode, bool first_only, const ShellPattern* pattern) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        const std::uint32_t c = pattern_next_char(text, i);
        // With `first_only` the pattern is still asked about the first character alone. If that
        // one does not match, nothing is converted; the search does not move on to a later match.
        bool eligible = (!first_only || at == 0) && (!pattern || pattern->matches_one(c));
        if (eligible) {
            append_converted(out, c, mode);
        } else {
            // The source bytes are copied rather than encoded again, so characters left alone stay
            // byte for byte the same.
            out.append(text.substr(at, i - at));
        }
    }
    return out;
}

// ---- removal and substitution ----

}  // namespace

// The charge may be refused, and the constructor can report that only through `held_`. Callers
// have to test `held()` before they build the decoded text the charge stands for.
HeldMemory::HeldMemory(Machine& m, std::uint64_t bytes)
    : m_(m), bytes_(bytes), held_(m.meter.charge_memory(bytes)) {}

HeldMemory::~HeldMemory() {
    // A refused charge was never added to the account, so releasing it would give back memory that
    // was not taken.
    if (held_) m_.meter.release_memory(bytes_);
}

// An upper bound: decoded text needs one 32-bit code and one offset per character, and there are
// at most as many characters as bytes. With an 8-byte `size_t`, 100 bytes of text count as 1200.
// The product saturates instead of wrapping to a small charge.
std::uint64_t pattern_text_bytes(std::string_view text) {
    return sat_mul(text.size(), sizeof(std::uint32_t) + sizeof(std::size_t));
}

namespace {
constexpr std::uint64_t kAttemptSteps = 8;
}  // namespace

// The first steps are covered without a charge: four per byte of text plus 64, so a 10-byte text
// has 104 steps before `spend` asks the CPU budget for anything.
MatchWork::MatchWork(Machine& m, std::size_t text_bytes)
    : m_(m), allowance_(sat_add(sat_mul(text_bytes, 4), 64)) {}

// An empty result means the budget refused the work. It must be kept apart from `false`, which is
// a real answer.
std::optional<bool> MatchWork::match(const ShellPattern& p, std::span<const std::uint32_t> chars) {
    return attempt([&](std::uint64_t* steps, std::uint64_t max_steps) { return p.matches_chars(chars, steps, max_steps); });
}

std::optional<bool> MatchWork::match_text(const ShellPattern& p, std::string_view text) {
    return attempt([&](std::uint64_t* steps, std::uint64_t max_steps) { return p.matches_text(text, steps, max_steps); });
}

// Runs one match under a step limit and charges for it afterwards. The matcher adds to `steps`
// through the pointer and is given `max_steps` as its limit, so one costly pattern cannot run far
// past what the budget can pay.
template <typename Matcher>
std::optional<bool> MatchWork::attempt(const Matcher& matcher) {
    // The steps the CPU budget left can still pay for, beyond what is covered.
    const auto limits = m_.meter.limits();
    // One unit of CPU pays for four steps, the same rate `spend` uses; the two have to change
    // together.
    const std::uint64_t left = sat_mul(sat_sub(limits.cpu, m_.meter.cpu_used()), 4);
    // The limit is what remains of the free allowance plus what the budget can buy. Once `work_`
    // has passed the allowance, the first part is zero.
    const std::uint64_t max_steps = sat_add(sat_add(sat_sub(allowance_, work_), left), 4);
    // Every attempt costs a few steps of its own, however soon it fails.
    std::uint64_t steps = kAttemptSteps;
    bool matched = matcher(&steps, max_steps);
    // The steps are charged before the result is judged, so an attempt that ran over its limit is
    // still paid for. Its `matched` value is dropped, because a matcher past its limit has not
    // given a full answer.
    if (!spend(steps) || steps > max_steps) return std::nullopt;
    return matched;
}

bool MatchWork::spend(std::uint64_t steps) {
    work_ = sat_add(work_, steps);
    if (work_ <= allowance_) return true;
    // The sum due is worked out from the running total and rounded up, not per attempt, so many
    // small attempts do not each round up. With an allowance of 104, 110 steps owe (6 + 3) / 4 = 2
    // units, and going on to 112 steps still owes 2.
    std::uint64_t due = (work_ - allowance_ + 3) / 4;
    if (due > charged_) {
        if (!m_.meter.charge_cpu(due - charged_)) return false;
        // Raised only after the meter accepted the charge, so `charged_` holds what was really
        // paid.
        charged_ = due;
    }
    return true;
}

namespace {

// The value without the shortest or longest matching prefix or suffix; nothing when the CPU
// budget refuses the matching work.
std::optional<std::string> remove_affix(const std::string& value, const ShellPattern& p, bool prefix, bool longest,
                                        MatchWork& work) {
    PatternText t = pattern_text(value);
    const std::span<const std::uint32_t> chars(t.chars);
    const std::size_t n = chars.size();
    const std::size_t min = p.min_chars();
    // A value with fewer characters than the pattern needs cannot match, and the subtractions of
    // `min` from `n` below would wrap around.
    if (min > n) return value;
    if (prefix) {
        // The prefix [0, k) for k from min (shortest) or n (longest).
        std::size_t lo = min, hi = p.fixed_length() ? min : n;
        // A pattern of fixed length has `lo` equal to `hi` and gets one attempt. Otherwise the
        // lengths are tried in order and the first match wins: for `a.b.c` and the pattern `*.`,
        // the shortest search stops at k = 2 and leaves `b.c`, the longest stops at k = 4 and
        // leaves `c`.
        for (std::size_t step = 0; step <= hi - lo; ++step) {
            std::size_t k = longest ? hi - step : lo + step;
            auto matched = work.match(p, chars.subspan(0, k));
            if (!matched) return std::nullopt;
            // Matching counts characters while the string is cut in bytes; `offsets` translates
            // between them. Since `k` can equal `n`, the table is also read at the index just past
            // the last character.
            if (*matched) return value.substr(t.offsets[k]);
        }
    } else {
        // The suffix [k, n) for k from n - min (shortest) or 0 (longest).
        std::size_t hi = n - min, lo = p.fixed_length() ? n - min : 0;
        for (std::size_t step = 0; step <= hi - lo; ++step) {
            // For a suffix the start moves, so the longest one has the smallest `k`. The
            // directions are therefore the reverse of the prefix case.
            std::size_t k = longest ? lo + step : hi - step;
            auto matched = work.match(p, chars.subspan(k));
            if (!matched) return std::nullopt;
            if (*matched) return value.substr(0, t.offsets[k]);
        }
    }
    return value;
}

// The replacement text for one match: `&` is the matched text, `\c` is c.
void append_replacement(std::string& out, std::string_view rep, std::string_view matched) {
    for (std::size_t i = 0; i < rep.size(); ++i) {
        // A backslash at the very end has nothing to escape and is copied as itself. With `ab`
        // matched, the replacement `<&\&>` gives `<ab&>`.
        if (rep[i] == '\\' && i + 1 < rep.size()) {
            out += rep[++i];
        } else if (rep[i] == '&') {
            out += matched;
        } else {
            out += rep[i];
        }
    }
}

enum class SubstKind : std::uint8_t { First, All, Start, End };

// Returns the value with the matches replaced, or nothing when the budget refuses the matching. A
// value without a match comes back unchanged.
std::optional<std::string> substitute(const std::string& value, const ShellPattern& p, std::string_view rep,
                                      SubstKind kind, MatchWork& work) {
    std::string out;
    // The anchored kinds are kept out because `find` would accept a match in the middle.
    // `apply_operator` repeats this condition to decide whether decoded text must be held, so the
    // two must stay in step.
    if (!p.has_wildcards() && kind != SubstKind::Start && kind != SubstKind::End) {
        // A literal pattern: plain searching.
        std::string lit = p.literal_text();
        // An empty literal would be found at every position without moving `pos`, and the loop for
        // `All` would not end.
        if (lit.empty()) return value;
        std::size_t pos = 0;
        while (true) {
            std::size_t at = value.find(lit, pos);
            if (at == npos) break;
            out.append(value, pos, at - pos);
            append_replacement(out, rep, lit);
            // The search goes on behind the match in the original value, so inserted text is not
            // searched again and matches do not overlap: replacing every `aa` in `aaa` makes one
            // replacement and keeps the last `a`.
            pos = at + lit.size();
            if (kind == SubstKind::First) break;
        }
        out.append(value, pos);
        return out;
    }
    PatternText t = pattern_text(value);
    const std::span<const std::uint32_t> chars(t.chars);
    const std::size_t n = chars.size();
    const std::size_t min = p.min_chars();
    auto text_of = [&](std::size_t a, std::size_t b) {
        return std::string_view(value).substr(t.offsets[a], t.offsets[b] - t.offsets[a]);
    };
    // `longest_at` returns nothing both for no match and for a refused budget. This flag tells
    // them apart, and callers must test it before they use the result.
    bool refused = false;
    // The end of the longest match starting at `s`.
    auto longest_at = [&](std::size_t s) -> std::optional<std::size_t> {
        // Relies on `s` being at most `n`; a larger `s` would wrap the subtraction.
        if (n - s < min) return std::nullopt;
        std::size_t hi = p.fixed_length() ? s + min : n;
        // Counts down from `hi` to `s + min`, both included. The comparison comes before the
        // decrement, so the unsigned index does not wrap even when the lower bound is 0.
        for (std::size_t e = hi + 1; e-- > s + min;) {
            auto matched = work.match(p, chars.subspan(s, e - s));
            if (!matched) {
                refused = true;
                return std::nullopt;
            }
            if (*matched) return e;
        }
        return std::nullopt;
    };
    switch (kind) {
        case SubstKind::Start: {
            auto e = longest_at(0);
            if (refused) return std::nullopt;
            // Only a missing match returns the value untouched. A match of zero characters is
            // accepted and puts the replacement in front of the value.
            if (!e) return value;
            append_replacement(out, rep, text_of(0, *e));
            out += text_of(*e, n);
            return out;
        }
        case SubstKind::End: {
            if (n < min) return value;
            // Starts are tried from the left, so the first hit is the longest suffix that matches.
            // The test above keeps `n - min` from wrapping.
            for (std::size_t s = 0; s <= n - min; ++s) {
                auto matched = work.match(p, chars.subspan(s));
                if (!matched) return std::nullopt;
                if (*matched) {
                    out += text_of(0, s);
                    append_replacement(out, rep, text_of(s, n));
                    return out;
                }
            }
            return value;
        }
        case SubstKind::First:
        case SubstKind::All: {
            std::size_t s = 0;
            bool done = false;
            // The end position is included so that an empty value still gets one attempt.
            while (s <= n) {
                std::optional<std::size_t> e = done ? std::nullopt : longest_at(s);
                if (refused) return std::nullopt;
                // An empty match counts only when the whole value is empty. On `ab`, the pattern
                // `*` with `All` takes both characters at once; the empty match left at the end is
                // passed over, so the replacement appears once and not twice.
                if (e && (*e > s || n == 0)) {
                    append_replacement(out, rep, text_of(s, *e));
                    // After the first replacement `longest_at` is no longer called, and the rest
                    // is copied character by character at no matching cost.
                    if (kind == SubstKind::First) done = true;
                    // Reached only for an empty value; without leaving here the same empty match
                    // would be found again without end.
                    if (*e == s) break;
                    s = *e;
                    continue;
                }
                if (s == n) break;
                out += text_of(s, s + 1);
                ++s;
            }
            return out;
        }
    }
    return value;
}

// A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
// escaped quote and opens it again: `it's` becomes `'it'\''s'`. Empty text becomes `''`.
std::string shell_quote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

}  // namespace

std::string ParamRef::display() const { return subscript ? fmt::format("{}[{}]", name, *subscript) : name; }

std::string convert_case(std::string_view text, bool upper, bool first_only) {
    return convert_matching(text, upper ? 1 : -1, first_only, nullptr);
}

// ---- values of parameters ----

std::optional<std::uint64_t> WordExpander::index_of(std::string_view name, std::string_view subscript) {
    // The subscript is evaluated as arithmetic on the shell state. An empty result covers every
    // failure, and a message has been recorded for each except a refused evaluation, so callers
    // need not report again.
    std::string expr = arith_text(subscript);
    auto r = arith_eval(state(), expr, &m_.meter);
    if (!r) {
        if (r.error().refused) return std::nullopt;
        record_error(fmt::format("tarnwick: {}", render_arith_error(r.error(), expr)));
        return std::nullopt;
    }
    // A non-negative result is the index itself. A negative one depends on the array called `name`
    // and is resolved against it below.
    if (*r >= 0) return static_cast<std::uint64_t>(*r);
    auto resolved = arith_resolve_subscript(state(), name, *r);
    if (!resolved) {
        record_error(fmt::format("tarnwick: {}", resolved.error()), false);
        return std::nullopt;
    }
    return *resolved;
}

// Expands a raw word without field splitting and joins the pieces, as a key of an associative
// array needs.
std::string WordExpander::word_text(std::string_view word) {
    SegmentList segs;
    scan_unsplit(word, segs);
    return segs.joined_text();
}

std::optional<std::string> WordExpander::element(std::string_view name, std::string_view subscript) {
    ProcessState& st = state();
    // Tested first because an associative key is text and must not be evaluated as arithmetic;
    // `1+1` is a key of three characters here, but index 2 in an indexed array.
    if (is_associative_array(st, name)) return get_array_element(st, name, word_text(subscript));
    auto index = index_of(name, subscript);
    if (!index) return std::nullopt;
    if (is_array(st, name)) return get_array_element(st, name, fmt::format("{}", *index));
    // A scalar is an array of one element.
    if (*index == 0) return lookup_parameter(st, name);
    return std::nullopt;
}

ParamValue WordExpander::parameter(const ParamRef& ref) {
    ParamValue v = parameter_value(ref);
    // The value is accounted for by its size. When that work is refused the caller gets a default
    // `ParamValue` and goes on as if nothing had been found.
    if (!work(v.is_list ? items_work(v.items) : v.scalar ? v.scalar->size() : 0)) return {};
    return v;
}

ParamValue WordExpander::parameter_value(const ParamRef& ref) {
    ProcessState& st = state();
    ParamValue v;
    if (ref.name == "@" || ref.name == "*") {
        v.is_list = true;
        v.star = ref.name == "*";
        if (!ref.subscript) v.items = st.positional_params.to_vector();
        return v;
    }
    if (!ref.subscript) {
        if (ref.name == "-") {
            v.scalar = shell_option_flags(st);
        } else {
            v.scalar = lookup_parameter(st, ref.name);
        }
        return v;
    }
    const std::string& sub = *ref.subscript;
    if (sub == "@" || sub == "*") {
        v.is_list = true;
        v.star = sub == "*";
        // A scalar read with `[@]` or `[*]` acts as an array of one element, and an unset name
        // gives an empty list. Either way the result is a list.
        if (is_array(st, ref.name)) {
            v.items = array_values(st, ref.name);
        } else if (auto scalar = lookup_parameter(st, ref.name)) {
            v.items.push_back(std::move(*scalar));
        }
        return v;
    }
    if (is_shell_name(ref.name)) v.scalar = element(ref.name, sub);
    return v;
}

void WordExpander::operand(std::string_view word, SegmentList& out, ScanContext ctx, bool pattern_operator) {
    // `pattern_operator` matters only when the context does not split, where the operand is
    // scanned under quoted rules.
    if (ctx.split) {
        scan_word(word, out, WordKind::Operand);
    } else {
        scan_quoted_operand(word, out, pattern_operator);
    }
}

void WordExpander::braced(std::string_view body, SegmentList& out, ScanContext ctx) {
    ProcessState& st = state();
    // Has to come before the length form, which needs something after the `#`.
    if (body == "#") {
        emit_text(fmt::format("{}", st.positional_params.size()), out, ctx);
        return;
    }
    // Lengths: ${#name}, ${#name[sub]}, ${#name[@]}, ${#@}, ${#1}, ...
    if (body.size() > 1 && body[0] == '#') {
        auto ref = parse_ref(body.substr(1));
        // The reference must use up the whole body. `${##}` is thus the length of `$#`, while in
        // `${##pat}` the text goes on after the second `#`, so the body falls through and is read
        // as parameter `#` with the operator `#pat`.
        if (ref && ref->end == body.size() - 1) {
            ParamValue v = parameter(ref->ref);
            // A list gives its number of items, a scalar its number of characters rather than
            // bytes, and an unset parameter gives 0.
            std::size_t len = v.is_list ? v.items.size() : char_count(v.scalar.value_or(""));
            emit_text(fmt::format("{}", len), out, ctx);
            return;
        }
    }
    // Indirection and name lists: ${!name}, ${!prefix*}, ${!prefix@}, ${!name[@]}.
    if (body.size() > 1 && body[0] == '!') {
        std::string_view rest = body.substr(1);
        if ((rest.ends_with('*') || rest.ends_with('@')) && is_shell_name(rest.substr(0, rest.size() - 1))) {
            std::string_view prefix = rest.substr(0, rest.size() - 1);
            // Every name is looked at, matching or not.
            if (!work(sat_add(st.variables.size(), st.arrays.size()))) return;
            // The set sorts the names and merges one that occurs in both tables.
            std::set<std::string> names;
            for (const auto& [name, value] : st.variables)
                if (name.starts_with(prefix) && is_shell_name(name)) names.insert(name);
            for (const auto& [name, array] : st.arrays)
                if (name.starts_with(prefix)) names.insert(name);
            ParamValue v;
            v.is_list = true;
            v.star = rest.ends_with('*');
            v.items.assign(names.begin(), names.end());
            emit_value(v, out, ctx);
            return;
        }
        auto ref = parse_ref(rest);
        if (ref && ref->ref.subscript && (*ref->ref.subscript == "@" || *ref->ref.subscript == "*") &&
            ref->end == rest.size()) {
            ParamValue v;
            v.is_list = true;
            v.star = *ref->ref.subscript == "*";
            if (is_array(st, ref->ref.name)) {
                v.items = array_keys(st, ref->ref.name);
            } else if (lookup_parameter(st, ref->ref.name)) {
                // A set scalar has the one key 0, in line with `element`, which accepts only index
                // 0 for it.
                v.items.push_back("0");
            }
            emit_value(v, out, ctx);
            return;
        }
        if (ref) {
            ParamValue named = parameter(ref->ref);
            std::string target = named.is_list ? join_texts(named.items, " ") : named.scalar.value_or("");
            auto target_ref = parse_ref(target);
            // The text found must be one complete reference: `arr[2]` is accepted, while `x-y` is
            // refused because the reference ends after `x`.
            if (!target_ref || target_ref->end != target.size()) {
                record_error(fmt::format("tarnwick: {}: invalid indirect expansion", ref->ref.display()));
                return;
            }
            // The subscript of the named parameter would need a command run before this
            // expansion; refuse it rather than expand it partly.
            if (target_ref->ref.subscript && (target_ref->ref.subscript->find("$(") != std::string::npos ||
                                              target_ref->ref.subscript->find('`') != std::string::npos)) {
                record_error(fmt::format("tarnwick: {}: command substitution in an indirect subscript", target),
                             false);
                return;
            }
            // The operator behind the first name applies to the parameter it points to: with `p`
            // holding `x`, `${!p:-d}` acts as `${x:-d}`.
            std::string_view op = rest.substr(ref->end);
            ParamValue value = parameter(target_ref->ref);
            if (op.empty()) {
                emit_value(value, out, ctx);
            } else {
                apply_operator(target_ref->ref, std::move(value), op, out, ctx);
            }
            return;
        }
    }
    auto ref = parse_ref(body);
    if (!ref) {
        record_error(fmt::format("tarnwick: ${{{}}}: bad substitution", body));
        return;
    }
    std::string_view op = body.substr(ref->end);
    ParamValue value = parameter(ref->ref);
    if (op.empty()) {
        // Only a plain reference is held to `nounset`. With an operator the unset case is for the
        // operator to handle, and a subscript or a list is exempt.
        if (!ref->ref.subscript && !value.is_list && !value.is_set() && st.options.nounset)
            record_error(fmt::format("tarnwick: {}: unbound variable", ref->ref.name));
        emit_value(value, out, ctx);
        return;
    }
    apply_operator(ref->ref, std::move(value), op, out, ctx);
}

// ---- operators ----

void WordExpander::apply_operator(const ParamRef& ref, ParamValue value, std::string_view op_text, SegmentList& out,
                                  ScanContext ctx) {
    // The first entry that fits wins, so a longer operator must stand before its own prefix; with
    // `#` ahead of `##`, the second `#` would end up in the pattern. A lone `:` is left out on
    // purpose: `${x:-1}` finds `:-`, while `${x: -1}` finds nothing and becomes a substring.
    static constexpr std::array<std::string_view, 22> kOperators{
        ":-", ":=", ":+", ":?", "-", "=", "+", "?", "##", "#", "%%", "%",
        "//", "/#", "/%", "/", "^^", "^", ",,", ",", "~~", "~",
    };
    std::string_view op;
    for (auto candidate : kOperators) {
        if (op_text.starts_with(candidate)) {
            op = candidate;
            break;
        }
    }
    ProcessState& st = state();
    // Applies `f` to the value, element by element for a list.
    auto map_value = [&](auto&& f) {
        if (value.is_list) {
            for (auto& item : value.items) item = f(item);
        } else {
            value.scalar = f(value.scalar.value_or(""));
        }
        emit_value(value, out, ctx);
    };

    // Without an entry in the table, a colon means a substring and `@` with exactly one letter a
    // transformation. Other text is ignored and the value is emitted as it is.
    if (op.empty()) {
        if (op_text.starts_with(':')) {
            substring(ref, value, op_text.substr(1), out, ctx);
        } else if (op_text.size() == 2 && op_text[0] == '@') {
            transform(ref, value, op_text[1], out, ctx);
        } else {
            emit_value(value, out, ctx);
        }
        return;
    }
    std::string_view word = op_text.substr(op.size());
    const bool colon = op.size() == 2 && op[0] == ':';
    const char kind = colon ? op[1] : op[0];

    if (kind == '-' || kind == '+' || kind == '=' || kind == '?') {
        // The colon forms treat an empty value like an unset one. A list is judged with the
        // separator its form uses, a space unless it is the star form.
        const bool set =
            colon ? value.is_set_and_not_empty(value.star ? star_separator() : std::string(" ")) : value.is_set();
        if (kind == '-') {
            // The operand is expanded only in the branch that needs it, so an assignment or error
            // inside an unused default does not take place.
            set ? emit_value(value, out, ctx) : operand(word, out, ctx, false);
        } else if (kind == '+') {
            if (set) operand(word, out, ctx, false);
        } else if (set) {
            emit_value(value, out, ctx);
        } else if (kind == '?') {
            SegmentList w;
            operand(word, w, ctx, false);
            std::string message = w.joined_text();
            if (message.empty())
                message = ref.display() + (colon ? ": parameter null or not set" : ": parameter not set");
            record_error(fmt::format("tarnwick: {}", message));
        } else {
            SegmentList w;
            operand(word, w, ctx, false);
            std::string text = w.joined_text();
            // The operand has already been expanded by now, so its own effects remain even when
            // the assignment is turned down.
            if (st.readonly_names.contains(ref.name)) {
                record_error(fmt::format("tarnwick: {}: readonly variable", ref.name));
                return;
            }
            // Positional and special parameters have no variable to assign to, and `[@]` or `[*]`
            // names no single element.
            if (!is_shell_name(ref.name) ||
                (ref.subscript && (*ref.subscript == "@" || *ref.subscript == "*"))) {
                record_error(fmt::format("tarnwick: ${}: cannot assign in this way", ref.display()));
                return;
            }
            if (!ref.subscript) {
                set_variable_str(st, ref.name, text);
            } else if (is_associative_array(st, ref.name)) {
                set_array_element(st, ref.name, word_text(*ref.subscript), text);
            } else if (auto index = index_of(ref.name, *ref.subscript)) {
                set_array_element(st, ref.name, fmt::format("{}", *index), text);
            } else {
                // No message is needed, since `index_of` records its own where one is due.
                return;
            }
            emit_text(text, out, ctx);
        }
        return;
    }

    if (kind == '#' || kind == '%') {
        SegmentList w;
        operand(word, w, ctx, true);
        // Expanded and compiled once, then used for every item of a list.
        ShellPattern p = ShellPattern::compile(w.pattern_text());
        const bool longest = op.size() == 2;
        map_value([&](const std::string& s) {
            HeldMemory decoded(m_, pattern_text_bytes(s));
            if (!decoded.held()) return std::string();
            // Made afresh for each item, so each one has the step allowance that goes with its own
            // length.
            MatchWork work(m_, s.size());
            return remove_affix(s, p, kind == '#', longest, work).value_or(std::string());
        });
        return;
    }

    if (kind == '/') {
        SubstKind how = op == "//" ? SubstKind::All : op == "/#" ? SubstKind::Start : op == "/%" ? SubstKind::End
                                                                                                  : SubstKind::First;
        // Quoted slashes belong to the pattern: `a\/b/c` splits at index 4 into `a\/b` and `c`.
        // Without a separator `substr` takes the whole word, the replacement is empty, and matches
        // are deleted.
        std::size_t slash = unquoted_slash(word);
        std::string_view pattern_word = word.substr(0, slash);
        std::string_view rep_word = slash == npos ? std::string_view() : word.substr(slash + 1);
        SegmentList pw, rw;
        operand(pattern_word, pw, ctx, true);
        operand(rep_word, rw, ctx, true);
        std::string pattern = pw.pattern_text();
        std::string rep = rw.replacement_text();
        // An empty pattern has nothing to find, so the value stays as it is. The anchored forms go
        // on, because there it can mark the start or the end.
        if (pattern.empty() && (how == SubstKind::First || how == SubstKind::All)) {
            emit_value(value, out, ctx);
            return;
        }
        ShellPattern p = ShellPattern::compile(pattern);
        map_value([&](const std::string& s) -> std::string {
            // Pays for one pass over the bytes up front; the literal search in `substitute` does
            // not report any steps to `MatchWork`.
            if (!m_.meter.charge_cpu(s.size())) return {};
            const bool decodes = p.has_wildcards() || how == SubstKind::Start || how == SubstKind::End;
            HeldMemory decoded(m_, decodes ? pattern_text_bytes(s) : 0);
            if (!decoded.held()) return {};
            MatchWork work(m_, s.size());
            return substitute(s, p, rep, how, work).value_or(std::string());
        });
        return;
    }

    // Case modification: ^^ ^ ,, , ~~ ~, limited to the characters the pattern matches.
    SegmentList w;
    operand(word, w, ctx, true);
    std::string pattern = w.pattern_text();
    std::optional<ShellPattern> p;
    // Without a pattern `p` stays empty, and `convert_matching` receives a null pointer, which
    // makes every character eligible.
    if (!pattern.empty()) p = ShellPattern::compile(pattern);
    const int mode = kind == '^' ? 1 : kind == ',' ? -1 : 0;
    const bool first_only = op.size() == 1;
    map_value([&](const std::string& s) { return convert_matching(s, mode, first_only, p ? &*p : nullptr); });
}

void WordExpander::substring(const ParamRef& ref, ParamValue value, std::string_view spec, SegmentList& out,
                             ScanContext ctx) {
    std::size_t colon = spec.find(':');
    std::string_view offset_text = spec.substr(0, colon);
    std::int64_t offset = arith(arith_text(trim(offset_text)));
    std::optional<std::int64_t> length;
    if (colon != npos) length = arith(arith_text(trim(spec.substr(colon + 1))));
    // The [start, end) range of n items.
    auto range = [&](std::int64_t n) -> std::pair<std::int64_t, std::int64_t> {
        // A negative offset counts from the end and is held at 0; a large one is held at `n`. With
        // n = 5, offset 3 and offset -2 both start at 3.
        std::int64_t start = offset < 0 ? std::max<std::int64_t>(sat_add(offset, n), 0) : std::min(offset, n);
        std::int64_t end = n;
        if (length) {
            // A negative length marks an end counted from the back: with n = 5 and start 1, length
            // -1 ends at 4. The saturating sum keeps a huge length from overflowing before it is
            // cut to `n`.
            end = *length < 0 ? std::max(sat_add(*length, n), start) : std::min(sat_add(start, *length), n);
        }
        return {start, std::max(start, end)};
    };
    if (value.is_list) {
        std::vector<std::string> items = std::move(value.items);
        // Puts the shell name at index 0, so that positions line up with the parameter numbers and
        // `${@:1}` begins with `$1`.
        if (ref.name == "@" || ref.name == "*") items.insert(items.begin(), state().shell_name);
        auto [start, end] = range(static_cast<std::int64_t>(items.size()));
        value.items.assign(items.begin() + start, items.begin() + end);
        emit_value(value, out, ctx);
        return;
    }
    const std::string_view s = value.scalar ? std::string_view(*value.scalar) : std::string_view();
    auto [start, end] = range(static_cast<std::int64_t>(pattern_char_count(s)));
    const std::size_t from = pattern_char_offset(s, static_cast<std::size_t>(start));
    // Counted from `from`, so only the wanted characters are walked. For `héllo` with offset 1 and
    // length 2, `from` is 1, the two characters take 3 bytes, and `to` is 4.
    const std::size_t to = from + pattern_char_offset(s.substr(from), static_cast<std::size_t>(end - start));
    emit_text(s.substr(from, to - from), out, ctx);
}

void WordExpander::transform(const ParamRef& ref, ParamValue value, char how, SegmentList& out, ScanContext ctx) {
    ProcessState& st = state();
    // Looks at the name alone and ignores the value, so an unset name may still show attributes.
    // The letters come in a fixed order: array kind, readonly, exported.
    if (how == 'a') {
        std::string attrs;
        if (is_associative_array(st, ref.name)) {
            attrs += 'A';
        } else if (is_array(st, ref.name)) {
            attrs += 'a';
        }
        if (st.readonly_names.contains(ref.name)) attrs += 'r';
        if (st.exported_names.contains(ref.name)) attrs += 'x';
        emit_text(attrs, out, ctx);
        return;
    }
    // Gives text of the form `name='value'`, and nothing when the value is unset. A list does not
    // come in here and passes through `convert` unchanged.
    if (how == 'A' && !value.is_list) {
        if (value.scalar) emit_text(fmt::format("{}={}", ref.name, shell_quote(*value.scalar)), out, ctx);
        return;
    }
    auto convert = [&](const std::string& s) -> std::string {
        switch (how) {
            case 'Q':
            case 'K':
                return shell_quote(s);
            case 'E':
                return decode_ansi_c(s);
            case 'U':
                return convert_matching(s, 1, false, nullptr);
            case 'u':
                return convert_matching(s, 1, true, nullptr);
            case 'L':
                return convert_matching(s, -1, false, nullptr);
            default:
                return s;
        }
    };
    if (value.is_list) {
        for (auto& item : value.items) item = convert(item);
    } else if (value.scalar) {
        // An unset scalar stays unset, unlike in `map_value`, which would turn it into empty text.
        value.scalar = convert(*value.scalar);
    }
    emit_value(value, out, ctx);
}

// ---- public entry points ----

std::string lookup_parameter_for_expansion(Machine& m, std::string_view body) {
    WordExpander ex(m);
    SegmentList segs;
    ex.braced(body, segs, {false, true});
    return segs.joined_text();
}

// Applies an operator to a value the caller already has, without looking it up. The name still
// counts: error messages, assignments and `@a` use it. An empty `value` is treated as unset.
std::string expand_parameter_op(Machine& m, std::string_view name, std::optional<std::string> value,
                                std::string_view op_text) {
    WordExpander ex(m);
    SegmentList segs;
    ParamValue v;
    v.scalar = std::move(value);
    ex.apply_operator(ParamRef{std::string(name), std::nullopt}, std::move(v), op_text, segs, {true, false});
    return segs.joined_text();
}

namespace {

// The patterns compiled lately on this thread, by text and case rule, so that a pattern tested
// over and over (a `case` in a loop) is compiled once. Bounded: emptied when full; long patterns
// are compiled each time.
class PatternCache {
public:
    static constexpr std::size_t kMaxEntries = 256;
    // Together with the entry limit this bounds what the two tables keep: at most 512 patterns of
    // at most 256 bytes of text each.
    static constexpr std::size_t kMaxPatternBytes = 256;

    // The reference holds only until the next call, which may overwrite `scratch_` or empty the
    // table. Use it up before asking for another pattern.
    const ShellPattern& get(std::string_view pattern, bool caseless) {
        if (pattern.size() > kMaxPatternBytes) return scratch_ = ShellPattern::compile(pattern, PatternOptions{caseless});
        // The same text compiles to different patterns under the two case rules, so each rule has
        // its own table.
        auto& table = tables_[caseless ? 1 : 0];
        if (auto it = table.find(pattern); it != table.end()) return it->second;
        // Cleared before the insertion and never after it, so the pattern returned below is still
        // in the table.
        if (table.size() >= kMaxEntries) table.clear();
        return table.emplace(std::string(pattern), ShellPattern::compile(pattern, PatternOptions{caseless})).first->second;
    }

private:
    struct Hash {
        using is_transparent = void;
        // The transparent hash lets `find` take a `string_view` directly, so a hit builds no
        // `std::string`.
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::array<std::unordered_map<std::string, ShellPattern, Hash, std::equal_to<>>, 2> tables_;
    ShellPattern scratch_;
};

// One cache per thread needs no lock, and no other thread can clear the entry a caller is still
// using.
thread_local PatternCache pattern_cache;

}  // namespace

std::optional<bool> metered_pattern_match(Machine& m, std::string_view pattern, std::string_view text,
                                          bool caseless) {
    // Charged before the pattern is compiled, so a refused budget does no work at all. An empty
    // result means refused, not that the text failed to match.
    if (!m.meter.charge_cpu(sat_add(pattern.size(), text.size()))) return std::nullopt;
    const ShellPattern& p = pattern_cache.get(pattern, caseless);
    // The text is matched where it is, but held on the memory budget as its decoded form.
    HeldMemory decoded(m, pattern_text_bytes(text));
    if (!decoded.held()) return std::nullopt;
    MatchWork work(m, text.size());
    return work.match_text(p, text);
}

std::string lookup_parameter_checked(Machine& m, std::string_view name) { return WordExpander(m).checked(name); }

}  // namespace tw

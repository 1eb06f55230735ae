// The builtin functions. Arguments are evaluated left to right; scans are charged by the bytes
// they scan.
#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "base/case_map.h"
#include "base/sat.h"
#include "commands/awk/eval_detail.h"
#include "commands/awk/runtime.h"
#include "commands/util/text.h"
#include "kernel/syscalls.h"

namespace tw {

namespace {

// An empty `max` means no upper bound. On a bad count the error is left in rt and the answer is
// false, for example "substr expects 2 to 3 arguments, got 1". The builtins index call.kids by
// fixed positions, so this must pass before they run. awk_check_program does not look at argument
// counts, so a bad count shows up when the call is executed.
bool check_arity(AwkRuntime& rt, std::string_view name, std::size_t count, std::size_t min,
                 std::optional<std::size_t> max) {
    if (count >= min && (!max || count <= *max)) return true;
    std::string expected = !max ? fmt::format("at least {}", min)
                           : *max == min ? fmt::format("{}", min)
                                         : fmt::format("{} to {}", min, *max);
    return rt.fail_error(fmt::format("{} expects {} arguments, got {}", name, expected, count));
}

// The number of characters in text[0, bytes).
std::size_t chars_before(std::string_view text, std::size_t bytes) { return utf8_char_count(text.substr(0, bytes)); }

// The byte offset after skipping `count` characters from `from` (the end when fewer remain).
std::size_t skip_chars(std::string_view text, std::size_t from, std::uint64_t count) {
    // `from` must lie on a character start. In "héllo", where é takes two bytes, skipping 2
    // characters from 0 gives offset 3.
    std::size_t i = from;
    while (count > 0 && i < text.size()) {
        // The first byte is taken whatever it is, so the scan moves forward even on a stray
        // continuation byte. The inner loop then takes the bytes of the form 10xxxxxx that belong
        // to the same character.
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
        --count;
    }
    return i;
}

// A number truncated toward zero and made a count: below `low` (or NaN) gives `low`, values at
// or above 2^64 saturate.
std::uint64_t to_count(double x, double low) {
    // NaN needs its own test because x < low is false for it. Both range tests come before the
    // cast, since casting a double outside the 64-bit range is undefined behavior. 2.9 gives 2.
    if (std::isnan(x) || x < low) x = low;
    if (x >= 18446744073709551616.0) return kU64Max;
    return static_cast<std::uint64_t>(x);
}

// Positions and counts are in characters, offsets in bytes. For substr("héllo", 2, 3), start is 2,
// `from` is byte 1 and `to` is byte 5, which gives "éll". A start past the end leaves `from` and
// `to` at the size of the text, so the piece is empty.
bool builtin_substr(AwkRuntime& rt, const AwkExpr& call, AwkValue& out) {
    AwkValue m, n;
    if (!awk_evaluate(rt, *call.kids[0], out) || !awk_evaluate(rt, *call.kids[1], m)) return false;
    const bool has_count = call.kids.size() == 3;
    if (has_count && !awk_evaluate(rt, *call.kids[2], n)) return false;
    // The lower bound of 1 keeps start - 1 from wrapping around.
    const std::uint64_t start = to_count(awk_to_number(m), 1);
    const std::string_view s = out.text;
    const std::size_t from = skip_chars(s, 0, start - 1);
    std::size_t to = s.size();
    // A negative or NaN count becomes 0, which makes `to` equal `from` and the piece empty.
    if (has_count) to = skip_chars(s, from, to_count(awk_to_number(n), 0));
    // `to` covers the bytes skipped as well as the bytes copied.
    if (!rt.charge_cpu(to)) return false;
    // `s` views out.text, so the piece has to be a string of its own before out.text is replaced.
    std::string piece(s.substr(from, to - from));
    // `out` still carries the kind and the strnum flag of the evaluated argument, so both are
    // reset for a string result.
    out.kind = AwkValueKind::Str;
    out.strnum = false;
    out.text = std::move(piece);
    return true;
}

// The text and the separator are both evaluated before the array is cleared, so split(a[1], a)
// still works on the old element. The pieces are stored under the keys "1", "2" and so on, and the
// result is their number.
bool builtin_split(AwkRuntime& rt, const AwkExpr& call, AwkValue& out) {
    if (!awk_evaluate(rt, *call.kids[0], out)) return false;
    if (call.kids[1]->kind != AwkExprKind::Var) return rt.fail_error("split second argument must be an array name");
    std::string separator;
    if (call.kids.size() == 3) {
        if (!awk_pattern_text(rt, *call.kids[2], separator)) return false;
    } else {
        separator = rt.fs;
    }
    const std::uint32_t slot = call.slot;
    // The cost of the old entries is given back before they are dropped. Without this the memory
    // account would go on counting elements that no longer exist.
    if (AwkArray* old = rt.array(slot)) {
        std::uint64_t size = 0;
        for (const auto& [key, value] : *old) size = sat_add(size, awk_entry_cost(key.size(), value.text.size()));
        if (!rt.adjust_memory(size, 0)) return false;
        rt.drop_array(slot);
    }
    // The array is made before splitting, so a text without pieces leaves an empty array rather
    // than none.
    rt.make_array(slot);
    if (!rt.charge_cpu(out.text.size())) return false;
    AwkSplitter splitter;
    // True for a regular expression literal as third argument. A separator taken from a string or
    // from rt.fs is passed on as plain separator text.
    const bool from_pattern = call.kids.size() == 3 && call.kids[2]->kind == AwkExprKind::Regex;
    if (!rt.make_splitter(separator, splitter, from_pattern)) return false;
    // The pieces are views, so out.text must stay unchanged until the loop below has copied them;
    // `out` receives the count after that.
    std::vector<std::string_view> pieces;
    std::size_t count = 0;
    if (!awk_split_text(rt, splitter, out.text, pieces, count)) return false;
    AwkValue element;
    // 24 bytes are enough for the 20 digits of the largest 64-bit index.
    char key[24];
    for (std::size_t i = 0; i < count; ++i) {
        element.set_input_text(pieces[i]);
        const auto r = std::to_chars(key, key + sizeof key, i + 1);
        if (!awk_set_array_element(rt, slot, std::string_view(key, static_cast<std::size_t>(r.ptr - key)), element))
            return false;
    }
    out.set_number(static_cast<double>(count));
    return true;
}

// The replacement text of sub and gsub for one match: "&" is the match, a backslash makes the
// next character literal (a final backslash stays).
void append_replacement(std::string& out, std::string_view repl, std::string_view matched) {
    // With the match "b", the replacement text [&]\& gives [b]&: the first & inserts the match,
    // the second is kept literally.
    for (std::size_t i = 0; i < repl.size(); ++i) {
        const char c = repl[i];
        if (c == '\\' && i + 1 < repl.size()) out += repl[++i];
        else if (c == '&') out += matched;
        else out += c;
    }
}

// Shared by sub and gsub. The pattern, the replacement and the target are evaluated in that order,
// the new text is built apart from the target, and it is then stored through the same place it was
// read from. The result is the number of replacements.
bool builtin_substitute(AwkRuntime& rt, const AwkExpr& call, AwkValue& out, bool global) {
    const std::string_view name = global ? "gsub" : "sub";
    std::string source;
    if (!awk_pattern_text(rt, *call.kids[0], source)) return false;
    const Regex* regex = rt.dynamic_regex(source);
    if (!regex) return false;
    const Regex pattern = *regex;  // the cache may change while the other arguments run
    AwkValue repl;
    if (!awk_evaluate(rt, *call.kids[1], repl)) return false;
    // The place is resolved once and used for both the read and the write, so a subscript with a
    // side effect, as in sub(/x/, "y", a[i++]), runs a single time.
    AwkPlace place;
    std::string target;
    const bool explicit_target = call.kids.size() == 3;
    if (explicit_target) {
        if (!call.kids[2]->is_lvalue()) return rt.fail_error(fmt::format("{} target is not writable", name));
        AwkValue current;
        if (!awk_resolve_place(rt, *call.kids[2], place) || !awk_read_place(rt, place, current)) return false;
        target = std::move(current.text);
    } else {
        target = rt.record();
    }
    if (!rt.charge_cpu(target.size())) return false;
    const std::uint64_t limit = rt.sys.limits().memory;
    std::string result;
    std::size_t count = 0;
    std::size_t copied = 0;
    MatchCursor cursor(pattern, target, 0, EmptyAfterMatch::Skipped);
    // `copied` is the end of the last match, and the text between matches is copied unchanged. For
    // gsub(/an/, "<&>") on "banana" the matches are [1, 3) and [3, 5), so the result grows from
    // "b<an>" to "b<an><an>", and the tail "a" is added after the loop.
    while (true) {
        auto m = cursor.next();
        if (!m) return rt.fail_match(m.error());
        if (!*m) break;
        result.append(target, copied, (*m)->start() - copied);
        append_replacement(result, repl.text, (*m)->span().in(target));
        copied = (*m)->end();
        ++count;
        // The size is tested at each match because a long replacement can multiply the text.
        // Waiting for the charge after the loop would let the string grow far past the limit
        // first.
        if (result.size() > limit) {
            rt.sys.charge_memory(sat_add(limit, 1));
            return rt.fail_exhausted();
        }
        if (!global) break;
    }
    result.append(target, copied);
    const std::uint64_t size = result.size();
    // The result is charged while it is being stored, and the charge is released below whether or
    // not the store worked.
    if (!rt.sys.charge_memory(size)) return rt.fail_exhausted();
    bool stored = rt.charge_cpu(size);
    if (stored) {
        if (explicit_target) stored = awk_write_place(rt, place, AwkValue::from_text(std::move(result)));
        else stored = awk_set_record(rt, result, false);
    }
    rt.sys.release_memory(size);
    if (!stored) return false;
    out.set_number(static_cast<double>(count));
    return true;
}

// For match("héllo", /l+/) the match starts at byte 3 with two characters before it, so RSTART is
// 3 and RLENGTH is 2. No match gives 0 and -1.
bool builtin_match(AwkRuntime& rt, const AwkExpr& call, AwkValue& out) {
    if (!awk_evaluate(rt, *call.kids[0], out)) return false;
    std::string source;
    if (!awk_pattern_text(rt, *call.kids[1], source)) return false;
    const Regex* regex = rt.dynamic_regex(source);
    if (!regex || !rt.charge_cpu(out.text.size())) return false;
    // `regex` points to what rt.dynamic_regex handed out, so it is used before anything else is
    // evaluated.
    auto m = regex->find(out.text);
    if (!m) return rt.fail_match(m.error());
    double start = 0, length = -1;
    if (*m) {
        start = static_cast<double>(chars_before(out.text, (*m)->start()) + 1);
        length = static_cast<double>(chars_before((*m)->span().in(out.text), (*m)->span().size()));
    }
    const AwkValue rstart = AwkValue::from_number(start);
    // The slots are optional, and a variable is assigned just when its slot is present.
    if (rt.rstart_slot && !awk_assign_scalar(rt, *rt.rstart_slot, rstart)) return false;
    if (rt.rlength_slot && !awk_assign_scalar(rt, *rt.rlength_slot, AwkValue::from_number(length))) return false;
    out = rstart;
    return true;
}

// The first value is the format and the rest are its arguments. subspan(1) needs at least one
// value, which the arity check in awk_call_builtin ensures.
bool builtin_sprintf(AwkRuntime& rt, const AwkExpr& call, AwkValue& out) {
    std::vector<AwkValue> values(call.kids.size());
    for (std::size_t i = 0; i < call.kids.size(); ++i)
        if (!awk_evaluate(rt, *call.kids[i], values[i])) return false;
    const std::uint64_t limit = rt.sys.limits().memory;
    auto text = awk_format(values[0].text, std::span<const AwkValue>(values).subspan(1), limit);
    if (!text) {
        if (!text.error().too_large) return rt.fail_error(std::move(text.error().message));
        rt.sys.charge_memory(sat_add(limit, 1));
        return rt.fail_exhausted();
    }
    // Charging and releasing at once tests that the text fits in the memory left, without holding
    // the charge.
    if (!rt.sys.charge_memory(text->size())) return rt.fail_exhausted();
    rt.sys.release_memory(text->size());
    if (!rt.charge_cpu(text->size())) return false;
    out.kind = AwkValueKind::Str;
    out.strnum = false;
    out.text = std::move(*text);
    return true;
}

}  // namespace

// `out` doubles as storage for the first argument in many cases, so its old content is lost even
// when the call fails.
bool awk_call_builtin(AwkRuntime& rt, const AwkExpr& call, AwkValue& out) {
    const std::size_t argc = call.kids.size();
    switch (call.builtin) {
    case AwkBuiltin::Length:
        if (!check_arity(rt, "length", argc, 0, 1)) return false;
        // With no argument the record is measured. A bare name that currently has an array gives
        // its number of elements, without a scan charge; a name without one is evaluated as an
        // ordinary value.
        if (argc == 0) out.set_text(rt.record());
        else if (const AwkArray* array = call.prefix ? rt.array(call.slot) : nullptr) {
            out.set_number(static_cast<double>(array->size()));
            return true;
        } else if (!awk_evaluate(rt, *call.kids[0], out)) return false;
        if (!rt.charge_cpu(out.text.size())) return false;
        out.set_number(static_cast<double>(chars_before(out.text, out.text.size())));
        return true;
    case AwkBuiltin::Substr:
        if (!check_arity(rt, "substr", argc, 2, 3)) return false;
        return builtin_substr(rt, call, out);
    case AwkBuiltin::Index: {
        if (!check_arity(rt, "index", argc, 2, 2)) return false;
        AwkValue t;
        if (!awk_evaluate(rt, *call.kids[0], out) || !awk_evaluate(rt, *call.kids[1], t)) return false;
        if (!rt.charge_cpu(out.text.size())) return false;
        // find gives a byte offset, which is turned into a character position: index("héllo", "l")
        // finds byte 3, counts two characters before it and gives 3.
        const std::size_t at = out.text.find(t.text);
        out.set_number(at == std::string::npos ? 0 : static_cast<double>(chars_before(out.text, at) + 1));
        return true;
    }
    case AwkBuiltin::Tolower:
    case AwkBuiltin::Toupper: {
        const bool upper = call.builtin == AwkBuiltin::Toupper;
        if (!check_arity(rt, upper ? "toupper" : "tolower", argc, 1, 1)) return false;
        if (!awk_evaluate(rt, *call.kids[0], out) || !rt.charge_cpu(out.text.size())) return false;
        std::string mapped = upper ? utf8_to_upper(out.text) : utf8_to_lower(out.text);
        out.kind = AwkValueKind::Str;
        out.strnum = false;
        out.text = std::move(mapped);
        return true;
    }
    case AwkBuiltin::Int:
        if (!check_arity(rt, "int", argc, 1, 1)) return false;
        if (!awk_evaluate(rt, *call.kids[0], out)) return false;
        // Truncation goes toward zero, so -3.7 gives -3.
        out.set_number(std::trunc(awk_to_number(out)));
        return true;
    case AwkBuiltin::Log:
        if (!check_arity(rt, "log", argc, 1, 1)) return false;
        if (!awk_evaluate(rt, *call.kids[0], out)) return false;
        out.set_number(std::log(awk_to_number(out)));
        return true;
    case AwkBuiltin::Split:
        if (!check_arity(rt, "split", argc, 2, 3)) return false;
        return builtin_split(rt, call, out);
    case AwkBuiltin::Sub:
    case AwkBuiltin::Gsub: {
        const bool global = call.builtin == AwkBuiltin::Gsub;
        if (!check_arity(rt, global ? "gsub" : "sub", argc, 2, 3)) return false;
        return builtin_substitute(rt, call, out, global);
    }
    case AwkBuiltin::Match:
        if (!check_arity(rt, "match", argc, 2, 2)) return false;
        return builtin_match(rt, call, out);
    case AwkBuiltin::Sprintf:
        if (!check_arity(rt, "sprintf", argc, 1, std::nullopt)) return false;
        return builtin_sprintf(rt, call, out);
    case AwkBuiltin::Unknown: break;
    }
    // awk_check_program refuses unknown functions before the run; this covers a call that gets
    // here all the same.
    return rt.fail_error(fmt::format("unsupported function '{}'", call.text));
}

}  // namespace tw

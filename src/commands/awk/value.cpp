// Values, conversions, variables, arrays and the runtime's memory accounting.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/sat.h"
#include "commands/awk/runtime.h"
#include "commands/util/text.h"
#include "kernel/syscalls.h"

namespace tw {

namespace {

// Leading white space of valid UTF-8 text (Unicode White_Space).
std::size_t space_prefix(std::string_view t) {
    std::size_t i = 0;
    while (i < t.size()) {
        // A result of 0 ends the scan; otherwise the whole character is skipped, so a space of
        // several bytes is never cut in half.
        const std::size_t n = awk_space_length(t, i);
        if (n == 0) break;
        i += n;
    }
    return i;
}

// Trailing white space of valid UTF-8 text.
std::size_t space_suffix(std::string_view t) {
    std::size_t n = t.size();
    while (n > 0) {
        const auto b = static_cast<unsigned char>(t[n - 1]);
        // A byte below 0x80 is a whole character and is judged alone. Higher bytes belong to a
        // longer UTF-8 sequence and need the walk back below.
        if (b < 0x80) {
            if (!is_white_space(b)) break;
            --n;
            continue;
        }
        // Goes back over continuation bytes to the lead byte, then checks that the space found
        // there ends exactly at n. For U+3000 (E3 80 80) start moves from n - 1 to n - 3, and the
        // length 3 matches n - start.
        std::size_t start = n - 1;
        while (start > 0 && (static_cast<unsigned char>(t[start]) & 0xC0) == 0x80) --start;
        if (awk_space_length(t, start) != n - start) break;
        n = start;
    }
    return t.size() - n;
}

// Reads a decimal number (or inf, infinity, nan) at the start of `t`, which has no sign; the
// bytes read, 0 when there is no number.
std::size_t read_unsigned_number(std::string_view t, double& value) {
    // Callers strip one sign themselves. from_chars would accept a '-' of its own, so without this
    // test "+-5" would read as -5.
    if (t.empty() || t.front() == '+' || t.front() == '-') return 0;
    const char* begin = t.data();
    auto [end, ec] = std::from_chars(begin, begin + t.size(), value);
    if (ec == std::errc::invalid_argument) return 0;
    std::size_t used = static_cast<std::size_t>(end - begin);
    // "nan(...)" reads as far as "nan".
    if (const void* paren = std::memchr(begin, '(', used)) used = static_cast<std::size_t>(static_cast<const char*>(paren) - begin);
    // For a value out of range from_chars still reports where the number ends but leaves `value`
    // untouched, so strtod supplies the result: "1e999" becomes infinity. The copy into a string
    // gives strtod the terminating NUL that a view does not have.
    if (ec == std::errc::result_out_of_range) value = std::strtod(std::string(t.substr(0, used)).c_str(), nullptr);
    if (std::isnan(value)) value = std::numeric_limits<double>::quiet_NaN();
    return used;
}

}  // namespace

// ---- numbers and texts ----

namespace {
// The runtime whose CONVFMT applies to conversions on this thread, or null when no scope is open.
// It is borrowed, not owned.
thread_local AwkRuntime* t_converting = nullptr;
constexpr std::string_view kDefaultNumberFormat = "%.6g";
}  // namespace

// Keeps the previous pointer so that scopes can nest. They must end in reverse order of creation
// on the same thread, or the destructor would bring back the wrong runtime.
AwkConversionScope::AwkConversionScope(AwkRuntime& rt) : saved_(t_converting) { t_converting = &rt; }
AwkConversionScope::~AwkConversionScope() { t_converting = saved_; }

std::string_view awk_conversion_format() {
    AwkRuntime* rt = t_converting;
    // The default applies when no scope is open, when the program has no CONVFMT variable, and
    // when it has one that is still unset.
    if (!rt || !rt->convfmt_slot || !rt->scalar_set(*rt->convfmt_slot)) return kDefaultNumberFormat;
    return rt->scalar(*rt->convfmt_slot).text;
}

std::size_t awk_number_chars(double x, char* buf) { return awk_number_chars_in(x, buf, awk_conversion_format()); }

// Writes no terminating NUL; the return value is the only mark of where the text ends. Callers
// here pass a buffer of kAwkNumberChars bytes. NaN and the infinities must be handled first,
// because an infinity equals its own trunc and would otherwise enter the integer branch.
std::size_t awk_number_chars_in(double x, char* buf, std::string_view format) {
    if (std::isnan(x)) {
        std::memcpy(buf, "NaN", 3);
        return 3;
    }
    if (std::isinf(x)) {
        std::memcpy(buf, x < 0 ? "-inf" : "inf", x < 0 ? 4 : 3);
        return x < 0 ? 4 : 3;
    }
    if (x == std::trunc(x)) {
        // Below 1e18 the cast to int64 is exact and cannot overflow. Negative zero is kept out
        // because the cast would lose its sign; it goes on to the line below and prints as "-0".
        // This condition must stay the same as short_integer, which predicts when this branch is
        // taken.
        if (std::fabs(x) < 1e18 && !(x == 0 && std::signbit(x))) {
            auto r = std::to_chars(buf, buf + kAwkNumberChars, static_cast<std::int64_t>(x));
            return static_cast<std::size_t>(r.ptr - buf);
        }
        // The exact value of the double, without a point.
        auto r = fmt::format_to_n(buf, kAwkNumberChars, "{:.0f}", x);
        return r.size;
    }
    // The default format skips awk_format and goes to to_chars with six significant digits:
    // 3.14159265 gives "3.14159" and 1234567.5 gives "1.23457e+06".
    if (format != kDefaultNumberFormat) {
        // The value is given without a text: a "%s" in the format gives nothing.
        const AwkValue arg{AwkValueKind::Num, x, {}};
        // The last argument is the buffer size, handed on so that the result can be held to what
        // the copy below has room for. When awk_format gives no result, the number falls through
        // to the default format.
        if (auto text = awk_format(format, std::span<const AwkValue>(&arg, 1), kAwkNumberChars)) {
            std::memcpy(buf, text->data(), text->size());
            return text->size();
        }
    }
    // Other numbers through the default output and conversion format, "%.6g".
    auto r = std::to_chars(buf, buf + kAwkNumberChars, x, std::chars_format::general, 6);
    return static_cast<std::size_t>(r.ptr - buf);
}

void awk_append_number(std::string& out, double x) {
    char buf[kAwkNumberChars];
    out.append(buf, awk_number_chars(x, buf));
}

std::string awk_format_number(double x) {
    std::string out;
    awk_append_number(out, x);
    return out;
}

AwkValue AwkValue::from_number(double x) {
    AwkValue v;
    v.set_number(x);
    return v;
}

// Sets number and text together, so code that reads only `text` sees the number's current form.
// The format in force at this moment decides that text. Clearing strnum matters when the object
// held input text before.
void AwkValue::set_number(double x) {
    kind = AwkValueKind::Num;
    strnum = false;
    number = x;
    char buf[kAwkNumberChars];
    text.assign(buf, awk_number_chars(x, buf));
}

// The strict reading: apart from white space at both ends and one sign, the whole text must be a
// number. " -42 " gives -42, while "42abc", "+" and the empty text give nullopt. Compare
// awk_text_to_number, which takes a numeric prefix.
std::optional<double> awk_parse_number(std::string_view t) {
    t.remove_prefix(space_prefix(t));
    t.remove_suffix(space_suffix(t));
    bool negative = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    double value = 0;
    const std::size_t used = read_unsigned_number(t, value);
    if (used == 0 || used != t.size()) return std::nullopt;
    return negative ? -value : value;
}

// The lenient reading: takes the longest number at the start and ignores the rest, so "42abc"
// gives 42 and "abc" gives 0. It has no way to report that there was no number.
double awk_text_to_number(std::string_view t) {
    // Digits followed by anything but a point or an exponent are the common case.
    {
        std::uint64_t n = 0;
        std::size_t i = 0;
        // Fifteen digits stay below 2^53, so the integer built here converts to double exactly and
        // n cannot overflow.
        const std::size_t limit = std::min<std::size_t>(t.size(), 15);
        while (i < limit && t[i] >= '0' && t[i] <= '9') n = n * 10 + static_cast<std::uint64_t>(t[i++] - '0');
        // The short cut needs proof that the number has ended: either the text ends here or a byte
        // follows that cannot continue it. "12abc" returns 12 at once; "12.5" and "12e3" go on to
        // the full reader, as does a text with more than 15 digits, where the scan stopped at the
        // limit and not at the number's end.
        if (i > 0 && (i == t.size() || (i < limit && t[i] != '.' && t[i] != 'e' && t[i] != 'E')))
            return static_cast<double>(n);
    }
    t.remove_prefix(space_prefix(t));
    bool negative = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    double value = 0;
    if (read_unsigned_number(t, value) == 0) return 0;
    return negative ? -value : value;
}

// The value when `v` counts as a number, nullopt when it has to be treated as text. awk_truthy and
// awk_compare build on this distinction; awk_to_number is for places where any value must become a
// number.
std::optional<double> awk_numeric_value(const AwkValue& v) {
    switch (v.kind) {
    case AwkValueKind::Num: return v.number;
    case AwkValueKind::Uninit: return 0.0;
    case AwkValueKind::Str: break;
    }
    // strnum marks a text that may count as a number, but the text still has to parse as a whole.
    // With the flag "10" is numeric and "10x" is not; without it even "10" is plain text.
    if (!v.strnum) return std::nullopt;
    return awk_parse_number(v.text);
}

double awk_to_number(const AwkValue& v) {
    switch (v.kind) {
    case AwkValueKind::Num: return v.number;
    case AwkValueKind::Uninit: return 0;
    case AwkValueKind::Str: break;
    }
    return awk_text_to_number(v.text);
}

// A plain text "0" is true because it is not empty, but the same text with strnum set is numeric
// and false. NaN differs from 0 and is therefore true.
bool awk_truthy(const AwkValue& v) {
    if (auto n = awk_numeric_value(v)) return *n != 0;
    return !v.text.empty();
}

int awk_compare(const AwkValue& a, const AwkValue& b, bool& unordered) {
    unordered = false;
    // An unset value against a text is the empty text.
    const bool text_only = (a.kind == AwkValueKind::Uninit && b.kind == AwkValueKind::Str && !b.strnum) ||
                           (b.kind == AwkValueKind::Uninit && a.kind == AwkValueKind::Str && !a.strnum);
    // The comparison is numeric only if both sides have a numeric value. One plain text is enough
    // to fall through to the text comparison: numbers 10 and 9 order as 10 > 9, but against the
    // plain text "9" the number 10 is "10" and sorts first.
    if (auto x = text_only ? std::nullopt : awk_numeric_value(a)) {
        if (auto y = awk_numeric_value(b)) {
            if (std::isnan(*x) || std::isnan(*y)) {
                // The 0 returned here does not mean equal. Callers have to look at `unordered`
                // before they use the result.
                unordered = true;
                return 0;
            }
            return *x < *y ? -1 : *x > *y ? 1 : 0;
        }
    }
    const int c = std::string_view(a.text).compare(b.text);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

bool awk_is_readonly_special(std::string_view name) {
    // These names are the specials that awk_assign_scalar refuses to set, so the two lists must
    // change together.
    return name == "NR" || name == "FNR" || name == "NF" || name == "FILENAME" || name == "RS";
}

std::optional<std::pair<std::string, std::string>> awk_split_assignment(std::string_view text) {
    // The first '=' splits, so "a=b=c" gives the name "a" and the value "b=c". "a=" is valid with
    // an empty value, while "=x" and "1a=x" are no assignments.
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    const std::string_view name = text.substr(0, eq);
    const auto word_start = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!word_start(name.front())) return std::nullopt;
    for (char c : name)
        if (!word_start(c) && !(c >= '0' && c <= '9')) return std::nullopt;
    return std::pair{std::string(name), std::string(text.substr(eq + 1))};
}

// ---- the runtime ----

AwkRuntime::AwkRuntime(Syscalls& sys_, CommandIo& io_, const AwkProgram& program_, std::string fs_)
    : sys(sys_), io(io_), program(program_), fs(std::move(fs_)) {
    // The tables run parallel to the program's name lists: a slot number indexes both. In var_set_
    // 0 means unset, 1 means that number and text are both current, and kNumberPending means that
    // the text is still to be made from the number.
    vars_.resize(program.scalar_names.size());
    var_set_.resize(program.scalar_names.size());
    arrays_.resize(program.array_names.size());
    literals_.resize(program.regex_sources.size());
    // The lookup by name is done once here. A slot stays empty when the program does not mention
    // the variable, so users of these fields must test them first.
    rstart_slot = scalar_slot_of("RSTART");
    rlength_slot = scalar_slot_of("RLENGTH");
    ofmt_slot = scalar_slot_of("OFMT");
    convfmt_slot = scalar_slot_of("CONVFMT");
}

AwkRuntime::~AwkRuntime() {
    // Gives back whatever adjust_memory has charged and not yet released, so single variables and
    // elements need no release of their own at the end.
    if (tracked_memory != 0) sys.release_memory(tracked_memory);
}

AwkArray& AwkRuntime::make_array(std::uint32_t slot) {
    // Arrays are created on first use; until then the slot holds null.
    if (!arrays_[slot]) arrays_[slot] = std::make_unique<AwkArray>();
    return *arrays_[slot];
}

std::optional<std::uint32_t> AwkRuntime::scalar_slot_of(std::string_view name) const {
    for (std::size_t i = 0; i < program.scalar_names.size(); ++i)
        if (program.scalar_names[i] == name) return static_cast<std::uint32_t>(i);
    return std::nullopt;
}

void AwkRuntime::preset_scalar(std::uint32_t slot, AwkValue value) {
    vars_[slot] = std::move(value);
    var_set_[slot] = 1;
}

bool AwkRuntime::fail_match(const RegexError& error) {
    // A refused match is reported as exhausted resources, not as an error in the expression.
    if (error.kind == RegexError::Kind::Refused) return fail_exhausted();
    return fail_error(fmt::format("regular expression match failed: {}", error_text(error)));
}

bool AwkRuntime::charge_cpu(std::uint64_t units) {
    if (sys.charge_cpu(units)) return true;
    return fail_exhausted();
}

// Charges or releases only the difference: going from 40 to 52 charges 12, going back releases 12.
// Callers run this before they change the stored value, so a refused charge leaves the old value
// in place. tracked_memory follows along for the destructor.
bool AwkRuntime::adjust_memory(std::uint64_t old_cost, std::uint64_t new_cost) {
    if (new_cost > old_cost) {
        const std::uint64_t more = new_cost - old_cost;
        if (!sys.charge_memory(more)) return fail_exhausted();
        tracked_memory = sat_add(tracked_memory, more);
    } else if (old_cost > new_cost) {
        const std::uint64_t less = old_cost - new_cost;
        sys.release_memory(less);
        tracked_memory = sat_sub(tracked_memory, less);
    }
    return true;
}

const Regex* AwkRuntime::literal_regex(std::uint32_t slot) {
    std::optional<Regex>& cached = literals_[slot];
    if (cached) return &*cached;
    const std::string& source = program.regex_sources[slot];
    // The length of the source is charged once, before the first compilation; later calls return
    // from the cache above. A pattern that fails to compile is not cached.
    if (!charge_cpu(source.size())) return nullptr;
    auto compiled = Regex::compile(source);
    if (!compiled) {
        fail_error(fmt::format("invalid regular expression: {}", error_text(compiled.error())));
        return nullptr;
    }
    cached.emplace(std::move(*compiled));
    return &*cached;
}

const Regex* AwkRuntime::dynamic_regex(std::string_view source) {
    if (auto it = dynamic_.find(source); it != dynamic_.end()) return &it->second;
    auto compiled = Regex::compile(source);
    if (!compiled) {
        fail_error(fmt::format("invalid regular expression: {}", error_text(compiled.error())));
        return nullptr;
    }
    return remember_dynamic(source, std::move(*compiled));
}

const Regex* AwkRuntime::remember_dynamic(std::string_view source, Regex regex) {
    // A program that builds a new pattern for every record must not grow this without bound.
    constexpr std::size_t kMaxDynamic = 64;
    // Emptying the table destroys the expressions behind pointers returned earlier. A caller must
    // be done with one dynamic expression before it asks for another that may be added here.
    if (dynamic_.size() >= kMaxDynamic) dynamic_.clear();
    return &dynamic_.emplace(std::string(source), std::move(regex)).first->second;
}

// ---- variables and arrays ----

std::uint64_t awk_entry_cost(std::size_t name_length, std::size_t text_length) {
    // Saturating sums keep huge lengths from wrapping round to a small cost. Charge and release
    // must both use this formula, or the tracked total would drift.
    return sat_add(sat_add(name_length, text_length), kAwkEntryOverhead);
}

bool awk_read_scalar(AwkRuntime& rt, std::uint32_t slot, AwkValue& out) {
    // Slots below kAwkSpecialCount are the special variables, whose values live in fields of the
    // runtime and are turned into a value on each read. The rest come from the scalar table, and
    // reading an unset one does not create it.
    if (slot >= kAwkSpecialCount) {
        if (rt.scalar_set(slot)) out = rt.scalar(slot);
        else out.set_uninit();
        // Once the program has set CONVFMT, a number that is not an integer takes its text from
        // the format in force now, not the one when it was stored.
        if (out.kind == AwkValueKind::Num && rt.convfmt_slot && rt.scalar_set(*rt.convfmt_slot) &&
            std::isfinite(out.number) && out.number != std::trunc(out.number))
            out.set_number(out.number);
        return true;
    }
    switch (static_cast<AwkSpecial>(slot)) {
    case AwkSpecial::NR: out.set_number(static_cast<double>(rt.nr)); break;
    case AwkSpecial::FNR: out.set_number(static_cast<double>(rt.fnr)); break;
    case AwkSpecial::NF: {
        std::uint64_t n = 0;
        // The field count can fail to be produced; false is passed up and `out` is then not set.
        if (!rt.nf(n)) return false;
        out.set_number(static_cast<double>(n));
        break;
    }
    case AwkSpecial::FILENAME: out.set_text(rt.filename); break;
    case AwkSpecial::FS: out.set_text(rt.fs); break;
    case AwkSpecial::OFS: out.set_text(rt.ofs); break;
    case AwkSpecial::ORS: out.set_text(rt.ors); break;
    // Reads as a constant newline, in keeping with awk_assign_scalar, which refuses to set it.
    case AwkSpecial::RS: out.set_text("\n"); break;
    case AwkSpecial::Count: break;
    }
    return true;
}

bool awk_assign_scalar(AwkRuntime& rt, std::uint32_t slot, const AwkValue& value) {
    if (slot < kAwkSpecialCount) {
        switch (static_cast<AwkSpecial>(slot)) {
        case AwkSpecial::FS: rt.fs = value.text; return true;
        case AwkSpecial::OFS: rt.ofs = value.text; return true;
        case AwkSpecial::ORS: rt.ors = value.text; return true;
        default:
            return rt.fail_error(fmt::format("assignment to '{}' is not supported", rt.program.scalar_names[slot]));
        }
    }
    const std::size_t name_length = rt.program.scalar_names[slot].size();
    // Charged before anything is written. For a variable already set, name and overhead cancel
    // out: changing a text from 2 to 5 bytes charges 3. An unset one has cost 0 and pays for the
    // full entry.
    if (!rt.adjust_memory(rt.scalar_cost(slot), awk_entry_cost(name_length, value.text.size()))) return false;
    AwkValue& v = rt.vars_[slot];
    v.kind = value.kind;
    v.number = value.number;
    v.strnum = value.strnum;
    v.text.assign(value.text);
    // Also ends a pending state left by awk_store_scalar_number; otherwise the text just stored
    // would be taken as stale.
    rt.var_set_[slot] = 1;
    return true;
}

namespace {

// The length of the text of an integral number below 1e18 (not negative zero), made without
// making the text.
std::size_t integer_text_length(double x) {
    static constexpr std::uint64_t kPowers[] = {
        10ULL, 100ULL, 1000ULL, 10000ULL, 100000ULL, 1000000ULL, 10000000ULL, 100000000ULL, 1000000000ULL,
        10000000000ULL, 100000000000ULL, 1000000000000ULL, 10000000000000ULL, 100000000000000ULL,
        1000000000000000ULL, 10000000000000000ULL, 100000000000000000ULL, 1000000000000000000ULL};
    const auto n = static_cast<std::int64_t>(x);
    // Negates in unsigned arithmetic, which is defined for every input.
    const std::uint64_t m = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    // Counts the powers of ten that m reaches: 1000 passes 10, 100 and 1000 and gives 4 digits.
    // -45 gives 2 digits and 1 more for the sign, so 3.
    std::size_t digits = 1;
    while (digits <= std::size(kPowers) && m >= kPowers[digits - 1]) ++digits;
    return digits + (n < 0 ? 1 : 0);
}

// Must accept exactly the numbers that take the to_chars integer branch of awk_number_chars_in. A
// pending variable is charged by integer_text_length, and the text made later has to have that
// length.
bool short_integer(double x) { return x == std::trunc(x) && std::fabs(x) < 1e18 && !(x == 0 && std::signbit(x)); }

}  // namespace

// Makes the text of a pending number. No memory is charged, because scalar_cost already counted
// this length while the text was pending.
void AwkRuntime::settle_scalar(std::uint32_t slot) {
    vars_[slot].set_number(vars_[slot].number);
    var_set_[slot] = 1;
}

// While a number is pending, `text` still holds an older value, so its length has to be worked out
// from the number.
std::uint64_t AwkRuntime::scalar_cost(std::uint32_t slot) const {
    if (var_set_[slot] == 0) return 0;
    const std::size_t length =
        var_set_[slot] == kNumberPending ? integer_text_length(vars_[slot].number) : vars_[slot].text.size();
    return awk_entry_cost(program.scalar_names[slot].size(), length);
}

// Stores a number and, for short integers, puts off making the text. A loop counter that is only
// used as a number then never formats itself.
bool awk_store_scalar_number(AwkRuntime& rt, std::uint32_t slot, double x) {
    if (slot < kAwkSpecialCount) return awk_assign_scalar(rt, slot, AwkValue::from_number(x));
    const std::size_t name_length = rt.program.scalar_names[slot].size();
    AwkValue& v = rt.vars_[slot];
    // Must be taken before v.number changes: for a pending variable the cost is computed from that
    // number.
    const std::uint64_t old_cost = rt.scalar_cost(slot);
    if (short_integer(x)) {
        const std::uint64_t new_cost = awk_entry_cost(name_length, integer_text_length(x));
        // Equal lengths skip the accounting altogether: counting from 10 up to 99 never gets to
        // adjust_memory.
        if (old_cost != new_cost && !rt.adjust_memory(old_cost, new_cost)) return false;
        v.kind = AwkValueKind::Num;
        v.number = x;
        // From here v.text is out of date until settle_scalar or a new assignment replaces it.
        rt.var_set_[slot] = AwkRuntime::kNumberPending;
        return true;
    }
    char buf[kAwkNumberChars];
    // The text is made at once here, since its length depends on the conversion format and is
    // needed for the charge.
    const std::size_t length = awk_number_chars(x, buf);
    const std::uint64_t new_cost = awk_entry_cost(name_length, length);
    if (old_cost != new_cost && !rt.adjust_memory(old_cost, new_cost)) return false;
    v.kind = AwkValueKind::Num;
    v.number = x;
    v.text.assign(buf, length);
    rt.var_set_[slot] = 1;
    return true;
}

bool awk_set_array_element(AwkRuntime& rt, std::uint32_t slot, std::string_view key, const AwkValue& value) {
    AwkArray* array = rt.array(slot);
    AwkValue* existing = nullptr;
    if (array) {
        if (auto it = array->find(key); it != array->end()) existing = &it->second;
    }
    // A missing element costs 0 before the store, so a new one pays for key, text and overhead,
    // and an existing one only for the change in its text.
    const std::uint64_t old_cost = existing ? awk_entry_cost(key.size(), existing->text.size()) : 0;
    if (!rt.adjust_memory(old_cost, awk_entry_cost(key.size(), value.text.size()))) return false;
    if (!existing) {
        // A new element is a node of its own in the table, which grows and rehashes.
        if (!rt.charge_cpu(kAwkNewElementWork)) return false;
        existing = &rt.make_array(slot).try_emplace(std::string(key)).first->second;
    }
    existing->kind = value.kind;
    existing->number = value.number;
    existing->strnum = value.strnum;
    existing->text.assign(value.text);
    return true;
}

bool awk_subscript_key(AwkRuntime& rt, std::span<const AwkExprPtr> subscripts, std::string& key) {
    AwkValue v;
    // With one subscript the caller's string lends its buffer to the evaluation and gets the
    // result back by swap, which avoids a copy. If the evaluation fails, `key` no longer holds its
    // earlier content.
    if (subscripts.size() == 1) {
        // The text of the one subscript is the key.
        v.text.swap(key);
        if (!awk_evaluate(rt, *subscripts[0], v)) return false;
        key.swap(v.text);
        return true;
    }
    key.clear();
    for (std::size_t i = 0; i < subscripts.size(); ++i) {
        if (!awk_evaluate(rt, *subscripts[i], v)) return false;
        // The separator keeps different subscript lists apart: without it (1,23) and (12,3) would
        // both give "123". It is fixed to the byte 0x1C, awk's default SUBSEP.
        if (i > 0) key += '\x1C';
        key += v.text;
    }
    return true;
}

}  // namespace tw

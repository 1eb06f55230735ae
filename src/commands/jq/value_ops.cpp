/*
 * Implements ordering, equality, addition, negation and output size bounds for JSON values.
 * Numbers are held as text and read on demand: arithmetic tries jq_parse_integer() first to keep
 * 64-bit integers exact, then falls back to jq_float_reading(). Results become text again through
 * jq_integer_to_number() or jq_float_text(). Comparison settles differing types by rank and
 * recurses through containers of the same type. The size functions recurse too, and keep the
 * compact result in a cache inside the value, where 0 means not yet computed.
 */
#include "commands/jq/value_ops.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/sat.h"

namespace tw {

namespace {

constexpr JqInt kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr JqInt kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr JqInt kU64Top = std::numeric_limits<std::uint64_t>::max();

// Expects i between kI64Min and kU64Top, which jq_integer_to_number() checks first; beyond that
// the cast would change the value. Two branches are needed because neither 64-bit type covers both
// the negative numbers and the upper unsigned half.
std::string int_text(JqInt i) {
    if (i >= kI64Min && i <= kI64Max) return std::to_string(static_cast<std::int64_t>(i));
    return std::to_string(static_cast<std::uint64_t>(i));
}

// Whether the digits of a number text that has no float reading denote a tiny value (an underflow)
// rather than a huge one: the decimal exponent of its first significant digit is negative.
bool underflows(std::string_view text) {
    // For example, 0.00012 has three zeros after the point, so its exponent is -4, and 123e-400
    // gives 2 - 400 = -398; both count as tiny. 1e400 gives 400 and does not.
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-') ++i;
    long long exponent = -1;  // of the first significant digit
    bool seen = false;
    long long digits_before_point = 0;
    bool after_point = false;
    long long zeros_after_point = 0;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
        const char c = text[i];
        if (c == '.') {
            after_point = true;
            continue;
        }
        // Leading zeros before the point say nothing about magnitude, but each one after it moves
        // the first significant digit down one place.
        if (!seen && c == '0') {
            if (after_point) ++zeros_after_point;
            continue;
        }
        if (!seen) {
            seen = true;
            if (after_point) exponent = -(zeros_after_point + 1);
        }
        if (!after_point) ++digits_before_point;
    }
    if (!seen) return true;  // zero
    if (digits_before_point > 0) exponent = digits_before_point - 1;
    long long e = 0;
    if (i < text.size()) {
        const char* s = text.data() + i + 1;
        const char* end = text.data() + text.size();
        bool negative = false;
        if (s != end && (*s == '+' || *s == '-')) negative = *s++ == '-';
        for (; s != end; ++s) {
            // Further digits are dropped once e reaches 10^12, so a very long exponent cannot
            // overflow.
            if (e < 1'000'000'000'000LL) e = e * 10 + (*s - '0');
        }
        if (negative) e = -e;
    }
    return exponent + e < 0;
}

int sign_of(int c) { return (c > 0) - (c < 0); }

}  // namespace

// The signed reading comes first; the unsigned one then picks up 9223372036854775808 to
// 18446744073709551615. Texts such as 1.0 or 1e3 give nullopt even though their value is whole,
// because from_chars stops before their end.
std::optional<JqInt> jq_parse_integer(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const char* first = text.data();
    const char* last = first + text.size();
    std::int64_t s = 0;
    auto r = std::from_chars(first, last, s);
    if (r.ec == std::errc() && r.ptr == last) return JqInt(s);
    if (*first == '-') return std::nullopt;
    std::uint64_t u = 0;
    r = std::from_chars(first, last, u);
    if (r.ec == std::errc() && r.ptr == last) return JqInt(u);
    return std::nullopt;
}

// Separates the two ways of falling outside the range of a double: a tiny number such as 1e-400
// reads as zero with its sign kept, while a huge one such as 1e400 gives nullopt. Where the parse
// stopped is not checked, so the text must already be a well-formed number.
std::optional<double> jq_float_reading(std::string_view text) {
    double v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec == std::errc()) return v;
    if (r.ec == std::errc::result_out_of_range && underflows(text)) return text.starts_with('-') ? -0.0 : 0.0;
    return std::nullopt;
}

// Writes the shortest digits that read back as the same double. Each result has a point or an
// exponent, so jq_parse_integer() will not take it for an integer later. v has to be finite, since
// the steps below split the text at its 'e'.
std::string jq_float_text(double v) {
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    // sci: [-]D[.DDD]e(+|-)XX
    const std::size_t e_at = sci.find('e');
    std::string_view mantissa = sci.substr(0, e_at);
    const int exponent = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
    const bool negative = mantissa.starts_with('-');
    if (negative) mantissa.remove_prefix(1);
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;
    std::string out = negative ? "-" : "";
    // Exponents from -5 to 15 use plain notation. So 1e15 becomes 1000000000000000.0, 1e16 becomes
    // 1e+16, and 0.000001 becomes 1e-6, without the zero padding that to_chars puts in the
    // exponent.
    if (exponent < -5 || exponent > 15) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += exponent < 0 ? "e-" : "e+";
        out += std::to_string(exponent < 0 ? -exponent : exponent);
        return out;
    }
    if (exponent < 0) {
        out += "0.";
        // For 0.00123 the exponent is -3 and the digits are 123, so two zeros go between the point
        // and the digits.
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
        return out;
    }
    // 1234.5 has the digits 12345 and exponent 3, so four digits go before the point. 1200 has
    // only the digits 12, and two zeros fill the integer part before ".0".
    const auto int_digits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_digits) {
        out += digits;
        out.append(int_digits - digits.size(), '0');
        out += ".0";
    } else {
        out.append(digits, 0, int_digits);
        out += '.';
        out.append(digits, int_digits);
    }
    return out;
}

// The accepted range is lopsided, from the signed minimum to the unsigned maximum:
// 18446744073709551615 is accepted, but its negation is an error.
Result<JsonValue, std::string> jq_integer_to_number(JqInt i) {
    if (i < kI64Min || i > kU64Top) return std::unexpected(std::string("integer exceeds jq's supported 64-bit range"));
    return JsonValue::number(int_text(i));
}

std::string_view jq_type_name(const JsonValue& v) {
    switch (v.kind()) {
    case JsonKind::Null: return "null";
    case JsonKind::False:
    case JsonKind::True: return "boolean";
    case JsonKind::Number: return "number";
    case JsonKind::String: return "string";
    case JsonKind::Array: return "array";
    case JsonKind::Object: return "object";
    }
    return "null";
}

// false and true have separate ranks, so jq_compare() settles booleans by rank and needs no case
// for them.
int jq_type_rank(const JsonValue& v) {
    switch (v.kind()) {
    case JsonKind::Null: return 0;
    case JsonKind::False: return 1;
    case JsonKind::True: return 2;
    case JsonKind::Number: return 3;
    case JsonKind::String: return 4;
    case JsonKind::Array: return 5;
    case JsonKind::Object: return 6;
    }
    return 0;
}

namespace {

// Numbers compare as doubles, so 1 ties with 1.0, and 9007199254740992 with 9007199254740993. A
// text without a float reading sorts below one that has it, and two such texts tie.
int compare_numbers(std::string_view a, std::string_view b) {
    const auto fa = jq_float_reading(a);
    const auto fb = jq_float_reading(b);
    if (!fa || !fb) return (fa ? 1 : 0) - (fb ? 1 : 0);
    return (*fa > *fb) - (*fa < *fb);
}

// The members of an object in the byte order of their keys.
std::vector<const JsonObject::Member*> sorted_members(const JsonObject& object) {
    // The pointers refer into object, so the result is usable only while object lives and its
    // members stay in place.
    std::vector<const JsonObject::Member*> out;
    out.reserve(object.size());
    for (const JsonObject::Member& m : object) out.push_back(&m);
    std::sort(out.begin(), out.end(), [](const auto* x, const auto* y) { return x->first < y->first; });
    return out;
}

// Objects order by their sorted key lists first (as arrays of strings), then by their values,
// key by key in that order.
int compare_objects(const JsonObject& a, const JsonObject& b) {
    // So {"a":2} sorts before {"b":1} whatever the values are, and {"a":9} before {"a":1,"b":0}
    // because its key list is a prefix of the other. Values count only when the key lists are
    // identical.
    const auto ma = sorted_members(a);
    const auto mb = sorted_members(b);
    const std::size_t n = std::min(ma.size(), mb.size());
    for (std::size_t i = 0; i < n; ++i)
        if (const int c = sign_of(ma[i]->first.compare(mb[i]->first)); c != 0) return c;
    if (ma.size() != mb.size()) return ma.size() < mb.size() ? -1 : 1;
    for (std::size_t i = 0; i < n; ++i)
        if (const int c = jq_compare(ma[i]->second, mb[i]->second); c != 0) return c;
    return 0;
}

}  // namespace

// The result is exactly -1, 0 or 1. std::string's compare() may return other magnitudes, which is
// why it goes through sign_of().
int jq_compare(const JsonValue& a, const JsonValue& b) {
    const int ra = jq_type_rank(a);
    const int rb = jq_type_rank(b);
    if (ra != rb) return ra < rb ? -1 : 1;
    switch (a.kind()) {
    case JsonKind::Number: return compare_numbers(a.text(), b.text());
    case JsonKind::String: return sign_of(a.text().compare(b.text()));
    case JsonKind::Array: return jq_compare_lists(a.items(), b.items());
    case JsonKind::Object: return compare_objects(a.members(), b.members());
    default: return 0;  // null, booleans of one rank
    }
}

// The first difference decides, and length counts only when one list is a prefix of the other:
// [1,9] sorts before [2], and [1] before [1,0].
int jq_compare_lists(std::span<const JsonValue> a, std::span<const JsonValue> b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (const int c = jq_compare(a[i], b[i]); c != 0) return c;
    return (a.size() > b.size()) - (a.size() < b.size());
}

bool jq_values_equal(const JsonValue& a, const JsonValue& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
    case JsonKind::Null:
    case JsonKind::False:
    case JsonKind::True: return true;
    case JsonKind::Number: {
        if (a.text() == b.text()) return true;
        // Integers of up to 15 digits read exactly, so different texts are different values
        // (JSON texts have no leading zeros; -0 is the one other spelling of 0).
        const auto short_integer = [](const std::string& t) {
            return t.size() <= 15 && t != "-0" && t.find_first_of(".eE") == std::string::npos;
        };
        // This avoids float parsing for short integers: 12 and 13 are unequal at once. 1 and 1.0
        // go on to the float readings and come out equal, as do 0 and -0.
        if (short_integer(a.text()) && short_integer(b.text())) return false;
        const auto fa = jq_float_reading(a.text());
        const auto fb = jq_float_reading(b.text());
        return fa && fb && *fa == *fb;
    }
    case JsonKind::String: return a.text() == b.text();
    case JsonKind::Array: {
        const JsonArray& x = a.items();
        const JsonArray& y = b.items();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!jq_values_equal(x[i], y[i])) return false;
        return true;
    }
    case JsonKind::Object: {
        const JsonObject& x = a.members();
        const JsonObject& y = b.members();
        if (x.size() != y.size()) return false;
        // Members are looked up by key, so their order does not matter. With equal sizes and
        // unique keys, finding each key of x in y makes a pass in the other direction unnecessary.
        for (const auto& [key, value] : x) {
            const JsonValue* other = y.find(key);
            if (other == nullptr || !jq_values_equal(value, *other)) return false;
        }
        return true;
    }
    }
    return false;
}

Result<JsonValue, std::string> jq_add(const JsonValue& a, const JsonValue& b) {
    // null is the neutral element for any type, so null plus null is null. These checks must
    // precede the type tests, which would otherwise end in the "cannot add" error.
    if (a.is_null()) return b;
    if (b.is_null()) return a;
    if (a.is_number() && b.is_number()) {
        const auto ia = jq_parse_integer(a.text());
        const auto ib = jq_parse_integer(b.text());
        // The range check follows the addition: 9223372036854775807 + 1 gives 9223372036854775808,
        // which still fits the unsigned part of the range.
        if (ia && ib) return jq_integer_to_number(*ia + *ib);
        const double sum = jq_float_reading(a.text()).value_or(0.0) + jq_float_reading(b.text()).value_or(0.0);
        if (!std::isfinite(sum)) return std::unexpected(std::string("numeric addition overflow"));
        return JsonValue::number(jq_float_text(sum));
    }
    if (a.is_string() && b.is_string()) return JsonValue::string(a.text() + b.text());
    if (a.is_array() && b.is_array()) {
        JsonArray items;
        items.reserve(a.items().size() + b.items().size());
        items.insert(items.end(), a.items().begin(), a.items().end());
        items.insert(items.end(), b.items().begin(), b.items().end());
        return JsonValue::array(std::move(items));
    }
    if (a.is_object() && b.is_object()) {
        JsonObject members = a.members();
        // The copy is about to gain or change members, so a size bound carried over from a must
        // not survive; 0 forces a new computation.
        members.bound = 0;
        for (const auto& [key, value] : b.members()) members.set(key, value);
        return JsonValue::object(std::move(members));
    }
    return std::unexpected(fmt::format("cannot add {} and {}", jq_type_name(a), jq_type_name(b)));
}

// Integers stay integers, so 0 gives 0, while 0.0 takes the float path and gives -0.0. A number
// too large for a double, such as 1e400, is an error.
Result<JsonValue, std::string> jq_negate(const JsonValue& v) {
    if (!v.is_number()) return std::unexpected(std::string("cannot negate non-number"));
    if (const auto i = jq_parse_integer(v.text())) return jq_integer_to_number(-*i);
    const auto f = jq_float_reading(v.text());
    if (!f) return std::unexpected(std::string("numeric negation overflow"));
    return JsonValue::number(jq_float_text(-*f));
}

namespace {

std::uint64_t compact_bound(const JsonValue& v);

std::uint64_t container_content(const JsonValue& v, std::uint64_t indent, std::uint64_t depth) {
    std::uint64_t c = 2;
    if (v.is_array()) {
        for (const JsonValue& e : v.items())
            c = sat_add(c, sat_add(indent == 0 ? compact_bound(e) : jq_value_size_bound(e, indent, depth + 1), 1));
    } else {
        for (const auto& [key, value] : v.members()) {
            const std::uint64_t inner = indent == 0 ? compact_bound(value) : jq_value_size_bound(value, indent, depth + 1);
            c = sat_add(c, sat_add(sat_add(sat_mul(6, key.size()), inner), 5));
        }
    }
    return c;
}

// Only the compact bound is cached, because it depends on the value alone and not on indent or
// depth. Container content is at least 2, so a stored 0 cannot be mistaken for a result. Code that
// changes a container has to reset its cache, as jq_add() does.
std::uint64_t compact_bound(const JsonValue& v) {
    if (!v.is_array() && !v.is_object()) return jq_value_size_bound(v, 0, 0);
    std::uint64_t& cache = v.bound_cache();
    if (cache == 0) cache = container_content(v, 0, 0);
    return cache;
}

}  // namespace

// Gives an upper bound on the printed size, not the exact length: the comma counted for the last
// element is never printed, and few strings need the full six bytes per character byte.
std::uint64_t jq_value_size_bound(const JsonValue& v, std::uint64_t indent, std::uint64_t depth) {
    switch (v.kind()) {
    case JsonKind::Null: return 4;
    case JsonKind::False:
    case JsonKind::True: return 5;
    case JsonKind::Number: return v.text().size();
    case JsonKind::String: return sat_add(sat_mul(6, v.text().size()), 2);
    case JsonKind::Array:
    case JsonKind::Object: {
        const std::size_t k = v.is_array() ? v.items().size() : v.members().size();
        if (k == 0) return 2;
        if (indent == 0) return compact_bound(v);
        const std::uint64_t c = container_content(v, indent, depth);
        const std::uint64_t lines = sat_add(k, 1);
        // The k elements are indented at depth + 1 and the closing bracket at depth. For [1,22]
        // with indent 2 at depth 0 that is 2 * (2 * 1 + 0) = 4 spaces, which with 3 line breaks
        // and 7 for the content makes 14.
        const std::uint64_t spaces = sat_mul(indent, sat_add(sat_mul(k, sat_add(depth, 1)), depth));
        return sat_add(c, sat_add(lines, spaces));
    }
    }
    return 0;
}

}  // namespace tw

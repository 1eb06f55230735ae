/*
 * Turns Python format options such as ">+10,.2f" into a FormatSpec and renders integers, floats,
 * complex numbers and strings by it. Parsing asks a small cache, then two quick readers that
 * accept only what they can read without an error, and leaves the rest to the full grammar, which
 * makes the error messages. A number is rendered without its sign, split into leading digits and
 * the rest, then laid out with sign, prefix, padding and separators. The shortcuts that use one
 * buffer must give the same text as that general path.
 */
#include "python/number/format_spec.h"
#include "python/number/int_text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "python/objects/float_text.h"
#include "base/utf8.h"
#include "python/number/number.h"
#include "python/number/parse.h"
#include "python/number/utf8_text.h"

namespace tw::py {

namespace {

std::string utf8_of(char32_t c) {
    std::string s;
    utf8_append(s, c);
    return s;
}

// Widths and precisions count code points, so UTF-8 continuation bytes (10xxxxxx) are left out: a
// two-byte letter counts as 1.
std::uint64_t code_points(std::string_view t) {
    std::uint64_t n = 0;
    for (unsigned char c : t) n += (c & 0xC0) != 0x80;
    return n;
}

FormatError value_error(std::string m) { return {std::move(m), "ValueError"}; }

FormatError unknown_code(char32_t type, std::string_view type_name) {
    return value_error(fmt::format("Unknown format code '{}' for object of type '{}'", utf8_of(type), type_name));
}

FormatError grouping_error(FormatSpec::Grouping g, char32_t type) {
    return value_error(fmt::format("Cannot specify '{}' with '{}'.", g == FormatSpec::Comma ? ',' : '_', utf8_of(type)));
}

bool is_align(char32_t c) { return c == '<' || c == '>' || c == '^' || c == '='; }

// Expects a character is_align accepts; anything but the first three reads as AfterSign.
FormatSpec::Align align_of(char32_t c) {
    return c == '<' ? FormatSpec::Left : c == '>' ? FormatSpec::Right : c == '^' ? FormatSpec::Center
                                                                                 : FormatSpec::AfterSign;
}

// n counts code points, not bytes: a fill outside ASCII is encoded once and repeated n times.
std::string fill_run(char32_t fill, std::uint64_t n) {
    if (fill < 0x80) return std::string(n, char(fill));
    const std::string one = utf8_of(fill);
    std::string out;
    out.reserve(one.size() * n);
    for (std::uint64_t i = 0; i < n; ++i) out += one;
    return out;
}

// Separators between groups of `interval` characters counted from the right.
std::string group_digits(std::string_view digits, char sep, std::size_t interval) {
    if (digits.size() <= interval) return std::string(digits);
    std::string out;
    out.reserve(digits.size() + digits.size() / interval);
    // The length of the short first group, 0 when the digits divide evenly. For 1234567 and
    // interval 3 it is 1, so separators go before indexes 1 and 4: 1,234,567.
    const std::size_t lead = digits.size() % interval;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // With a lead of 0, index 0 would pass the other tests and get a separator, hence i != 0.
        // Below the lead the unsigned difference wraps, and i >= lead throws that out.
        if (i != 0 && (i - lead) % interval == 0 && i >= lead) out.push_back(sep);
        out.push_back(digits[i]);
    }
    return out;
}

// The prefix the alternate form (#) puts before the digits of an integer presentation type.
std::string_view radix_prefix(char32_t type) {
    switch (type) {
        case 'b': return "0b";
        case 'o': return "0o";
        case 'x': return "0x";
        case 'X': return "0X";
        // Decimal types have no prefix, so the alternate form changes nothing for them.
        default: return {};
    }
}

// How a field of `fixed` sign and prefix code points and `have` digits fills the width of its
// options: the zeros a '0' fill after the sign inserts before the digits, then the fill before
// everything, after the sign (inner) and after everything.
struct FieldPadding {
    std::uint64_t zeros = 0, before = 0, inner = 0, after = 0;
};

FieldPadding field_padding(const FormatSpec& spec, char32_t fill, std::uint64_t fixed, std::uint64_t have) {
    // An explicit alignment wins; a bare '0' option means padding after the sign, and numbers
    // otherwise go to the right.
    const FormatSpec::Align align = spec.align ? *spec.align : spec.zero ? FormatSpec::AfterSign : FormatSpec::Right;
    FieldPadding p;
    if (fill == U'0' && align == FormatSpec::AfterSign) {
        // For -42 in width 8, fixed is 1 and have is 2, so target is 7 and five zeros give
        // -0000042. The comparison before the subtraction keeps the unsigned difference from
        // wrapping when the width is small.
        const std::uint64_t target = spec.width > fixed ? spec.width - fixed : 0;
        if (have < target) p.zeros = target - have;
    }
    const std::uint64_t used = fixed + p.zeros + have;
    const std::uint64_t pad = spec.width > used ? spec.width - used : 0;
    // An odd padding puts the extra character after the text: 5 splits into 2 before and 3 after.
    p.before = align == FormatSpec::Right ? pad : align == FormatSpec::Center ? pad / 2 : 0;
    p.after = align == FormatSpec::Left ? pad : align == FormatSpec::Center ? pad - pad / 2 : 0;
    // With '*' as the fill, -42 in width 8 becomes -*****42; with '0' the zeros above have already
    // used up the width and pad is 0.
    p.inner = align == FormatSpec::AfterSign ? pad : 0;
    return p;
}

// Sign, prefix, zero padding, grouping and alignment of a rendered number.
std::string layout_number(const FormatSpec& spec, bool negative, std::string_view prefix, std::string digits,
                          std::string_view rest, std::size_t interval) {
    std::string_view sign;
    if (negative) sign = "-";
    else if (spec.sign == FormatSpec::Plus) sign = "+";
    else if (spec.sign == FormatSpec::Space) sign = " ";
    // The '0' option also supplies the fill when an alignment was given without one: "<05" turns
    // 42 into 42000.
    const char32_t fill = spec.fill ? *spec.fill : spec.zero ? U'0' : U' ';
    const FormatSpec::Align align = spec.align ? *spec.align : spec.zero ? FormatSpec::AfterSign : FormatSpec::Right;
    if (spec.grouping == FormatSpec::NoGrouping && fill < 0x80 && rest.empty()) {
        // An ASCII fill, nothing grouped: the pieces counted and written once.
        const std::uint64_t fixed = sign.size() + prefix.size();
        const std::uint64_t have = code_points(digits);
        const FieldPadding p = field_padding(spec, fill, fixed, have);
        // Nothing to add: the digits are handed back without building a second string.
        if (fixed == 0 && p.zeros == 0 && spec.width <= have) return digits;
        std::string out;
        out.reserve(fixed + p.zeros + digits.size() + p.before + p.inner + p.after);
        out.append(p.before, char(fill)).append(sign).append(prefix).append(p.inner, char(fill));
        out.append(p.zeros, '0').append(digits).append(p.after, char(fill));
        return out;
    }
    const char sep = spec.grouping == FormatSpec::Comma ? ',' : '_';
    // The fraction and exponent take up width as the sign does, so they count as fixed.
    const std::uint64_t fixed = sign.size() + prefix.size() + code_points(rest);
    // "inf" and "nan" arrive with no leading digits and everything in rest, so they are not
    // grouped.
    const bool grouped = spec.grouping != FormatSpec::NoGrouping && !digits.empty();
    if (fill == U'0' && align == FormatSpec::AfterSign) {
        const std::uint64_t target = spec.width > fixed ? spec.width - fixed : 0;
        const std::uint64_t have = code_points(digits);
        if (!grouped) {
            if (have < target) digits.insert(0, target - have, '0');
        } else {
            // Zeros take separators as well, so the digit count grows until digits plus separators
            // reach the target. For 1234 with "010," n stops at 8, giving 00,001,234. With "08," 6
            // digits make 7 characters and 7 make 9, so the text comes out one wider than asked
            // and does not start with a separator.
            std::uint64_t n = have;
            while (n + (n - 1) / interval < target) ++n;
            digits.insert(0, n - have, '0');
        }
    }
    if (grouped) digits = group_digits(digits, sep, interval);
    // Measured after the grouping, because separators use up width too.
    const std::uint64_t used = fixed + code_points(digits);
    const std::uint64_t pad = spec.width > used ? spec.width - used : 0;
    const std::uint64_t before = align == FormatSpec::Right ? pad : align == FormatSpec::Center ? pad / 2 : 0;
    const std::uint64_t after = align == FormatSpec::Left ? pad : align == FormatSpec::Center ? pad - pad / 2 : 0;
    const std::uint64_t inner = align == FormatSpec::AfterSign ? pad : 0;
    std::string out;
    // A code point takes at most 4 bytes in UTF-8, so this reserve is enough for any fill.
    out.reserve(sign.size() + prefix.size() + digits.size() + rest.size() + pad * (fill < 0x80 ? 1 : 4));
    auto append_fill = [&](std::uint64_t n) {
        if (fill < 0x80) out.append(n, char(fill));
        else for (std::uint64_t i = 0; i < n; ++i) utf8_append(out, fill);
    };
    append_fill(before);
    out.append(sign).append(prefix);
    append_fill(inner);
    out.append(digits).append(rest);
    append_fill(after);
    return out;
}

// Pads a whole text to the format's requested width.
std::string pad_text(const FormatSpec& spec, std::string text, FormatSpec::Align default_align, char32_t fill) {
    const std::uint64_t n = code_points(text);
    // The width is a minimum: a longer text is returned whole.
    if (spec.width <= n) return text;
    const std::uint64_t pad = spec.width - n;
    switch (spec.align ? *spec.align : default_align) {
        case FormatSpec::Left: return text + fill_run(fill, pad);
        case FormatSpec::Center: return fill_run(fill, pad / 2) + text + fill_run(fill, pad - pad / 2);
        // Right and AfterSign both land here; the callers have refused AfterSign before.
        default: return fill_run(fill, pad) + text;
    }
}

std::string printf_text(const char* format, int precision, double x) {
    // "%.*f", "%.*e" and "%.*E" of a finite value: the standard library's exact conversion gives
    // the C library's digits (both round the exact binary value half to even) without its
    // multi-precision division.
    const bool fixed = std::strcmp(format, "%.*f") == 0, upper = std::strcmp(format, "%.*E") == 0;
    if (precision >= 0 && std::isfinite(x) && (fixed || upper || std::strcmp(format, "%.*e") == 0)) {
        std::string out;
        // A finite double has at most 309 digits before the point; with the point, the decimals
        // and an exponent the text stays within precision + 340 bytes.
        out.resize_and_overwrite(std::size_t(precision) + 340, [&](char* p, std::size_t room) {
            const auto r = std::to_chars(p, p + room, x, fixed ? std::chars_format::fixed : std::chars_format::scientific,
                                         precision);
            // to_chars writes a lowercase 'e' only, so the uppercase form is made afterwards.
            if (upper)
                for (char* c = p; c != r.ptr; ++c)
                    if (*c == 'e') *c = 'E';
            return std::size_t(r.ptr - p);
        });
        return out;
    }
    // Infinities, NaNs and negative precisions come here. The first call only measures; the second
    // writes, with one more byte for the terminator that is then cut off.
    const int n = std::snprintf(nullptr, 0, format, precision, x);
    std::string out(std::size_t(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), format, precision, x);
    out.resize(std::size_t(n));
    return out;
}

// The decimal exponent of |x| rendered with `decimals` decimals in scientific notation.
int scientific_exponent(double x, int decimals) {
    // Read from the rounded text and not from a logarithm, since rounding can raise the exponent:
    // 9.99 with one decimal is 1.0e+01, so the answer is 1.
    const std::string t = printf_text("%.*e", decimals, x);
    return std::stoi(t.substr(t.find('e') + 1));
}

// Touches zeros of the fraction only: 1.500e+10 becomes 1.5e+10 and 2.000 becomes 2, while 100 has
// no point and stays as it is.
void strip_fraction_zeros(std::string& t) {
    const std::size_t point = t.find('.');
    if (point == std::string::npos) return;
    std::size_t e = t.find_first_of("eE");
    if (e == std::string::npos) e = t.size();
    std::size_t end = e;
    while (end > point + 1 && t[end - 1] == '0') --end;
    if (end == point + 1) end = point;
    t.erase(end, e - end);
}

// The point goes in front of an exponent: 3e+10 becomes 3.e+10 and 5 becomes 5.
void ensure_point(std::string& t) {
    if (t.find('.') != std::string::npos) return;
    std::size_t e = t.find_first_of("eE%");
    if (e == std::string::npos) e = t.size();
    t.insert(e, ".");
}

// The text of |x| by the float rules (no sign, no layout).
std::string render_magnitude(double x, const FormatSpec& spec, std::optional<char32_t> type, bool part_mode) {
    const double a = std::fabs(x);
    const bool upper = type && (*type == 'E' || *type == 'F' || *type == 'G');
    // Precision and the alternate form have no effect on these; only the letter case and a '%' do.
    if (std::isinf(a) || std::isnan(a)) {
        std::string t = std::isnan(a) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
        if (type == U'%') t += '%';
        return t;
    }
    const int precision = spec.has_precision ? int(spec.precision) : 6;
    if (!type && !spec.has_precision) {
        std::string t = float_shortest_text(a, part_mode);
        if (spec.alternate) ensure_point(t);
        return t;
    }
    // 'r' marks a precision without a type. It is not an accepted float type, so it cannot be
    // confused with one from the options.
    const char32_t ty = type ? *type : U'r';
    std::string t;
    switch (ty) {
        case 'f':
        case 'F':
            t = printf_text("%.*f", precision, a);
            if (spec.alternate) ensure_point(t);
            break;
        case 'e':
        case 'E':
            t = printf_text(ty == 'e' ? "%.*e" : "%.*E", precision, a);
            if (spec.alternate) ensure_point(t);
            break;
        case '%':
            t = printf_text("%.*f", precision, a * 100);
            // A value whose hundredfold overflows reads "inf%", with no point.
            if (spec.alternate && std::isfinite(a * 100)) ensure_point(t);
            t += '%';
            break;
        default: {
            // g, G, n, and no type with a precision.
            const int p = precision == 0 ? 1 : precision;
            // The exponent after rounding to p digits decides the notation below; a zero has none
            // to speak of and counts as 0.
            const int x10 = a == 0 ? 0 : scientific_exponent(a, p - 1);
            const bool bare = ty == U'r';
            // With p = 6, 123456 has exponent 5 and stays fixed, while 1234567 has 6 and becomes
            // 1.23457e+06. Without a type the limit is one lower: 123.0 with ".3" gives 1.23e+02,
            // where ".3g" gives 123.
            const bool fixed = bare ? (x10 >= -4 && x10 < p - 1) : (x10 >= -4 && x10 < p);
            if (fixed) t = printf_text("%.*f", p - 1 - x10, a);
            else t = printf_text(ty == 'G' ? "%.*E" : "%.*e", p - 1, a);
            if (spec.alternate) {
                ensure_point(t);
            } else {
                strip_fraction_zeros(t);
                // Without a type the text must still read as a float, so 5.0 with ".3" gives 5.0
                // and not 5.
                if (bare && fixed && t.find('.') == std::string::npos) t += ".0";
            }
            break;
        }
    }
    return t;
}

// Splits a rendered magnitude into leading integer digits and the rest, grouping the fraction.
std::pair<std::string, std::string> split_number(const std::string& t, FormatSpec::Grouping fraction) {
    std::size_t i = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    // For "inf" and "nan" the digits come out empty and the whole word is in the rest.
    std::string digits = t.substr(0, i), rest = t.substr(i);
    if (fraction != FormatSpec::NoGrouping && !rest.empty() && rest[0] == '.') {
        std::size_t j = 1;
        while (j < rest.size() && rest[j] >= '0' && rest[j] <= '9') ++j;
        std::string grouped = ".";
        const char sep = fraction == FormatSpec::Comma ? ',' : '_';
        for (std::size_t k = 1; k < j; ++k) {
            // The fraction is grouped from the point to the right, so the short group comes last:
            // .1234567 becomes .123,456,7.
            if (k > 1 && (k - 1) % 3 == 0) grouped.push_back(sep);
            grouped.push_back(rest[k]);
        }
        rest = grouped + rest.substr(j);
    }
    return {digits, rest};
}

// Whether a rendered finite number rounded to zero (every digit before the exponent is 0).
bool all_zero_digits(const std::string& t) {
    bool digit = false;
    for (char c : t) {
        if (c == 'e' || c == 'E' || c == '%') break;
        if (c >= '1' && c <= '9') return false;
        if (c == '0') digit = true;
        if (c >= 'a' && c <= 'z') return false;  // inf, nan
    }
    return digit;
}

// '%' is allowed for floats and integers but not for complex numbers, whose caller passes false.
bool float_type_ok(char32_t t, bool percent) {
    return t == 'e' || t == 'E' || t == 'f' || t == 'F' || t == 'g' || t == 'G' || t == 'n' || (percent && t == '%');
}

// The fixed notation of a finite v >= 0 with `decimals` (at most 17) digits after the point, as
// the standard library's exact conversion writes it (the exact binary value rounded half to
// even), into `out` (at least 40 bytes): its size, or 0 when v times 10^decimals, rounded, does
// not fit 64 bits, which the caller leaves to that conversion.
std::size_t fixed_digits(double v, int decimals, char* out) {
    if (decimals < 0 || decimals > 17) return 0;
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    // The exponent field of the double. With the hidden bit added and the field lowered by 1075, v
    // is mantissa * 2^exponent: 1.0 has field 1023, so it is 2^52 * 2^-52. Field 0 marks zero and
    // the subnormals, which have no hidden bit and the fixed exponent -1074.
    const int field = int((bits >> 52) & 0x7FF);
    std::uint64_t mantissa = bits & ((std::uint64_t(1) << 52) - 1);
    int exponent = -1074;
    if (field != 0) {
        mantissa |= std::uint64_t(1) << 52;
        exponent = field - 1075;
    }
    // v * 10^decimals = mantissa * 10^decimals * 2^exponent exactly, below 2^110.
    const unsigned __int128 scaled = static_cast<unsigned __int128>(mantissa) * kPowersOfTen[decimals];
    unsigned __int128 whole;
    if (mantissa == 0) {
        whole = 0;
    } else if (exponent >= 0) {
        if (exponent > 63) return 0;
        whole = scaled << exponent;
        // Shifting back reveals bits lost off the top; such a value is left to the caller's
        // conversion.
        if ((whole >> exponent) != scaled) return 0;
    } else {
        // Below 2^-67 the value rounds to 0 at every place read here.
        const int shift = std::min(-exponent, 120);
        whole = scaled >> shift;
        const unsigned __int128 rest = scaled - (whole << shift);
        const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
        // Half goes to the even neighbour: 0.125 with two decimals is 12.5 when scaled, which
        // stays at 12 and reads 0.12, while 0.375 is 37.5 and goes up to 38.
        if (rest > half || (rest == half && (whole & 1) != 0)) ++whole;
    }
    // Returning 0 as a refusal is unambiguous, because a text that was written has at least one
    // byte.
    if (whole >> 64) return 0;
    char digits[24];
    const std::size_t count = std::size_t(std::to_chars(digits, digits + sizeof digits, std::uint64_t(whole)).ptr - digits);
    const std::size_t places = std::size_t(decimals);
    if (places == 0) {
        std::memcpy(out, digits, count);
        return count;
    }
    // At least one digit before the point: zeros in front of a short number.
    const std::size_t lead = count > places ? count - places : 0;
    std::size_t k = 0;
    if (lead == 0) out[k++] = '0';
    else {
        std::memcpy(out, digits, lead);
        k = lead;
    }
    out[k++] = '.';
    // Fills the places between the point and a short number: 0.05 with two decimals is whole 5,
    // one digit for two places, so one zero goes in front of the 5.
    for (std::size_t z = count; z < places; ++z) out[k++] = '0';
    std::memcpy(out + k, digits + lead, count - lead);
    return k + count - lead;
}

// The exponent notation of a finite v > 0 with `decimals` (at most 17) digits after the point,
// as the standard library's exact conversion writes it ("1.50e+03": the exact binary value
// rounded half to even to decimals + 1 significant digits), into `out` (at least 32 bytes): its
// size, or 0 for a value this reading leaves to that conversion.
std::size_t scientific_digits(double v, int decimals, char* out) {
    using u128 = unsigned __int128;
    // The range keeps v normal, as the hidden bit added below requires. Written as a negation, the
    // test also turns away NaN.
    if (decimals < 0 || decimals > 17 || !(v >= 1e-30 && v < 1e30)) return 0;
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    const std::uint64_t mantissa = (bits & ((std::uint64_t(1) << 52) - 1)) | (std::uint64_t(1) << 52);
    const int e2 = int((bits >> 52) & 0x7FF) - 1075;  // v = mantissa * 2^e2, normal here
    // The decimal exponent, estimated from the binary one and corrected below.
    int e10 = int(std::floor((e2 + 52) * 0.30102999566398119521));
    // The rounded number q has decimals + 1 digits exactly when it lies from low up to, but not
    // including, high: 100 to 999 for two decimals.
    const std::uint64_t low = kPowersOfTen[decimals], high = low * 10;
    // The estimate comes from the power of two at or below v, so it can fall one short. For 15
    // with two decimals it is 0 and whole is 1500, not below 1000; e10 goes up to 1 and the second
    // try finds 150, which is 1.50e+01.
    for (int tries = 0; tries < 3; ++tries) {
        // q = v * 10^(decimals - e10) = num / den exactly.
        const int t = decimals - e10;
        // 10^19 is the largest power of ten that fits 64 bits.
        if (t > 19 || t < -19) return 0;
        u128 num = mantissa, den = 1;
        // A negative power goes into the denominator, so that both sides stay integers and the
        // quotient is exact.
        if (t >= 0) num *= kPowersOfTen[t];
        else den = kPowersOfTen[-t];
        if (e2 >= 0) {
            // num is below 2^117 at this point (53 bits times at most 10^19), so a shift of up to
            // 10 keeps it inside 128 bits.
            if (e2 > 10) return 0;
            num <<= e2;
        } else {
            // Below 2^127, so that twice a remainder fits.
            if (-e2 > (t >= 0 ? 126 : 63)) return 0;
            den <<= -e2;
        }
        const u128 whole = num / den;
        if (whole >= high) {
            ++e10;
            continue;
        }
        if (whole < low) {
            --e10;
            continue;
        }
        const u128 rest = num - whole * den;
        std::uint64_t q = std::uint64_t(whole);
        // Twice the remainder against den tells below, at or above half without another division;
        // a tie goes to the even q.
        if (2 * rest > den || (2 * rest == den && (q & 1) != 0)) ++q;
        // Rounding up may add a digit: 999.6 becomes 1000, which is written as 1.00 with the next
        // exponent.
        if (q == high) {
            q = low;
            ++e10;
        }
        char digits[24];
        const std::size_t count = std::size_t(std::to_chars(digits, digits + sizeof digits, q).ptr - digits);
        std::size_t k = 0;
        out[k++] = digits[0];
        // Without decimals q is a single digit and no point is written.
        if (count > 1) {
            out[k++] = '.';
            std::memcpy(out + k, digits + 1, count - 1);
            k += count - 1;
        }
        out[k++] = 'e';
        out[k++] = e10 < 0 ? '-' : '+';
        const int mag = e10 < 0 ? -e10 : e10;
        // The exponent has at least two digits, as in e+05.
        if (mag < 10) out[k++] = '0';
        k = std::size_t(std::to_chars(out + k, out + k + 4, mag).ptr - out);
        return k;
    }
    return 0;
}

// The text of a finite float by format options without grouping, with an ASCII fill and a
// precision of at most 100, made in one buffer: what render_magnitude, split_number and
// layout_number make of it. Nothing for every other case.
std::optional<std::string> float_plain_text(double x, const FormatSpec& spec) {
    if (spec.grouping != FormatSpec::NoGrouping || spec.fraction_grouping != FormatSpec::NoGrouping ||
        (spec.fill && *spec.fill >= 0x80) || !std::isfinite(x) || (spec.has_precision && spec.precision > 100))
        return std::nullopt;
    const double a = std::fabs(x);
    const int precision = spec.has_precision ? int(spec.precision) : 6;
    // The longest text: 309 integer digits, the point, 100 decimals and a '%'.
    char buf[448];
    char* const end = buf + sizeof buf;
    std::size_t n = 0;
    const auto fixed = [&](double v, int decimals) {
        // The quick reader goes first; its 0 sends the value to the exact conversion of the
        // standard library, which gives the same text.
        n = fixed_digits(v, decimals, buf);
        if (n == 0) n = std::size_t(std::to_chars(buf, end, v, std::chars_format::fixed, decimals).ptr - buf);
    };
    const auto scientific = [&](double v, int decimals, bool upper) {
        n = scientific_digits(v, decimals, buf);
        if (n == 0) n = std::size_t(std::to_chars(buf, end, v, std::chars_format::scientific, decimals).ptr - buf);
        // Scientific text contains an 'e', so the search finds one to overwrite.
        if (upper) *std::find(buf, buf + n, 'e') = 'E';
    };
    // Where a point goes when the alternate form needs one: before the exponent or the '%'.
    const auto ensure_point = [&] {
        if (std::find(buf, buf + n, '.') != buf + n) return;
        char* at = std::find_if(buf, buf + n, [](char c) { return c == 'e' || c == 'E' || c == '%'; });
        // Moves the exponent one place to the right; with none, `at` is the end and nothing moves.
        std::memmove(at + 1, at, std::size_t(buf + n - at));
        *at = '.';
        ++n;
    };
    const std::optional<char32_t> type = spec.type;
    if (!type && !spec.has_precision) {
        const std::string t = float_shortest_text(a, false);
        n = t.size();
        std::memcpy(buf, t.data(), n);
        if (spec.alternate) ensure_point();
    } else {
        const char32_t ty = type ? *type : U'r';
        switch (ty) {
            case 'f':
            case 'F':
                fixed(a, precision);
                if (spec.alternate) ensure_point();
                break;
            case 'e':
            case 'E':
                scientific(a, precision, ty == 'E');
                if (spec.alternate) ensure_point();
                break;
            case '%':
                // The general path writes "inf%" for this case.
                if (!std::isfinite(a * 100)) return std::nullopt;
                fixed(a * 100, precision);
                if (spec.alternate) ensure_point();
                buf[n++] = '%';
                break;
            default: {
                // g, G, n, and no type with a precision: the digits rounded to p significant ones
                // in exponent notation give the exponent; fixed notation has the same digits,
                // rounded at the same place, with the point moved.
                const int p = precision == 0 ? 1 : precision;
                scientific(a, p - 1, ty == 'G');
                char* const e = std::find_if(buf, buf + n, [](char c) { return c == 'e' || c == 'E'; });
                int x10 = 0;
                // from_chars does not accept a plus sign, so it is skipped, while a minus is left
                // for it to read: "e+05" gives 5 and "e-05" gives -5.
                std::from_chars(e + (e[1] == '+' ? 2 : 1), buf + n, x10);
                const bool bare = ty == U'r';
                const bool in_fixed = bare ? (x10 >= -4 && x10 < p - 1) : (x10 >= -4 && x10 < p);
                if (in_fixed) {
                    // p is at most 100 here, so the significant digits fit.
                    char digits[104];
                    std::size_t count = 0;
                    for (const char* c = buf; c != e; ++c)
                        if (*c != '.') digits[count++] = *c;
                    n = 0;
                    if (x10 >= 0) {
                        // x10 is below p, so there are enough digits in front of the point. For
                        // 1234.5 with p = 6 the digits are 123450: four go before the point,
                        // giving 1234.50, and the last zero is stripped below.
                        std::memcpy(buf, digits, std::size_t(x10) + 1);
                        n = std::size_t(x10) + 1;
                        if (count > n) {
                            buf[n] = '.';
                            std::memcpy(buf + n + 1, digits + n, count - n);
                            n = count + 1;
                        }
                    } else {
                        buf[n++] = '0';
                        buf[n++] = '.';
                        // An exponent of -3 needs two zeros after the point before the first
                        // digit: 1.23e-03 becomes 0.00123.
                        for (int k = 0; k < -x10 - 1; ++k) buf[n++] = '0';
                        std::memcpy(buf + n, digits, count);
                        n += count;
                    }
                }
                if (spec.alternate) {
                    ensure_point();
                } else {
                    // The fraction's trailing zeros go, and the point when nothing follows it.
                    char* const point = std::find(buf, buf + n, '.');
                    if (point != buf + n) {
                        char* const x = std::find_if(point, buf + n, [](char c) { return c == 'e' || c == 'E'; });
                        char* stop = x;
                        while (stop > point + 1 && stop[-1] == '0') --stop;
                        if (stop == point + 1) stop = point;
                        // Closes the gap by moving the exponent, if there is one, over the removed
                        // zeros.
                        std::memmove(stop, x, std::size_t(buf + n - x));
                        n -= std::size_t(x - stop);
                    }
                    // The same ".0" rule as in render_magnitude; exponent notation needs no point
                    // to read as a float.
                    if (bare && in_fixed && std::find(buf, buf + n, '.') == buf + n) {
                        buf[n++] = '.';
                        buf[n++] = '0';
                    }
                }
                break;
            }
        }
    }
    bool negative = std::signbit(x);
    // The 'z' option looks at the rounded text and not at the value: -0.04 with ".1f" reads 0.0
    // and loses its sign, while -0.06 stays -0.1.
    if (negative && spec.z && all_zero_digits(std::string(buf, n))) negative = false;
    std::size_t ndigits = 0;
    while (ndigits < n && buf[ndigits] >= '0' && buf[ndigits] <= '9') ++ndigits;
    const char sign = negative ? '-' : spec.sign == FormatSpec::Plus ? '+' : spec.sign == FormatSpec::Space ? ' ' : 0;
    const char fill = char(spec.fill ? *spec.fill : spec.zero ? U'0' : U' ');
    // The text after the digits (the point, the fraction, the exponent) counts with the sign.
    const FieldPadding p = field_padding(spec, char32_t(fill), (sign != 0) + (n - ndigits), ndigits);
    std::string out;
    out.resize_and_overwrite((sign != 0) + n + p.zeros + p.before + p.inner + p.after, [&](char* o, std::size_t) {
        char* q = std::fill_n(o, p.before, fill);
        if (sign) *q++ = sign;
        q = std::fill_n(q, p.inner, fill);
        q = std::fill_n(q, p.zeros, '0');
        q = std::copy_n(buf, n, q);
        q = std::fill_n(q, p.after, fill);
        return std::size_t(q - o);
    });
    return out;
}

// The type is checked before float_plain_text is tried, because that shortcut treats every type it
// does not know like 'g'. What the shortcut declines goes through render_magnitude, split_number
// and layout_number.
FormatResult<std::string> float_with_spec(double x, const FormatSpec& spec, std::string_view type_name) {
    if (spec.type && !float_type_ok(*spec.type, true)) return std::unexpected(unknown_code(*spec.type, type_name));
    if (spec.type == U'n' && spec.fraction_grouping != FormatSpec::NoGrouping)
        return std::unexpected(grouping_error(spec.fraction_grouping, 'n'));
    if (auto text = float_plain_text(x, spec)) return std::move(*text);
    const std::string t = render_magnitude(x, spec, spec.type, false);
    // A NaN may carry a sign bit, but its text has no minus.
    bool negative = std::signbit(x) && !std::isnan(x);
    if (negative && spec.z && all_zero_digits(t)) negative = false;
    auto [digits, rest] = split_number(t, spec.fraction_grouping);
    return layout_number(spec, negative, "", std::move(digits), rest, 3);
}

// Over the code points of the options: a u32string_view, or a string_view of ASCII options.
template <class Text>
FormatResult<std::uint64_t> parse_count(Text s, std::size_t& i) {
    // Reads no digits as 0 and leaves i where it was; the caller tells "no precision" from
    // "precision 0" by that.
    std::uint64_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Both steps are checked for overflow, so a long run of digits cannot wrap round to a
        // small, acceptable count.
        if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, std::uint64_t(s[i] - '0'), &v) ||
            v > kMaxFormatWidth)
            return std::unexpected(value_error("Too many decimal digits in format string"));
        ++i;
    }
    return v;
}

// Takes one separator at most. A different one right behind it is an error here, but the same one
// again stays in the text: in ",," the second comma is then read as the type and refused as such.
template <class Text>
FormatResult<FormatSpec::Grouping> parse_grouping(Text s, std::size_t& i) {
    if (i >= s.size() || (s[i] != ',' && s[i] != '_')) return FormatSpec::NoGrouping;
    const auto g = s[i++];
    if (i < s.size() && (s[i] == ',' || s[i] == '_') && s[i] != g)
        return std::unexpected(value_error("Cannot specify both ',' and '_'."));
    return g == ',' ? FormatSpec::Comma : FormatSpec::Underscore;
}

// The commonest options, `[0][width][type]` with a short width and a letter type, read without
// decoding the text: what the full parse makes of them. Nothing for every other text.
bool parse_plain(std::string_view s, std::optional<char32_t> default_type, FormatSpec& spec) {
    // "08d" reads as type d, the zero option and width 8. On false the options may be partly
    // filled, so the caller must reset them. A letter is not checked against the value's kind
    // here; the formatters do that.
    std::size_t i = 0, n = s.size();
    if (n > 0) {
        const char last = s[n - 1];
        if ((last >= 'a' && last <= 'z') || (last >= 'A' && last <= 'Z')) {
            // 'z' first is the negative-zero option, not a type.
            if (last == 'z') return false;
            spec.type = char32_t(last);
            --n;
        }
    }
    if (!spec.type) spec.type = default_type;
    if (i < n && s[i] == '0') spec.zero = true, ++i;
    // At most nine digits: no width can pass the bound.
    if (n - i > 9) return false;
    std::uint64_t width = 0;
    for (; i < n; ++i) {
        // A sign, an alignment, a point or a separator lands here and leaves the text to the next
        // reader.
        if (s[i] < '0' || s[i] > '9') return false;
        width = width * 10 + std::uint64_t(s[i] - '0');
    }
    spec.width = width;
    return true;
}

// ASCII options that parse without an error, read byte by byte in one pass: what the full parse
// makes of them. Nothing for every other text (the full parse then answers, with its errors).
bool parse_ascii(std::string_view s, std::optional<char32_t> default_type, FormatSpec& spec) {
    const std::size_t n = s.size();
    std::size_t i = 0;
    const auto align_at = [&](std::size_t k) { return k < n && (s[k] == '<' || s[k] == '>' || s[k] == '^' || s[k] == '='); };
    // The second character is tested first, so an alignment character can itself be a fill: "=>5"
    // fills with '=' and aligns to the right.
    if (n >= 2 && align_at(1)) {
        if (static_cast<unsigned char>(s[0]) >= 0x80) return false;
        spec.fill = char32_t(s[0]);
        spec.align = align_of(char32_t(s[1]));
        i = 2;
    } else if (align_at(0)) {
        spec.align = align_of(char32_t(s[0]));
        i = 1;
    }
    if (i < n && (s[i] == '+' || s[i] == '-' || s[i] == ' ')) {
        spec.sign = s[i] == '+' ? FormatSpec::Plus : s[i] == '-' ? FormatSpec::Minus : FormatSpec::Space;
        ++i;
    }
    if (i < n && s[i] == 'z') spec.z = true, ++i;
    if (i < n && s[i] == '#') spec.alternate = true, ++i;
    // After an explicit fill a '0' is just the first digit of the width: "*<05" means width 5
    // filled with '*'.
    if (i < n && s[i] == '0' && !spec.fill) spec.zero = true, ++i;
    // Up to nine digits: no count can pass the bound.
    const auto count = [&](std::uint64_t& v) {
        const std::size_t start = i;
        v = 0;
        while (i < n && s[i] >= '0' && s[i] <= '9') v = v * 10 + std::uint64_t(s[i++] - '0');
        // A longer run may have wrapped v, but then the value is dropped and the full parse judges
        // the text.
        return i - start <= 9;
    };
    const auto grouping = [&](FormatSpec::Grouping& g) {
        if (i >= n || (s[i] != ',' && s[i] != '_')) return true;
        const char c = s[i++];
        if (i < n && (s[i] == ',' || s[i] == '_') && s[i] != c) return false;
        g = c == ',' ? FormatSpec::Comma : FormatSpec::Underscore;
        return true;
    };
    if (!count(spec.width) || !grouping(spec.grouping)) return false;
    if (i < n && s[i] == '.') {
        ++i;
        const std::size_t start = i;
        // A point without digits is an error, and parse_code_points words it.
        if (!count(spec.precision) || i == start) return false;
        spec.has_precision = true;
        if (!grouping(spec.fraction_grouping)) return false;
    }
    // One character may remain, as the type; with more than that the options are malformed.
    if (n - i > 1) return false;
    if (i < n) {
        if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
        spec.type = char32_t(s[i]);
    } else {
        spec.type = default_type;
    }
    if (spec.grouping != FormatSpec::NoGrouping) {
        const char32_t t = spec.type.value_or(0);
        // Zero stands for no type. Both separators go with decimal and float types, but only the
        // underscore with binary, octal and hexadecimal; a default type such as 's' is refused
        // like a written one.
        const bool ok = t == 0 || t == 'd' || t == 'e' || t == 'f' || t == 'g' || t == 'E' || t == 'F' ||
                        t == 'G' || t == '%' ||
                        (spec.grouping == FormatSpec::Underscore && (t == 'b' || t == 'o' || t == 'x' || t == 'X'));
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::string float_shortest_text(double x, bool part_mode) {
    return float_text(x, part_mode ? FloatTextMode::Part : FloatTextMode::Repr);
}

namespace {
[[gnu::noinline]] FormatResult<FormatSpec> parse_general(std::string_view text, std::string_view type_name,
                                                         std::optional<char32_t> default_type);
template <class Text>
FormatResult<FormatSpec> parse_code_points(Text s, std::string_view text, std::string_view type_name,
                                           std::optional<char32_t> default_type);
}  // namespace

namespace {

// The options a loop formats with again and again, as they parsed: short texts that parse
// without an error, by their text and default type (parsing is a pure function of the two), two
// to a set, the newer first.
struct ParsedOptions {
    std::array<char, 16> text{};
    // Stored texts have at most 16 bytes, so a size of 255 cannot match and an unused entry is not
    // found.
    std::uint8_t size = 0xFF;  // no entry
    std::optional<char32_t> default_type;
    FormatSpec spec;
};
// One table for each thread, so no lock is needed: 16 sets of 2 entries.
thread_local std::array<std::array<ParsedOptions, 2>, 16> parsed_options;

std::array<ParsedOptions, 2>& parsed_options_for(std::string_view text, std::optional<char32_t> default_type) {
    // The text must not be empty, since its first, middle and last bytes are read. Different texts
    // may share a key; same_options then compares them in full. A missing default type counts as
    // 0x110000, one past the last code point, so that it differs from any real type.
    const std::size_t n = text.size();
    const std::uint64_t key = std::uint64_t(n) | std::uint64_t(static_cast<unsigned char>(text[0])) << 8 |
                              std::uint64_t(static_cast<unsigned char>(text[n / 2])) << 16 |
                              std::uint64_t(static_cast<unsigned char>(text[n - 1])) << 24 |
                              std::uint64_t(default_type.value_or(0x110000)) << 32;
    // The top four bits of the product choose one of the 16 sets.
    return parsed_options[(key * 0x9E3779B97F4A7C15ULL) >> 60];
}

// The size is compared first, so the comparison of bytes stays within the 16 stored ones.
bool same_options(const ParsedOptions& e, std::string_view text, std::optional<char32_t> default_type) {
    return e.size == text.size() && e.default_type == default_type &&
           std::equal(text.begin(), text.end(), e.text.begin());
}

}  // namespace

// Tries the cache, then parse_plain, then parse_ascii; only parse_general produces errors. What
// parse_general returns is not cached, so options with a fill outside ASCII are parsed anew each
// time. type_name appears in error messages alone, which is why it is no part of the cache key.
FormatResult<FormatSpec> FormatSpec::parse(std::string_view text, std::string_view type_name,
                                           std::optional<char32_t> default_type) {
    const bool short_text = !text.empty() && text.size() <= 16;
    if (short_text) {
        const std::array<ParsedOptions, 2>& set = parsed_options_for(text, default_type);
        if (same_options(set[0], text, default_type)) return set[0].spec;
        if (same_options(set[1], text, default_type)) return set[1].spec;
    }
    // Written in place: each quick reader starts over from the options' defaults.
    FormatResult<FormatSpec> r(std::in_place);
    bool parsed = parse_plain(text, default_type, *r);
    if (!parsed) {
        *r = FormatSpec();
        parsed = parse_ascii(text, default_type, *r);
    }
    if (!parsed) return parse_general(text, type_name, default_type);
    if (short_text) {
        std::array<ParsedOptions, 2>& set = parsed_options_for(text, default_type);
        // The former first entry moves down and the second falls out. A hit does not reorder the
        // two, so age decides what is dropped, not use.
        set[1] = set[0];
        std::copy(text.begin(), text.end(), set[0].text.begin());
        set[0].size = std::uint8_t(text.size());
        set[0].default_type = default_type;
        set[0].spec = *r;
    }
    return r;
}

namespace {

// The full grammar of the format options, code point by code point.
FormatResult<FormatSpec> parse_general(std::string_view text, std::string_view type_name,
                                       std::optional<char32_t> default_type) {
    // ASCII options are their own code points.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return parse_code_points(text, text, type_name, default_type);
    // Specs are short: their code points go in a local buffer unless they are long.
    char32_t local[32];
    // Declared out here because s may point into it until the parse below is done.
    std::u32string long_text;
    std::u32string_view s;
    if (text.size() <= std::size(local)) {
        std::size_t n = 0;
        // A code point takes at least one byte, so a text of up to 32 bytes cannot overrun the
        // buffer.
        for (std::size_t p = 0; p < text.size();) {
            auto [cp, len] = utf8_code_point_at(text, p);
            local[n++] = cp;
            p += len;
        }
        s = std::u32string_view(local, n);
    } else {
        long_text = utf8_code_points(text);
        s = long_text;
    }
    return parse_code_points(s, text, type_name, default_type);
}

// The reference that parse_plain and parse_ascii have to agree with: a change of the grammar here
// must be made there too. Options are read in one fixed order, so one out of place ends up as the
// type or in the leftover check: "#+x" leaves two characters and is refused.
template <class Text>
FormatResult<FormatSpec> parse_code_points(Text s, std::string_view text, std::string_view type_name,
                                           std::optional<char32_t> default_type) {
    FormatSpec spec;
    std::size_t i = 0;
    if (s.size() >= 2 && is_align(s[1])) {
        spec.fill = s[0];
        spec.align = align_of(s[1]);
        i = 2;
    } else if (!s.empty() && is_align(s[0])) {
        spec.align = align_of(s[0]);
        i = 1;
    }
    if (i < s.size() && (s[i] == '+' || s[i] == '-' || s[i] == ' ')) {
        spec.sign = s[i] == '+' ? FormatSpec::Plus : s[i] == '-' ? FormatSpec::Minus : FormatSpec::Space;
        ++i;
    }
    if (i < s.size() && s[i] == 'z') spec.z = true, ++i;
    if (i < s.size() && s[i] == '#') spec.alternate = true, ++i;
    if (i < s.size() && s[i] == '0' && !spec.fill) spec.zero = true, ++i;
    auto width = parse_count(s, i);
    if (!width) return std::unexpected(width.error());
    spec.width = *width;
    auto grouping = parse_grouping(s, i);
    if (!grouping) return std::unexpected(grouping.error());
    spec.grouping = *grouping;
    if (i < s.size() && s[i] == '.') {
        ++i;
        // Kept to tell ".f", which lacks its digits, from ".0f".
        const std::size_t start = i;
        auto precision = parse_count(s, i);
        if (!precision) return std::unexpected(precision.error());
        if (i == start) return std::unexpected(value_error("Format specifier missing precision"));
        spec.has_precision = true;
        spec.precision = *precision;
        auto fraction = parse_grouping(s, i);
        if (!fraction) return std::unexpected(fraction.error());
        spec.fraction_grouping = *fraction;
    }
    if (s.size() - i > 1)
        return std::unexpected(
            value_error(fmt::format("Invalid format specifier '{}' for object of type '{}'", text, type_name)));
    // Any single code point is accepted as a type here; the formatter of the value decides whether
    // it knows it.
    spec.type = i < s.size() ? std::optional(char32_t(s[i])) : default_type;
    if (spec.grouping != FormatSpec::NoGrouping) {
        // The default type is checked as well, so a lone "," is refused for a string, whose
        // default is 's'.
        const char32_t t = spec.type.value_or(0);
        const bool ok = t == 0 || t == 'd' || t == 'e' || t == 'f' || t == 'g' || t == 'E' || t == 'F' ||
                        t == 'G' || t == '%' ||
                        (spec.grouping == FormatSpec::Underscore && (t == 'b' || t == 'o' || t == 'x' || t == 'X'));
        if (!ok) return std::unexpected(grouping_error(spec.grouping, t));
    }
    return spec;
}

}  // namespace

FormatResult<std::string> format_integer(const tw::BigInt& value, std::string_view text, std::string_view type_name) {
    auto parsed = FormatSpec::parse(text, type_name, U'd');
    if (!parsed) return std::unexpected(parsed.error());
    return format_integer(value, *parsed, type_name);
}

namespace {

// The base an integer presentation type writes digits in ('c' writes a code point, checked in
// base 10); none for the others.
std::optional<int> integer_base(char32_t type) {
    switch (type) {
        case 'b': return 2;
        case 'o': return 8;
        case 'x':
        case 'X': return 16;
        case 'd':
        case 'n':
        case 'c': return 10;
        default: return std::nullopt;
    }
}

}  // namespace

FormatResult<std::string> format_integer(std::int64_t value, const FormatSpec& spec, std::string_view type_name) {
    const char32_t type = spec.type.value_or(U'd');
    // Float presentation, 'c' and the errors: the general path.
    const std::optional<int> radix = type == 'c' ? std::nullopt : integer_base(type);
    if (!radix) return format_integer(tw::BigInt(value), spec, type_name);
    const int base = *radix;
    // Neither is allowed for an integer, and the general path holds the error messages.
    if (spec.has_precision || spec.z) return format_integer(tw::BigInt(value), spec, type_name);
    const bool negative = value < 0;
    // Negating in unsigned arithmetic also works for the smallest value: -2^63 has no positive
    // counterpart in 64 signed bits, but gives the magnitude 2^63 here.
    const std::uint64_t magnitude = negative ? 0 - std::uint64_t(value) : std::uint64_t(value);
    // Exactly enough for the longest case, 2^63 in binary with its 64 digits.
    char buf[64];
    const char32_t fill = spec.fill ? *spec.fill : spec.zero ? U'0' : U' ';
    if (base == 10 && spec.grouping == FormatSpec::NoGrouping && fill < 0x80 && spec.width <= 48) {
        // Decimal digits with an ASCII fill, nothing grouped: laid out as layout_number does, in
        // one buffer.
        char text[72];
        const std::size_t have = std::size_t(std::to_chars(buf, buf + sizeof buf, magnitude).ptr - buf);
        const char sign = negative ? '-' : spec.sign == FormatSpec::Plus ? '+' : spec.sign == FormatSpec::Space ? ' ' : 0;
        const FieldPadding pad = field_padding(spec, fill, sign != 0, have);
        // The buffer of 72 bytes is enough: padding stops at width 48, and an unpadded text has at
        // most a sign and 19 digits.
        char* p = text;
        p = std::fill_n(p, pad.before, char(fill));
        if (sign) *p++ = sign;
        p = std::fill_n(p, pad.inner, char(fill));
        p = std::fill_n(p, pad.zeros, '0');
        p = std::copy_n(buf, have, p);
        p = std::fill_n(p, pad.after, char(fill));
        return std::string(text, p);
    }
    const auto done = std::to_chars(buf, buf + sizeof buf, magnitude, base);
    std::string digits(buf, done.ptr);
    // to_chars writes lowercase digits only.
    if (type == 'X')
        for (char& c : digits) c = char(std::toupper(static_cast<unsigned char>(c)));
    const std::string_view prefix = spec.alternate ? radix_prefix(type) : std::string_view();
    // Decimal digits are grouped by 3, those of the other bases by 4: deadbeef with "_x" reads
    // dead_beef.
    return layout_number(spec, negative, prefix, std::move(digits), "", base == 10 ? 3 : 4);
}

FormatResult<std::string> format_integer(const tw::BigInt& value, const FormatSpec& spec, std::string_view type_name) {
    // Precondition: the type is set, as parsing with a default type ensures.
    const char32_t type = *spec.type;
    // A float type, '%' included, formats the integer as a double, which fails beyond the range of
    // doubles. 'n' is also a float type but keeps an integer exact here.
    if (float_type_ok(type, true) && type != 'n') {
        auto d = bigint_to_double(value.raw());
        if (!d) return std::unexpected(FormatError{"int too large to convert to float", "OverflowError"});
        return float_with_spec(*d, spec, type_name);
    }
    const std::optional<int> radix = integer_base(type);
    if (!radix) return std::unexpected(unknown_code(type, type_name));
    const int base = *radix;
    if (spec.has_precision) return std::unexpected(value_error("Precision not allowed in integer format specifier"));
    if (spec.z)
        return std::unexpected(value_error("Negative zero coercion (z) not allowed in integer format specifier"));
    const bool negative = value.sign() < 0;
    if (type == 'c') {
        if (spec.sign) return std::unexpected(value_error("Sign not allowed with integer format specifier 'c'"));
        if (spec.alternate)
            return std::unexpected(value_error("Alternate form (#) not allowed with integer format specifier 'c'"));
        const auto cp = value.to_i64();
        if (!cp) return std::unexpected(FormatError{"Python int too large to convert to C long", "OverflowError"});
        // Surrogates are refused along with values out of range, since UTF-8 has no encoding for
        // them.
        if (*cp < 0 || *cp >= 0x110000 || (*cp >= 0xD800 && *cp <= 0xDFFF))
            return std::unexpected(FormatError{"%c arg not in range(0x110000)", "OverflowError"});
        FormatSpec plain = spec;
        // The character takes the place of the digits; it is measured in code points, so one of
        // several bytes still fills one column.
        return layout_number(plain, false, "", utf8_of(char32_t(*cp)), "", 3);
    }
    // The bound from the bit length is cheap and rules out most numbers; only when it passes the
    // limit are the digits really counted. Other bases have no such limit.
    if (base == 10 && py_int_decimal_digits_bound(value.bit_length()) > kIntMaxStrDigits &&
        value.decimal_digits() > kIntMaxStrDigits)
        return std::unexpected(
            FormatError{std::string(int_str_digits_limit(kIntMaxStrDigits).message()), "ValueError"});
    // mpz_sizeinbase does not count the sign and may be one too high, so the real length is taken
    // from the terminator afterwards. The 2 extra bytes are for the minus and that terminator.
    std::string digits(mpz_sizeinbase(value.raw(), base) + 2, '\0');
    // GMP writes uppercase digits for a negative base.
    mpz_get_str(digits.data(), type == 'X' ? -16 : base, value.raw());
    digits.resize(std::char_traits<char>::length(digits.c_str()));
    // layout_number adds the sign itself, in front of prefix and padding, so the minus of the text
    // must go.
    if (negative) digits.erase(0, 1);
    const std::string_view prefix = spec.alternate ? radix_prefix(type) : std::string_view();
    return layout_number(spec, negative, prefix, std::move(digits), "", base == 10 ? 3 : 4);
}

// No default type: empty options then give the shortest text that float_shortest_text makes, not
// six decimals.
FormatResult<std::string> format_float(double value, std::string_view text) {
    auto spec = FormatSpec::parse(text, "float", std::nullopt);
    if (!spec) return std::unexpected(spec.error());
    return float_with_spec(value, *spec, "float");
}

FormatResult<std::string> format_float(double value, const FormatSpec& spec) {
    return float_with_spec(value, spec, "float");
}

FormatResult<std::string> format_complex(double re, double im, std::string_view text) {
    auto parsed = FormatSpec::parse(text, "complex", std::nullopt);
    if (!parsed) return std::unexpected(parsed.error());
    FormatSpec spec = *parsed;
    if (spec.type && !float_type_ok(*spec.type, false)) return std::unexpected(unknown_code(*spec.type, "complex"));
    if (spec.type == U'n' && spec.fraction_grouping != FormatSpec::NoGrouping)
        return std::unexpected(grouping_error(spec.fraction_grouping, 'n'));
    // The number is padded as one text with two parts, so zeros after a sign would have no single
    // place; a '0' given as an ordinary fill is refused too.
    if (spec.zero || spec.fill == U'0')
        return std::unexpected(value_error("Zero padding is not allowed in complex format specifier"));
    if (spec.align == FormatSpec::AfterSign)
        return std::unexpected(value_error("'=' alignment flag is not allowed in complex format specifier"));
    const bool bare = !spec.type;
    std::optional<char32_t> type = spec.type;
    // A precision without a type is rendered as 'g' here, so the parts do not get the ".0" that a
    // lone float would.
    if (bare && spec.has_precision) type = U'g';
    // Only a positive zero real part is left out, and only without a type: 2j reads 2j, but with a
    // real part of -0.0 it reads (-0+2j).
    const bool show_real = !(bare && re == 0.0 && !std::signbit(re));
    // Renders one part with its sign. The imaginary part forces a sign when it follows the real
    // one, as the sign is what separates the two.
    auto part = [&](double x, bool force_sign) {
        std::string t = render_magnitude(x, spec, type, bare && !spec.has_precision);
        bool negative = std::signbit(x) && !std::isnan(x);
        if (negative && spec.z && all_zero_digits(t)) negative = false;
        if (spec.fraction_grouping != FormatSpec::NoGrouping) {
            auto [d, r] = split_number(t, spec.fraction_grouping);
            t = d + r;
        }
        // The fraction already has its separators; this split leaves it alone and groups the
        // integer digits only.
        if (spec.grouping != FormatSpec::NoGrouping) {
            auto [d, r] = split_number(t, FormatSpec::NoGrouping);
            t = group_digits(d, spec.grouping == FormatSpec::Comma ? ',' : '_', 3) + r;
        }
        std::string sign = negative ? "-" : force_sign || spec.sign == FormatSpec::Plus ? "+"
                                        : spec.sign == FormatSpec::Space               ? " "
                                                                                        : "";
        return sign + t;
    };
    std::string out;
    if (show_real) {
        out = part(re, false) + part(im, true) + "j";
        if (bare) out = "(" + out + ")";
    } else {
        out = part(im, false) + "j";
    }
    // The width applies to the finished text, parentheses and j included, and not to each part.
    return pad_text(spec, std::move(out), FormatSpec::Right, spec.fill.value_or(U' '));
}

FormatResult<std::string> py_format_str(std::string_view text, std::string_view spec_text) {
    auto parsed = FormatSpec::parse(spec_text, "str", U's');
    if (!parsed) return std::unexpected(parsed.error());
    return py_format_str(text, *parsed);
}

FormatResult<std::string> py_format_str(std::string_view text, const FormatSpec& spec) {
    // The type must be set; the overload above passes 's' as the default for that.
    if (*spec.type != 's') return std::unexpected(unknown_code(*spec.type, "str"));
    // Any written sign is refused, even '-', because the test is whether the option is present.
    if (spec.sign) return std::unexpected(value_error("Sign not allowed in string format specifier"));
    if (spec.z) return std::unexpected(value_error("Negative zero coercion (z) not allowed in string format specifier"));
    if (spec.alternate) return std::unexpected(value_error("Alternate form (#) not allowed in string format specifier"));
    if (spec.align == FormatSpec::AfterSign)
        return std::unexpected(value_error("'=' alignment not allowed in string format specifier"));
    std::string out(text);
    if (spec.has_precision && code_points(out) > spec.precision) {
        std::size_t i = 0, kept = 0;
        while (i < out.size() && kept < spec.precision) {
            // Steps over one code point, first its leading byte and then the continuation bytes,
            // so the cut cannot split a character: "héllo" with ".2" keeps 3 bytes, "hé".
            ++i;
            while (i < out.size() && (static_cast<unsigned char>(out[i]) & 0xC0) == 0x80) ++i;
            ++kept;
        }
        out.resize(i);
    }
    // The '0' option gives only the fill here; the text stays on the left, so "ab" with "05"
    // becomes ab000.
    const char32_t fill = spec.fill ? *spec.fill : spec.zero ? U'0' : U' ';
    return pad_text(spec, std::move(out), FormatSpec::Left, fill);
}

}  // namespace tw::py

/*
 * Turns the text of Python int and float literals into numbers, or into a Python error or an empty
 * result when the text is malformed. Integer text goes through one scan that trims white space,
 * settles sign and base, and leaves checked digit values in a buffer; the two public integer
 * parsers differ only in how they build a result from that buffer. Float text is first matched
 * against the grammar to find where the literal ends, and only that slice is converted. The
 * whole-text float parser wraps this prefix parser with trimming, underscore removal and a check
 * that nothing is left over.
 */
#include "python/number/parse.h"

#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "python/number/utf8_text.h"
#include "python/objects/truth.h"

namespace tw::py {

namespace {

// Called only for code points beyond ASCII; the callers settle ASCII bytes with is_ascii_space,
// whose ranges are repeated here and must stay in step.
bool is_space_code_point(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The 99 for a non-digit exceeds every base up to 36, so the caller's single test against the base
// rejects both foreign characters and digits too large for the base.
int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

// Reached only after the base has been checked, so it is 0 or 2 to 36 and the narrowing cast keeps
// its value.
PyError invalid_literal(std::string_view text, std::int64_t base) { return py_int_parse_error(text, std::uint32_t(base)); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Converts a complete literal (optional sign, then digits, point, exponent or a name) correctly
// rounded; nothing when it is not one.
std::optional<double> convert_literal(std::string_view t) {
    bool negative = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        negative = t[0] == '-';
        t.remove_prefix(1);
    }
    // A second sign must be refused here: std::from_chars takes a minus itself, so "+-1" would
    // otherwise be read as -1.
    if (t.empty() || t[0] == '+' || t[0] == '-') return std::nullopt;
    double v = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        // Overflow gives an infinity and underflow a zero, as Python reads them: the decimal
        // magnitude of the leading digit decides which.
        const std::size_t e = t.find_first_of("eE");
        const std::string_view mantissa = t.substr(0, e);
        long long exponent = 0;
        if (e != std::string_view::npos) {
            // std::from_chars does not accept a leading plus, so it is stepped over; a minus is
            // left for it to read.
            const std::size_t s = e + 1 + (e + 1 < t.size() && t[e + 1] == '+');
            if (std::from_chars(t.data() + s, t.data() + t.size(), exponent).ec == std::errc::result_out_of_range)
                exponent = t[e + 1] == '-' ? -(1LL << 40) : (1LL << 40);
        }
        // `lead` places the first nonzero digit, so that the mantissa is at least 10^(lead-1) and
        // below 10^lead. "123.4" gives 3 - 0 = 3; "0.001" has its point at 1 and its first nonzero
        // digit at 4, giving 1 - 4 + 1 = -2. So "123.4e400" sums to 403 and is an infinity, while
        // "0.001e-400" sums to -402 and is a zero.
        const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
        const std::size_t first = mantissa.find_first_not_of("0.");
        const long long lead = first == std::string_view::npos ? 0
                               : first < point                  ? (long long)(point - first)
                                                                : (long long)(point) - (long long)(first) + 1;
        const bool big = first != std::string_view::npos && lead + exponent > 0;
        v = big ? HUGE_VAL : 0.0;
    } else if (r.ec != std::errc() || r.ptr != t.data() + t.size()) {
        return std::nullopt;
    }
    // The sign goes on last, so "-0" and a negative underflow keep a negative zero.
    return negative ? -v : v;
}

}  // namespace

// Whether an ASCII byte is white space.
bool is_ascii_space(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20); }

std::size_t leading_space(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (const auto c = static_cast<unsigned char>(text[i]); c < 0x80) {
            if (!is_ascii_space(c)) break;
            ++i;
            continue;
        }
        auto [cp, n] = utf8_code_point_at(text, i);
        if (!is_space_code_point(cp)) break;
        i += n;
    }
    return i;
}

// Returns a byte count to cut from the end, not a position. A byte of 0x80 or above is the tail of
// a longer sequence, so the scan steps back over continuation bytes to its first byte before
// decoding.
std::size_t trailing_space(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        if (const auto c = static_cast<unsigned char>(text[end - 1]); c < 0x80) {
            if (!is_ascii_space(c)) break;
            --end;
            continue;
        }
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        auto [cp, n] = utf8_code_point_at(text, start);
        if (!is_space_code_point(cp)) break;
        end = start;
    }
    return text.size() - end;
}

// Compares only up to the shorter length, so an empty or cut-off text matches; a caller that needs
// the whole name must check the length first.
bool ascii_prefix_eq_ignore_case(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// A position at or past the end gives 0, which lets callers probe one beyond a point or sign
// without a bounds check.
std::size_t ascii_digit_run(std::string_view text, std::size_t position) {
    std::size_t i = position;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - position;
}

namespace {

// The checked digits of an integer literal: their values in `digits`, most significant first and
// without leading zeros (`size` of them), in the literal's effective base; `word` their magnitude
// when it fits 64 bits (`fits`).
struct IntDigits {
    unsigned char local[64];
    std::vector<unsigned char> spill;
    // Points into the object itself for short texts, so a copied IntDigits would still refer to
    // the source's buffer; it is passed by reference for that reason.
    unsigned char* digits = local;
    std::size_t size = 0;
    int base = 10;
    bool negative = false;
    bool fits = true;
    // Meaningful only while `fits` holds; after an overflow it keeps a wrapped value.
    std::uint64_t word = 0;
};

// Fills `out` only on success, apart from the digit buffer. Errors quote the original `text`, not
// the trimmed view.
PyStatus scan_int_literal(std::string_view text, std::int64_t base, IntDigits& out) {
    if (base != 0 && (base < 2 || base > 36))
        return fail(PyError::value_error("int() base must be >= 2 and <= 36, or 0"));
    std::string_view t = text;
    t.remove_prefix(leading_space(t));
    t.remove_suffix(trailing_space(t));
    bool negative = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        negative = t[0] == '-';
        t.remove_prefix(1);
    }
    if (t.empty()) return fail(invalid_literal(text, base));
    int prefix_base = 0;
    if (t.size() >= 2 && t[0] == '0') {
        const char p = lower(t[1]);
        prefix_base = p == 'b' ? 2 : p == 'o' ? 8 : p == 'x' ? 16 : 0;
    }
    // An explicit base wins over the prefix: "0b1" in base 16 keeps its b as a digit and reads as
    // 11 * 16 + 1 = 177.
    const int effective = base != 0 ? int(base) : prefix_base != 0 ? prefix_base : 10;
    bool removed = false;
    if (prefix_base != 0 && prefix_base == effective) {
        t.remove_prefix(2);
        removed = true;
        if (t.empty()) return fail(invalid_literal(text, base));
    }
    // The digits' values, checked and written in one pass (in place for short texts). An
    // underscore may only stand between two digits, or first right after a prefix.
    if (t.size() > sizeof out.local) {
        out.spill.resize(t.size());
        out.digits = out.spill.data();
    }
    unsigned char* const digits = out.digits;
    std::size_t count = 0, size = 0;
    // Starting as true makes a leading underscore look like a second one in a row and fail; a
    // removed prefix clears it, so "0x_f" passes.
    bool after_underscore = !removed;
    std::uint64_t word = 0;
    bool fits = true;
    for (char c : t) {
        if (c == '_') {
            if (after_underscore) return fail(invalid_literal(text, base));
            after_underscore = true;
            continue;
        }
        after_underscore = false;
        const int d = digit_value(c);
        if (d >= effective) return fail(invalid_literal(text, base));
        ++count;
        // Leading zeros are dropped from the buffer but still counted, so "000" leaves size 0 and
        // count 3 and is a valid zero.
        if (size != 0 || d != 0) digits[size++] = static_cast<unsigned char>(d);
        fits = fits && !__builtin_mul_overflow(word, std::uint64_t(effective), &word) &&
               !__builtin_add_overflow(word, std::uint64_t(d), &word);
    }
    if (count == 0 || after_underscore) return fail(invalid_literal(text, base));
    // The digit limit spares bases that are powers of two, which have a single bit set. It tests
    // `count`, so leading zeros use up the limit too.
    if ((effective & (effective - 1)) != 0 && count > kIntMaxStrDigits)
        return fail(int_str_digits_limit(kIntMaxStrDigits));
    out.size = size;
    out.base = effective;
    out.negative = negative;
    out.fits = fits;
    out.word = word;
    return {};
}

tw::BigInt big_of_digits(const IntDigits& digits) {
    tw::BigInt out;
    // No digits means zero, whatever the sign; mpn_set_str needs at least one digit.
    if (digits.size == 0) return out;
    static_assert(sizeof(mp_limb_t) == sizeof(std::uint64_t));
    if (digits.fits) {
        mp_limb_t* d = mpz_limbs_write(out.raw(), 1);
        d[0] = digits.word;
        mpz_limbs_finish(out.raw(), digits.negative ? -1 : 1);
        return out;
    }
    // GMP's mpn layer: at most 6 bits a digit (base 36 and below), and a limb to spare.
    const auto room = mp_size_t(digits.size * 6 / GMP_NUMB_BITS + 2);
    const mp_size_t n = mpn_set_str(mpz_limbs_write(out.raw(), room), digits.digits, digits.size, digits.base);
    mpz_limbs_finish(out.raw(), digits.negative ? -n : n);
    return out;
}

}  // namespace

PyResult<ParsedInt> py_int_parse_value(std::string_view text, std::int64_t base) {
    IntDigits digits;
    if (PyStatus s = scan_int_literal(text, base, digits); !s) return fail(std::move(s.error()));
    if (digits.fits) {
        // A signed word when it fits one: no big integer made.
        constexpr std::uint64_t kWordMax = std::uint64_t(INT64_MAX);
        if (digits.word <= kWordMax) return ParsedInt(digits.negative ? -std::int64_t(digits.word) : std::int64_t(digits.word));
        // The magnitude 2^63 has no positive int64 to negate, so the minimum is returned directly;
        // without the minus sign it becomes a big integer.
        if (digits.negative && digits.word == kWordMax + 1) return ParsedInt(INT64_MIN);
    }
    return ParsedInt(big_of_digits(digits));
}

PyResult<tw::BigInt> py_int_parse(std::string_view text, std::int64_t base) {
    IntDigits digits;
    if (PyStatus s = scan_int_literal(text, base, digits); !s) return fail(std::move(s.error()));
    return big_of_digits(digits);
}

// Reads the longest float literal starting at `offset` and reports where it ends, leaving what
// follows to the caller. No white space or underscore is skipped, and an offset past the end finds
// nothing.
FloatPrefix py_float_parse(std::string_view text, std::size_t offset) {
    std::size_t i = offset;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::string_view rest = text.substr(std::min(i, text.size()));
    // "infinity" must be tried before "inf", or the match would stop after three letters and leave
    // "inity" unread.
    for (std::string_view name : {"infinity", "inf", "nan"}) {
        if (rest.size() >= name.size() && ascii_prefix_eq_ignore_case(rest.substr(0, name.size()), name)) {
            const std::size_t end = i + name.size();
            auto v = convert_literal(text.substr(offset, end - offset));
            if (!v) return {};
            return {true, *v, end};
        }
    }
    const std::size_t int_digits = ascii_digit_run(text, i);
    std::size_t end = i + int_digits;
    std::size_t frac_digits = 0;
    if (end < text.size() && text[end] == '.') {
        frac_digits = ascii_digit_run(text, end + 1);
        // A point needs a digit on at least one side: "5." and ".5" take it in, a lone "." finds
        // nothing.
        if (int_digits + frac_digits > 0) end += 1 + frac_digits;
    }
    if (int_digits + frac_digits == 0) return {};
    if (end < text.size() && (text[end] == 'e' || text[end] == 'E')) {
        std::size_t j = end + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        const std::size_t exp_digits = ascii_digit_run(text, j);
        // An exponent without digits is left out of the literal, so "2e+x" yields 2 and ends
        // before the e.
        if (exp_digits > 0) end = j + exp_digits;
    }
    auto v = convert_literal(text.substr(offset, end - offset));
    if (!v) return {};
    return {true, *v, end};
}

std::optional<double> py_float_from_text(std::string_view text) {
    std::string_view t = text;
    t.remove_prefix(leading_space(t));
    t.remove_suffix(trailing_space(t));
    if (t.empty()) return std::nullopt;
    // Underscores are allowed only between two digits; the text is read without them.
    std::string clean;
    if (t.find('_') != std::string_view::npos) {
        clean.reserve(t.size());
        for (std::size_t k = 0; k < t.size(); ++k) {
            const char c = t[k];
            if (c == '_') {
                // Neighbours are looked up in `t`, not in the stripped copy, so "1__0" and "1_.5"
                // are refused while "1_000.5" becomes "1000.5".
                const bool between = k > 0 && k + 1 < t.size() && ascii_digit_run(t, k - 1) > 0 &&
                                     ascii_digit_run(t, k + 1) > 0;
                if (!between) return std::nullopt;
                continue;
            }
            clean.push_back(c);
        }
        // `t` now views `clean`, which is declared outside this block so that it lives through the
        // parse below.
        t = clean;
    }
    const FloatPrefix p = py_float_parse(t, 0);
    if (!p.found || p.end != t.size()) return std::nullopt;
    return p.value;
}

}  // namespace tw::py

/*
 * Encodes and decodes float16 by bit manipulation and renders numeric elements as text. For text,
 * `numeric_scalar_text` dispatches on the tag, `float_text` settles nan, infinity and zero,
 * `digits_for` finds short digits that still read back as the same element, and `float_text` lays
 * them out in fixed or scientific form. Values arrive widened to double, so the mode from
 * `float_text_mode` has to carry the element's real precision. The float16 text search depends on
 * `f16_from_f64`, so a change to its rounding also changes printed digits.
 */
#include "numpy/elements.h"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/panic.h"

namespace tw::numpy {

// ---- float16 ----

float f16_bits_to_f32(std::uint16_t h) {
    const std::uint32_t sign = std::uint32_t(h >> 15) << 31;
    const std::uint32_t e = (h >> 10) & 31u, m = h & 1023u;
    std::uint32_t bits;
    if (e == 0 && m == 0) {
        bits = sign;
    } else if (e == 0) {
        // A subnormal is m * 2^-24 with no implicit bit, so it is shifted until bit 10 is set. For
        // m = 1, ten shifts take exp from 113 to 103, which is 2^-24.
        std::uint32_t exp = 113, frac = m;
        while (!(frac & 0x400u)) {
            frac <<= 1;
            --exp;
        }
        bits = sign | (exp << 23) | ((frac & 0x3FFu) << 13);
    } else if (e == 31) {
        // A NaN keeps its sign and payload but has the quiet bit set.
        bits = m == 0 ? (sign | 0x7F800000u) : (sign | 0x7FC00000u | (m << 13));
    } else {
        // 112 is the difference of the exponent biases, 127 - 15.
        bits = sign | ((e + 112) << 23) | (m << 13);
    }
    return std::bit_cast<float>(bits);
}

// Rounds once, half to even, straight from the double's bits; float32 input widens exactly, so it
// is not rounded twice.
std::uint16_t f16_from_f64(double x) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    const std::uint16_t sign = std::uint16_t((bits >> 63) << 15);
    const std::int64_t E = std::int64_t((bits >> 52) & 0x7FF);
    const std::uint64_t F = bits & ((1ULL << 52) - 1);
    if (E == 2047) return F == 0 ? std::uint16_t(sign | 0x7C00) : std::uint16_t(sign | 0x7E00);
    const std::int64_t e = E - 1023;
    if (e >= 16) return std::uint16_t(sign | 0x7C00);
    if (e >= -14) {
        std::uint64_t exp = std::uint64_t(e + 15), frac = F >> 42;
        const std::uint64_t rem = F & ((1ULL << 42) - 1), half = 1ULL << 41;
        if (rem > half || (rem == half && (frac & 1))) ++frac;
        // A carry out of the fraction moves to the next power of two. 65520 lies halfway above
        // 65504, rounds up to exponent 31 and so becomes infinity.
        if (frac == 1024) {
            frac = 0;
            ++exp;
        }
        if (exp >= 31) return std::uint16_t(sign | 0x7C00);
        return std::uint16_t(sign | (exp << 10) | frac);
    }
    if (e >= -25 && E != 0) {
        const std::uint64_t m = F | (1ULL << 52);
        // Counts in units of 2^-24, the subnormal step. If q rounds up to 1024, the bits are
        // already those of the smallest normal, so no carry step is needed. Exactly 2^-25 ties to
        // even and gives zero.
        const unsigned shift = unsigned(28 - e);
        std::uint64_t q = m >> shift;
        const std::uint64_t rem = m & ((1ULL << shift) - 1), half = 1ULL << (shift - 1);
        if (rem > half || (rem == half && (q & 1))) ++q;
        return std::uint16_t(sign | q);
    }
    return sign;
}

// Compares decoded values rather than bits, so -0 and +0 are equal.
ElementOrdering f16_partial_cmp(std::uint16_t a, std::uint16_t b) {
    const double x = f16_to_f64(a), y = f16_to_f64(b);
    if (std::isnan(x) || std::isnan(y)) return -2;
    return x < y ? -1 : x > y ? 1 : 0;
}

// ---- numbers ----

void numeric_kind_unreachable() { panic("internal error: entered unreachable code: numeric kind"); }

// ---- text forms ----

namespace {

// The point stands after the first digit: 1234.5 is "12345" with exponent 3.
struct Digits {
    std::string digits;  // no trailing zeros, at least one digit
    int exponent = 0;
};

// Splits a scientific text "d.ddde+XX" into digits and exponent.
Digits split_scientific(std::string_view text) {
    Digits d;
    std::size_t e = text.find_first_of("eE");
    std::string_view mant = text.substr(0, e);
    for (char c : mant)
        if (c >= '0' && c <= '9') d.digits.push_back(c);
    while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
    if (d.digits.empty()) d.digits = "0";
    // The copy supplies the terminating null that `atoi` needs and a `string_view` lacks.
    if (e != std::string_view::npos) d.exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
    return d;
}

std::string shortest_f64(double x) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    return std::string(buf, r.ptr);
}

std::string printf_e(double x, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*e", decimals, x);
    return buf;
}

// Expects a positive finite m; the caller handles sign, zero and non-finite values.
Digits digits_for(int mode, double m) {
    if (mode == 2) return split_scientific(shortest_f64(m));
    if (mode == 1) {
        const float f = float(m);
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
        std::string first(buf, r.ptr);
        Digits d = split_scientific(first);
        // Prints the float's exact value with the same number of digits, and uses that text only
        // if it reads back as f.
        std::string second = printf_e(double(f), int(d.digits.size()) - 1);
        if (std::strtof(second.c_str(), nullptr) == f) return split_scientific(second);
        return d;
    }
    const std::uint16_t target = f16_from_f64(m);
    // Takes the fewest digits that encode to the same float16: 0.0999755859375 already matches at
    // "1e-01", so it shows as 0.1.
    for (int p = 1; p <= 5; ++p) {
        std::string t = printf_e(m, p - 1);
        if (f16_from_f64(std::strtod(t.c_str(), nullptr)) == target) return split_scientific(t);
    }
    return split_scientific(shortest_f64(m));
}

}  // namespace

int float_text_mode(DType d) {
    if (d.code == DTypeCode::Float16) return 0;
    if (d.code == DTypeCode::Float32 || d.code == DTypeCode::Complex64) return 1;
    return 2;
}

std::string float_text(int mode, double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";
    const double m = std::fabs(x);
    Digits d = digits_for(mode, m);
    const double upper = mode == 0 ? 1e3 : mode == 1 ? 1e6 : 1e16;
    const int k = int(d.digits.size()), e = d.exponent;
    std::string out = x < 0 ? "-" : "";
    // Tests the value, not its digits: float32 1e-4 widens to slightly below 1e-4 and prints as
    // "1e-04".
    if (m >= 1e-4 && m < upper) {
        if (e < 0) {
            out += "0.";
            // 0.0123 has digits "123" and e = -2, so one zero follows the point.
            out.append(std::size_t(-e - 1), '0');
            out += d.digits;
        } else if (e + 1 < k) {
            out += d.digits.substr(0, std::size_t(e + 1));
            out += '.';
            out += d.digits.substr(std::size_t(e + 1));
        } else {
            out += d.digits;
            // 1200 has digits "12" and e = 3, so two zeros are added before ".0".
            out.append(std::size_t(e + 1 - k), '0');
            out += ".0";
        }
        return out;
    }
    out += d.digits[0];
    if (k > 1) {
        out += '.';
        out += d.digits.substr(1);
    }
    out += fmt::format("e{}{:02}", e >= 0 ? '+' : '-', e >= 0 ? e : -e);
    return out;
}

// "3.0" becomes "3" and "-0.0" becomes "-0"; scientific texts stay as they are.
std::string float_text_short(int mode, double x) {
    std::string t = float_text(mode, x);
    if (t.size() >= 2 && t.ends_with(".0")) t.resize(t.size() - 2);
    return t;
}

std::string complex_text(int mode, double re, double im) {
    std::string imag = float_text_short(mode, im);
    // Only a positive zero real part is dropped: 0+2j gives "2j", while -0.0 gives "(-0+2j)".
    if (re == 0 && !std::signbit(re)) return imag + "j";
    std::string real = float_text_short(mode, re);
    return fmt::format("({}{}{}j)", real, imag.starts_with('-') ? "" : "+", imag);
}

std::string numeric_scalar_text(const NumericScalar& s, int mode) {
    switch (s.tag) {
        case NumericScalar::Bool: return s.b ? "True" : "False";
        case NumericScalar::Int: return fmt::format("{}", s.i);
        case NumericScalar::UInt: return fmt::format("{}", s.u);
        case NumericScalar::Float: return float_text(mode, s.re);
        case NumericScalar::Complex: return complex_text(mode, s.re, s.im);
    }
    return {};
}

}  // namespace tw::numpy

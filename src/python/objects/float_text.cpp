/*
 * Turns a double into Python's text in two steps: std::to_chars yields the shortest digits in
 * exponent notation, which are split into digits and exponent, and float_text lays them out again
 * by Python's rules. float_text ignores the sign; the repr functions put it in front.
 */
#include "python/objects/float_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "base/panic.h"

namespace tw::py {

namespace {

// Exponent-notation text of x: shortest round trip when `precision` is negative, else rounded
// correctly to that many digits after the point.
std::string_view scientific(std::array<char, 64>& buf, double x, int precision) {
    auto r = precision < 0 ? std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::scientific)
                           : std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::scientific,
                                           precision);
    // The shortest form fits easily, but a precision of 60 needs at least 66 characters and would
    // panic.
    if (r.ec != std::errc()) tw::panic("float formatting overflowed its buffer");
    return {buf.data(), std::size_t(r.ptr - buf.data())};
}

}  // namespace

// For example, "1.50e-05" gives digits "15" and exponent -5.
FloatDigits split_exponent_notation(std::string_view text) {
    auto e = text.find('e');
    if (e == std::string_view::npos) tw::panic("exponent notation");
    FloatDigits out;
    for (char c : text.substr(0, e))
        if (c != '.') out.digits.push_back(c);
    while (!out.digits.empty() && out.digits.back() == '0') out.digits.pop_back();
    // A zero mantissa loses all its digits above, so one is put back.
    if (out.digits.empty()) out.digits = "0";
    std::string_view exp = text.substr(e + 1);
    // std::from_chars accepts a leading minus but not a plus.
    if (!exp.empty() && exp.front() == '+') exp.remove_prefix(1);
    auto [p, ec] = std::from_chars(exp.data(), exp.data() + exp.size(), out.exponent);
    if (ec != std::errc() || p != exp.data() + exp.size()) tw::panic("integer exponent");
    return out;
}

FloatDigits float_shortest_digits(double x) {
    // The shortest round trip is, among the digit strings of its length that read back to x, the
    // one nearest x (ties to even): the correctly rounded one whenever that reads back.
    std::array<char, 64> buf;
    return split_exponent_notation(scientific(buf, std::fabs(x), -1));
}

std::string float_text(double x, FloatTextMode mode) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return "inf";
    // -0.0 also compares equal to 0 and lands here; its sign is left to the callers.
    if (x == 0) return mode == FloatTextMode::Repr ? "0.0" : "0";
    FloatDigits d = float_shortest_digits(x);
    const std::string& D = d.digits;
    const std::int64_t e = d.exponent;
    const std::int64_t L = std::int64_t(D.size());
    std::string out;
    if (e >= -4 && e <= 15) {
        // 123.45 has digits "12345" and e = 2, so the point goes after three digits.
        if (e >= 0 && L > e + 1) {
            out.append(D, 0, std::size_t(e + 1));
            out.push_back('.');
            out.append(D, std::size_t(e + 1));
        } else if (e >= 0) {
            out = D;
            // 1500 has digits "15" and e = 3, so two zeros are added; L <= e + 1 here keeps the
            // count from going negative.
            out.append(std::size_t(e + 1 - L), '0');
            if (mode == FloatTextMode::Repr) out += ".0";
        } else {
            out = "0.";
            // 0.00015 has e = -4, so three zeros follow the point.
            out.append(std::size_t(-e - 1), '0');
            out += D;
        }
        return out;
    }
    // 1e16 becomes "1e+16" in both modes, without ".0".
    out.push_back(D[0]);
    if (L > 1) {
        out.push_back('.');
        out.append(D, 1);
    }
    out.push_back('e');
    out.push_back(e >= 0 ? '+' : '-');
    std::uint64_t mag = std::uint64_t(e >= 0 ? e : -e);
    // The exponent has at least two digits, as in "1.5e-05".
    if (mag < 10) out.push_back('0');
    out += std::to_string(mag);
    return out;
}

std::string py_float_repr(double x) {
    std::string text = float_text(x, FloatTextMode::Repr);
    // signbit rather than x < 0, so that -0.0 gives "-0.0".
    return (!std::isnan(x) && std::signbit(x)) ? "-" + text : text;
}

std::string py_float_repr_signed(double x, bool plus) {
    std::string text = float_text(x, FloatTextMode::Part);
    if (!std::isnan(x) && std::signbit(x)) return "-" + text;
    return plus ? "+" + text : text;
}

std::string py_complex_repr(double real, double imag) {
    // Only a positive zero real part is dropped; a negative zero is kept, since its sign would be
    // lost.
    if (real == 0 && !std::signbit(real)) return py_float_repr_signed(imag, false) + "j";
    return "(" + py_float_repr_signed(real, false) + py_float_repr_signed(imag, true) + "j)";
}

}  // namespace tw::py

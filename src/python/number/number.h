// The arithmetic kernel of int, bool and float: the thirteen binary and four unary operators
// with Python's results, signs and messages, and the work and memory charges that keep big
// integers inside the machine's budgets. Results are plain numbers; the caller turns them into
// Values (number_value_to_py), so the kernel needs nothing of the interpreter but the charges.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

#include "base/bigint.h"
#include "python/heap/error.h"

namespace tw::py {

enum class BinaryOp : std::uint8_t {
    Add = 0,
    Subtract = 1,
    Multiply = 2,
    MatrixMultiply = 3,
    Power = 4,
    Divide = 5,
    FloorDivide = 6,
    Remainder = 7,
    LeftShift = 8,
    RightShift = 9,
    BitwiseAnd = 10,
    BitwiseXor = 11,
    BitwiseOr = 12,
};

enum class UnaryOp : std::uint8_t { Positive = 0, Negative = 1, Invert = 2, Absolute = 3 };

// One operand: an inline int (or a bool as 0/1), a big integer (owned, or read in place from a
// heap int that outlives the operation), or a float.
struct NumberOperand {
    enum Kind : std::uint8_t { Small, Big, Float } kind = Small;
    std::int64_t small = 0;
    std::optional<tw::BigInt> big;  // an owned Big operand: small operands never touch GMP
    mpz_srcptr borrowed = nullptr;  // a Big operand read in place
    double real = 0;

    static NumberOperand of_small(std::int64_t v) { return {Small, v, {}, nullptr, 0}; }
    static NumberOperand of_big(tw::BigInt v) { return {Big, 0, std::move(v), nullptr, 0}; }
    static NumberOperand of_big_view(mpz_srcptr v) { return {Big, 0, {}, v, 0}; }
    static NumberOperand of_float(double v) { return {Float, 0, {}, nullptr, v}; }
    bool is_integer() const { return kind != Float; }
    // The digits of a Big operand.
    mpz_srcptr digits() const { return big ? big->raw() : borrowed; }
};

// A kernel result before it becomes a Value: not handled (the caller tries the special methods),
// an integer (Small whenever it fits 64 bits), a float or a complex pair.
struct NumberValue {
    enum Kind : std::uint8_t { NotHandled, Small, Big, Float, Complex } kind = NotHandled;
    std::int64_t small = 0;
    std::optional<tw::BigInt> big;  // only for Big
    double real = 0, imag = 0;

    static NumberValue not_handled() { return {}; }
    static NumberValue of_small(std::int64_t v) { return {Small, v, {}, 0, 0}; }
    // Small when the value fits a signed 64-bit integer.
    static NumberValue of_integer(tw::BigInt&& v);
    static NumberValue of_float(double v) { return {Float, 0, {}, v, 0}; }
    static NumberValue of_complex(double re, double im) { return {Complex, 0, {}, re, im}; }
};
using NumberResult = PyResult<NumberValue>;

// The two budgets the kernel charges before it works.
class NumberCharges {
public:
    virtual PyStatus charge_work(std::uint64_t units) = 0;
    virtual PyStatus charge_memory(std::uint64_t bytes) = 0;

protected:
    ~NumberCharges() = default;
};

// The 64-bit fast path: the result, or nothing when the operator or an overflow needs the
// general path.
std::optional<std::int64_t> py_int_small_binary_op(BinaryOp op, std::int64_t a, std::int64_t b);

// &, ^ and | of two bools give a bool, as in Python; nothing for every other operator.
std::optional<bool> py_bool_bitwise(BinaryOp op, bool a, bool b);

// <<, >> and ** of two 64-bit ints whose result is a 64-bit int, with the charges of the general
// path; nothing, and nothing charged, when the general path must answer.
PyResult<std::optional<std::int64_t>> py_int_small_shift_or_power(NumberCharges& charges, BinaryOp op, std::int64_t a,
                                                                  std::int64_t b);

NumberResult py_number_binary_op(NumberCharges& charges, const NumberOperand& lhs, const NumberOperand& rhs, BinaryOp op);
// The work units an integer operator charges for operands of `a` and `b` words.
std::uint64_t py_int_binary_work(BinaryOp op, std::uint64_t a, std::uint64_t b);
// big + word, word + big, big - word, word - big or big * word (`word_left`: the word is the left
// operand) into `out`, which may not be `big`.
void py_int_big_word(mpz_ptr out, BinaryOp op, mpz_srcptr big, std::int64_t word, bool word_left);
NumberResult py_int_unary_op(NumberCharges& charges, NumberOperand operand, UnaryOp op);

// Floor quotient and remainder of two floats; the divisor must not be zero. Inline: a caller
// that reads only the remainder skips the quotient's division.
struct FloatDivMod {
    double quotient, remainder;
};
// std::fmod(a, b), bit for bit. While the quotient stays below 2^52 the truncated rounded
// quotient is the true one or one too far from zero; with the true one the remainder
// a - n * b is exactly a double, so one fused multiply-add gives it exactly, and a remainder
// of the wrong sign shows the quotient one too far.
double py_fmod(double a, double b);

inline FloatDivMod py_float_divmod(double a, double b) {
    double mod = py_fmod(a, b);
    double div = (a - mod) / b;
    if (mod != 0) {
        if ((b < 0) != (mod < 0)) {
            mod += b;
            div -= 1.0;
        }
    } else {
        mod = std::copysign(0.0, b);
    }
    double floordiv;
    if (div != 0) {
        floordiv = std::floor(div);
        if (div - floordiv > 0.5) floordiv += 1.0;
    } else {
        floordiv = std::copysign(0.0, a / b);
    }
    return {floordiv, mod};
}

// The correctly rounded float of an integer (half to even); nothing when it is beyond the float
// range.
std::optional<double> bigint_to_double(mpz_srcptr v);
// The correctly rounded float of the exact quotient a / b (b not zero); nothing when it is
// beyond the float range.
std::optional<double> bigint_true_divide(mpz_srcptr a, mpz_srcptr b);
// The float of an integer operand, or OverflowError "int too large to convert to float".
PyResult<double> py_int_to_double(const NumberOperand& operand);
// 64-bit words of the magnitude, at least 1.
std::uint64_t py_int_word_count(mpz_srcptr v);
// max(m, n) * isqrt(min(m, n)), saturating.
std::uint64_t py_int_mul_cost(std::uint64_t m, std::uint64_t n);
// An upper bound of the number of decimal digits of an integer's magnitude.
std::uint64_t py_int_decimal_digits_bound(std::uint64_t bit_length);

PyError int_too_large_for_float();

// pow(base, exponent, modulus) on three integers (a float operand is not handled): Python's
// modular power, negative exponents through the modular inverse.
NumberResult py_int_pow_mod(NumberCharges& charges, NumberOperand base, NumberOperand exponent,
                            NumberOperand modulus);
// round(x) (an int, half to even) and round(x, ndigits) (a float) of a float.
NumberResult py_float_round(double x, std::optional<std::int64_t> ndigits);
// round(x, ndigits) of an integer: x itself for ndigits >= 0, else half to even at 10^-ndigits.
NumberResult py_int_round(NumberCharges& charges, NumberOperand x, std::int64_t ndigits);
// int(x) of a float: ValueError for NaN, OverflowError for an infinity.
PyResult<tw::BigInt> py_float_to_bigint(double x);

}  // namespace tw::py

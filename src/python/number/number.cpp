/*
 * Does Python's arithmetic on ints of any size and on floats, with rounding, conversion and
 * three-argument power. py_number_binary_op sends a pair with a float to the float path, and
 * shifts, powers and true division to routines of their own; the other integer operators try
 * 64-bit arithmetic first and turn to GMP when that gives no answer. On the charged paths the cost
 * is reported to NumberCharges before the GMP operation runs, so a refused charge stops it. GMP
 * results pass through NumberValue::of_integer, which turns those that fit 64 bits back into
 * Smalls. Python errors are returned as values, while a broken internal rule panics.
 */
#include "python/number/number.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numbers>

#include "base/panic.h"
#include "base/sat.h"

namespace tw::py {

namespace {

constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();

PyError division_by_zero() { return PyError::zero_division_error("division by zero"); }
PyError zero_negative_power() { return PyError::zero_division_error("zero to a negative power"); }

void set_operand(mpz_ptr out, const NumberOperand& x) {
    if (x.kind == NumberOperand::Big) mpz_set(out, x.digits());
    else mpz_set_si(out, long(x.small));
}

// An owned copy of an integer operand, for the operations that change their inputs.
tw::BigInt to_big(NumberOperand&& x) {
    expect(x.kind != NumberOperand::Float, "number kernel: float operand where an integer belongs");
    // An operand that holds its own integer gives it away, which is why the parameter is an
    // rvalue. Otherwise the digits are copied.
    if (x.big) return std::move(*x.big);
    tw::BigInt out;
    set_operand(out.raw(), x);
    return out;
}

// An integer operand as a read-only GMP integer without allocating: a Big operand's own digits,
// a small one in a limb kept here.
class IntArg {
public:
    explicit IntArg(const NumberOperand& x) {
        expect(x.kind != NumberOperand::Float, "number kernel: float operand where an integer belongs");
        if (x.kind == NumberOperand::Big) {
            // Borrowed, not copied: the operand must outlive this object.
            p_ = x.digits();
            return;
        }
        static_assert(sizeof(mp_limb_t) == sizeof(std::uint64_t));
        limb_ = x.small < 0 ? 0 - std::uint64_t(x.small) : std::uint64_t(x.small);
        // GMP keeps the sign in the limb count, so -5 is the limb 5 with size -1. Zero must have
        // size 0.
        p_ = mpz_roinit_n(local_, &limb_, x.small < 0 ? -1 : x.small > 0 ? 1 : 0);
    }
    // p_ may point to local_, which in turn points to limb_; a copy would still refer to the first
    // object.
    IntArg(const IntArg&) = delete;
    IntArg& operator=(const IntArg&) = delete;
    mpz_srcptr get() const { return p_; }

private:
    mp_limb_t limb_ = 0;
    mpz_t local_;
    mpz_srcptr p_ = nullptr;
};

std::uint64_t operand_words(const NumberOperand& x) {
    return x.kind == NumberOperand::Big ? py_int_word_count(x.digits()) : 1;
}

int operand_sign(const NumberOperand& x) {
    if (x.kind == NumberOperand::Big) return mpz_sgn(x.digits());
    return (x.small > 0) - (x.small < 0);
}

// The magnitude of a Big operand when it fits 64 bits.
std::optional<std::uint64_t> operand_magnitude_u64(const NumberOperand& x) {
    // Only for Big operands. The sign is lost here, so the callers reject or divert negative
    // values first.
    if (mpz_sizeinbase(x.digits(), 2) > 64) return std::nullopt;
    return std::uint64_t(mpz_getlimbn(x.digits(), 0));
}

std::uint64_t operand_bit_length(const NumberOperand& x) {
    // mpz_sizeinbase answers 1 for zero, hence the separate case.
    return mpz_sgn(x.digits()) == 0 ? 0 : mpz_sizeinbase(x.digits(), 2);
}

std::uint64_t isqrt_u64(std::uint64_t n) {
    // Below 2^52 the correctly rounded root never reaches the next integer.
    if (n < (std::uint64_t(1) << 52)) return std::uint64_t(std::sqrt(double(n)));
    // Larger n may round on its way to double, so the root can be one off and the loops correct
    // it. For n = 2^64 - 1 the estimate is 2^32, and one step down gives 2^32 - 1. Dividing n by r
    // avoids the overflow that r * r could have.
    auto r = std::uint64_t(std::sqrt(double(n)));
    while (r > 0 && (r > n / r)) --r;
    while ((r + 1) <= n / (r + 1)) ++r;
    return r;
}

// Rounds the non-negative integer q * 2^-shift (q > 0, `inexact` when bits below q were lost) to
// the nearest double, half to even; nothing on overflow.
std::optional<double> round_scaled(mpz_srcptr q, std::int64_t shift, bool inexact) {
    const auto qbits = std::int64_t(mpz_sizeinbase(q, 2));
    // For q = 6 and shift = 1 the value is 3: three bits minus one minus one gives top = 1, and
    // 2^1 is its leading bit.
    const std::int64_t top = qbits - 1 - shift;  // exponent of the leading bit
    if (top > 1023) return std::nullopt;
    // Bits of precision the result keeps: 53, fewer for subnormal results.
    const std::int64_t precision = top >= -1022 ? 53 : 53 - (-1022 - top);
    // The number of low bits of q to round away. At top = -1074, the smallest subnormal, the
    // precision is a single bit.
    const std::int64_t drop = qbits - precision;
    if (drop <= 0) {
        // Exact: q fits the precision (only when nothing was lost).
        const double m = mpz_get_d(q);
        return std::ldexp(m, int(-shift));
    }
    mpz_t mant;
    mpz_init(mant);
    mpz_tdiv_q_2exp(mant, q, std::uint64_t(drop));
    // `half` is the first dropped bit, and `below` tells whether anything nonzero lies under it.
    // For q = 2^53 + 1 with shift 0, one bit is dropped: half is set, below is not, and the even
    // mantissa 2^52 stays. For 2^53 + 3 the mantissa is odd and goes up, giving 2^53 + 4.
    const bool half = mpz_tstbit(q, std::uint64_t(drop - 1)) != 0;
    const bool below = inexact || (drop >= 2 && mpz_scan1(q, 0) < std::uint64_t(drop - 1));
    if (half && (below || mpz_odd_p(mant))) mpz_add_ui(mant, mant, 1);
    const double m = mpz_get_d(mant);  // at most 54 bits, exact
    mpz_clear(mant);
    const double r = std::ldexp(m, int(drop - shift));
    // Rounding up can carry into 2^1024 although the check of `top` passed.
    if (std::isinf(r)) return std::nullopt;
    return r;
}

NumberResult float_power(double base, double exponent) {
    if (base == 0 && std::isfinite(exponent) && exponent < 0) return fail(zero_negative_power());
    // A negative base with a fractional exponent has a complex result: the power of -base, turned
    // by exponent * pi. For -8 and 1/3 the length is 2 and the angle pi/3, about 1 + 1.732j.
    if (base < 0 && std::isfinite(base) && std::isfinite(exponent) && exponent != std::floor(exponent)) {
        const double r = std::pow(-base, exponent);
        const double t = exponent * std::numbers::pi;
        return NumberValue::of_complex(r * std::cos(t), r * std::sin(t));
    }
    const double r = std::pow(base, exponent);
    // Infinity counts as overflow only when both inputs were finite; an infinite operand may
    // properly give an infinite result.
    if (std::isinf(r) && std::isfinite(base) && std::isfinite(exponent))
        return fail(PyError::overflow_error("(34, 'Numerical result out of range')"));
    return NumberValue::of_float(r);
}

NumberResult float_binary(const NumberOperand& lhs, const NumberOperand& rhs, BinaryOp op) {
    // These operators are turned down before any conversion, so a huge int beside a float yields
    // "not handled" here and not an overflow error.
    switch (op) {
        case BinaryOp::MatrixMultiply:
        case BinaryOp::LeftShift:
        case BinaryOp::RightShift:
        case BinaryOp::BitwiseAnd:
        case BinaryOp::BitwiseXor:
        case BinaryOp::BitwiseOr: return NumberValue::not_handled();
        default: break;
    }
    // Despite the name, this also takes floats and passes them through. An int beyond the range of
    // a double fails here, the left operand first.
    auto a = py_int_to_double(lhs);
    if (!a) return fail(std::move(a.error()));
    auto b = py_int_to_double(rhs);
    if (!b) return fail(std::move(b.error()));
    const double x = *a, y = *b;
    switch (op) {
        case BinaryOp::Add: return NumberValue::of_float(x + y);
        case BinaryOp::Subtract: return NumberValue::of_float(x - y);
        case BinaryOp::Multiply: return NumberValue::of_float(x * y);
        case BinaryOp::Divide:
            if (y == 0) return fail(division_by_zero());
            return NumberValue::of_float(x / y);
        case BinaryOp::FloorDivide:
            if (y == 0) return fail(division_by_zero());
            return NumberValue::of_float(py_float_divmod(x, y).quotient);
        case BinaryOp::Remainder:
            if (y == 0) return fail(division_by_zero());
            return NumberValue::of_float(py_float_divmod(x, y).remainder);
        case BinaryOp::Power: return float_power(x, y);
        default: break;
    }
    panic("number kernel: operator reached the float path twice");
}

NumberResult int_shift(NumberCharges& charges, const NumberOperand& lhs, const NumberOperand& rhs, BinaryOp op) {
    if (operand_sign(rhs) < 0) return fail(PyError::value_error("negative shift count"));
    std::uint64_t count;
    if (rhs.kind == NumberOperand::Big) {
        auto c = operand_magnitude_u64(rhs);
        if (!c) return fail(PyError::resource("shift count is too large"));
        count = *c;
    } else {
        count = std::uint64_t(rhs.small);
    }
    // A left shift adds count / 64 words: 1 << 640 is charged as 11. The saturating sum keeps a
    // huge count from wrapping round to a small charge.
    const std::uint64_t words = sat_add(operand_words(lhs), op == BinaryOp::LeftShift ? count / 64 : 0);
    if (auto r = charges.charge_work(words); !r) return fail(std::move(r.error()));
    if (auto r = charges.charge_memory(sat_mul(words, 8)); !r) return fail(std::move(r.error()));
    if (lhs.kind == NumberOperand::Small) {
        const std::int64_t a = lhs.small;
        // Shifting a 64-bit value by 64 or more is undefined in C++. From 63 on only the sign is
        // left, so the answer is -1 or 0.
        if (op == BinaryOp::RightShift) return NumberValue::of_small(count >= 63 ? (a < 0 ? -1 : 0) : a >> count);
        if (a == 0) return NumberValue::of_small(0);
        if (count < 63) {
            // Shifts as unsigned, then back, to see whether bits were lost. 3 << 62 becomes -2^62,
            // which shifts back to -1 and not 3, so GMP takes over.
            const std::int64_t shifted = std::int64_t(std::uint64_t(a) << count);
            if ((shifted >> count) == a) return NumberValue::of_small(shifted);
        }
    }
    const IntArg a(lhs);
    tw::BigInt r;
    // The right shift rounds down, as `>>` does on a Small: -5 >> 1 is -3.
    if (op == BinaryOp::LeftShift) mpz_mul_2exp(r.raw(), a.get(), count);
    else mpz_fdiv_q_2exp(r.raw(), a.get(), count);
    return NumberValue::of_integer(std::move(r));
}

NumberResult int_power(NumberCharges& charges, const NumberOperand& lhs, const NumberOperand& rhs) {
    // A negative exponent gives a float even for two ints: 2 ** -1 is 0.5.
    if (operand_sign(rhs) < 0) {
        auto base = py_int_to_double(lhs);
        if (!base) return fail(std::move(base.error()));
        auto exponent = py_int_to_double(rhs);
        if (!exponent) return fail(std::move(exponent.error()));
        if (*base == 0) return fail(zero_negative_power());
        return NumberValue::of_float(std::pow(*base, *exponent));
    }
    std::uint64_t exponent;
    if (rhs.kind == NumberOperand::Big) {
        auto e = operand_magnitude_u64(rhs);
        // An exponent beyond 64 bits becomes the largest word, which the limit below refuses.
        exponent = e ? *e : std::numeric_limits<std::uint64_t>::max();
    } else {
        exponent = std::uint64_t(rhs.small);
    }
    if (exponent > std::numeric_limits<std::uint32_t>::max())
        return fail(PyError::resource("power exponent is too large"));
    std::uint64_t base_bits;
    if (lhs.kind == NumberOperand::Big) base_bits = operand_bit_length(lhs);
    else base_bits = lhs.small == 0 ? 0 : 64 - std::countl_zero(lhs.small < 0 ? 0 - std::uint64_t(lhs.small)
                                                                            : std::uint64_t(lhs.small));
    std::uint64_t bits;
    // An upper bound for the length of the result: 3 ** 5 gives 2 * 5 = 10 bits, while 243 needs
    // 8.
    if (__builtin_mul_overflow(base_bits, exponent, &bits)) return fail(PyError::resource("power result is too large"));
    const std::uint64_t r = std::max<std::uint64_t>((bits + 63) / 64, 1);
    // The power is priced as one product of two numbers of the result's size, before anything is
    // allocated.
    if (auto c = charges.charge_work(py_int_mul_cost(r, r)); !c) return fail(std::move(c.error()));
    if (auto c = charges.charge_memory(sat_mul(r, 8)); !c) return fail(std::move(c.error()));
    // A result that surely fits 62 bits is multiplied out without GMP.
    if (lhs.kind == NumberOperand::Small && bits <= 62) {
        std::int64_t out = 1;
        // Zero has no bits, so `bits` is 0 for every exponent up to the limit. Answering here
        // avoids a loop of up to 2^32 - 1 steps. 0 ** 0 is 1.
        if (lhs.small == 0) return NumberValue::of_small(exponent == 0 ? 1 : 0);
        for (std::uint64_t i = 0; i < exponent; ++i) out *= lhs.small;
        return NumberValue::of_small(out);
    }
    const IntArg base(lhs);
    tw::BigInt out;
    mpz_pow_ui(out.raw(), base.get(), exponent);
    return NumberValue::of_integer(std::move(out));
}

constexpr std::int64_t kExactDouble = std::int64_t(1) << 53;

NumberResult int_true_divide(const NumberOperand& lhs, const NumberOperand& rhs) {
    if (operand_sign(rhs) == 0) return fail(division_by_zero());
    // Up to 2^53 in magnitude both integers are exact doubles, so the division is the only
    // rounding. Larger ones could round in the conversion and again in the division.
    if (lhs.kind == NumberOperand::Small && rhs.kind == NumberOperand::Small && lhs.small >= -kExactDouble &&
        lhs.small <= kExactDouble && rhs.small >= -kExactDouble && rhs.small <= kExactDouble)
        return NumberValue::of_float(double(lhs.small) / double(rhs.small));
    mpz_t a, b;
    mpz_init(a);
    mpz_init(b);
    set_operand(a, lhs);
    set_operand(b, rhs);
    auto q = bigint_true_divide(a, b);
    mpz_clear(a);
    mpz_clear(b);
    if (!q) return fail(PyError::overflow_error("integer division result too large for a float"));
    return NumberValue::of_float(*q);
}

}  // namespace

// Keeps one form per value among the results: whatever fits a signed 64-bit word is a Small. 2^63
// stays Big.
NumberValue NumberValue::of_integer(tw::BigInt&& v) {
    // One limb within the signed range is a Small.
    if (const std::size_t limbs = mpz_size(v.raw()); limbs <= 1) {
        const std::uint64_t magnitude = limbs ? mpz_getlimbn(v.raw(), 0) : 0;
        const bool negative = mpz_sgn(v.raw()) < 0;
        if (magnitude < (std::uint64_t(1) << 63)) return of_small(negative ? -std::int64_t(magnitude) : std::int64_t(magnitude));
        // -2^63 fits although +2^63 does not, so the line above misses it and it needs its own
        // test.
        if (negative && magnitude == (std::uint64_t(1) << 63)) return of_small(kMin64);
    }
    NumberValue out;
    out.kind = Big;
    out.big = std::move(v);
    return out;
}

PyError int_too_large_for_float() { return PyError::overflow_error("int too large to convert to float"); }

// An empty answer is no error. It means overflow, a zero divisor or an operator not covered here,
// and py_number_binary_op then goes on to its general path, which reports a zero divisor.
std::optional<std::int64_t> py_int_small_binary_op(BinaryOp op, std::int64_t a, std::int64_t b) {
    std::int64_t r;
    switch (op) {
        case BinaryOp::Add:
            if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
            return r;
        case BinaryOp::Subtract:
            if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
            return r;
        case BinaryOp::Multiply:
            if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
            return r;
        case BinaryOp::FloorDivide: {
            // -2^63 divided by -1 is 2^63, which does not fit; in C++ that division is undefined.
            if (b == 0 || (a == kMin64 && b == -1)) return std::nullopt;
            std::int64_t q = a / b;
            const std::int64_t m = a % b;
            // C++ rounds toward zero and Python rounds down. -7 // 2 first gives -3 with remainder
            // -1; the signs differ, so the quotient becomes -4.
            if (m != 0 && ((m < 0) != (b < 0))) --q;
            return q;
        }
        case BinaryOp::Remainder: {
            if (b == 0) return std::nullopt;
            // The remainder is always 0, but C++ leaves kMin64 % -1 undefined.
            if (b == -1) return 0;
            std::int64_t m = a % b;
            // Gives the remainder the sign of the divisor: -7 % 2 is -1 at first, then 1.
            if (m != 0 && ((m < 0) != (b < 0))) m += b;
            return m;
        }
        case BinaryOp::BitwiseAnd: return a & b;
        case BinaryOp::BitwiseXor: return a ^ b;
        case BinaryOp::BitwiseOr: return a | b;
        default: return std::nullopt;
    }
}

// On two bools these three operators yield a bool in Python. Any other operator gets an empty
// answer.
std::optional<bool> py_bool_bitwise(BinaryOp op, bool a, bool b) {
    switch (op) {
        case BinaryOp::BitwiseAnd: return a && b;
        case BinaryOp::BitwiseXor: return a != b;
        case BinaryOp::BitwiseOr: return a || b;
        default: return std::nullopt;
    }
}

// An empty answer comes back before anything is charged, so the caller can take the general path
// without paying twice. A refused charge is an error instead.
PyResult<std::optional<std::int64_t>> py_int_small_shift_or_power(NumberCharges& charges, BinaryOp op, std::int64_t a,
                                                                  std::int64_t b) {
    using Answer = std::optional<std::int64_t>;
    if (b < 0) return Answer();
    if (op == BinaryOp::Power) {
        // Zero has no leading bit, so the bit estimate below would not limit the loop.
        if (a == 0) return Answer();
        const std::uint64_t magnitude = a < 0 ? 0 - std::uint64_t(a) : std::uint64_t(a);
        const std::uint64_t base_bits = std::uint64_t(64 - std::countl_zero(magnitude));
        std::uint64_t bits;
        // With at most 62 bits no product in the loop can overflow. 3 ** 31 is estimated at 62
        // bits and passes, 3 ** 32 at 64 and is left to the caller.
        if (__builtin_mul_overflow(base_bits, std::uint64_t(b), &bits) || bits > 62) return Answer();
        // The charges of int_power for a result of one word.
        if (auto c = charges.charge_work(py_int_mul_cost(1, 1)); !c) return fail(std::move(c.error()));
        if (auto c = charges.charge_memory(8); !c) return fail(std::move(c.error()));
        std::int64_t out = 1;
        for (std::int64_t i = 0; i < b; ++i) out *= a;
        return Answer(out);
    }
    const auto count = std::uint64_t(b);
    std::int64_t out;
    if (op == BinaryOp::RightShift) {
        out = count >= 63 ? (a < 0 ? -1 : 0) : a >> count;
    } else if (op == BinaryOp::LeftShift) {
        // Zero stays zero for any count. Otherwise shifting back must return `a`, which shows that
        // neither a bit nor the sign was lost.
        if (a == 0) out = 0;
        else if (count < 63 && (std::int64_t(std::uint64_t(a) << count) >> count) == a) out = std::int64_t(std::uint64_t(a) << count);
        else return Answer();
    } else {
        return Answer();
    }
    // The charges of int_shift.
    const std::uint64_t words = sat_add(1, op == BinaryOp::LeftShift ? count / 64 : 0);
    // The count matters even when `a` is zero: 0 << 640 pays for 11 words, the same as in
    // int_shift.
    if (auto r = charges.charge_work(words); !r) return fail(std::move(r.error()));
    if (auto r = charges.charge_memory(sat_mul(words, 8)); !r) return fail(std::move(r.error()));
    return Answer(out);
}

double py_fmod(double a, double b) {
    const double q = a / b;
    if (q == 0) return a;  // |a| < |b|, or a is a zero, or b is infinite
    // Below 2^52 the whole quotient and its neighbour are exact doubles, which the correction
    // below relies on.
    if (!(std::fabs(q) < 0x1p52)) return std::fmod(a, b);  // also NaN and infinite quotients
    double n = std::trunc(q);
    double r = std::fma(-n, b, a);
    // The rounded quotient can be one too large, and then the remainder has the wrong sign. For
    // 1.0 and 0.1 the quotient rounds to 10 and the remainder comes out slightly negative; with 9
    // it is 0.09999999999999995.
    if (r != 0 && (r < 0) != (a < 0)) {
        n -= std::copysign(1.0, q);
        r = std::fma(-n, b, a);
    }
    // A zero remainder takes the sign of `a`, as std::fmod does.
    return r == 0 ? std::copysign(0.0, a) : r;
}

void py_int_big_word(mpz_ptr out, BinaryOp op, mpz_srcptr big, std::int64_t word, bool word_left) {
    // Takes only addition, subtraction and multiplication. GMP's add and subtract forms want an
    // unsigned word, so the sign goes into the choice between them; the unsigned negation also
    // covers -2^63.
    const unsigned long magnitude = word < 0 ? 0 - static_cast<unsigned long>(word) : static_cast<unsigned long>(word);
    if (op == BinaryOp::Multiply) {
        mpz_mul_si(out, big, long(word));
    } else if (op == BinaryOp::Add || !word_left) {
        // big + word, word + big and big - word: big plus or minus the magnitude.
        const bool plus = (op == BinaryOp::Add) == (word >= 0);
        // Subtracting -5 adds 5: `op` is not Add and `word` is negative, so the two tests agree
        // and `plus` is true.
        if (plus) mpz_add_ui(out, big, magnitude);
        else mpz_sub_ui(out, big, magnitude);
    } else {
        // word - big = -(big - word).
        if (word >= 0) mpz_sub_ui(out, big, magnitude);
        else mpz_add_ui(out, big, magnitude);
        // 3 - big is computed as big - 3 and then negated.
        mpz_neg(out, out);
    }
}

std::uint64_t py_int_binary_work(BinaryOp op, std::uint64_t a, std::uint64_t b) {
    // Reading both operands is the base price. A division adds the words of the quotient times
    // those of the divisor: 5 words by 2 cost 7 + 4 * 2 = 15.
    std::uint64_t work = sat_add(a, b);
    if (op == BinaryOp::Multiply) work = sat_add(work, py_int_mul_cost(a, b));
    else if (op == BinaryOp::FloorDivide || op == BinaryOp::Remainder)
        work = sat_add(work, sat_mul(sat_add(a > b ? a - b : 0, 1), b));
    return work;
}

NumberResult py_number_binary_op(NumberCharges& charges, const NumberOperand& lhs, const NumberOperand& rhs, BinaryOp op) {
    // Comes first because the integer routines below accept no float operand.
    if (lhs.kind == NumberOperand::Float || rhs.kind == NumberOperand::Float)
        return float_binary(lhs, rhs, op);
    switch (op) {
        case BinaryOp::LeftShift:
        case BinaryOp::RightShift: return int_shift(charges, lhs, rhs, op);
        case BinaryOp::Power: return int_power(charges, lhs, rhs);
        case BinaryOp::Divide: return int_true_divide(lhs, rhs);
        default: break;
    }
    // A result that fits 64 bits is returned without any charge.
    if (lhs.kind == NumberOperand::Small && rhs.kind == NumberOperand::Small)
        if (auto r = py_int_small_binary_op(op, lhs.small, rhs.small)) return NumberValue::of_small(*r);
    const std::uint64_t work = py_int_binary_work(op, operand_words(lhs), operand_words(rhs));
    if (auto r = charges.charge_work(work); !r) return fail(std::move(r.error()));
    if (op == BinaryOp::MatrixMultiply) return NumberValue::not_handled();
    // Two Smalls with a zero divisor also end up here, since the 64-bit attempt leaves them
    // unanswered. GMP must not be given a zero divisor.
    if ((op == BinaryOp::FloorDivide || op == BinaryOp::Remainder) && operand_sign(rhs) == 0)
        return fail(division_by_zero());
    // A remainder by a divisor of one word is a word: no GMP result is made.
    if (op == BinaryOp::Remainder && rhs.kind == NumberOperand::Small && rhs.small != kMin64) {
        const IntArg x(lhs);
        const std::int64_t d = rhs.small;
        const auto m = std::int64_t(mpz_fdiv_ui(x.get(), static_cast<unsigned long>(d < 0 ? -d : d)));
        // mpz_fdiv_ui gives a remainder from 0 to |d| - 1, while Python wants the sign of the
        // divisor. For 7 % -3 it gives 1, and 1 - 3 = -2.
        return NumberValue::of_small(d < 0 && m != 0 ? m + d : m);
    }
    // A big integer and a word: GMP's word forms of +, - and *.
    if ((op == BinaryOp::Add || op == BinaryOp::Subtract || op == BinaryOp::Multiply) &&
        (lhs.kind == NumberOperand::Small) != (rhs.kind == NumberOperand::Small)) {
        const bool small_left = lhs.kind == NumberOperand::Small;
        tw::BigInt r;
        py_int_big_word(r.raw(), op, small_left ? rhs.digits() : lhs.digits(), small_left ? lhs.small : rhs.small,
                        small_left);
        return NumberValue::of_integer(std::move(r));
    }
    // Two Smalls get this far when their result does not fit, such as 2^62 + 2^62. IntArg lets
    // them share the code of the Big operands.
    const IntArg x(lhs), y(rhs);
    tw::BigInt r;
    switch (op) {
        case BinaryOp::Add: mpz_add(r.raw(), x.get(), y.get()); break;
        case BinaryOp::Subtract: mpz_sub(r.raw(), x.get(), y.get()); break;
        case BinaryOp::Multiply: mpz_mul(r.raw(), x.get(), y.get()); break;
        // The fdiv forms round down, which agrees with the corrected 64-bit results above.
        case BinaryOp::FloorDivide: mpz_fdiv_q(r.raw(), x.get(), y.get()); break;
        case BinaryOp::Remainder: mpz_fdiv_r(r.raw(), x.get(), y.get()); break;
        // GMP treats negative numbers as two's complement of unlimited length in the bitwise
        // operations, as Python does.
        case BinaryOp::BitwiseAnd: mpz_and(r.raw(), x.get(), y.get()); break;
        case BinaryOp::BitwiseXor: mpz_xor(r.raw(), x.get(), y.get()); break;
        case BinaryOp::BitwiseOr: mpz_ior(r.raw(), x.get(), y.get()); break;
        default: panic("number kernel: integer operator answered twice");
    }
    return NumberValue::of_integer(std::move(r));
}

NumberResult py_int_unary_op(NumberCharges& charges, NumberOperand x, UnaryOp op) {
    switch (x.kind) {
        case NumberOperand::Float:
            switch (op) {
                case UnaryOp::Positive: return NumberValue::of_float(x.real);
                case UnaryOp::Negative: return NumberValue::of_float(-x.real);
                case UnaryOp::Invert: return NumberValue::not_handled();
                case UnaryOp::Absolute: return NumberValue::of_float(std::fabs(x.real));
            }
            break;
        case NumberOperand::Small:
            switch (op) {
                case UnaryOp::Positive: return NumberValue::of_small(x.small);
                case UnaryOp::Invert: return NumberValue::of_small(~x.small);
                case UnaryOp::Negative:
                case UnaryOp::Absolute:
                    // 2^63 has no signed 64-bit form, so here the result becomes Big.
                    if (x.small == kMin64) return NumberValue::of_integer(tw::BigInt::from_u64(std::uint64_t(1) << 63));
                    if (op == UnaryOp::Negative || x.small < 0) return NumberValue::of_small(-x.small);
                    return NumberValue::of_small(x.small);
            }
            break;
        case NumberOperand::Big: {
            if (auto r = charges.charge_work(py_int_word_count(x.digits())); !r) return fail(std::move(r.error()));
            tw::BigInt r;
            switch (op) {
                // Passes on the operand's own integer where it has one, instead of copying it.
                case UnaryOp::Positive: return NumberValue::of_integer(to_big(std::move(x)));
                case UnaryOp::Negative: mpz_neg(r.raw(), x.digits()); break;
                // mpz_com computes -x - 1, which equals ~x on a Small.
                case UnaryOp::Invert: mpz_com(r.raw(), x.digits()); break;
                case UnaryOp::Absolute: mpz_abs(r.raw(), x.digits()); break;
            }
            return NumberValue::of_integer(std::move(r));
        }
    }
    panic("number kernel: unknown unary operator");
}

std::optional<double> bigint_to_double(mpz_srcptr v) {
    const int sign = mpz_sgn(v);
    if (sign == 0) return 0.0;
    // mpz_get_d cuts off surplus bits instead of rounding, so it is used directly only where all
    // bits fit.
    if (mpz_sizeinbase(v, 2) <= 53) return mpz_get_d(v);
    mpz_t mag;
    mpz_init(mag);
    // round_scaled expects a positive number. Rounding half to even is symmetric, so the sign can
    // be put back afterwards.
    mpz_abs(mag, v);
    auto r = round_scaled(mag, 0, false);
    mpz_clear(mag);
    if (!r) return std::nullopt;
    return sign < 0 ? -*r : *r;
}

std::optional<double> bigint_true_divide(mpz_srcptr a, mpz_srcptr b) {
    expect(mpz_sgn(b) != 0, "bigint_true_divide: zero divisor");
    const bool negative = (mpz_sgn(a) < 0) != (mpz_sgn(b) < 0);
    // Zero over a negative number is -0.0, the same as on the direct path for small operands.
    if (mpz_sgn(a) == 0) return negative ? -0.0 : 0.0;
    mpz_t x, y, q, r;
    mpz_inits(x, y, q, r, nullptr);
    mpz_abs(x, a);
    mpz_abs(y, b);
    // Scale so that the quotient has at least 55 bits: q = floor(x * 2^shift / y).
    const auto na = std::int64_t(mpz_sizeinbase(x, 2)), nb = std::int64_t(mpz_sizeinbase(y, 2));
    // 53 bits to keep, one to decide the half and one more below it. For 1 / 3 the lengths are 1
    // and 2, shift is 56, and floor(2^56 / 3) has exactly 55 bits.
    const std::int64_t shift = 55 - (na - nb);
    if (shift >= 0) mpz_mul_2exp(x, x, std::uint64_t(shift));
    else mpz_mul_2exp(y, y, std::uint64_t(-shift));
    mpz_tdiv_qr(q, r, x, y);
    // A remainder means the true quotient lies above q, so an apparent tie must round up.
    auto out = round_scaled(q, shift, mpz_sgn(r) != 0);
    mpz_clears(x, y, q, r, nullptr);
    if (!out) return std::nullopt;
    return negative ? -*out : *out;
}

PyResult<double> py_int_to_double(const NumberOperand& x) {
    switch (x.kind) {
        case NumberOperand::Float: return x.real;
        case NumberOperand::Small: return double(x.small);
        case NumberOperand::Big: {
            auto d = bigint_to_double(x.digits());
            if (!d) return fail(int_too_large_for_float());
            return *d;
        }
    }
    return 0.0;
}

std::uint64_t py_int_word_count(mpz_srcptr v) {
    // GMP keeps no leading zero limbs: the limb count is the word count of the bits.
    static_assert(sizeof(mp_limb_t) == sizeof(std::uint64_t));
    // Zero has no limbs but counts as one word, so charges based on this are never zero.
    return std::max<std::uint64_t>(mpz_size(v), 1);
}

std::uint64_t py_int_mul_cost(std::uint64_t m, std::uint64_t n) {
    const std::uint64_t shorter = std::min(m, n);
    if (shorter <= 1) return std::max(m, n) * shorter;  // the square root of 0 or 1 is itself
    // Longer length times the root of the shorter: 16 words by 9 cost 16 * 3 = 48.
    return sat_mul(std::max(m, n), isqrt_u64(shorter));
}

std::uint64_t py_int_decimal_digits_bound(std::uint64_t bits) {
    std::uint64_t product;
    // 0.30103 lies just above log10(2), so the bound is never too low: 64 bits give 19 + 1 = 20
    // digits. On overflow the result is the formula's value at a product of 2^64.
    if (__builtin_mul_overflow(bits, std::uint64_t(30103), &product)) return 184467440737096ULL;
    return product / 100000 + 1;
}

NumberResult py_int_pow_mod(NumberCharges& charges, NumberOperand base, NumberOperand exponent,
                            NumberOperand modulus) {
    if (!base.is_integer() || !exponent.is_integer() || !modulus.is_integer()) return NumberValue::not_handled();
    if (operand_sign(modulus) == 0) return fail(PyError::value_error("pow() 3rd argument cannot be 0"));
    const std::uint64_t m = operand_words(modulus);
    // A Small exponent is charged as 64 bits whatever its value.
    std::uint64_t exponent_bits = 64;
    if (exponent.kind == NumberOperand::Big) exponent_bits = operand_bit_length(exponent);
    // Each exponent bit is priced as two products of the modulus's size, a squaring and a
    // multiplication.
    const std::uint64_t work =
        sat_add(sat_add(operand_words(base), m), sat_mul(exponent_bits, sat_mul(2, py_int_mul_cost(m, m))));
    if (auto r = charges.charge_work(work); !r) return fail(std::move(r.error()));
    tw::BigInt b = to_big(std::move(base)), e = to_big(std::move(exponent)), mod = to_big(std::move(modulus));
    tw::BigInt modulus_abs = mod.abs();
    tw::BigInt r;
    // A negative exponent raises the inverse of the base instead: pow(3, -1, 7) finds 5, since 3 *
    // 5 = 15 leaves 1.
    if (e.sign() < 0) {
        tw::BigInt inverse;
        if (mpz_invert(inverse.raw(), b.raw(), modulus_abs.raw()) == 0) {
            // Modulo 1 every number is 0, so a missing inverse is no error there.
            if (mpz_cmp_ui(modulus_abs.raw(), 1) == 0) return NumberValue::of_small(0);
            return fail(PyError::value_error("base is not invertible for the given modulus"));
        }
        mpz_neg(e.raw(), e.raw());
        mpz_powm(r.raw(), inverse.raw(), e.raw(), modulus_abs.raw());
    } else {
        mpz_powm(r.raw(), b.raw(), e.raw(), modulus_abs.raw());
    }
    // mpz_powm worked with the positive modulus, but Python's result takes the modulus's sign.
    // pow(2, 3, -5) gives 3, then 3 - 5 = -2; zero stays zero.
    if (mod.sign() < 0 && r.sign() != 0) mpz_add(r.raw(), r.raw(), mod.raw());
    return NumberValue::of_integer(std::move(r));
}

PyResult<tw::BigInt> py_float_to_bigint(double x) {
    if (std::isnan(x)) return fail(PyError::value_error("cannot convert float NaN to integer"));
    if (std::isinf(x)) return fail(PyError::overflow_error("cannot convert float infinity to integer"));
    tw::BigInt out;
    // Needs a finite x, hence the checks before it. The fraction is cut off toward zero: -2.7
    // gives -2.
    mpz_set_d(out.raw(), x);
    return out;
}

namespace {

// round(M * 2^E / 10^k) half to even, times 10^k, for the non-negative finite x = M * 2^E.
std::optional<double> round_to_power_of_ten(double x, std::uint64_t k) {
    int e = 0;
    const double m = std::frexp(x, &e);
    tw::BigInt numerator, denominator, q, r, pow10;
    // Scaling the fraction by 2^53 makes it an exact integer, and `e` is lowered to match.
    mpz_set_d(numerator.raw(), std::ldexp(m, 53));
    e -= 53;
    mpz_ui_pow_ui(pow10.raw(), 10, k);
    mpz_set(denominator.raw(), pow10.raw());
    if (e >= 0) mpz_mul_2exp(numerator.raw(), numerator.raw(), std::uint64_t(e));
    else mpz_mul_2exp(denominator.raw(), denominator.raw(), std::uint64_t(-e));
    mpz_fdiv_qr(q.raw(), r.raw(), numerator.raw(), denominator.raw());
    // Comparing twice the remainder with the divisor finds the half exactly. For 1250 and k = 2
    // the quotient is 12 and the remainder is half the divisor; 12 is even, so the result is 1200.
    mpz_mul_2exp(r.raw(), r.raw(), 1);
    const int c = mpz_cmp(r.raw(), denominator.raw());
    if (c > 0 || (c == 0 && mpz_odd_p(q.raw()))) mpz_add_ui(q.raw(), q.raw(), 1);
    mpz_mul(q.raw(), q.raw(), pow10.raw());
    return bigint_to_double(q.raw());
}

}  // namespace

NumberResult py_float_round(double x, std::optional<std::int64_t> ndigits) {
    if (!ndigits) {
        // In the default rounding mode ties go to even, so 2.5 gives 2. NaN and infinity become
        // errors in py_float_to_bigint.
        auto i = py_float_to_bigint(std::nearbyint(x));
        if (!i) return fail(std::move(i.error()));
        return NumberValue::of_integer(std::move(*i));
    }
    const std::int64_t n = *ndigits;
    // Beyond 323 places the change would be smaller than half the smallest gap between doubles, so
    // x reads back unchanged.
    if (x == 0 || !std::isfinite(x) || n > 323) return NumberValue::of_float(x);
    // Every finite double is less than half of 10^309, so the result is zero; multiplying by x
    // keeps its sign.
    if (n < -308) return NumberValue::of_float(0.0 * x);
    if (n >= 0) {
        // The exact decimal digits, as "%.*f" writes them, read back.
        char buffer[1100];
        // Rounds the exact binary value: 2.675 is stored slightly below that, so two places give
        // 2.67. One byte is held back for the terminator strtod needs.
        const auto written = std::to_chars(buffer, buffer + sizeof buffer - 1, x, std::chars_format::fixed, int(n));
        if (written.ec == std::errc()) {
            *written.ptr = '\0';
            return NumberValue::of_float(std::strtod(buffer, nullptr));
        }
        // Too long for the buffer: the value is kept (its digits end long before n).
        return NumberValue::of_float(x);
    }
    // Works on the magnitude; copysign then restores the sign, so -4.0 rounded to tens is -0.0.
    auto r = round_to_power_of_ten(std::fabs(x), std::uint64_t(-n));
    // Rounding up can leave the range: the largest double rounded to 308 zeros would be 2e308.
    if (!r) return fail(PyError::overflow_error("rounded value too large to represent"));
    return NumberValue::of_float(std::copysign(*r, x));
}

NumberResult py_int_round(NumberCharges& charges, NumberOperand x, std::int64_t ndigits) {
    if (!x.is_integer()) return NumberValue::not_handled();
    if (ndigits >= 0) {
        if (x.kind == NumberOperand::Small) return NumberValue::of_small(x.small);
        return NumberValue::of_integer(to_big(std::move(x)));
    }
    // Adding 1 before negating keeps the smallest 64-bit value from overflowing.
    const std::uint64_t k = std::uint64_t(-(ndigits + 1)) + 1;
    tw::BigInt v = to_big(std::move(x));
    // If k exceeds the digit bound, the number is below a tenth of 10^k and rounds to 0. This also
    // keeps a huge k from building an enormous power of ten.
    if (k > py_int_decimal_digits_bound(v.bit_length())) return NumberValue::of_small(0);
    const std::uint64_t words = py_int_word_count(v.raw());
    // k / 19 + 1 bounds the words of 10^k from above, because 10^19 fits in one word.
    if (auto r = charges.charge_work(sat_add(sat_mul(words, 3), sat_mul(k / 19 + 1, words))); !r)
        return fail(std::move(r.error()));
    tw::BigInt pow10, q, r;
    mpz_ui_pow_ui(pow10.raw(), 10, k);
    mpz_fdiv_qr(q.raw(), r.raw(), v.raw(), pow10.raw());
    mpz_mul_2exp(r.raw(), r.raw(), 1);
    const int c = mpz_cmp(r.raw(), pow10.raw());
    // The quotient was rounded down, so the remainder is never negative and one rule serves both
    // signs. For -15 and k = 1, q is -2 and r is 5, a tie; -2 is even, giving -20.
    if (c > 0 || (c == 0 && mpz_odd_p(q.raw()))) mpz_add_ui(q.raw(), q.raw(), 1);
    mpz_mul(q.raw(), q.raw(), pow10.raw());
    return NumberValue::of_integer(std::move(q));
}

}  // namespace tw::py

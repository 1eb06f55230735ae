// The `math` native module: 57 functions and 5 constants. The float functions share one
// evaluator keyed by the function's name; the integer functions compute exactly on integers of
// any size, charging their memory before they build a result and their work step by step.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "python/heap/heap.h"
#include "python/number/number.h"
#include "python/objects/descriptors.h"
#include "python/stdlib/native_rows.h"
#include "python/stdlib/native_steps.h"
#include "python/types/native_args.h"
#include "python/vm/call.h"
#include "python/vm/iteration.h"

namespace tw::py {

namespace {

// Stands in where a count does not fit 64 bits: a division cost that overflows in charge_division,
// and a step count too large for a word in nextafter.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// ---- argument conversions -----------------------------------------------------------------------

// A bool, an int or a float as a float; an instance through its `__float__`.
PyResult<double> math_float_arg(NativeRuntime& rt, Value v) {
    // The three plain kinds are answered first, without asking the runtime for a category. An int
    // beyond 2^53 is rounded to a nearby double here and raises nothing.
    if (v.is_float()) return v.as_float();
    if (v.is_int()) return double(v.as_int());
    if (v.is_bool()) return v.as_int() != 0 ? 1.0 : 0.0;
    auto cat = rt.value_category(v);
    if (!cat) return fail(std::move(cat.error()));
    // The answer of `__float__` replaces v and then passes through the same real-number check as
    // other values, so what it returns is checked too. An instance without the method reaches that
    // check unchanged.
    if (*cat == ValueCategory::Instance) {
        auto method = vm::special_method_optional(rt.context(), v, "__float__");
        if (!method) return fail(std::move(method.error()));
        if (*method) {
            auto r = rt.call(**method, {});
            if (!r) return fail(std::move(r.error()));
            v = *r;
        }
    }
    auto real = native_expect_real(rt, v);
    if (!real) return fail(std::move(real.error()));
    if (const auto* i = std::get_if<std::int64_t>(&*real)) return double(*i);
    if (const auto* d = std::get_if<double>(&*real)) return *d;
    // What is left is a big integer. It can exceed the range of a double, and then the conversion
    // yields nothing and the caller gets the int-too-large error instead of an infinity.
    auto d = bigint_to_double(std::get<tw::BigInt>(*real).raw());
    if (!d) return fail(int_too_large_for_float());
    return *d;
}

// An int or a bool as a big integer: TypeError "{}() only accepts integral values".
PyResult<BigInt> math_int_arg(NativeRuntime& rt, Value v, std::string_view short_name) {
    // A bool counts as 0 or 1. A float is refused even when it is whole, so 3.0 raises TypeError
    // just as 3.5 does.
    if (v.is_int() || v.is_bool()) return BigInt(v.as_int());
    if (v.is_float()) return fail(PyError::type_error(fmt::format("{}() only accepts integral values", short_name)));
    // The error from to_bigint is dropped and replaced by the common message, so the user sees the
    // same text for a float and for an unsuitable object.
    auto b = rt.to_bigint(v);
    if (!b) return fail(PyError::type_error(fmt::format("{}() only accepts integral values", short_name)));
    return std::move(*b);
}

// ---- sizes and charges ------------------------------------------------------------------------

std::uint64_t bits_of(mpz_srcptr z) { return mpz_sgn(z) == 0 ? 0 : mpz_sizeinbase(z, 2); }
// Rounds the bit length up to whole bytes: 9 bits give (9 + 7) / 8 = 2. The minimum of 1 makes
// zero cost a byte as well, so products built on this count do not vanish.
std::uint64_t byte_count(mpz_srcptr z) { return std::max<std::uint64_t>((bits_of(z) + 7) / 8, 1); }
// The same rounding in 64-bit words, where 65 bits give 2. The minimum of 1 keeps the cost in
// charge_division above zero.
std::uint64_t word_count(mpz_srcptr z) { return std::max<std::uint64_t>((bits_of(z) + 63) / 64, 1); }

// Work for one multiplication into the running result r: its length in words plus one. A 200-bit r
// costs 4 + 1 = 5, and a zero costs 1, so later steps of a long product cost more than early ones.
PyStatus charge_step(NativeRuntime& rt, mpz_srcptr r) { return rt.charge_work((bits_of(r) + 63) / 64 + 1); }

// Prices a long division as quotient words times divisor words. Ten words by four gives a quotient
// of 10 - 4 + 1 = 7 words and a cost of 28; a dividend shorter than the divisor still counts one
// quotient word.
PyStatus charge_division(NativeRuntime& rt, mpz_srcptr a, mpz_srcptr b) {
    const std::uint64_t wa = word_count(a), wb = word_count(b);
    const std::uint64_t q = (wa > wb ? wa - wb : 0) + 1;
    std::uint64_t cost;
    // A product that overflows is charged as the largest count. A wrapped value could be small and
    // would let a huge division through almost free.
    if (__builtin_mul_overflow(q, wb, &cost)) cost = kU64Max;
    return rt.charge_work(cost);
}

PyResult<Value> int_value(NativeRuntime& rt, BigInt v) { return rt.new_bigint(std::move(v)); }

// ---- the float evaluator ------------------------------------------------------------------------

enum class MathErrorKind : std::uint8_t { UnknownFunction, Arity, Domain, Range, ZeroDivision };

// The one place where a kind of failure is tied to a Python exception class. The return after the
// switch covers a value outside the enumerators, which the language permits for an enum.
PyError math_error(MathErrorKind kind, std::string message) {
    switch (kind) {
        case MathErrorKind::UnknownFunction: return PyError::runtime_error(std::move(message));
        case MathErrorKind::Arity: return PyError::type_error(std::move(message));
        case MathErrorKind::Domain: return PyError::value_error(std::move(message));
        case MathErrorKind::Range: return PyError::overflow_error(std::move(message));
        case MathErrorKind::ZeroDivision: return PyError::zero_division_error(std::move(message));
    }
    return PyError::runtime_error(std::move(message));
}

// The default text serves the functions that have no wording of their own; the trigonometric
// functions, log and sqrt pass a more specific one.
PyError domain(std::string_view message = "math domain error") {
    return math_error(MathErrorKind::Domain, std::string(message));
}
PyError range_error() { return math_error(MathErrorKind::Range, "math range error"); }

// The enumerator values are used as indexes into kFnNames, so both lists must keep the same order:
// sqrt is number 27 in each. An entry added or moved here must be added or moved there too.
enum class Fn : std::uint8_t {
    acosh, asinh, atanh, cosh, gamma, lgamma, sinh, tanh, acos, asin, atan, atan2, ceil, cos, degrees, exp, fabs,
    hypot, isfinite, isinf, isnan, log, log10, log2, pow, radians, sin, sqrt, tan, cbrt, copysign, erf, erfc, exp2,
    expm1, fmod, log1p, remainder, ulp,
};

// The names are read for error messages. Because the size is written out, a missing name would
// leave an empty string at the end instead of stopping the build.
constexpr std::array<std::string_view, 39> kFnNames{
    "acosh", "asinh", "atanh", "cosh", "gamma", "lgamma", "sinh", "tanh", "acos", "asin", "atan", "atan2", "ceil",
    "cos", "degrees", "exp", "fabs", "hypot", "isfinite", "isinf", "isnan", "log", "log10", "log2", "pow",
    "radians", "sin", "sqrt", "tan", "cbrt", "copysign", "erf", "erfc", "exp2", "expm1", "fmod", "log1p",
    "remainder", "ulp",
};

// 0 any count, 1 exactly one, 2 exactly two, 3 one or two.
std::uint8_t arity_of(Fn f) {
    switch (f) {
        case Fn::hypot: return 0;
        case Fn::atan2: case Fn::pow: case Fn::copysign: case Fn::fmod: case Fn::remainder: return 2;
        case Fn::log: return 3;
        // An enumerator that is not listed above counts as taking exactly one argument, so a new
        // function with another count needs its own case.
        default: return 1;
    }
}

// The finiteness test comes first because floor(inf) equals inf, which would otherwise pass as a
// whole number. A NaN is refused as well.
bool is_integral(double x) { return std::isfinite(x) && x == std::floor(x); }

// erf's series (|x| < 1.5) and continued fraction (|x| >= 1.5) values.
double erf_series(double x) {
    // Sums the Taylor series of erf. s is the running sum and t the term before its division by 2j
    // + 1; the factor 2/sqrt(pi) is applied once at the end.
    double s = x, t = x;
    const double x2 = x * x;
    for (int j = 1; j <= 99; ++j) {
        // Each turn multiplies t by -x^2 / j, which builds the power and the factorial together.
        // For x = 1, t goes 1, -1, 0.5 and the added terms are -1/3 and 0.5/5 = 0.1.
        t = t * -x2 / j;
        const double term = t / (2 * j + 1);
        s = s + term;
        // Stops once a term is too small, relative to the sum, to change it noticeably. With x = 0
        // both sides are zero and the loop ends on its first turn, which is why the comparison
        // includes equality.
        if (std::fabs(s) * 0x1p-52 >= std::fabs(term)) break;
    }
    return s * 1.1283791670955126;
}
// Gives erfc, not erf, for a positive a. The continued fraction is evaluated from its 80th level
// outwards, so c ends as the whole denominator; the result is exp(-a^2) / sqrt(pi) / c. For an
// infinite a this comes to 0.
double erf_fraction(double a) {
    double c = a;
    for (int j = 80; j >= 1; --j) c = a + (j / 2.0) / c;
    return std::exp(-a * a) / 1.7724538509055159 / c;
}

double ieee_remainder(double x, double y) {
    const double ay = std::fabs(y);
    // fmod gives the remainder with the sign of x and a size below |y|. The other candidate lies
    // one |y| away across zero, and the smaller of the two in size wins. For x = 5, y = 3, r is 2
    // and other is -1, so the result is -1.
    double r = std::fmod(x, ay);
    double other = r - std::copysign(ay, r);
    double result = r;
    if (std::fabs(other) < std::fabs(r)) {
        result = other;
    } else if (std::fabs(other) == std::fabs(r)) {
        // On a tie the quotient must be even. For x = 3, y = 2 the candidates are 1 and -1 and q =
        // (3 - 1) / 2 = 1 is odd, so other is taken, which goes with quotient 2. For x = 5, y = 2,
        // q is 2 and r stays.
        const double q = (x - r) / ay;
        if (std::fmod(q, 2.0) != 0) result = other;
    }
    // A zero result takes the sign of x, so the remainder of -4 by 2 is -0.0.
    if (result == 0) result = std::copysign(0.0, x);
    return result;
}

double ulp_of(double x) {
    const double a = std::fabs(x);
    // Infinity and NaN are returned as they are, without a sign. Going on with infinity would
    // compute inf - inf and give NaN.
    if (std::isnan(a) || std::isinf(a)) return a;
    // The next value above the largest double is infinity, so the subtraction below would give
    // infinity. The spacing just below the largest double, 2^971, is returned instead.
    if (a == std::numeric_limits<double>::max()) return 0x1p971;
    return std::nextafter(a, std::numeric_limits<double>::infinity()) - a;
}

// The computed value: a float, or a bool for the three tests. Ceil is handled by its own handler.
struct Outcome {
    double f = 0;
    // When this is set, it is the answer and f is ignored; both readers of an Outcome look at b
    // first.
    std::optional<bool> b;
};

// Does the arithmetic and the domain and range tests on plain doubles, with no runtime at hand, so
// it charges nothing and runs no Python code. The argument count must have been checked before: a
// missing argument is read as 0.0 and not reported.
PyResult<Outcome> compute(Fn fn, std::span<const double> a) {
    const double x = a.empty() ? 0.0 : a[0];
    const double y = a.size() > 1 ? a[1] : 0.0;
    auto ok = [](double v) -> PyResult<Outcome> { return Outcome{v, std::nullopt}; };
    // An infinite result is an overflow only if x was finite: cosh(1000) is a range error, while
    // cosh(inf) is simply inf.
    auto range_after = [&](double r) -> PyResult<Outcome> {
        if (std::isfinite(x) && std::isinf(r)) return fail(range_error());
        return Outcome{r, std::nullopt};
    };
    switch (fn) {
        case Fn::acosh:
            // A NaN fails this comparison, so it is not a domain error here and comes out of the
            // library call as NaN. The same holds for the tests of the form x <= 0 or x < 0
            // further down.
            if (x < 1) return fail(domain());
            return ok(std::acosh(x));
        case Fn::asinh: return ok(std::asinh(x));
        case Fn::atanh:
            if (std::fabs(x) >= 1) return fail(domain());
            // Uses atanh(x) = log((1 + x) / (1 - x)) / 2, written so that log1p gets the part
            // beyond 1. For x = 0.5 the inner value is 2 and the result is log(3) / 2, about
            // 0.549.
            return ok(0.5 * std::log1p(2 * x / (1 - x)));
        case Fn::cosh: return range_after(std::cosh(x));
        case Fn::sinh: return range_after(std::sinh(x));
        case Fn::tanh: return ok(std::tanh(x));
        case Fn::atan: return ok(std::atan(x));
        case Fn::cbrt: return ok(std::cbrt(x));
        case Fn::gamma:
            // The gamma function has poles at zero and the negative whole numbers. Negative
            // infinity needs its own test because is_integral is false for it.
            if (x == -std::numeric_limits<double>::infinity() || (is_integral(x) && x <= 0)) return fail(domain());
            return range_after(std::tgamma(x));
        case Fn::lgamma:
            if (is_integral(x) && x <= 0) return fail(domain());
            return range_after(std::lgamma(x));
        case Fn::acos:
        case Fn::asin:
            if (!(x >= -1 && x <= 1)) return fail(domain());
            return ok(fn == Fn::acos ? std::acos(x) : std::asin(x));
        case Fn::atan2: return ok(std::atan2(x, y));
        case Fn::cos:
        case Fn::sin:
        case Fn::tan:
            if (std::isinf(x)) return fail(domain("expected a finite input"));
            return ok(fn == Fn::cos ? std::cos(x) : fn == Fn::sin ? std::sin(x) : std::tan(x));
        case Fn::degrees: return ok(x * 57.29577951308232);
        case Fn::radians: return ok(x * 0.017453292519943295);
        case Fn::exp: {
            const double r = std::exp(x);
            if (x == std::numeric_limits<double>::infinity() || (std::isfinite(x) && std::isinf(r)))
                return fail(range_error());
            return ok(r);
        }
        case Fn::exp2: return range_after(std::exp2(x));
        case Fn::expm1: return range_after(std::expm1(x));
        case Fn::fabs: return ok(std::fabs(x));
        case Fn::hypot: {
            double r = 0.0;
            // Folds pairwise from 0.0, so no arguments give 0.0, one argument gives its absolute
            // value, and 3, 4 go 0 to 3 to 5. This is the case that reads the whole span instead
            // of x and y.
            for (double v : a) r = std::hypot(r, v);
            return ok(r);
        }
        case Fn::isfinite: return Outcome{0, std::isfinite(x)};
        case Fn::isinf: return Outcome{0, std::isinf(x)};
        case Fn::isnan: return Outcome{0, std::isnan(x)};
        case Fn::log:
            if (x <= 0) return fail(domain("expected a positive input"));
            if (a.size() == 2) {
                // log(1) is 0 and would be the divisor below, so base 1 gets the division error. x
                // has been tested already, so a bad x is reported first whatever the base is.
                if (y == 1) return fail(math_error(MathErrorKind::ZeroDivision, "float division by zero"));
                if (y <= 0) return fail(domain("expected a positive input"));
                return ok(std::log(x) / std::log(y));
            }
            return ok(std::log(x));
        case Fn::log10:
            if (x <= 0) return fail(domain());
            return ok(std::log10(x));
        case Fn::log2:
            if (x <= 0) return fail(domain());
            return ok(std::log2(x));
        case Fn::log1p:
            if (std::isnan(x)) return ok(x);
            if (x <= -1) return fail(domain());
            return ok(std::log1p(x));
        case Fn::pow: {
            if (x == 0 && y < 0) return fail(domain());
            const double r = std::pow(x, y);
            // A NaN that neither argument brought in means there is no real result, as for a
            // negative base with a fractional exponent.
            if (std::isnan(r) && !std::isnan(x) && !std::isnan(y)) return fail(domain());
            if (std::isfinite(x) && std::isfinite(y) && std::isinf(r)) return fail(range_error());
            return ok(r);
        }
        case Fn::sqrt:
            if (x < 0) return fail(domain("expected a nonnegative input"));
            return ok(std::sqrt(x));
        case Fn::copysign: return ok(std::copysign(x, y));
        case Fn::fmod:
            if (std::isnan(x) || std::isnan(y)) return ok(std::numeric_limits<double>::quiet_NaN());
            if (y == 0 || std::isinf(x)) return fail(domain());
            // With y infinite and x finite the remainder is x itself. The tests above must come
            // first: a NaN in either argument wins over the domain error.
            if (std::isinf(y)) return ok(x);
            return ok(std::fmod(x, y));
        case Fn::erf:
            if (std::isnan(x)) return ok(x);
            if (std::fabs(x) < 1.5) return ok(erf_series(x));
            // The fraction yields erfc, so erf is 1 minus it; a negative x is handled by erf(-x) =
            // -erf(x). At infinity the fraction is 0 and the results are exactly 1 and -1.
            return ok(x > 0 ? 1 - erf_fraction(x) : erf_fraction(-x) - 1);
        case Fn::erfc:
            if (std::isnan(x)) return ok(x);
            if (std::fabs(x) < 1.5) return ok(1 - erf_series(x));
            // For large positive x the fraction is returned directly. Computing 1 - erf(x) would
            // lose it all: erfc(10) is about 2e-45, far below the spacing of doubles near 1.
            return ok(x > 0 ? erf_fraction(x) : 2 - erf_fraction(-x));
        case Fn::remainder:
            if (std::isnan(x) || std::isnan(y)) return ok(std::numeric_limits<double>::quiet_NaN());
            if (std::isinf(x) || y == 0) return fail(domain());
            if (std::isinf(y)) return ok(x);
            return ok(ieee_remainder(x, y));
        case Fn::ulp: return ok(ulp_of(x));
        case Fn::ceil: break;
    }
    return ok(x);
}

// The converted arguments of an evaluator call: in place for up to four, else on the heap.
class FloatArgs {
public:
    // The heap is touched only for more than four arguments, so calls to functions of one or two
    // arguments allocate nothing here.
    explicit FloatArgs(std::size_t n) : n_(n) {
        if (n > inline_.size()) heap_.resize(n);
    }
    double& operator[](std::size_t i) { return n_ > inline_.size() ? heap_[i] : inline_[i]; }
    // The view points into this object, possibly into its inline array, so it must be taken after
    // the object has reached its final place; moving or destroying the object ends its use.
    std::span<const double> span() const {
        return n_ > inline_.size() ? std::span<const double>(heap_) : std::span<const double>(inline_.data(), n_);
    }
    std::size_t size() const { return n_; }

private:
    // Decides which of the two stores holds the arguments. Every access repeats the same test
    // against the inline size, so this must not change after construction.
    std::size_t n_;
    std::array<double, 4> inline_{};
    std::vector<double> heap_;
};

// Keywords, conversions, charge and arity of an evaluator call: the converted arguments.
PyResult<FloatArgs> evaluator_arguments(NativeRuntime& rt, const NativeCall& call, Fn fn) {
    const std::string_view name = kFnNames[std::size_t(fn)];
    if (!call.keywords.empty())
        return fail(PyError::type_error(fmt::format("math.{}() does not accept keyword arguments", name)));
    FloatArgs args(call.positional.size());
    for (std::size_t i = 0; i < call.positional.size(); ++i) {
        auto d = math_float_arg(rt, call.positional[i]);
        if (!d) return fail(std::move(d.error()));
        args[i] = *d;
    }
    // The conversions have run by now, so a bad argument is reported before a wrong count, and
    // `__float__` of a surplus argument is still called.
    if (auto c = rt.charge_work(args.size()); !c) return fail(std::move(c.error()));
    const std::uint8_t arity = arity_of(fn);
    const std::size_t n = args.size();
    const char* expected = nullptr;
    if (arity == 1 && n != 1) expected = "exactly 1";
    if (arity == 2 && n != 2) expected = "exactly 2";
    if (arity == 3 && (n < 1 || n > 2)) expected = "1 or 2";
    // hypot has arity 0, matches none of the tests above and so accepts any number of arguments,
    // including none.
    if (expected)
        return fail(math_error(MathErrorKind::Arity,
                               fmt::format("math.{}() takes {} arguments ({} given)", name, expected, n)));
    return args;
}

PyResult<Value> math_eval_float_function(NativeRuntime& rt, const NativeCall& call, Fn fn) {
    auto args = evaluator_arguments(rt, call, fn);
    if (!args) return fail(std::move(args.error()));
    auto r = compute(fn, args->span());
    if (!r) return fail(std::move(r.error()));
    // The optional is tested for presence, not truth: a false answer from isnan must still become
    // a bool and not fall through to the float 0.0.
    if (r->b) return Value::from_bool(*r->b);
    return Value::from_float(r->f);
}

// Each Fn gives a separate function with the signature the module table needs. Its address also
// identifies the function later, in math_float_of_one.
template <Fn F>
PyResult<Value> evaluator_row(NativeRuntime& rt, NativeCall call) {
    return math_eval_float_function(rt, call, F);
}

// ---- integer functions --------------------------------------------------------------------------

PyStatus check(const NativeCall& call, std::string_view name, std::size_t low, std::size_t high) {
    return expect_positional(call, name, low, high);
}

// Runs expr once, returns its error from the enclosing function, or declares var with the value
// moved out. It expands to several statements, so it cannot be the body of an if without braces,
// and var must be a fresh name in its scope.
#define MATH_TRY(var, expr)                                \
    auto var##_r = (expr);                                 \
    if (!var##_r) return fail(std::move(var##_r.error())); \
    auto var = std::move(*var##_r)
// The same for a status without a value. s_ lives inside the if, so the macro can be repeated
// within one scope.
#define MATH_DO(expr) \
    if (auto s_ = (expr); !s_) return fail(std::move(s_.error()))

PyResult<Value> comb(NativeRuntime& rt, NativeCall call) {
    MATH_DO(check(call, "math.comb", 2, 2));
    MATH_TRY(n, math_int_arg(rt, call.positional[0], "comb"));
    MATH_TRY(k, math_int_arg(rt, call.positional[1], "comb"));
    if (mpz_sgn(n.get()) < 0) return fail(PyError::value_error("n must be a non-negative integer"));
    if (mpz_sgn(k.get()) < 0) return fail(PyError::value_error("k must be a non-negative integer"));
    if (mpz_cmp(k.get(), n.get()) > 0) return Value::from_int(0);
    BigInt m;
    mpz_sub(m.get(), n.get(), k.get());
    // C(n, k) equals C(n, n - k), so m becomes the smaller of the two. comb(1000, 998) takes 2
    // turns instead of 998, and the length limit below applies to the smaller number.
    if (mpz_cmp(k.get(), m.get()) < 0) mpz_set(m.get(), k.get());
    if (mpz_cmp_ui(m.get(), 100000) > 0) return fail(PyError::resource("combination length is too large"));
    const std::uint64_t mm = mpz_get_ui(m.get());
    if (mm == 0) return Value::from_int(1);
    // The result is at most n^mm, so it fits in mm times the bytes of n. Charging this bound
    // before the loop refuses an oversized result before it is built.
    std::uint64_t mem;
    if (__builtin_mul_overflow(byte_count(n.get()), mm + 1, &mem))
        return fail(PyError::resource("combination result is too large"));
    MATH_DO(rt.charge_memory(mem));
    BigInt r(1), factor;
    for (std::uint64_t i = 1; i <= mm; ++i) {
        MATH_DO(charge_step(rt, r.get()));
        // After turn i, r is C(n - mm + i, i), a whole number, so the exact division is valid; it
        // must follow the multiplication. For comb(5, 2) the factors are 4 and 5: r goes 1 to 4 /
        // 1 = 4 to 20 / 2 = 10.
        mpz_sub_ui(factor.get(), n.get(), mm - i);
        mpz_mul(r.get(), r.get(), factor.get());
        mpz_divexact_ui(r.get(), r.get(), i);
    }
    return int_value(rt, std::move(r));
}

PyResult<Value> perm(NativeRuntime& rt, NativeCall call) {
    MATH_DO(check(call, "math.perm", 1, 2));
    MATH_TRY(n, math_int_arg(rt, call.positional[0], "perm"));
    // Without a second argument, or with None, k stays n and the result is n!.
    BigInt k = n;
    if (call.positional.size() == 2 && !call.positional[1].is_none()) {
        MATH_TRY(kk, math_int_arg(rt, call.positional[1], "perm"));
        k = kk;
    }
    // Both arguments are converted before their signs are looked at, so a wrong type in k is
    // reported ahead of a negative n.
    if (mpz_sgn(n.get()) < 0) return fail(PyError::value_error("n must be a non-negative integer"));
    if (mpz_sgn(k.get()) < 0) return fail(PyError::value_error("k must be a non-negative integer"));
    if (mpz_cmp(k.get(), n.get()) > 0) return Value::from_int(0);
    if (mpz_cmp_ui(k.get(), 100000) > 0) return fail(PyError::resource("permutation length is too large"));
    const std::uint64_t kk = mpz_get_ui(k.get());
    std::uint64_t mem;
    // A product of kk factors, none above n, fits in kk times the bytes of n, so this bound covers
    // the result.
    if (__builtin_mul_overflow(byte_count(n.get()), kk + 1, &mem))
        return fail(PyError::resource("permutation result is too large"));
    MATH_DO(rt.charge_memory(mem));
    BigInt r(1), factor;
    for (std::uint64_t i = 0; i < kk; ++i) {
        MATH_DO(charge_step(rt, r.get()));
        // The factors fall from n: perm(5, 2) is 5 * 4 = 20. With k = 0 the loop does not run and
        // the result is 1.
        mpz_sub_ui(factor.get(), n.get(), i);
        mpz_mul(r.get(), r.get(), factor.get());
    }
    return int_value(rt, std::move(r));
}

PyResult<Value> factorial(NativeRuntime& rt, NativeCall call) {
    MATH_DO(check(call, "math.factorial", 1, 1));
    MATH_TRY(n, math_int_arg(rt, call.positional[0], "factorial"));
    if (mpz_sgn(n.get()) < 0) return fail(PyError::value_error("factorial() not defined for negative values"));
    if (mpz_cmp_ui(n.get(), 100000) > 0) return fail(PyError::resource("factorial argument is too large"));
    const std::uint64_t nn = mpz_get_ui(n.get());
    // n! is at most n^n, which has no more than n times the decimal digits of n, and a decimal
    // digit needs less than a byte. For 10 this charges 10 * 2 = 20 bytes, ample for 3628800; at
    // the limit of 100000 it is 600000.
    const std::uint64_t digits = std::to_string(nn).size();
    std::uint64_t mem;
    if (__builtin_mul_overflow(nn, digits, &mem)) return fail(PyError::resource("factorial result is too large"));
    MATH_DO(rt.charge_memory(mem));
    BigInt r(1);
    for (std::uint64_t i = 2; i <= nn; ++i) {
        MATH_DO(charge_step(rt, r.get()));
        mpz_mul_ui(r.get(), r.get(), i);
    }
    return int_value(rt, std::move(r));
}

PyResult<Value> isqrt(NativeRuntime& rt, NativeCall call) {
    MATH_DO(check(call, "math.isqrt", 1, 1));
    MATH_TRY(n, math_int_arg(rt, call.positional[0], "isqrt"));
    // Zero must leave here. The iteration below would reach x = 0 and then divide by it.
    if (mpz_sgn(n.get()) == 0) return Value::from_int(0);
    if (mpz_sgn(n.get()) < 0) return fail(PyError::value_error("isqrt() argument must be nonnegative"));
    MATH_DO(rt.charge_memory(byte_count(n.get())));
    const std::uint64_t b = bits_of(n.get());
    BigInt x, y, q;
    // Newton's method has to start at or above the root. n is below 2^b, so 2 to the power b / 2,
    // rounded up, is high enough: n = 10 has 4 bits and starts at 4.
    mpz_setbit(x.get(), (b + 1) / 2);
    for (;;) {
        MATH_DO(charge_division(rt, n.get(), x.get()));
        mpz_fdiv_q(q.get(), n.get(), x.get());
        mpz_add(y.get(), x.get(), q.get());
        mpz_fdiv_q_2exp(y.get(), y.get(), 1);
        // From above, the estimates fall until they reach the root rounded down; the first one
        // that does not fall ends the loop and x is the answer. For n = 10, x = 4 gives y = (4 +
        // 2) / 2 = 3, then x = 3 gives y = 3 and the loop stops.
        if (mpz_cmp(y.get(), x.get()) >= 0) break;
        mpz_swap(x.get(), y.get());
    }
    return int_value(rt, std::move(x));
}

// Euclid's algorithm on non-negative integers, into a.
PyStatus gcd_of(NativeRuntime& rt, BigInt& a, BigInt b) {
    // One memory charge at the start is enough, since the remainders do not outgrow the operands.
    // Work is charged per division because the number of turns is not known beforehand.
    if (auto c = rt.charge_memory(std::max(byte_count(a.get()), byte_count(b.get()))); !c) return c;
    BigInt r;
    while (mpz_sgn(b.get()) != 0) {
        if (auto c = charge_division(rt, a.get(), b.get()); !c) return c;
        // The two swaps move b into a and the remainder into b. For 12 and 18 the pairs are (18,
        // 12), (12, 6), (6, 0). With a = 0, one turn moves b into a, which is how the first
        // argument of gcd gets in.
        mpz_tdiv_r(r.get(), a.get(), b.get());
        mpz_swap(a.get(), b.get());
        mpz_swap(b.get(), r.get());
    }
    mpz_abs(a.get(), a.get());
    return {};
}

// The byte_count of a machine word.
std::uint64_t word_byte_count(std::uint64_t u) { return u == 0 ? 1 : (64 - std::countl_zero(u) + 7) / 8; }

// gcd of ints that fit a machine word, without big integers: the general path's charges, made in
// the same order (every Euclid step of word-sized values is one division of one word). When the
// meter has room for all of them they are made at once: the same units and the same bytes held.
PyResult<Value> gcd_of_words(NativeRuntime& rt, const NativeArgs& args) {
    // The first pass computes the answer while only adding up the cost. If the meter lacks room,
    // that answer is dropped and the loop further down starts afresh with single charges, so a
    // limit is hit at the same point as on the general path.
    if (!args.empty()) {
        std::uint64_t g = 0, units = 0, bytes = 0;
        for (Value v : args) {
            const std::int64_t x = v.as_int();
            // The absolute value is formed in unsigned arithmetic, where the negation cannot
            // overflow.
            std::uint64_t b = x < 0 ? 0 - std::uint64_t(x) : std::uint64_t(x);
            const std::uint64_t held = std::max(word_byte_count(g), word_byte_count(b));
            // Must mirror the charges of the second loop, or the two routes would differ. held is
            // at most 8, so held / 64 adds nothing. For 12 and 18 the units are (1 + 1) + (1 + 3)
            // = 6 and the bytes 1 + 1 = 2.
            units += 1 + held / 64;
            bytes += held;
            while (b != 0) {
                ++units;
                const std::uint64_t r = g % b;
                g = b;
                b = r;
            }
        }
        if (rt.meter().has_room(units, bytes)) {
            // This pair of calls takes the place of the single charges below, and both must be
            // given the same byte count.
            rt.meter().charge_with_room(units, bytes);
            rt.heap().record_native_charge(bytes);
            return Value::from_int(std::int64_t(g));
        }
    }
    std::uint64_t g = 0;
    for (Value v : args) {
        MATH_DO(rt.charge_work(1));
        const std::int64_t x = v.as_int();
        std::uint64_t b = x < 0 ? 0 - std::uint64_t(x) : std::uint64_t(x);
        MATH_DO(rt.charge_memory(std::max(word_byte_count(g), word_byte_count(b))));
        while (b != 0) {
            MATH_DO(rt.charge_work(1));
            const std::uint64_t r = g % b;
            g = b;
            b = r;
        }
    }
    // The cast keeps the value because gcd does not send INT64_MIN here, so g is at most the
    // largest signed word. No arguments give 0.
    return Value::from_int(std::int64_t(g));
}

PyResult<Value> gcd(NativeRuntime& rt, NativeCall call) {
    MATH_DO(native_reject_keywords(!call.keywords.empty(), "math.gcd"));
    // Past the largest signed word only the most negative int reaches, which takes the general path.
    if (std::all_of(call.positional.begin(), call.positional.end(), [](Value v) {
            return (v.is_int() || v.is_bool()) && v.as_int() != INT64_MIN;
        }))
        return gcd_of_words(rt, call.positional);
    // Zero is the neutral start, as gcd(0, x) is |x|. One argument that is not a small int or bool
    // brings the whole call onto this path.
    BigInt g(0);
    for (Value v : call.positional) {
        MATH_DO(rt.charge_work(1));
        MATH_TRY(x, math_int_arg(rt, v, "gcd"));
        mpz_abs(x.get(), x.get());
        MATH_DO(gcd_of(rt, g, std::move(x)));
    }
    return int_value(rt, std::move(g));
}

PyResult<Value> lcm(NativeRuntime& rt, NativeCall call) {
    MATH_DO(native_reject_keywords(!call.keywords.empty(), "math.lcm"));
    // One is the neutral start, so lcm of no arguments is 1.
    BigInt a(1);
    for (Value v : call.positional) {
        MATH_DO(rt.charge_work(1));
        MATH_TRY(x, math_int_arg(rt, v, "lcm"));
        mpz_abs(x.get(), x.get());
        // Once a zero is met the result stays 0, but the loop goes on so that later arguments are
        // still converted and a wrong type among them is reported.
        if (mpz_sgn(a.get()) == 0 || mpz_sgn(x.get()) == 0) {
            mpz_set_ui(a.get(), 0);
            continue;
        }
        // gcd_of overwrites its first operand, so it gets a copy of a; x is also passed as a copy
        // because the multiplication below needs it.
        BigInt g = a;
        MATH_DO(gcd_of(rt, g, x));
        std::uint64_t mem;
        if (__builtin_add_overflow(byte_count(a.get()), byte_count(x.get()), &mem))
            return fail(PyError::resource("lcm result is too large"));
        MATH_DO(rt.charge_memory(mem));
        // Dividing before multiplying keeps the intermediate no larger than the result, which the
        // charge above covers. For 4 and 6, g is 2 and a becomes 4 / 2 * 6 = 12.
        mpz_divexact(a.get(), a.get(), g.get());
        mpz_mul(a.get(), a.get(), x.get());
    }
    return int_value(rt, std::move(a));
}

// The special method's answer, when the single argument is an instance (or a complex) that has it.
PyResult<std::optional<Value>> math_dunder_delegate(NativeRuntime& rt, const NativeCall& call, std::string_view method) {
    // An empty optional means that the caller should go on with its numeric path. Any other
    // argument count also ends here, which leaves the complaint about it to the caller.
    if (call.positional.size() != 1) return std::optional<Value>();
    Value v = call.positional[0];
    if (v.is_int() || v.is_float() || v.is_bool()) return std::optional<Value>();
    MATH_TRY(cat, rt.value_category(v));
    if (cat != ValueCategory::Instance && cat != ValueCategory::Complex) return std::optional<Value>();
    MATH_TRY(found, vm::special_method_optional(rt.context(), v, method));
    if (found) {
        MATH_TRY(r, rt.call(*found, {}));
        return std::optional(r);
    }
    // Only trunc insists on its method. For floor and ceil a missing method is no error yet, since
    // the value may still convert through `__float__`.
    if (method == "__trunc__")
        return fail(PyError::type_error(fmt::format("type {} doesn't define __trunc__ method", rt.type_name(v))));
    return std::optional<Value>();
}

PyResult<Value> float_to_int(NativeRuntime& rt, double x) {
    if (std::isnan(x)) return fail(PyError::value_error("cannot convert float NaN to integer"));
    if (std::isinf(x)) return fail(PyError::overflow_error("cannot convert float infinity to integer"));
    // The lower bound is included and the upper one is not: -2^63 fits a signed word, 2^63 does
    // not, and casting a value out of range is undefined. Larger floats become big integers.
    if (x >= -0x1p63 && x < 0x1p63) return Value::from_int(std::int64_t(x));
    BigInt r;
    mpz_set_d(r.get(), x);  // exact: x is integral here
    return int_value(rt, std::move(r));
}

PyResult<Value> integer_conversion(NativeRuntime& rt, const NativeCall& call, bool floor) {
    // The count must be checked first, because positional[0] is read further down without another
    // test.
    MATH_DO(check(call, "math integer conversion", 1, 1));
    MATH_TRY(d, math_dunder_delegate(rt, call, floor ? "__floor__" : "__trunc__"));
    if (d) return *d;
    Value v = call.positional[0];
    if (v.is_int()) return v;
    // Floor and trunc of True give the int 1, not the bool itself.
    if (v.is_bool()) return Value::from_int(v.as_int());
    // A big integer is returned exactly instead of going through a double, which would round it or
    // overflow. A failure of to_bigint is not an error here; the value is then tried as a float.
    if (!v.is_float())
        if (auto b = rt.to_bigint(v)) return int_value(rt, std::move(*b));
    MATH_TRY(x, math_float_arg(rt, v));
    if (!std::isfinite(x)) return float_to_int(rt, x);
    return float_to_int(rt, floor ? std::floor(x) : std::trunc(x));
}

PyResult<Value> math_floor(NativeRuntime& rt, NativeCall call) { return integer_conversion(rt, call, true); }
PyResult<Value> math_trunc(NativeRuntime& rt, NativeCall call) { return integer_conversion(rt, call, false); }

PyResult<Value> math_ceil(NativeRuntime& rt, NativeCall call) {
    MATH_TRY(d, math_dunder_delegate(rt, call, "__ceil__"));
    if (d) return *d;
    // An int is its own ceiling, whatever its size.
    if (call.keywords.empty() && call.positional.size() == 1) {
        Value v = call.positional[0];
        if (v.is_int()) return v;
        if (v.is_bool()) return Value::from_int(v.as_int());
        if (!v.is_float())
            if (auto b = rt.to_bigint(v)) return int_value(rt, std::move(*b));
    }
    // Floats, instances without `__ceil__` and calls of the wrong shape get here. The helper
    // rejects keywords and counts other than one, so the first element of the span exists.
    MATH_TRY(args, evaluator_arguments(rt, call, Fn::ceil));
    const double x = args.span()[0];
    if (!std::isfinite(x)) return float_to_int(rt, x);
    return float_to_int(rt, std::ceil(x));
}

// ---- float functions with methods of their own -----------------------------------------------

PyResult<std::vector<double>> math_collect_floats(NativeRuntime& rt, Value iterable) {
    std::vector<double> out;
    // The charges are made item by item before the conversion, so an endless iterable ends in a
    // limit error instead of filling memory. Eight bytes is the size of the double that is stored.
    auto s = for_each_item(rt, iterable, [&](NativeRuntime& n, Value item) -> PyStatus {
        if (auto c = n.charge_work(1); !c) return c;
        if (auto c = n.charge_memory(8); !c) return c;
        auto d = math_float_arg(n, item);
        if (!d) return fail(std::move(d.error()));
        out.push_back(*d);
        return {};
    });
    if (!s) return fail(std::move(s.error()));
    return out;
}

PyResult<Value> isclose(NativeRuntime& rt, NativeCall call) {
    const std::size_t npos = call.positional.size();
    if (npos > 2)
        return fail(PyError::type_error(fmt::format("isclose() takes exactly 2 positional arguments ({} given)", npos)));
    constexpr std::array<std::string_view, 4> names{"a", "b", "rel_tol", "abs_tol"};
    // The arguments are first gathered by position in names and converted afterwards, so an
    // unknown or repeated keyword is reported before any `__float__` runs.
    std::array<std::optional<Value>, 4> slots;
    for (std::size_t i = 0; i < npos; ++i) slots[i] = call.positional[i];
    for (const auto& [key, value] : call.keywords) {
        std::size_t i = 0;
        while (i < 4 && names[i] != key) ++i;
        if (i == 4) return fail(PyError::type_error(fmt::format("isclose() got an unexpected keyword argument '{}'", key)));
        if (slots[i])
            return fail(PyError::type_error(
                fmt::format("argument for isclose() given by name ('{}') and position ({})", key, i + 1)));
        slots[i] = value;
    }
    // The defaults follow the order of names: a, b, rel_tol, abs_tol. The zeros for a and b are
    // not used, since the loop fails when either is missing.
    std::array<double, 4> v{0, 0, 1e-09, 0.0};
    for (std::size_t i = 0; i < 4; ++i) {
        if (!slots[i]) {
            if (i < 2)
                return fail(PyError::type_error(
                    fmt::format("isclose() missing required argument '{}' (pos {})", names[i], i + 1)));
            continue;
        }
        MATH_TRY(d, math_float_arg(rt, *slots[i]));
        v[i] = d;
    }
    MATH_DO(rt.charge_work(1));
    const double a = v[0], b = v[1], rel = v[2], abs_tol = v[3];
    if (rel < 0 || abs_tol < 0) return fail(PyError::value_error("tolerances must be non-negative"));
    // Equality goes first, so two equal infinities are close. The next test is needed too: for an
    // infinite a, both diff and rel * a would be infinite and would compare as close.
    if (a == b) return Value::from_bool(true);
    if (std::isinf(a) || std::isinf(b)) return Value::from_bool(false);
    const double diff = std::fabs(b - a);
    // The relative tolerance is tried against both a and b, so swapping them does not change the
    // answer. For 100 and 101 with rel_tol 0.01, 1.01 >= 1 holds. A NaN makes all three
    // comparisons false.
    return Value::from_bool(std::fabs(rel * b) >= diff || diff <= std::fabs(rel * a) || abs_tol >= diff);
}

PyResult<Value> fsum(NativeRuntime& rt, NativeCall call) {
    MATH_DO(check(call, "math.fsum", 1, 1));
    MATH_TRY(items, math_collect_floats(rt, call.positional[0]));
    MATH_DO(rt.charge_work(items.size()));
    bool special = false, any_nan = false;
    for (double x : items) {
        if (!std::isfinite(x)) special = true;
        if (std::isnan(x)) any_nan = true;
    }
    // Infinities and NaNs would spoil the error terms of the exact method, so such input is summed
    // plainly. A NaN that no item supplied means that opposite infinities met.
    if (special) {
        double s = -0.0;
        for (double x : items) s += x;
        if (std::isnan(s) && !any_nan) return fail(PyError::value_error("-inf + inf in fsum"));
        return Value::from_float(s);
    }
    // The partials together hold the exact sum so far as a list of doubles of growing size. Adding
    // an item passes it through the list, leaving each rounding error behind and carrying the
    // rounded sum on.
    std::vector<double> partials;
    for (double x : items) {
        std::size_t kept = 0;
        for (double y : partials) {
            // lo is the exact error of x + y only if the larger operand is subtracted from hi
            // first, hence the ordering. Adding 1 to 1e16 gives hi = 1e16 and lo = 1, so the 1 is
            // kept as a partial.
            const bool y_big = std::fabs(x) < std::fabs(y);
            const double big = y_big ? y : x, small = y_big ? x : y;
            const double hi = x + y;
            const double lo = small - (hi - big);
            // Writing into the list being read is sound because kept never gets ahead of the
            // element just read. Zero errors are dropped, which keeps the list short.
            if (lo != 0) partials[kept++] = lo;
            x = hi;
        }
        partials.resize(kept);
        if (std::isinf(x)) return fail(PyError::overflow_error("intermediate overflow in fsum"));
        partials.push_back(x);
    }
    // Every item ends with a push, so the list is empty only when there were no items.
    if (partials.empty()) return Value::from_float(0.0);
    std::size_t n = partials.size();
    // Adds the partials from the largest down and stops at the first rounding error. For 1e16, 1,
    // -1e16 the partials end as 1 and 0, and the result is 1.0, where a plain sum gives 0.0.
    double hi = partials[--n], lo = 0;
    while (n > 0) {
        const double x = hi, y = partials[--n];
        hi = x + y;
        lo = y - (hi - x);
        if (lo != 0) break;
    }
    // If lo is exactly half a unit of hi, the smaller partials decide the rounding. For 1e16, 1,
    // 1e-16, hi is 1e16 and lo is 1; the partial left has the same sign, and hi + 2 is exact, so
    // the result becomes 1e16 + 2.
    if (n > 0 && ((lo < 0 && partials[n - 1] < 0) || (lo > 0 && partials[n - 1] > 0))) {
        const double y = lo * 2, x = hi + y;
        if (x - hi == y) hi = x;
    }
    return Value::from_float(hi);
}

PyResult<Value> dist(NativeRuntime& rt, NativeCall call) {
    MATH_DO(check(call, "math.dist", 2, 2));
    MATH_TRY(p, math_collect_floats(rt, call.positional[0]));
    MATH_TRY(q, math_collect_floats(rt, call.positional[1]));
    if (p.size() != q.size())
        return fail(PyError::value_error("both points must have the same number of dimensions"));
    MATH_DO(rt.charge_work(p.size()));
    double r = 0.0;
    // Folds the differences as hypot does: (1, 2) and (4, 6) differ by 3 and 4, which gives 5.
    // Points without coordinates are at distance 0.0.
    for (std::size_t i = 0; i < p.size(); ++i) r = std::hypot(r, p[i] - q[i]);
    return Value::from_float(r);
}

PyResult<Value> fma(NativeRuntime& rt, NativeCall call) {
    MATH_DO(check(call, "math.fma", 3, 3));
    MATH_TRY(x, math_float_arg(rt, call.positional[0]));
    MATH_TRY(y, math_float_arg(rt, call.positional[1]));
    MATH_TRY(z, math_float_arg(rt, call.positional[2]));
    const double r = std::fma(x, y, z);
    // A NaN not brought in by an argument comes from infinity times zero or from opposite
    // infinities, and is an error. An infinity from three finite arguments is an overflow.
    if (std::isnan(r) && !std::isnan(x) && !std::isnan(y) && !std::isnan(z))
        return fail(PyError::value_error("invalid operation in fma"));
    if (std::isfinite(x) && std::isfinite(y) && std::isfinite(z) && std::isinf(r))
        return fail(PyError::overflow_error("overflow in fma"));
    return Value::from_float(r);
}

PyResult<Value> frexp(NativeRuntime& rt, NativeCall call) {
    MATH_DO(check(call, "math.frexp", 1, 1));
    MATH_TRY(x, math_float_arg(rt, call.positional[0]));
    // Zero, infinity and NaN have no mantissa between 0.5 and 1, so they are returned unchanged
    // with exponent 0.
    if (x == 0 || !std::isfinite(x)) return rt.new_tuple({Value::from_float(x), Value::from_int(0)});
    std::int64_t adjust = 0;
    double v = x;
    std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    // An exponent field of zero marks a subnormal number, whose leading bit is not implied.
    // Multiplying by 2^54 makes it normal without loss, and the 54 is taken off the exponent again
    // below.
    if (((bits >> 52) & 0x7FF) == 0) {
        v *= 0x1p54;
        adjust = 54;
        bits = std::bit_cast<std::uint64_t>(v);
    }
    // The offset is 1022, not the usual bias 1023, because the mantissa is to lie in [0.5, 1). For
    // 8.0 the field is 1026, which gives exponent 4 and mantissa 0.5. The next line sets the field
    // to 1022 and leaves sign and fraction bits alone.
    const std::int64_t e = std::int64_t((bits >> 52) & 0x7FF) - 1022 - adjust;
    bits = (bits & ~(std::uint64_t(0x7FF) << 52)) | (std::uint64_t(1022) << 52);
    return rt.new_tuple({Value::from_float(std::bit_cast<double>(bits)), Value::from_int(e)});
}

PyResult<Value> modf(NativeRuntime& rt, NativeCall call) {
    MATH_DO(check(call, "math.modf", 1, 1));
    MATH_TRY(x, math_float_arg(rt, call.positional[0]));
    // Infinity is handled apart because x - i would be inf - inf, a NaN. Its fraction is a zero
    // with the sign of x.
    if (std::isinf(x)) return rt.new_tuple({Value::from_float(std::copysign(0.0, x)), Value::from_float(x)});
    if (std::isnan(x)) return rt.new_tuple({Value::from_float(x), Value::from_float(x)});
    const double i = std::trunc(x);
    // For a whole negative number the difference is +0.0, so the sign is put back: -3.0 gives
    // (-0.0, -3.0).
    const double f = std::copysign(std::fabs(x - i), x);
    return rt.new_tuple({Value::from_float(f), Value::from_float(i)});
}

// Repeated squaring: base runs through 2, 4, 16, 256 and is multiplied into r for the bits set in
// the exponent. For 10, binary 1010, r is 4 * 256 = 1024. A negative exponent takes the reciprocal
// at the end.
double power_of_two(std::int64_t e) {
    double base = 2.0, r = 1.0;
    std::uint64_t n = e < 0 ? std::uint64_t(-e) : std::uint64_t(e);
    while (n) {
        if (n & 1) r *= base;
        base *= base;
        n >>= 1;
    }
    return e < 0 ? 1.0 / r : r;
}

PyResult<Value> ldexp(NativeRuntime& rt, NativeCall call) {
    MATH_DO(check(call, "math.ldexp", 2, 2));
    MATH_TRY(x, math_float_arg(rt, call.positional[0]));
    MATH_TRY(i, math_int_arg(rt, call.positional[1], "ldexp"));
    // Comes after both conversions, so an exponent of the wrong type is an error even when x is 0
    // or infinite.
    if (x == 0 || !std::isfinite(x)) return Value::from_float(x);
    std::int64_t e;
    // An exponent of any size is brought into a machine integer. The nonzero doubles span about
    // 2098 powers of two, so a shift beyond 2200 either way has already overflowed or reached
    // zero.
    if (mpz_cmp_si(i.get(), -2200) < 0) e = -2200;
    else if (mpz_cmp_si(i.get(), 2200) > 0) e = 2200;
    else e = mpz_get_si(i.get());
    const std::int64_t h = e / 2;
    // Two steps: x * 2^(e - h) alone could pass through an intermediate that is not representable.
    double r = x * power_of_two(h);
    r = r * power_of_two(e - h);
    if (std::isinf(r)) return fail(range_error());
    return Value::from_float(r);
}

// Numbers the doubles so that neighbours get neighbouring integers. Positive ones keep their bit
// pattern; negative ones, whose patterns grow with their size, are mirrored below zero. Both zeros
// get key 0 and the smallest negative double gets -1. The subtraction is unsigned to avoid signed
// overflow.
std::int64_t ordered_key(double x) {
    const auto b = std::bit_cast<std::int64_t>(x);
    if (b >= 0) return b;
    return std::int64_t(std::uint64_t(std::numeric_limits<std::int64_t>::min()) - std::uint64_t(b));
}
double from_ordered_key(std::int64_t k) {
    // The mirroring subtraction is its own inverse, so the same formula leads back to the bit
    // pattern.
    if (k >= 0) return std::bit_cast<double>(k);
    return std::bit_cast<double>(std::int64_t(std::uint64_t(std::numeric_limits<std::int64_t>::min()) - std::uint64_t(k)));
}

PyResult<Value> nextafter(NativeRuntime& rt, NativeCall call) {
    MATH_DO(native_check_positional_arity(call.positional.size(), "math.nextafter", 2, 2));
    constexpr std::array<std::string_view, 1> accepted{"steps"};
    MATH_DO(native_reject_unsupported_keywords(call.keywords, "math.nextafter", accepted));
    MATH_TRY(x, math_float_arg(rt, call.positional[0]));
    MATH_TRY(y, math_float_arg(rt, call.positional[1]));
    MATH_TRY(steps_value, native_keyword_value(call.keywords, "math.nextafter", "steps"));
    std::uint64_t steps = 1;
    // None means the same as leaving steps out: one step.
    if (steps_value && !steps_value->is_none()) {
        MATH_TRY(s, math_int_arg(rt, *steps_value, "nextafter"));
        if (mpz_sgn(s.get()) < 0) return fail(PyError::value_error("steps must be a non-negative integer"));
        // A count too large for a word is replaced by the largest one, which makes no difference
        // because the distance to y limits it below.
        steps = mpz_fits_ulong_p(s.get()) ? mpz_get_ui(s.get()) : kU64Max;
    }
    // The order matters: NaN wins over the rest, equal values return y, so the sign of a zero
    // follows y, and zero steps return x.
    if (std::isnan(x) || std::isnan(y)) return Value::from_float(std::numeric_limits<double>::quiet_NaN());
    if (x == y) return Value::from_float(y);
    if (steps == 0) return Value::from_float(x);
    const std::int64_t kx = ordered_key(x), ky = ordered_key(y);
    // The distance in representable values is computed unsigned, since keys of opposite sign can
    // lie further apart than a signed word holds. Taking the smaller of it and steps keeps the
    // result from passing y.
    const std::uint64_t gap = kx < ky ? std::uint64_t(ky) - std::uint64_t(kx) : std::uint64_t(kx) - std::uint64_t(ky);
    std::uint64_t d = std::min(steps, gap);
    d = std::min<std::uint64_t>(d, std::numeric_limits<std::int64_t>::max());
    const std::int64_t k = kx < ky ? std::int64_t(std::uint64_t(kx) + d) : std::int64_t(std::uint64_t(kx) - d);
    return Value::from_float(from_ordered_key(k));
}

// The codes that prod and sumprod hand to apply_operator; they have to agree with the numbering
// used there.
constexpr std::uint8_t kBinary = 1;
constexpr std::uint8_t kAdd = 0, kMultiply = 2;

PyResult<Value> prod(NativeRuntime& rt, NativeCall call) {
    if (call.positional.size() != 1)
        return fail(PyError::type_error(
            fmt::format("prod() takes exactly 1 positional argument ({} given)", call.positional.size())));
    for (const auto& [key, value] : call.keywords)
        if (key != "start")
            return fail(PyError::type_error(fmt::format("prod() got an unexpected keyword argument '{}'", key)));
    // If start is absent, the optional is empty and the product begins with the int 1, which is
    // also the result for an empty iterable.
    MATH_TRY(start, native_keyword_value(call.keywords, "prod", "start"));
    MATH_TRY(it, rt.get_iterator(call.positional[0]));
    // The running product lives in a one-item list object, not in a C++ local. Each step reads it,
    // multiplies and puts the new value back: for [2, 3] with start=4 the list holds 4, then 8,
    // then 24.
    MATH_TRY(holder, rt.new_list({start.value_or(Value::from_int(1))}));
    MATH_DO(for_each_item_of_iterator(rt, it, [&](NativeRuntime& n, Value item) -> PyStatus {
        if (auto c = n.charge_work(1); !c) return c;
        auto running = n.list_to_vec(holder);
        if (!running) return fail(std::move(running.error()));
        const std::array<Value, 2> operands{running->at(0), item};
        // The multiplication goes through the runtime's operator, not C++ arithmetic, so items are
        // not limited to floats. It may fail, and the error then ends the iteration.
        auto product = n.apply_operator(kBinary, kMultiply, operands);
        if (!product) return fail(std::move(product.error()));
        return n.list_replace(holder, {*product});
    }));
    MATH_TRY(items, rt.list_to_vec(holder));
    return items.at(0);
}

PyResult<Value> sumprod(NativeRuntime& rt, NativeCall call) {
    MATH_DO(check(call, "math.sumprod", 2, 2));
    MATH_TRY(p, rt.get_iterator(call.positional[0]));
    MATH_TRY(q, rt.get_iterator(call.positional[1]));
    MATH_TRY(holder, rt.new_list({Value::from_int(0)}));
    // Carries the loop's values through the void pointer of call_native, because the callback
    // captures nothing. It must outlive each call, which holds as it is a local of this function.
    struct State {
        Value p, q, holder;
        bool done = false;
    } st{p, q, holder};
    while (!st.done) {
        // Each native call handles one pair, and its value is always None on success, so the end
        // is signalled through done.
        auto r = rt.call_native(
            [](NativeRuntime& n, void* d) -> PyResult<Value> {
                auto* s = static_cast<State*>(d);
                // Both iterators are advanced before either result is looked at. If both are
                // finished, the loop ends; if just one is, the lengths differ and that is an
                // error, found only after the earlier pairs were multiplied.
                MATH_TRY(x, n.iterator_next(s->p));
                MATH_TRY(y, n.iterator_next(s->q));
                if (!x && !y) {
                    s->done = true;
                    return Value::none();
                }
                if (!x || !y) return fail(PyError::value_error("Inputs are not the same length"));
                MATH_DO(n.charge_work(1));
                const std::array<Value, 2> factors{*x, *y};
                MATH_TRY(product, n.apply_operator(kBinary, kMultiply, factors));
                MATH_TRY(running, n.list_to_vec(s->holder));
                // Adds to the running sum in the holder list: for [1, 2] and [3, 4] it holds 0,
                // then 3, then 11. Two empty inputs give 0.
                const std::array<Value, 2> terms{running.at(0), product};
                MATH_TRY(sum, n.apply_operator(kBinary, kAdd, terms));
                MATH_DO(n.list_replace(s->holder, {sum}));
                return Value::none();
            },
            &st);
        if (!r) return fail(std::move(r.error()));
    }
    MATH_TRY(items, rt.list_to_vec(holder));
    return items.at(0);
}

// Sets only the fields that a float constant needs; the tag says which value field is meant.
NativeConstant float_constant(std::string_view name, double value) {
    NativeConstant c;
    c.tag = ConstantTag::Float;
    c.name = name;
    c.float_value = value;
    return c;
}

// The nan is made from its bit pattern, which fixes its sign and payload.
const std::array kConstants{
    float_constant("e", 2.718281828459045),
    float_constant("pi", 3.141592653589793),
    float_constant("tau", 6.283185307179586),
    float_constant("inf", std::numeric_limits<double>::infinity()),
    float_constant("nan", std::bit_cast<double>(std::uint64_t(0x7FF8000000000000))),
};

// Ties each Python name to its handler. Functions that work purely on floats use an evaluator_row
// for their Fn; the others have a handler of their own, ceil among them although it is also an Fn.
constexpr std::array kFunctions{
    NativeFunction{"math", "acosh", &evaluator_row<Fn::acosh>, nullptr},
    NativeFunction{"math", "asinh", &evaluator_row<Fn::asinh>, nullptr},
    NativeFunction{"math", "atanh", &evaluator_row<Fn::atanh>, nullptr},
    NativeFunction{"math", "cosh", &evaluator_row<Fn::cosh>, nullptr},
    NativeFunction{"math", "gamma", &evaluator_row<Fn::gamma>, nullptr},
    NativeFunction{"math", "isclose", &isclose, nullptr},
    NativeFunction{"math", "lgamma", &evaluator_row<Fn::lgamma>, nullptr},
    NativeFunction{"math", "sinh", &evaluator_row<Fn::sinh>, nullptr},
    NativeFunction{"math", "tanh", &evaluator_row<Fn::tanh>, nullptr},
    NativeFunction{"math", "acos", &evaluator_row<Fn::acos>, nullptr},
    NativeFunction{"math", "asin", &evaluator_row<Fn::asin>, nullptr},
    NativeFunction{"math", "atan", &evaluator_row<Fn::atan>, nullptr},
    NativeFunction{"math", "atan2", &evaluator_row<Fn::atan2>, nullptr},
    NativeFunction{"math", "ceil", &math_ceil, nullptr},
    NativeFunction{"math", "comb", &comb, nullptr},
    NativeFunction{"math", "cos", &evaluator_row<Fn::cos>, nullptr},
    NativeFunction{"math", "degrees", &evaluator_row<Fn::degrees>, nullptr},
    NativeFunction{"math", "exp", &evaluator_row<Fn::exp>, nullptr},
    NativeFunction{"math", "fabs", &evaluator_row<Fn::fabs>, nullptr},
    NativeFunction{"math", "factorial", &factorial, nullptr},
    NativeFunction{"math", "floor", &math_floor, nullptr},
    NativeFunction{"math", "gcd", &gcd, nullptr},
    NativeFunction{"math", "hypot", &evaluator_row<Fn::hypot>, nullptr},
    NativeFunction{"math", "isfinite", &evaluator_row<Fn::isfinite>, nullptr},
    NativeFunction{"math", "isinf", &evaluator_row<Fn::isinf>, nullptr},
    NativeFunction{"math", "isnan", &evaluator_row<Fn::isnan>, nullptr},
    NativeFunction{"math", "lcm", &lcm, nullptr},
    NativeFunction{"math", "log", &evaluator_row<Fn::log>, nullptr},
    NativeFunction{"math", "log10", &evaluator_row<Fn::log10>, nullptr},
    NativeFunction{"math", "log2", &evaluator_row<Fn::log2>, nullptr},
    NativeFunction{"math", "perm", &perm, nullptr},
    NativeFunction{"math", "pow", &evaluator_row<Fn::pow>, nullptr},
    NativeFunction{"math", "prod", &prod, nullptr},
    NativeFunction{"math", "radians", &evaluator_row<Fn::radians>, nullptr},
    NativeFunction{"math", "sin", &evaluator_row<Fn::sin>, nullptr},
    NativeFunction{"math", "sqrt", &evaluator_row<Fn::sqrt>, nullptr},
    NativeFunction{"math", "trunc", &math_trunc, nullptr},
    NativeFunction{"math", "tan", &evaluator_row<Fn::tan>, nullptr},
    NativeFunction{"math", "cbrt", &evaluator_row<Fn::cbrt>, nullptr},
    NativeFunction{"math", "copysign", &evaluator_row<Fn::copysign>, nullptr},
    NativeFunction{"math", "dist", &dist, nullptr},
    NativeFunction{"math", "erf", &evaluator_row<Fn::erf>, nullptr},
    NativeFunction{"math", "erfc", &evaluator_row<Fn::erfc>, nullptr},
    NativeFunction{"math", "exp2", &evaluator_row<Fn::exp2>, nullptr},
    NativeFunction{"math", "expm1", &evaluator_row<Fn::expm1>, nullptr},
    NativeFunction{"math", "fma", &fma, nullptr},
    NativeFunction{"math", "fmod", &evaluator_row<Fn::fmod>, nullptr},
    NativeFunction{"math", "frexp", &frexp, nullptr},
    NativeFunction{"math", "fsum", &fsum, nullptr},
    NativeFunction{"math", "isqrt", &isqrt, nullptr},
    NativeFunction{"math", "ldexp", &ldexp, nullptr},
    NativeFunction{"math", "log1p", &evaluator_row<Fn::log1p>, nullptr},
    NativeFunction{"math", "modf", &modf, nullptr},
    NativeFunction{"math", "nextafter", &nextafter, nullptr},
    NativeFunction{"math", "remainder", &evaluator_row<Fn::remainder>, nullptr},
    NativeFunction{"math", "sumprod", &sumprod, nullptr},
    NativeFunction{"math", "ulp", &evaluator_row<Fn::ulp>, nullptr},
};
// Adding or removing a row stops the build until this count is changed too.
static_assert(kFunctions.size() == 57);

}  // namespace

// A const object at namespace scope is private to its source file by default; extern makes it
// visible to others.
extern const NativeModule kMathNativeModule{"math", kFunctions, kConstants};

// Evaluates a function of one float from its handler address, without building a call or charging
// anything. An empty result means that the handler is not in the list or that the evaluation
// failed; the error is dropped, so the full handler has to run to raise it.
std::optional<Value> math_float_of_one(NativeModuleFn handler, double x) {
    // The rows of the functions that take one float (hypot and log among them), sqrt first.
    static constexpr std::array kOfOne{
        Fn::sqrt, Fn::sin,   Fn::cos,   Fn::exp,  Fn::log,   Fn::fabs,  Fn::atan,  Fn::tan,      Fn::acos,
        Fn::asin, Fn::log10, Fn::log2,  Fn::log1p, Fn::exp2, Fn::expm1, Fn::cbrt,  Fn::degrees,  Fn::radians,
        Fn::sinh, Fn::cosh,  Fn::tanh,  Fn::asinh, Fn::acosh, Fn::atanh, Fn::erf,  Fn::erfc,     Fn::gamma,
        Fn::lgamma, Fn::hypot, Fn::isfinite, Fn::isinf, Fn::isnan, Fn::ulp,
    };
    // Builds, at compile time, the handler addresses in the order of kOfOne, so index i means the
    // same function in both arrays and the two cannot drift apart.
    static constexpr auto kHandlers = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<NativeModuleFn, sizeof...(I)>{&evaluator_row<kOfOne[I]>...};
    }(std::make_index_sequence<kOfOne.size()>());
    for (std::size_t i = 0; i < kHandlers.size(); ++i) {
        // A linear search by address, so functions early in the list are found soonest. The
        // two-argument functions and ceil, which returns an int, are not listed and run through
        // the whole loop.
        if (kHandlers[i] != handler) continue;
        const double args[] = {x};
        const PyResult<Outcome> r = compute(kOfOne[i], args);
        if (!r) return std::nullopt;
        return r->b ? Value::from_bool(*r->b) : Value::from_float(r->f);
    }
    return std::nullopt;
}

}  // namespace tw::py

// The numeric ufunc loop and its kernels: integer wrapping and flags, float flags and the
// floor-division, remainder and fmod rules, complex arithmetic, and the loop's strided walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "numpy/kernels.h"

namespace tw::numpy {
namespace {

using Cat = UfuncCategory;

// Packs values into a byte string, the form in which these tests pass operands and compare
// results. memcpy keeps exact bits, so NaN payloads and signed zeros survive, and string equality
// then compares all bytes.
template <class T>
std::string bytes_of(std::initializer_list<T> values) {
    std::string s(values.size() * sizeof(T), '\0');
    std::size_t i = 0;
    for (T v : values) std::memcpy(s.data() + sizeof(T) * i++, &v, sizeof(T));
    return s;
}

// Result of one loop run. An empty error means success; on failure, out still has its full size,
// so a test of a refused loop should look at error and not at the bytes.
struct Outcome {
    std::string out;
    FpErrorFlags flags;
    std::string error;
};

// Runs a loop over 1-d contiguous operands of n elements each (a single element stands for n).
Outcome run(Cat cat, std::uint8_t index, DTypeCode loop, std::vector<std::string> inputs, bool sep = false) {
    // Element counts are taken with the loop dtype's size, so each input string must hold elements
    // of that dtype. A one-element input beside longer ones gets stride 0 and is read again for
    // each position. Other inputs are expected to be of equal length, as the longest sets the
    // shape.
    const std::uint64_t isz = dtype_info(loop).itemsize;
    std::uint64_t n = 0;
    for (const std::string& s : inputs) n = std::max<std::uint64_t>(n, s.size() / isz);
    // The operands point into the strings of inputs, which is a by-value parameter and so outlives
    // the loop call.
    std::vector<LoopOperand> ops;
    for (const std::string& s : inputs)
        ops.push_back(LoopOperand{reinterpret_cast<const unsigned char*>(s.data()), s.size(), 0,
                                  {s.size() / isz == 1 && n != 1 ? 0 : std::int64_t(isz)}});
    const std::uint64_t shape[] = {n};
    Outcome o;
    // The output width is asked for separately because it can differ from the input's: a float64
    // comparison writes one byte, and the absolute value of a complex64 a single float.
    o.out.assign(n * loop_output_itemsize(cat, index, loop), '\0');
    auto r = numeric_ufunc_loop(cat, index, loop, ops, shape, reinterpret_cast<unsigned char*>(o.out.data()), o.out.size(),
                                o.flags, sep);
    if (!r) o.error = std::string(r.error().message());
    return o;
}

// Copies out the first element. T must match the loop's output type, which is not always its input
// type, and o.out must hold at least sizeof(T) bytes.
template <class T>
T first(const Outcome& o) {
    T v;
    std::memcpy(&v, o.out.data(), sizeof(T));
    return v;
}

// The letters come in a fixed order, divide, overflow, underflow, invalid, so an expected text for
// two flags must be written as "di" and not "id".
std::string flags_text(const FpErrorFlags& f) {
    std::string s;
    if (f.divide) s += "d";
    if (f.overflow) s += "o";
    if (f.underflow) s += "u";
    if (f.invalid) s += "i";
    return s;
}

// Runs one pair of integers and checks both value and flags. T has to agree with code, since the
// bytes are built from T and read by code. The unary plus in the messages makes 8-bit values print
// as numbers instead of characters.
template <class T>
void expect_int(std::uint8_t index, DTypeCode code, T a, T b, T want, std::string flags, Cat cat = Cat::Arithmetic) {
    Outcome o = run(cat, index, code, {bytes_of<T>({a}), bytes_of<T>({b})});
    EXPECT_EQ(first<T>(o), want) << int(index) << " " << +a << " " << +b;
    EXPECT_EQ(flags_text(o.flags), flags) << int(index) << " " << +a << " " << +b;
}

TEST(IntKernels, Int8) {
    using T = std::int8_t;
    auto c = DTypeCode::Int8;
    // 127 + 1 = 128 wraps to -128 and raises overflow.
    expect_int<T>(0, c, 127, 1, -128, "o");
    // The one quotient that does not fit: -128 / -1 is 128, which wraps back to -128. Plain C++
    // division would be undefined here for int64 and trap on some machines.
    expect_int<T>(3, c, -128, -1, -128, "o");
    expect_int<T>(3, c, 7, 0, 0, "d");
    // Floor division rounds down: -3.5 becomes -4. The remainder at index 4 goes with it, -7 - 2 *
    // -4 = 1, and takes the sign of the divisor.
    expect_int<T>(3, c, -7, 2, -4, "");
    expect_int<T>(4, c, -7, 2, 1, "");
    expect_int<T>(4, c, 7, -2, -1, "");
    expect_int<T>(4, c, 5, -1, 0, "");
    // Index 5 truncates instead: -7 / 2 becomes -3, leaving -7 + 6 = -1 with the sign of the
    // dividend.
    expect_int<T>(5, c, -7, 2, -1, "");
    expect_int<T>(5, c, 7, -2, 1, "");
    expect_int<T>(6, c, 2, 7, -128, "o");
    expect_int<T>(6, c, 0, 0, 1, "");
    // Index 3 is floor division in this category, so 1 // 64 is 0. Under Cat::Bitwise the same
    // index is the left shift tested below.
    expect_int<T>(3, c, 1, 1 << 6, 0, "");
    // Shifts.
    expect_int<T>(3, c, 1, 7, -128, "", Cat::Bitwise);
    // A count equal to the width gives 0 where the C++ shift operator would be undefined or, after
    // promotion to int, give 256. Negative counts are treated like too large ones.
    expect_int<T>(3, c, 1, 8, 0, "", Cat::Bitwise);
    expect_int<T>(3, c, 1, -1, 0, "", Cat::Bitwise);
    // Shifting right past the width leaves only copies of the sign: -1 for a negative value, 0 for
    // a positive one.
    expect_int<T>(4, c, -128, 20, -1, "", Cat::Bitwise);
    expect_int<T>(4, c, 64, -3, 0, "", Cat::Bitwise);
    // True division of signed integers floors.
    expect_int<T>(0, c, -7, 2, -4, "", Cat::TrueDivide);
}

TEST(IntKernels, UnsignedAndWide) {
    expect_int<std::uint8_t>(1, DTypeCode::UInt8, 0, 1, 255, "o");
    // 200 + 100 = 300, less 256 is 44.
    expect_int<std::uint8_t>(0, DTypeCode::UInt8, 200, 100, 44, "o");
    expect_int<std::uint8_t>(2, DTypeCode::UInt8, 16, 16, 0, "o");
    expect_int<std::uint8_t>(4, DTypeCode::UInt8, 255, 8, 0, "", Cat::Bitwise);
    expect_int<std::uint64_t>(6, DTypeCode::UInt64, 2, 64, 0, "o");
    // A huge exponent must not raise overflow by itself; with base 1 the result stays 1. Here it
    // is also above INT64_MAX, so it cannot be handled as a signed value.
    expect_int<std::uint64_t>(6, DTypeCode::UInt64, 1, 1ULL << 63, 1, "");
    expect_int<std::int64_t>(3, DTypeCode::Int64, 1, 64, 0, "", Cat::Bitwise);
    expect_int<std::int64_t>(4, DTypeCode::Int64, -5, 1000, -1, "", Cat::Bitwise);
    // A count cut to 32 bits would read 2^32 as 0 and give 1. The next case would likewise shift 7
    // by 1 and give 3.
    expect_int<std::int64_t>(3, DTypeCode::Int64, 1, 1LL << 32, 0, "", Cat::Bitwise);
    expect_int<std::int64_t>(4, DTypeCode::Int64, 7, (1LL << 32) + 1, 0, "", Cat::Bitwise);
    // Negating a non-zero unsigned value wraps and raises overflow; the 0 beside it stays 0 and
    // adds no flag. One flag set covers the whole run.
    Outcome neg = run(Cat::UnaryArithmetic, 0, DTypeCode::UInt8, {bytes_of<std::uint8_t>({1, 0})});
    EXPECT_EQ(std::uint8_t(neg.out[0]), 255);
    EXPECT_EQ(neg.out[1], 0);
    EXPECT_EQ(flags_text(neg.flags), "o");
    // 32768 does not fit in int16, so the absolute value wraps back to the input.
    Outcome abs16 = run(Cat::UnaryArithmetic, 2, DTypeCode::Int16, {bytes_of<std::int16_t>({-32768})});
    EXPECT_EQ(first<std::int16_t>(abs16), -32768);
    EXPECT_EQ(flags_text(abs16.flags), "o");
    // The integer reciprocal truncates, so 2 and -2 both give 0. The zero element also gives 0 but
    // raises divide.
    Outcome rec = run(Cat::UnaryArithmetic, 4, DTypeCode::Int32, {bytes_of<std::int32_t>({1, -1, 2, -2, 0})});
    EXPECT_EQ(rec.out, bytes_of<std::int32_t>({1, -1, 0, 0, 0}));
    EXPECT_EQ(flags_text(rec.flags), "d");
}

TEST(IntKernels, Bool) {
    using B = std::uint8_t;
    // Bool addition is a logical or, so 1 + 1 stays 1 without overflow.
    expect_int<B>(0, DTypeCode::Bool, 1, 1, 1, "");
    expect_int<B>(6, DTypeCode::Bool, 1, 0, 1, "");
    expect_int<B>(6, DTypeCode::Bool, 0, 0, 1, "");
    // Division by false gives false with the divide flag, as for integers.
    expect_int<B>(3, DTypeCode::Bool, 0, 0, 0, "d");
    expect_int<B>(4, DTypeCode::Bool, 1, 0, 0, "d");
}

// Checks one float64 pair. A NaN result is matched by kind alone; otherwise the sign bit is
// compared too, because EXPECT_EQ takes -0.0 and 0.0 as equal.
void expect_f64(Cat cat, std::uint8_t index, double a, double b, double want, std::string flags) {
    Outcome o = run(cat, index, DTypeCode::Float64, {bytes_of<double>({a}), bytes_of<double>({b})});
    const double got = first<double>(o);
    if (std::isnan(want)) EXPECT_TRUE(std::isnan(got)) << a << " " << b;
    else {
        EXPECT_EQ(got, want) << int(index) << " " << a << " " << b;
        EXPECT_EQ(std::signbit(got), std::signbit(want)) << int(index) << " " << a << " " << b;
    }
    EXPECT_EQ(flags_text(o.flags), flags) << int(index) << " " << a << " " << b;
}

TEST(FloatKernels, DivisionAndFlags) {
    // A finite non-zero value over zero raises divide; 0/0 raises invalid instead, and a NaN
    // operand passes through with no flag.
    expect_f64(Cat::TrueDivide, 0, 1.0, 0.0, INFINITY, "d");
    expect_f64(Cat::TrueDivide, 0, -1.0, 0.0, -INFINITY, "d");
    expect_f64(Cat::TrueDivide, 0, 0.0, 0.0, NAN, "i");
    expect_f64(Cat::TrueDivide, 0, NAN, 0.0, NAN, "");
    expect_f64(Cat::Arithmetic, 2, 1e308, 10, INFINITY, "o");
    // 1e-310 is below the smallest normal double, so the product is a rounded subnormal and raises
    // underflow. The next case gives an exact zero from a zero operand and raises nothing.
    expect_f64(Cat::Arithmetic, 2, 1e-300, 1e-10, 1e-300 * 1e-10, "u");
    expect_f64(Cat::Arithmetic, 2, 0, 1e-310, 0, "");
    expect_f64(Cat::Arithmetic, 3, 7, 2, 3, "");
    expect_f64(Cat::Arithmetic, 3, -7, 2, -4, "");
    expect_f64(Cat::Arithmetic, 3, 7, -2, -4, "");
    // A zero quotient keeps its sign: -0.0 over 5 and 0.0 over -5 both give -0.0.
    expect_f64(Cat::Arithmetic, 3, -0.0, 5, -0.0, "");
    expect_f64(Cat::Arithmetic, 3, 0.0, -5, -0.0, "");
    expect_f64(Cat::Arithmetic, 3, 1, 0, INFINITY, "d");
    expect_f64(Cat::Arithmetic, 3, 0, 0, NAN, "i");
    expect_f64(Cat::Arithmetic, 3, NAN, 0, NAN, "");
    expect_f64(Cat::Arithmetic, 4, -7, 2, 1, "");
    expect_f64(Cat::Arithmetic, 4, 7, -2, -1, "");
    // An exact remainder of zero takes the sign of the divisor, so 4 % 2 is 0.0 and 4 % -2 is
    // -0.0.
    expect_f64(Cat::Arithmetic, 4, 4, 2, 0.0, "");
    expect_f64(Cat::Arithmetic, 4, 4, -2, -0.0, "");
    expect_f64(Cat::Arithmetic, 4, 1, 0, NAN, "i");
    expect_f64(Cat::Arithmetic, 4, INFINITY, 2, NAN, "i");
}

// Long runs take the vectorised flag-free body: one element that needs a flag rule anywhere in
// the run (first, in a vector's lanes, in the tail) still raises its flag, and a clean run none.
template <class T>
void expect_run_flags(Cat cat, std::uint8_t index, T x, T y, std::string want) {
    // The size of T alone picks the dtype, so T has to be float or double.
    const DTypeCode code = sizeof(T) == 8 ? DTypeCode::Float64 : DTypeCode::Float32;
    // The length 1003 is odd, so no vector width above one divides it and index 1002 falls in the
    // tail.
    for (std::size_t at : {std::size_t(0), std::size_t(5), std::size_t(8), std::size_t(514), std::size_t(1002)}) {
        // The filler 1.5 and 0.75 raises no flag in the tested operations, so a flag can come only
        // from the pair placed at this position.
        std::vector<T> a(1003, T(1.5)), b(1003, T(0.75));
        a[at] = x;
        b[at] = y;
        std::string sa(a.size() * sizeof(T), '\0'), sb(b.size() * sizeof(T), '\0');
        std::memcpy(sa.data(), a.data(), sa.size());
        std::memcpy(sb.data(), b.data(), sb.size());
        Outcome o = cat == Cat::UnaryMath ? run(cat, index, code, {sa}) : run(cat, index, code, {sa, sb});
        EXPECT_EQ(flags_text(o.flags), want) << int(index) << " at " << at;
        // Puts the filler back and runs again, to show that the flag came from the odd pair.
        a[at] = T(1.5);
        b[at] = T(0.75);
        std::memcpy(sa.data(), a.data(), sa.size());
        std::memcpy(sb.data(), b.data(), sb.size());
        Outcome clean = cat == Cat::UnaryMath ? run(cat, index, code, {sa}) : run(cat, index, code, {sa, sb});
        EXPECT_EQ(flags_text(clean.flags), "") << int(index);
    }
}

TEST(FloatKernels, FlagsInLongRuns) {
    expect_run_flags<double>(Cat::Arithmetic, 0, 1e308, 1e308, "o");
    expect_run_flags<double>(Cat::Arithmetic, 1, -1e308, 1e308, "o");
    expect_run_flags<double>(Cat::Arithmetic, 2, 1e-300, 1e-10, "u");
    expect_run_flags<double>(Cat::Arithmetic, 2, INFINITY, 0.0, "i");
    expect_run_flags<double>(Cat::TrueDivide, 0, 1.0, 0.0, "d");
    expect_run_flags<double>(Cat::TrueDivide, 0, 1e-300, 1e300, "u");
    // 1e60 exceeds the float range, though it would fit in a double: the flag must follow the
    // loop's own precision.
    expect_run_flags<float>(Cat::Arithmetic, 2, 1e30f, 1e30f, "o");
    expect_run_flags<float>(Cat::Arithmetic, 0, INFINITY, -INFINITY, "i");
    expect_run_flags<float>(Cat::TrueDivide, 0, 0.0f, 0.0f, "i");
}

// Products and quotients of a run by one value (either side), the run full of zeros as integers
// converted give it: only what an element does raises a flag, wherever it lies, and every
// result is the element's.
TEST(FloatKernels, RunsByOneValueFlagWhatTheElementsDo) {
    // odd replaces one element of the run, while value is the single operand on the other side;
    // value_first matters for division, where the zeros in the run become divisors.
    struct Case {
        Cat cat;
        double value;
        bool value_first;
        bool zeros_only;  // the run holds zeros alone, else zeros among small integers
        double odd;       // one element placed in the run
        const char* flags;
    };
    // With a value of infinity, the zeros in the run raise invalid; 3.0 over the run raises divide
    // for the same reason. 1e308 * 2.5 overflows, and 1e-300 / 1e300 falls to zero and underflows.
    const Case cases[] = {
        {Cat::Arithmetic, 1e-320, false, true, 0.0, ""},  // zero products of a tiny value
        {Cat::Arithmetic, 1e-320, true, true, 3.0, "u"},  // a non-zero one is tiny
        {Cat::Arithmetic, 2.5, false, false, 0.0, ""},
        {Cat::Arithmetic, INFINITY, false, false, 1.0, "i"},
        {Cat::Arithmetic, 2.5, true, false, 1e308, "o"},
        {Cat::Arithmetic, 0.0, false, false, 1e-310, ""},
        {Cat::TrueDivide, 3.0, false, false, 0.0, ""},
        {Cat::TrueDivide, 1e300, false, false, 1e-300, "u"},
        {Cat::TrueDivide, 3.0, true, false, 1.0, "d"},
    };
    for (const Case& c : cases)
        for (std::size_t at : {std::size_t(0), std::size_t(1500), std::size_t(2999)}) {
            std::vector<double> values(3000);
            // Outside the zeros the values go from 1 to 5, so these elements stay far from
            // overflow and underflow with ordinary factors.
            for (std::size_t k = 0; k < values.size(); ++k)
                values[k] = c.zeros_only || k % 7 == 0 || k % 7 == 3 ? 0.0 : double(k % 5 + 1);
            values[at] = c.odd;
            std::string run_bytes(values.size() * 8, '\0');
            std::memcpy(run_bytes.data(), values.data(), run_bytes.size());
            const std::string one = bytes_of<double>({c.value});
            // Index 0 is division in its own category and index 2 is multiplication in Arithmetic.
            const std::uint8_t index = c.cat == Cat::TrueDivide ? 0 : 2;
            const Outcome o = c.value_first ? run(c.cat, index, DTypeCode::Float64, {one, run_bytes})
                                            : run(c.cat, index, DTypeCode::Float64, {run_bytes, one});
            EXPECT_EQ(flags_text(o.flags), c.flags) << c.value << " " << c.odd << " at " << at;
            for (std::size_t k = 0; k < values.size(); ++k) {
                double got;
                std::memcpy(&got, o.out.data() + 8 * k, 8);
                const double x = c.value_first ? c.value : values[k], y = c.value_first ? values[k] : c.value;
                // The expected value is the plain C++ operation on the same operands in the same
                // order.
                const double want = c.cat == Cat::TrueDivide ? x / y : x * y;
                // Comparing bits also checks the sign of zero and the NaN pattern. ASSERT stops at
                // the first wrong element instead of reporting up to 3000.
                ASSERT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want)) << c.value << " " << k;
            }
        }
}

// Runs of every layout the vectorised loops take (both operands contiguous, either one a single
// value) and of lengths around the vector widths, with one odd pair of operands first, in the
// middle, in the last vector or last: every result byte and the flags are those of the same
// elements run one at a time. The pairs are the cases the flag rules tell apart: overflow,
// infinity times zero and infinity minus infinity, NaN operands (no invalid), zero operands,
// subnormal results (exact or rounded) and underflow to zero, division by zero.
template <class T>
void expect_runs_match_elements(Cat cat, std::uint8_t index, bool unary) {
    // T must be float or double, as its size picks the dtype. With unary set, only x of each pair
    // and the first layout are used.
    const DTypeCode code = sizeof(T) == 8 ? DTypeCode::Float64 : DTypeCode::Float32;
    using L = std::numeric_limits<T>;
    // L::min() is the smallest normal value, not the most negative one. Half of it is an exact
    // subnormal, while a quarter of denorm_min rounds to zero.
    const T big = L::max(), tiny = L::min(), sub = L::denorm_min(), inf = L::infinity(), nan = L::quiet_NaN();
    const std::pair<T, T> odds[] = {
        {big, T(4)},   {big, big},   {-big, big},   {inf, T(0)},  {inf, inf},    {inf, -inf},  {nan, T(1)},
        {T(1), nan},   {nan, nan},   {tiny, T(0.5)}, {sub, T(1)}, {sub, T(0.25)}, {tiny, tiny}, {T(0), T(5)},
        {T(-0.0), T(3)}, {T(1), T(0)}, {T(0), T(0)}, {tiny, T(4)}, {T(1), T(-0.0)}, {T(2), T(2)},
    };
    // Needed for the size check below, because comparisons and predicates do not write elements of
    // T.
    const std::uint64_t out_w = loop_output_itemsize(cat, index, code);
    auto bytes = [](const std::vector<T>& v) {
        std::string s(v.size() * sizeof(T), '\0');
        std::memcpy(s.data(), v.data(), s.size());
        return s;
    };
    // Each odd pair is tried at each length, position and layout. For n = 9 the positions are 0,
    // 4, 6 and 8.
    for (auto [x, y] : odds)
        for (std::size_t n : {std::size_t(9), std::size_t(16), std::size_t(37), std::size_t(203)})
            for (std::size_t at : {std::size_t(0), n / 2, n - 3, n - 1})
                for (int layout = 0; layout < (unary ? 1 : 3); ++layout) {
                    // layout 0: two runs; 1: a run and y; 2: x and a run.
                    std::vector<T> a(n), b(n);
                    // The filler runs from 1.5 to 3.0 in a and from 0.75 down to 0.25 in b. It has
                    // no zeros, so it adds no division by zero of its own.
                    for (std::size_t k = 0; k < n; ++k) a[k] = T(1.5 + double(k % 7) * 0.25), b[k] = T(0.75 - double(k % 5) * 0.125);
                    a[at] = x;
                    b[at] = y;
                    // The single value replaces the whole vector after the odd pair is placed, so
                    // in layout 1 y meets each element of a, with x among them at position at.
                    // run() sees the one-element string and gives it stride 0.
                    if (layout == 1) b = {y};
                    if (layout == 2) a = {x};
                    std::vector<std::string> inputs{bytes(a)};
                    if (!unary) inputs.push_back(bytes(b));
                    const Outcome whole = run(cat, index, code, inputs);
                    std::string want;
                    FpErrorFlags flags;
                    // The reference: the same operands in runs of length one, with outputs joined
                    // and flags combined by or, which is what the whole run must report. Indexing
                    // falls back to 0 for the side holding a single value.
                    for (std::size_t k = 0; k < n; ++k) {
                        std::vector<std::string> one{bytes({a[a.size() == 1 ? 0 : k]})};
                        if (!unary) one.push_back(bytes({b[b.size() == 1 ? 0 : k]}));
                        const Outcome e = run(cat, index, code, one);
                        want += e.out;
                        flags.divide |= e.flags.divide, flags.overflow |= e.flags.overflow;
                        flags.underflow |= e.flags.underflow, flags.invalid |= e.flags.invalid;
                    }
                    ASSERT_EQ(whole.out.size(), n * out_w);
                    // A byte comparison, so NaN signs and payloads and the sign of zero must also
                    // agree between the two paths.
                    EXPECT_EQ(whole.out, want) << int(cat) << ":" << int(index) << " " << x << " " << y << " n " << n << " at " << at
                                               << " layout " << layout;
                    EXPECT_EQ(flags_text(whole.flags), flags_text(flags))
                        << int(cat) << ":" << int(index) << " " << x << " " << y << " n " << n << " at " << at << " layout " << layout;
                }
}

TEST(FloatKernels, VectorRunsMatchElementByElement) {
    // Sum, difference, product and the extrema. Indexes 3 to 6 (floor division, remainder, fmod
    // and power) are not in this list and have tests of their own.
    for (std::uint8_t index : {0, 1, 2, 7, 8, 9, 10}) {
        expect_runs_match_elements<double>(Cat::Arithmetic, index, false);
        expect_runs_match_elements<float>(Cat::Arithmetic, index, false);
    }
    expect_runs_match_elements<double>(Cat::TrueDivide, 0, false);
    expect_runs_match_elements<float>(Cat::TrueDivide, 0, false);
    for (std::uint8_t index : {3, 4}) {  // square and reciprocal
        expect_runs_match_elements<double>(Cat::UnaryArithmetic, index, true);
        expect_runs_match_elements<float>(Cat::UnaryArithmetic, index, true);
    }
    for (std::uint8_t index = 0; index < 4; ++index) {  // isnan, isinf, isfinite, signbit
        expect_runs_match_elements<double>(Cat::FloatPredicate, index, true);
        expect_runs_match_elements<float>(Cat::FloatPredicate, index, true);
    }
    for (std::uint8_t index = 0; index < 6; ++index) {
        expect_runs_match_elements<double>(Cat::Comparison, index, false);
        expect_runs_match_elements<float>(Cat::Comparison, index, false);
    }
}

// Logical and bitwise operations on runs long enough for the vectorised builds, against one
// value and against another run: each byte is the element's own result.
TEST(Loop, LogicalAndBitwiseRunsAsElements) {
    std::string a(203, '\0'), b(203, '\0');
    // The 7 matters for the logical loops, where a non-zero byte other than 1 must still count as
    // true. For the bitwise loops it gives bits above the lowest one.
    for (std::size_t k = 0; k < a.size(); ++k) a[k] = char(k % 3 == 0 ? 0 : k % 3 == 1 ? 1 : 7), b[k] = char(k % 5 == 0);
    for (Cat cat : {Cat::Logical, Cat::Bitwise})
        for (std::uint8_t index = 0; index < 3; ++index)
            for (const std::string& other : {b, std::string("\1", 1), std::string("\0", 1)}) {
                const DTypeCode code = cat == Cat::Logical ? DTypeCode::Bool : DTypeCode::UInt8;
                const Outcome whole = run(cat, index, code, {a, other});
                // Built one element at a time through run(), so the long run is held to the
                // single-element result.
                std::string want;
                for (std::size_t k = 0; k < a.size(); ++k)
                    want += run(cat, index, code, {a.substr(k, 1), other.size() == 1 ? other : other.substr(k, 1)}).out;
                EXPECT_EQ(whole.out, want) << int(cat) << ":" << int(index) << " against " << other.size();
            }
}

TEST(FloatKernels, FmodFollowsTheCLibrary) {
    // Truncated remainder with the sign of the dividend: -7 / 2 goes to -3, leaving -1. A zero
    // remainder keeps that sign too, so -4 with 2 gives -0.0.
    expect_f64(Cat::Arithmetic, 5, -7, 2, -1, "");
    expect_f64(Cat::Arithmetic, 5, 7, -2, 1, "");
    expect_f64(Cat::Arithmetic, 5, -5, 3, -2, "");
    expect_f64(Cat::Arithmetic, 5, -4, 2, -0.0, "");
    expect_f64(Cat::Arithmetic, 5, -4, -2, -0.0, "");
    expect_f64(Cat::Arithmetic, 5, 4, -2, 0.0, "");
    // A remainder plus a sign correction would give 0.0 here.
    expect_f64(Cat::Arithmetic, 5, -1e-20, 1.0, -1e-20, "");
    expect_f64(Cat::Arithmetic, 5, 1, 0, NAN, "i");
    expect_f64(Cat::Arithmetic, 5, INFINITY, 2, NAN, "i");
    // The float32 loop must keep the tiny dividend as well, since adding and removing 1.0 would
    // round it away.
    Outcome f32 = run(Cat::Arithmetic, 5, DTypeCode::Float32, {bytes_of<float>({-1e-20f}), bytes_of<float>({1.0f})});
    EXPECT_EQ(first<float>(f32), -1e-20f);
}

TEST(FloatKernels, ExtremaSignAndMath) {
    // Index 7 returns NaN when either operand is one; index 9 returns the other operand instead.
    // Neither raises a flag.
    expect_f64(Cat::Arithmetic, 7, NAN, 1, NAN, "");
    expect_f64(Cat::Arithmetic, 7, 1, NAN, NAN, "");
    expect_f64(Cat::Arithmetic, 9, NAN, 1, 1, "");
    expect_f64(Cat::Arithmetic, 9, 1, NAN, 1, "");
    // The zeros are ordered by sign: the minimum picks -0.0 and the maximum 0.0, though the two
    // compare equal.
    expect_f64(Cat::Arithmetic, 7, 0.0, -0.0, -0.0, "");
    expect_f64(Cat::Arithmetic, 8, -0.0, 0.0, 0.0, "");
    // Two equal infinities must come back unchanged without invalid; a formula that takes their
    // difference would give NaN.
    expect_f64(Cat::FloatBinary, 3, INFINITY, INFINITY, INFINITY, "");
    expect_f64(Cat::FloatBinary, 3, -INFINITY, -INFINITY, -INFINITY, "");
    expect_f64(Cat::FloatBinary, 4, 1, 1, 2, "");
    // For a first operand of zero, of either sign, the result is the second operand; a NaN first
    // operand gives NaN.
    expect_f64(Cat::FloatBinary, 5, 0.0, 0.5, 0.5, "");
    expect_f64(Cat::FloatBinary, 5, -0.0, 0.5, 0.5, "");
    expect_f64(Cat::FloatBinary, 5, NAN, 0.5, NAN, "");
    // Here the index comes before the category, the reverse of run() and expect_f64(). Unlike
    // expect_f64(), it does not compare the sign of a zero result.
    auto unary = [](std::uint8_t cat_index, Cat cat, double x, double want, std::string flags) {
        Outcome o = run(cat, cat_index, DTypeCode::Float64, {bytes_of<double>({x})});
        const double got = first<double>(o);
        if (std::isnan(want)) EXPECT_TRUE(std::isnan(got)) << x;
        else EXPECT_EQ(got, want) << x;
        EXPECT_EQ(flags_text(o.flags), flags) << int(cat_index) << " " << x;
    };
    unary(5, Cat::UnaryArithmetic, -0.0, 0.0, "");
    unary(5, Cat::UnaryArithmetic, NAN, NAN, "");
    unary(5, Cat::UnaryArithmetic, -3.5, -1, "");
    // The logarithm has a pole at 0, which raises divide, while a negative input is outside its
    // domain and raises invalid. Index 20 has such a pole at 1.0.
    unary(5, Cat::UnaryMath, 0.0, -INFINITY, "d");
    unary(5, Cat::UnaryMath, -1.0, NAN, "i");
    unary(2, Cat::UnaryMath, 1000.0, INFINITY, "o");
    unary(20, Cat::UnaryMath, 1.0, INFINITY, "d");
    unary(0, Cat::UnaryMath, -1.0, NAN, "i");
    unary(0, Cat::UnaryMath, 4.0, 2.0, "");
}

TEST(FloatKernels, Float16Frame) {
    auto h = [](double x) { return f16_from_f64(x); };
    // The sum 65536 is past 65520, the point from which float16 rounds to infinity, so overflow is
    // raised. With 8 added instead, 65512 rounds back to 65504 and no flag is due.
    Outcome o = run(Cat::Arithmetic, 0, DTypeCode::Float16, {bytes_of<std::uint16_t>({h(65504)}), bytes_of<std::uint16_t>({h(32)})});
    EXPECT_EQ(first<std::uint16_t>(o), 0x7C00);
    EXPECT_EQ(flags_text(o.flags), "o");
    o = run(Cat::Arithmetic, 0, DTypeCode::Float16, {bytes_of<std::uint16_t>({h(65504)}), bytes_of<std::uint16_t>({h(8)})});
    EXPECT_EQ(first<std::uint16_t>(o), 0x7BFF);
    EXPECT_EQ(flags_text(o.flags), "");
    // 2^-14 * 0.5 is 2^-15, held exactly as the subnormal 0x0200, yet the loop raises underflow:
    // for float16 a subnormal product is enough.
    o = run(Cat::Arithmetic, 2, DTypeCode::Float16, {bytes_of<std::uint16_t>({0x0400}), bytes_of<std::uint16_t>({h(0.5)})});
    EXPECT_EQ(first<std::uint16_t>(o), 0x0200);
    EXPECT_EQ(flags_text(o.flags), "u");
    // Negation flips the sign but does not keep the payload: 0x7E01 becomes 0xFE00, not 0xFE01.
    o = run(Cat::UnaryArithmetic, 0, DTypeCode::Float16, {bytes_of<std::uint16_t>({0x7E01})});
    EXPECT_EQ(first<std::uint16_t>(o), 0xFE00);
}

TEST(FloatKernels, ScalarExponentPower) {
    // The final true is passed on to the loop as its last argument, here with one exponent for two
    // bases. 4 to the power 0.5 is 2, and -4 gives NaN with invalid.
    Outcome o = run(Cat::Arithmetic, 6, DTypeCode::Float64, {bytes_of<double>({4.0, -4.0}), bytes_of<double>({0.5})}, true);
    EXPECT_EQ(first<double>(o), 2.0);
    EXPECT_TRUE(std::isnan(element_read<double>(reinterpret_cast<const unsigned char*>(o.out.data()) + 8)));
    EXPECT_EQ(flags_text(o.flags), "i");
}

// Runs one complex pair. For Complex64 the operands are narrowed to float first and the result is
// widened back, so callers can work in C128 throughout. A given f is overwritten, not merged, so
// it can be reused between calls.
C128 complex_of(Cat cat, std::uint8_t index, C128 a, C128 b, FpErrorFlags* f = nullptr, DTypeCode code = DTypeCode::Complex128) {
    Outcome o = code == DTypeCode::Complex128
                    ? run(cat, index, code, {bytes_of<C128>({a}), bytes_of<C128>({b})})
                    : run(cat, index, code, {bytes_of<C64>({{float(a.re), float(a.im)}}), bytes_of<C64>({{float(b.re), float(b.im)}})});
    if (f) *f = o.flags;
    if (code == DTypeCode::Complex64) {
        C64 c = first<C64>(o);
        return {c.re, c.im};
    }
    return first<C128>(o);
}

TEST(ComplexKernels, Arithmetic) {
    // 1 * 3 - 2 * 4 = -5 and 1 * 4 + 2 * 3 = 10.
    C128 r = complex_of(Cat::Arithmetic, 2, {1, 2}, {3, 4});
    EXPECT_EQ(r.re, -5);
    EXPECT_EQ(r.im, 10);
    r = complex_of(Cat::TrueDivide, 0, {1, 2}, {3, 4});
    // The exact quotient is (11 + 2j) / 25. Neither part is exact in binary, hence the tolerance.
    EXPECT_NEAR(r.re, 0.44, 1e-15);
    EXPECT_NEAR(r.im, 0.08, 1e-15);
    FpErrorFlags f;
    r = complex_of(Cat::TrueDivide, 0, {1, 1}, {0, 0}, &f);
    EXPECT_TRUE(std::isinf(r.re) && std::isinf(r.im));
    EXPECT_EQ(flags_text(f), "d");
    // The parts are judged apart: 0/0 gives a NaN real part with invalid, and 1/0 an infinite
    // imaginary part with divide.
    r = complex_of(Cat::TrueDivide, 0, {0, 1}, {0, 0}, &f);
    EXPECT_TRUE(std::isnan(r.re) && std::isinf(r.im));
    EXPECT_EQ(flags_text(f), "di");
    // 1e39 is above the float maximum of about 3.4e38, so overflow belongs to the complex64 loop
    // alone.
    r = complex_of(Cat::Arithmetic, 2, {1e38, 0}, {10, 0}, &f, DTypeCode::Complex64);
    EXPECT_TRUE(std::isinf(r.re));
    EXPECT_EQ(flags_text(f), "o");
    r = complex_of(Cat::Arithmetic, 6, {0, 1}, {2, 0});
    // Exact equality is asked for: an integer power of 1j must not pick up rounding from a
    // logarithm and exponential.
    EXPECT_EQ(r.re, -1);
    EXPECT_EQ(r.im, 0);
    r = complex_of(Cat::Arithmetic, 6, {2, 0}, {-1, 0});  // 1 / (2+0j) by the scaled division
    EXPECT_EQ(r.re, 0.5);
    EXPECT_TRUE(r.im == 0 && !std::signbit(r.im));
    r = complex_of(Cat::Arithmetic, 6, {0, 0}, {0, 0});
    EXPECT_EQ(r.re, 1);
    r = complex_of(Cat::Arithmetic, 6, {0, 0}, {-1, 0});
    EXPECT_TRUE(std::isnan(r.re) && std::isnan(r.im));
    // Equal real parts are decided by the imaginary parts, so 7 wins over 5.
    r = complex_of(Cat::Arithmetic, 7, {1, 5}, {1, 7});
    EXPECT_EQ(r.im, 7);
    r = complex_of(Cat::Arithmetic, 9, {NAN, 0}, {1, 0});
    EXPECT_EQ(r.re, 1);
    // Complex numbers have no remainder here: both parts come back NaN, with no flag raised.
    r = complex_of(Cat::Arithmetic, 4, {3, 1}, {2, 1}, &f);
    EXPECT_TRUE(std::isnan(r.re) && std::isnan(r.im));
    EXPECT_EQ(flags_text(f), "");
}

// A complex quotient that is not finite, anywhere in a long run (contiguous or over one divisor),
// still raises its flags, and every element keeps the bits and flags of its own element loop (a
// two-element contiguous run of it).
TEST(ComplexKernels, DivisionFlagsInLongRuns) {
    // flags belong to the quotient a / b alone; the second check below works out its own expected
    // flags.
    struct Case {
        C128 a, b;
        const char* flags;
    };
    const Case cases[] = {{{1, 1}, {0, 0}, "d"},         {{0, 1}, {0, 0}, "di"},   {{1e308, 1e308}, {1e-10, 0}, "o"},
                          {{NAN, 0}, {1, 0}, ""},         {{INFINITY, 0}, {INFINITY, 0}, "i"},
                          {{1, -2}, {-1e-320, 3}, ""},   {{2, 5}, {3, 1.7}, ""},   {{-4, 0.25}, {0.3, -7.1}, ""}};
    // Compares the bytes, so NaN results can match and signed zeros differ.
    auto same = [](C128 x, C128 y) { return std::memcmp(&x, &y, sizeof x) == 0; };
    auto to_bytes = [](const std::vector<C128>& v) {
        std::string s(v.size() * sizeof(C128), '\0');
        std::memcpy(s.data(), v.data(), s.size());
        return s;
    };
    auto at_of = [](const Outcome& o, std::size_t i) {
        return element_read<C128>(reinterpret_cast<const unsigned char*>(o.out.data()) + sizeof(C128) * i);
    };
    // Repeats the pair so that both operands are contiguous; with single elements run() would have
    // a length of 1 instead. The flags are merged into f, so a caller can gather them over many
    // elements.
    auto alone = [&](C128 x, C128 y, FpErrorFlags& f) {
        const Outcome o = run(Cat::TrueDivide, 0, DTypeCode::Complex128, {bytes_of<C128>({x, x}), bytes_of<C128>({y, y})});
        f.merge(o.flags);
        return at_of(o, 0);
    };
    for (const Case& c : cases)
        for (std::size_t at : {std::size_t(0), std::size_t(7), std::size_t(600)}) {
            std::vector<C128> a(601), b(601);
            for (std::size_t i = 0; i < a.size(); ++i) {
                // The filler divisors have an imaginary part of some whole number minus 2.5, so
                // none is zero, and the filler raises no flag.
                a[i] = {double(i) + 0.5, 1.0 - double(i) / 3};
                b[i] = {3.0 - double(i % 5), double(i % 7) - 2.5};
            }
            a[at] = c.a;
            b[at] = c.b;
            Outcome o = run(Cat::TrueDivide, 0, DTypeCode::Complex128, {to_bytes(a), to_bytes(b)});
            EXPECT_EQ(flags_text(o.flags), c.flags) << at;
            // The flags of the whole run were checked just above, so those gathered here are
            // dropped.
            FpErrorFlags ignored;
            for (std::size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(same(at_of(o, i), alone(a[i], b[i], ignored))) << at << " " << i;
            // The same numerators over the one divisor.
            Outcome one = run(Cat::TrueDivide, 0, DTypeCode::Complex128, {to_bytes(a), bytes_of<C128>({c.b})});
            // With one divisor for all numerators, the filler can raise flags too, for example
            // when c.b is zero. The expected set is therefore gathered from the elements and not
            // taken from c.flags.
            FpErrorFlags want;
            for (std::size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(same(at_of(one, i), alone(a[i], c.b, want))) << at << " " << i;
            EXPECT_EQ(flags_text(one.flags), flags_text(want)) << at;
        }
}

TEST(ComplexKernels, UnaryAndMath) {
    auto unary = [](Cat cat, std::uint8_t index, C128 a) { return first<C128>(run(cat, index, DTypeCode::Complex128, {bytes_of<C128>({a})})); };
    // The square root of -4 is 2j. An imaginary part of -0.0 puts the input on the other side of
    // the branch cut and gives -2j.
    C128 r = unary(Cat::UnaryMath, 0, {-4, 0});
    EXPECT_EQ(r.re, 0);
    EXPECT_EQ(r.im, 2);
    r = unary(Cat::UnaryMath, 0, {-4, -0.0});
    EXPECT_EQ(r.im, -2);
    // Squaring 1e300 would overflow, so a modulus formed directly would be infinite; the root
    // itself is well within range.
    r = unary(Cat::UnaryMath, 0, {1e300, 1e300});
    EXPECT_TRUE(std::isfinite(r.re) && std::isfinite(r.im));
    r = unary(Cat::UnaryMath, 2, {0, -0.0});
    EXPECT_EQ(r.re, 1);
    EXPECT_TRUE(std::signbit(r.im));
    r = unary(Cat::UnaryMath, 5, {0, 0});
    EXPECT_EQ(r.re, -INFINITY);
    // Only the real part is rounded to a whole number; the imaginary 9 is replaced by 0.
    r = unary(Cat::UnaryArithmetic, 7, {2.7, 9});
    EXPECT_EQ(r.re, 2);
    EXPECT_EQ(r.im, 0);
    // The complex sign is z / |z|: (3 + 4j) / 5.
    r = unary(Cat::UnaryArithmetic, 5, {3, 4});
    EXPECT_NEAR(r.re, 0.6, 1e-15);
    EXPECT_NEAR(r.im, 0.8, 1e-15);
    Outcome a = run(Cat::UnaryArithmetic, 2, DTypeCode::Complex64, {bytes_of<C64>({{3, 4}})});
    // The magnitude of a complex64 is one float, so 4 bytes are written and not 8.
    EXPECT_EQ(a.out.size(), 4u);
    EXPECT_EQ(first<float>(a), 5.0f);
    // A kernel absent only for complex has its own message, distinct from that for an unsupported
    // dtype.
    EXPECT_EQ(run(Cat::UnaryMath, 3, DTypeCode::Complex128, {bytes_of<C128>({{1, 1}})}).error, "complex loop is missing");
}

TEST(Loop, SelectionAndComparisons) {
    // Bitwise and invert loops refuse floats, and float functions refuse integers: the loop does
    // not convert its operands, so a suitable loop dtype must be chosen beforehand.
    EXPECT_EQ(run(Cat::Bitwise, 0, DTypeCode::Float64, {bytes_of<double>({1}), bytes_of<double>({1})}).error,
              "ufunc loop has no kernel for its dtype");
    EXPECT_EQ(run(Cat::FloatBinary, 0, DTypeCode::Int32, {bytes_of<std::int32_t>({1}), bytes_of<std::int32_t>({1})}).error,
              "ufunc loop has no kernel for its dtype");
    EXPECT_EQ(run(Cat::UnaryMath, 0, DTypeCode::Int64, {bytes_of<std::int64_t>({1})}).error, "ufunc loop has no kernel for its dtype");
    EXPECT_EQ(run(Cat::Invert, 0, DTypeCode::Float32, {bytes_of<float>({1})}).error, "ufunc loop has no kernel for its dtype");
    Outcome eq = run(Cat::Comparison, 0, DTypeCode::Float64, {bytes_of<double>({NAN, 1.0}), bytes_of<double>({NAN, NAN})});
    // The length is given because the expected bytes are zeros, which would end a plain string
    // literal.
    EXPECT_EQ(eq.out, std::string("\0\0", 2));
    Outcome ne = run(Cat::Comparison, 1, DTypeCode::Float64, {bytes_of<double>({NAN}), bytes_of<double>({NAN})});
    EXPECT_EQ(ne.out, std::string("\1", 1));
    // Complex order looks at the real parts first, so 0+5j is less than 1-5j. With equal real
    // parts a NaN imaginary part makes the comparison false.
    Outcome c = run(Cat::Comparison, 2, DTypeCode::Complex128, {bytes_of<C128>({{0, 5}, {1, NAN}}), bytes_of<C128>({{1, -5}, {1, 0}})});
    EXPECT_EQ(c.out, std::string("\1\0", 2));
}

TEST(Loop, BroadcastWalkInCOrder) {
    // A (2, 3) float64 array plus a (3,) row broadcast along axis 0, and a transposed read.
    std::string a = bytes_of<double>({1, 2, 3, 4, 5, 6}), row = bytes_of<double>({10, 20, 30});
    // Each operand gives its data, byte size, start offset and one byte stride for each axis. The
    // row has stride 0 on the first axis, so both rows of the array meet the same 10, 20, 30.
    LoopOperand ops[2] = {{reinterpret_cast<const unsigned char*>(a.data()), a.size(), 0, {24, 8}},
                          {reinterpret_cast<const unsigned char*>(row.data()), row.size(), 0, {0, 8}}};
    const std::uint64_t shape[] = {2, 3};
    std::string out(48, '\0');
    FpErrorFlags f;
    ASSERT_TRUE(numeric_ufunc_loop(Cat::Arithmetic, 0, DTypeCode::Float64, ops, shape, reinterpret_cast<unsigned char*>(out.data()),
                                   out.size(), f, false));
    EXPECT_EQ(out, bytes_of<double>({11, 22, 33, 14, 25, 36}));
    // Swapped strides read the array as its transpose, 1 4 2 5 3 6, and the output is still
    // written contiguously in C order. Adding it to itself gives the doubled values.
    LoopOperand t[2] = {{reinterpret_cast<const unsigned char*>(a.data()), a.size(), 0, {8, 24}},
                        {reinterpret_cast<const unsigned char*>(a.data()), a.size(), 0, {8, 24}}};
    const std::uint64_t tshape[] = {3, 2};
    ASSERT_TRUE(numeric_ufunc_loop(Cat::Arithmetic, 0, DTypeCode::Float64, t, tshape, reinterpret_cast<unsigned char*>(out.data()),
                                   out.size(), f, false));
    EXPECT_EQ(out, bytes_of<double>({2, 8, 4, 10, 6, 12}));
    const std::uint64_t empty[] = {0, 3};
    // With a zero-length axis there is nothing to write, so a null output of size 0 is accepted.
    EXPECT_TRUE(numeric_ufunc_loop(Cat::Arithmetic, 0, DTypeCode::Float64, ops, empty, nullptr, 0, f, false));
}

// The element routine for single values gives the loop's bytes and flags for every loop it
// takes, special values included, and declines the loops it does not take.
TEST(Loop, SingleElementsAsTheLoopGivesThem) {
    const double fs[] = {0.0, -0.0, 1.5, -4.0, 1e308, -1e-320, INFINITY, -INFINITY, NAN, -NAN};
    const std::int64_t is[] = {0, -1, 7, INT64_MIN, INT64_MAX};
    // taken says whether single_element_loop() should handle this loop at all; n is its operand
    // count.
    struct Case {
        Cat cat;
        std::uint8_t index;
        DTypeCode loop;
        std::size_t n;
        bool taken;
    };
    const Case cases[] = {
        {Cat::Arithmetic, 0, DTypeCode::Float64, 2, true},      {Cat::Arithmetic, 1, DTypeCode::Float64, 2, true},
        {Cat::Arithmetic, 2, DTypeCode::Float64, 2, true},      {Cat::TrueDivide, 0, DTypeCode::Float64, 2, true},
        {Cat::UnaryArithmetic, 0, DTypeCode::Float64, 1, true}, {Cat::UnaryArithmetic, 1, DTypeCode::Float64, 1, true},
        {Cat::UnaryArithmetic, 2, DTypeCode::Float64, 1, true}, {Cat::UnaryMath, 0, DTypeCode::Float64, 1, true},
        {Cat::UnaryMath, 1, DTypeCode::Float64, 1, false},      {Cat::FloatBinary, 0, DTypeCode::Float64, 2, false},
        {Cat::Arithmetic, 3, DTypeCode::Int64, 2, false},       {Cat::Comparison, 2, DTypeCode::Float32, 2, false},
    };
    // Runs one pair through both routes. The strings are taken by value, so the pointers in in[]
    // stay valid throughout, and b is left out of the comparison run when n is 1.
    auto check = [](const Case& c, std::string a, std::string b) {
        const std::uint64_t w = loop_output_itemsize(c.cat, c.index, c.loop);
        unsigned char out[16] = {};
        FpErrorFlags f;
        const unsigned char* in[2] = {reinterpret_cast<const unsigned char*>(a.data()), reinterpret_cast<const unsigned char*>(b.data())};
        const bool taken = single_element_loop(c.cat, c.index, c.loop, c.n, in, out, f);
        double x, y;
        std::memcpy(&x, a.data(), 8), std::memcpy(&y, b.data(), 8);
        // Two NaN operands in float64 arithmetic are declined even for a loop that is otherwise
        // taken, whereas comparisons still take them. Int64 bytes are also copied into x and y,
        // but the dtype test keeps them from counting as NaN.
        const bool two_nans = c.loop == DTypeCode::Float64 && c.n == 2 && c.cat != Cat::Comparison && std::isnan(x) && std::isnan(y);
        ASSERT_EQ(taken, c.taken && !two_nans) << int(c.cat) << " " << int(c.index);
        // A declined loop ends here. Some of those cases name int64 or float32 while their
        // operands are float64 bytes, so their results would have no meaning.
        if (!taken) return;
        std::vector<std::string> inputs{a};
        if (c.n == 2) inputs.push_back(b);
        const Outcome o = run(c.cat, c.index, c.loop, inputs);
        ASSERT_EQ(o.error, "");
        // Only the first w bytes belong to the result; the buffer is sized for the widest element.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), w), o.out) << int(c.cat) << " " << int(c.index) << " " << flags_text(o.flags);
        EXPECT_EQ(flags_text(f), flags_text(o.flags)) << int(c.cat) << " " << int(c.index);
    };
    for (const Case& c : cases)
        for (double x : fs)
            for (double y : fs) check(c, bytes_of<double>({x}), bytes_of<double>({y}));
    // int64 sums, differences and products, overflow at both ends flagged.
    for (std::uint8_t k = 0; k < 3; ++k)
        for (std::int64_t x : is)
            for (std::int64_t y : is)
                check({Cat::Arithmetic, k, DTypeCode::Int64, 2, true}, bytes_of<std::int64_t>({x}), bytes_of<std::int64_t>({y}));
    // All six comparisons are taken for both float64 and int64, with NaN pairs and the int64
    // extremes included.
    for (std::uint8_t k = 0; k < 6; ++k) {
        for (double x : fs)
            for (double y : fs) check({Cat::Comparison, k, DTypeCode::Float64, 2, true}, bytes_of<double>({x}), bytes_of<double>({y}));
        for (std::int64_t x : is)
            for (std::int64_t y : is)
                check({Cat::Comparison, k, DTypeCode::Int64, 2, true}, bytes_of<std::int64_t>({x}), bytes_of<std::int64_t>({y}));
    }
}

}  // namespace
}  // namespace tw::numpy

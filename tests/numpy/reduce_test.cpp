// The reduction engine's pure parts: the pairwise sum, the axis split, the identities of the
// logical folds and the classification of ufuncs with their working dtypes and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "numpy/reduce.h"

namespace tw::numpy {
namespace {

// The tests give the reduction functions plain spans, shapes and dtypes, with no interpreter or
// array object. Sums are compared with explicit left-to-right loops, since the order of additions
// decides the last bits. The ufunc tests fetch a table row by name, pass it to reduction_op_class,
// then hand row and class to reduce_resolve_dtype, so a ufunc must be classified before its dtype
// is resolved. `row` dereferences the lookup directly, so the name must exist in the table.
const UfuncDef& row(std::string_view name) { return ufunc_def(*ufunc_id_by_name(name)); }

TEST(PairwiseSum, EmptyAndNegativeZeroAndSplit) {
    // The sum starts from -0.0 because that is the true neutral element: -0.0 + -0.0 stays -0.0,
    // while starting from 0.0 would lose the sign. The sign bit is tested because -0.0 == 0.0 is
    // true.
    EXPECT_TRUE(std::signbit(pairwise_sum_f64({})));
    const double nz[] = {-0.0};
    EXPECT_TRUE(std::signbit(pairwise_sum_f64(nz)));
    // 129 elements split 64 + 65: 1e16 followed by ones loses the ones only within a block.
    std::vector<double> x(129, 1.0);
    // Doubles near 1e16 are 2 apart, so each added 1 rounds away and the left block stays 1e16.
    // The right block sums to 65 and the total becomes 1e16 + 64; one straight loop would end at
    // 1e16.
    x[0] = 1e16;
    double left = -0.0, right = -0.0;
    for (std::size_t i = 0; i < 64; ++i) left += x[i];
    for (std::size_t i = 64; i < 129; ++i) right += x[i];
    EXPECT_EQ(pairwise_sum_f64(x), left + right);
    std::vector<float> f(1000, 0.1f);
    EXPECT_NEAR(pairwise_sum_f32(f), 100.0f, 1e-3f);
}

// The plain halving with each block added left to right from -0.0.
template <class T>
T halving_sum(const T* x, std::size_t n) {
    // A run of exactly 128 is still one block. Above that the right half takes the odd element:
    // 257 splits into 128 + 129, and the 129 into 64 + 65.
    if (n > 128) return halving_sum(x, n / 2) + halving_sum(x + n / 2, n - n / 2);
    T s = T(-0.0);
    for (std::size_t i = 0; i < n; ++i) s += x[i];
    return s;
}

TEST(PairwiseSum, BitIdenticalToThePlainHalvingAtEveryBlockShape) {
    std::vector<double> x(300000);
    std::uint64_t s = 7;
    for (auto& v : x) {
        // Unsigned overflow wraps modulo 2^64, so the fixed start gives the same inputs on each
        // run.
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        // Magnitudes over 40 binades, so that the order of the additions shows in the last bits.
        v = (double(s >> 11) / 9007199254740992.0 - 0.3) * std::ldexp(1.0, int(s >> 59) - 20 + int((s >> 40) % 20));
    }
    std::vector<float> f(x.begin(), x.end());
    // Many lengths sit just below, at or just above 128 times a power of two, where one element
    // changes how deep the halving goes.
    for (std::size_t n : {0, 1, 127, 128, 129, 130, 255, 256, 257, 511, 1000, 1023, 1024, 1025, 2047, 2048, 2049, 3000,
                          4095, 4097, 8193, 100003, 300000}) {
        SCOPED_TRACE(n);
        const double a = pairwise_sum_f64(std::span<const double>(x.data(), n));
        const double b = halving_sum(x.data(), n);
        // Comparing bytes tells -0.0 from 0.0, which == would not; length 0 depends on that.
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << a << " " << b;
        const float c = pairwise_sum_f32(std::span<const float>(f.data(), n));
        const float d = halving_sum(f.data(), n);
        EXPECT_EQ(std::memcmp(&c, &d, sizeof c), 0) << c << " " << d;
    }
}

TEST(ReducePlan, SplitsKeptAndReducedAxes) {
    const Shape shape{2, 3, 4};
    ReducePlan p = ReducePlan::make(shape, std::vector<std::size_t>{0, 2});
    EXPECT_EQ(p.kept_axes, (std::vector<std::size_t>{1}));
    EXPECT_EQ(p.reduced_axes, (std::vector<std::size_t>{0, 2}));
    EXPECT_EQ(p.kept_shape, (Shape{3}));
    EXPECT_EQ(p.reduced_shape, (Shape{2, 4}));
    // No axis list means reduce over all axes, while the empty list below means reduce over none.
    // The two must not be merged.
    ReducePlan all = ReducePlan::make(shape, std::nullopt);
    EXPECT_TRUE(all.kept_axes.empty());
    EXPECT_EQ(all.reduced_shape, shape);
    ReducePlan none = ReducePlan::make(shape, std::vector<std::size_t>{});
    EXPECT_EQ(none.kept_shape, shape);
}

TEST(BoolOpIdentity, LogicalOpsOnly) {
    EXPECT_EQ(bool_op_identity(6), 1);
    EXPECT_EQ(bool_op_identity(7), 0);
    EXPECT_EQ(bool_op_identity(8), 0);
    // 2 is not a truth value, so it can mark the codes that have no logical identity.
    for (std::uint8_t c = 0; c < 6; ++c) EXPECT_EQ(bool_op_identity(c), 2);
}

struct DtypeCase {
    const char* ufunc;
    DTypeCode array;
    std::optional<DTypeCode> requested;
    std::optional<DTypeCode> working;  // none: refused
    const char* error;
};

TEST(ReduceResolveDtype, WorkingDtypesAndRefusals) {
    using C = DTypeCode;
    // Small integers widen for add and multiply unless a dtype is requested, as int8 becomes int64
    // but stays int8 on request. A comparison yields bool, which can be fed back as its next input
    // only when the array is bool, so int64 is refused.
    const DtypeCase cases[] = {
        {"add", C::Int8, {}, C::Int64, ""},
        {"add", C::Bool, {}, C::Int64, ""},
        {"multiply", C::UInt8, {}, C::UInt64, ""},
        {"add", C::Int8, C::Int8, C::Int8, ""},
        {"add", C::Float32, {}, C::Float32, ""},
        {"subtract", C::Bool, {}, {}, "numpy boolean subtract"},
        {"divide", C::Int32, {}, C::Float64, ""},
        {"floor_divide", C::Bool, {}, C::Int8, ""},
        {"floor_divide", C::Bool, C::Bool, {}, "No loop matching"},
        {"remainder", C::Complex128, {}, {}, "not supported for the input types"},
        {"power", C::Bool, {}, C::Int8, ""},
        {"maximum", C::UInt16, {}, C::UInt16, ""},
        {"left_shift", C::Bool, {}, C::Int8, ""},
        {"bitwise_or", C::Bool, {}, C::Bool, ""},
        {"bitwise_and", C::Float64, {}, {}, "not supported for the input types"},
        {"equal", C::Int64, {}, {}, "No loop matching"},
        {"equal", C::Bool, {}, C::Bool, ""},
        {"logical_or", C::Float64, {}, C::Bool, ""},
        {"hypot", C::Int8, {}, C::Float16, ""},
        {"hypot", C::Int16, {}, C::Float32, ""},
        {"arctan2", C::Int64, {}, C::Float64, ""},
        {"hypot", C::Complex64, {}, {}, "could not be safely coerced"},
        {"add", C::Str, {}, {}, "add reduction of 'str' arrays"},
        {"divide", C::Object, {}, {}, "divide reduction of 'object' arrays"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ufunc);
        auto op = reduction_op_class(row(c.ufunc));
        // Refused rows must pass this step too: their error is expected from the dtype resolution,
        // not from the classification.
        ASSERT_TRUE(op.has_value());
        std::optional<DType> req;
        if (c.requested) req = DType::of(*c.requested);
        // A string dtype needs a width, so it cannot be made from its code alone.
        DType a = c.array == C::Str ? *DType::str_of_width(2) : DType::of(c.array);
        auto w = reduce_resolve_dtype(row(c.ufunc), *op, a, req);
        if (c.working) {
            ASSERT_TRUE(w.has_value()) << w.error().message();
            EXPECT_EQ(w->code, *c.working);
        } else {
            ASSERT_FALSE(w.has_value());
            EXPECT_NE(w.error().message().find(c.error), std::string_view::npos) << w.error().message();
        }
    }
}

TEST(ReductionOpClass, ClassesCodesAndUnaryRefusal) {
    auto fd = reduction_op_class(row("floor_divide"));
    ASSERT_TRUE(fd);
    EXPECT_EQ(fd->cls, ReduceOpClass::Arith);
    // Codes are numbered within a class: floor_divide in Arith and logaddexp2 in Float2 both have
    // 4. A code means nothing without its `cls`.
    EXPECT_EQ(fd->code, 4);
    auto dv = reduction_op_class(row("divide"));
    EXPECT_EQ(dv->code, 3);
    auto lx = reduction_op_class(row("logical_xor"));
    EXPECT_EQ(lx->cls, ReduceOpClass::Bool);
    EXPECT_EQ(lx->code, 8);
    auto la2 = reduction_op_class(row("logaddexp2"));
    EXPECT_EQ(la2->cls, ReduceOpClass::Float2);
    EXPECT_EQ(la2->code, 4);
    // A reduction needs two operands, the running result and the next element, so a unary ufunc is
    // refused at classification.
    auto neg = reduction_op_class(row("negative"));
    ASSERT_FALSE(neg);
    EXPECT_EQ(neg.error().message(), "reduce only supported for binary functions");
}

}  // namespace
}  // namespace tw::numpy

#include "numpy/ufunc.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "base/panic.h"
#include "numpy/special.h"
#include "python/heap/object.h"
#include "python/vm/try.h"

namespace tw::numpy {

using py::ArrayData;
using py::fail;
using py::ValueCategory;
using Cat = UfuncCategory;

namespace {

constexpr std::string_view kBoolSubtract =
    "numpy boolean subtract, the `-` operator, is not supported, use the bitwise_xor, the `^` operator, or the "
    "logical_xor function instead.";
constexpr std::string_view kBoolNegative =
    "The numpy boolean negative, the `-` operator, is not supported, use the `~` operator or the logical_not function "
    "instead.";

constexpr std::array<UfuncDef, kUfuncCount> kUfuncs{{
    {Cat::Arithmetic, 0, true, 0, "", 1, 1, 0, "", "add", 2, UfuncDef::Zero},
    {Cat::Arithmetic, 1, true, 2, kBoolSubtract, 1, 1, 1, "", "subtract", 2, UfuncDef::None},
    {Cat::Arithmetic, 2, true, 0, "", 1, 1, 2, "", "multiply", 2, UfuncDef::One},
    {Cat::TrueDivide, 0, false, 0, "", 1, 1, 5, "", "divide", 2, UfuncDef::None},
    {Cat::Arithmetic, 3, false, 1, "", 1, 1, 6, "", "floor_divide", 2, UfuncDef::None},
    {Cat::Arithmetic, 4, false, 1, "", 1, 1, 7, "", "remainder", 2, UfuncDef::None},
    {Cat::Arithmetic, 5, false, 1, "", 11, 0, 0, "", "fmod", 2, UfuncDef::None},
    {Cat::Arithmetic, 6, true, 1, "", 1, 1, 4, "", "power", 2, UfuncDef::None},
    {Cat::Arithmetic, 7, true, 0, "", 4, 0, 0, "", "maximum", 2, UfuncDef::None},
    {Cat::Arithmetic, 8, true, 0, "", 5, 0, 0, "", "minimum", 2, UfuncDef::None},
    {Cat::Arithmetic, 9, true, 0, "", 4, 0, 0, "", "fmax", 2, UfuncDef::None},
    {Cat::Arithmetic, 10, true, 0, "", 5, 0, 0, "", "fmin", 2, UfuncDef::None},
    {Cat::Comparison, 0, false, 0, "", 1, 2, 0, "", "equal", 2, UfuncDef::None},
    {Cat::Comparison, 1, false, 0, "", 1, 2, 1, "", "not_equal", 2, UfuncDef::None},
    {Cat::Comparison, 2, false, 0, "", 1, 2, 2, "", "less", 2, UfuncDef::None},
    {Cat::Comparison, 3, false, 0, "", 1, 2, 3, "", "less_equal", 2, UfuncDef::None},
    {Cat::Comparison, 4, false, 0, "", 1, 2, 4, "", "greater", 2, UfuncDef::None},
    {Cat::Comparison, 5, false, 0, "", 1, 2, 5, "", "greater_equal", 2, UfuncDef::None},
    {Cat::Logical, 0, false, 0, "", 6, 0, 0, "", "logical_and", 2, UfuncDef::True},
    {Cat::Logical, 1, false, 0, "", 7, 0, 0, "", "logical_or", 2, UfuncDef::Zero},
    {Cat::Logical, 2, false, 0, "", 11, 0, 0, "", "logical_xor", 2, UfuncDef::Zero},
    {Cat::Bitwise, 0, false, 0, "", 1, 1, 10, "", "bitwise_and", 2, UfuncDef::MinusOne},
    {Cat::Bitwise, 1, false, 0, "", 1, 1, 12, "", "bitwise_or", 2, UfuncDef::Zero},
    {Cat::Bitwise, 2, false, 0, "", 1, 1, 11, "", "bitwise_xor", 2, UfuncDef::Zero},
    {Cat::Bitwise, 3, false, 0, "", 1, 1, 8, "", "left_shift", 2, UfuncDef::None},
    {Cat::Bitwise, 4, false, 0, "", 1, 1, 9, "", "right_shift", 2, UfuncDef::None},
    {Cat::FloatBinary, 0, false, 0, "", 11, 0, 0, "", "arctan2", 2, UfuncDef::None},
    {Cat::FloatBinary, 1, false, 0, "", 11, 0, 0, "", "hypot", 2, UfuncDef::None},
    {Cat::FloatBinary, 2, false, 0, "", 0, 0, 0, "", "copysign", 2, UfuncDef::None},
    {Cat::FloatBinary, 3, false, 0, "", 0, 0, 0, "", "logaddexp", 2, UfuncDef::None},
    {Cat::FloatBinary, 4, false, 0, "", 0, 0, 0, "", "logaddexp2", 2, UfuncDef::None},
    {Cat::FloatBinary, 5, false, 0, "", 0, 0, 0, "", "heaviside", 2, UfuncDef::None},
    {Cat::UnaryArithmetic, 0, true, 2, kBoolNegative, 1, 0, 1, "", "negative", 1, UfuncDef::None},
    {Cat::UnaryArithmetic, 1, true, 3, "", 1, 0, 0, "", "positive", 1, UfuncDef::None},
    {Cat::UnaryArithmetic, 2, true, 0, "", 1, 3, 0, "", "absolute", 1, UfuncDef::None},
    {Cat::UnaryArithmetic, 3, true, 1, "", 2, 0, 0, "", "square", 1, UfuncDef::None},
    {Cat::UnaryArithmetic, 4, true, 1, "", 3, 0, 0, "", "reciprocal", 1, UfuncDef::None},
    {Cat::UnaryArithmetic, 5, true, 3, "", 9, 0, 0, "", "sign", 1, UfuncDef::None},
    {Cat::UnaryArithmetic, 6, true, 1, "", 11, 0, 0, "", "conjugate", 1, UfuncDef::None},
    {Cat::UnaryArithmetic, 7, false, 0, "", 10, 0, 0, "floor", "floor", 1, UfuncDef::None},
    {Cat::UnaryArithmetic, 8, false, 0, "", 10, 0, 0, "ceil", "ceil", 1, UfuncDef::None},
    {Cat::UnaryArithmetic, 9, false, 0, "", 10, 0, 0, "trunc", "trunc", 1, UfuncDef::None},
    {Cat::Invert, 0, false, 0, "", 1, 0, 2, "", "invert", 1, UfuncDef::None},
    {Cat::LogicalNot, 0, false, 0, "", 8, 0, 0, "", "logical_not", 1, UfuncDef::None},
    {Cat::UnaryMath, 0, true, 0, "", 11, 0, 0, "", "sqrt", 1, UfuncDef::None},
    {Cat::UnaryMath, 1, false, 0, "", 11, 0, 0, "", "cbrt", 1, UfuncDef::None},
    {Cat::UnaryMath, 2, true, 0, "", 11, 0, 0, "", "exp", 1, UfuncDef::None},
    {Cat::UnaryMath, 3, false, 0, "", 11, 0, 0, "", "exp2", 1, UfuncDef::None},
    {Cat::UnaryMath, 4, false, 0, "", 11, 0, 0, "", "expm1", 1, UfuncDef::None},
    {Cat::UnaryMath, 5, true, 0, "", 11, 0, 0, "", "log", 1, UfuncDef::None},
    {Cat::UnaryMath, 6, false, 0, "", 11, 0, 0, "", "log2", 1, UfuncDef::None},
    {Cat::UnaryMath, 7, true, 0, "", 11, 0, 0, "", "log10", 1, UfuncDef::None},
    {Cat::UnaryMath, 8, false, 0, "", 11, 0, 0, "", "log1p", 1, UfuncDef::None},
    {Cat::UnaryMath, 9, true, 0, "", 11, 0, 0, "", "sin", 1, UfuncDef::None},
    {Cat::UnaryMath, 10, true, 0, "", 11, 0, 0, "", "cos", 1, UfuncDef::None},
    {Cat::UnaryMath, 11, false, 0, "", 11, 0, 0, "", "tan", 1, UfuncDef::None},
    {Cat::UnaryMath, 12, false, 0, "", 11, 0, 0, "", "arcsin", 1, UfuncDef::None},
    {Cat::UnaryMath, 13, false, 0, "", 11, 0, 0, "", "arccos", 1, UfuncDef::None},
    {Cat::UnaryMath, 14, false, 0, "", 11, 0, 0, "", "arctan", 1, UfuncDef::None},
    {Cat::UnaryMath, 15, false, 0, "", 11, 0, 0, "", "sinh", 1, UfuncDef::None},
    {Cat::UnaryMath, 16, false, 0, "", 11, 0, 0, "", "cosh", 1, UfuncDef::None},
    {Cat::UnaryMath, 17, false, 0, "", 11, 0, 0, "", "tanh", 1, UfuncDef::None},
    {Cat::UnaryMath, 18, false, 0, "", 11, 0, 0, "", "arcsinh", 1, UfuncDef::None},
    {Cat::UnaryMath, 19, false, 0, "", 11, 0, 0, "", "arccosh", 1, UfuncDef::None},
    {Cat::UnaryMath, 20, false, 0, "", 11, 0, 0, "", "arctanh", 1, UfuncDef::None},
    {Cat::UnaryMath, 21, false, 0, "", 11, 0, 0, "", "deg2rad", 1, UfuncDef::None},
    {Cat::UnaryMath, 22, false, 0, "", 11, 0, 0, "", "rad2deg", 1, UfuncDef::None},
    {Cat::UnaryMath, 23, false, 0, "", 11, 0, 0, "", "rint", 1, UfuncDef::None},
    {Cat::UnaryMath, 24, false, 0, "", 11, 0, 0, "", "fabs", 1, UfuncDef::None},
    {Cat::FloatPredicate, 0, false, 0, "", 0, 0, 0, "", "isnan", 1, UfuncDef::None},
    {Cat::FloatPredicate, 1, false, 0, "", 0, 0, 0, "", "isinf", 1, UfuncDef::None},
    {Cat::FloatPredicate, 2, false, 0, "", 0, 0, 0, "", "isfinite", 1, UfuncDef::None},
    {Cat::FloatPredicate, 3, false, 0, "", 0, 0, 0, "", "signbit", 1, UfuncDef::None},
    {Cat::Special, 0, false, 0, "", 0, 0, 0, "", "erf", 1, UfuncDef::None},
    {Cat::Special, 1, false, 0, "", 0, 0, 0, "", "erfc", 1, UfuncDef::None},
    {Cat::Special, 2, false, 0, "", 0, 0, 0, "", "erfinv", 1, UfuncDef::None},
    {Cat::Special, 3, false, 0, "", 0, 0, 0, "", "erfcinv", 1, UfuncDef::None},
    {Cat::Special, 4, false, 0, "", 0, 0, 0, "", "gamma", 1, UfuncDef::None},
    {Cat::Special, 5, false, 0, "", 0, 0, 0, "", "gammaln", 1, UfuncDef::None},
    {Cat::Special, 6, false, 0, "", 0, 0, 0, "", "loggamma", 1, UfuncDef::None},
    {Cat::Special, 7, false, 0, "", 0, 0, 0, "", "psi", 1, UfuncDef::None},
    {Cat::Special, 8, false, 0, "", 0, 0, 0, "", "betainc", 3, UfuncDef::None},
    {Cat::Special, 9, false, 0, "", 0, 0, 0, "", "betaincc", 3, UfuncDef::None},
    {Cat::Special, 10, false, 0, "", 0, 0, 0, "", "betaincinv", 3, UfuncDef::None},
    {Cat::Special, 11, false, 0, "", 0, 0, 0, "", "gammainc", 2, UfuncDef::None},
    {Cat::Special, 12, false, 0, "", 0, 0, 0, "", "gammaincc", 2, UfuncDef::None},
    {Cat::Special, 13, false, 0, "", 0, 0, 0, "", "gammaincinv", 2, UfuncDef::None},
    {Cat::Special, 14, false, 0, "", 0, 0, 0, "", "gammainccinv", 2, UfuncDef::None},
    {Cat::Special, 15, false, 0, "", 0, 0, 0, "", "ndtr", 1, UfuncDef::None},
    {Cat::Special, 16, false, 0, "", 0, 0, 0, "", "log_ndtr", 1, UfuncDef::None},
    {Cat::Special, 17, false, 0, "", 0, 0, 0, "", "ndtri", 1, UfuncDef::None},
    {Cat::Special, 18, false, 0, "", 0, 0, 0, "", "zeta", 2, UfuncDef::None},
}};

constexpr std::size_t kPower = 7, kFloorDivide = 4, kMultiply = 2;

PyError ufunc_type_error(std::string_view name) {
    return PyError::type_error(fmt::format(
        "ufunc '{}' not supported for the input types, and the inputs could not be safely coerced to any "
        "supported types according to the casting rule ''safe''",
        name));
}

bool is_integer_dtype(DType d) { return d.kind() == DTypeKind::Signed || d.kind() == DTypeKind::Unsigned; }

struct Operand {
    std::optional<NdArrayRef> array;
    bool weak = false;
    WeakScalarKind kind = WeakScalarKind::Int;
    ClassifiedValue classified;
    Value value;
    bool from_scalar = false;
};

PyResult<Operand> operand_from_value(NativeRuntime& rt, Value v) {
    Operand o;
    o.value = v;
    TRY_ASSIGN(cat, rt.value_category(v));
    if (cat == ValueCategory::Bool || cat == ValueCategory::Int || cat == ValueCategory::Float || cat == ValueCategory::Complex) {
        TRY_ASSIGN(c, classify_value(rt, v));
        o.weak = true;
        o.from_scalar = true;
        o.classified = std::move(c);
        switch (o.classified.kind) {
            case ClassifiedValue::Bool: o.kind = WeakScalarKind::Bool; break;
            case ClassifiedValue::Float: o.kind = WeakScalarKind::Float; break;
            case ClassifiedValue::Complex: o.kind = WeakScalarKind::Complex; break;
            default: o.kind = WeakScalarKind::Int; break;
        }
        return o;
    }
    if (cat == ValueCategory::NdArray) {
        TRY_ASSIGN(a, ndarray_from_value(rt, v));
        if (!a.dtype.is_str()) {
            // array_from_object's cast to the array's own dtype, without the copy.
            o.array = std::move(a);
            return o;
        }
    }
    o.from_scalar = numpy_scalar_to_numeric(rt, v).has_value();
    TRY_ASSIGN(a, array_from_object(rt, v));
    o.array = std::move(a);
    return o;
}

bool python_int_fits(const ClassifiedValue& c, DType d) {
    if (c.kind != ClassifiedValue::Int) return c.kind != ClassifiedValue::BigInt;
    const unsigned bits = unsigned(dtype_info(d.code).itemsize) * 8;
    if (d.kind() == DTypeKind::Signed)
        return c.i >= -(static_cast<__int128>(1) << (bits - 1)) && c.i <= (static_cast<__int128>(1) << (bits - 1)) - 1;
    return c.i >= 0 && c.i <= (static_cast<__int128>(1) << bits) - 1;
}

bool int_beyond(const ClassifiedValue& c, DType d) { return c.kind != ClassifiedValue::Int || !python_int_fits(c, d); }

// An integer dtype compared with a Python int outside it compares in int64 when the int fits there
// (and the dtype is not uint64), and otherwise in float64 with the int taken as an infinity of its
// sign, which orders it exactly against every element.
DType comparison_dtype_for_int(DType C, const ClassifiedValue& c) {
    if (!is_integer_dtype(C) || !int_beyond(c, C)) return C;
    if (C.code != DTypeCode::UInt64 && !int_beyond(c, DType::of(DTypeCode::Int64))) return DType::of(DTypeCode::Int64);
    return DType::of(DTypeCode::Float64);
}

ClassifiedValue infinity_of_sign(const ClassifiedValue& c) {
    const bool negative = c.kind == ClassifiedValue::Int ? c.i < 0 : (!c.text.empty() && c.text[0] == '-');
    ClassifiedValue r;
    r.kind = ClassifiedValue::Float;
    r.re = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return r;
}

DType float_dtype_for(DType c) {
    switch (c.code) {
        case DTypeCode::Bool:
        case DTypeCode::Int8:
        case DTypeCode::UInt8: return DType::of(DTypeCode::Float16);
        case DTypeCode::Int16:
        case DTypeCode::UInt16: return DType::of(DTypeCode::Float32);
        case DTypeCode::Int32:
        case DTypeCode::Int64:
        case DTypeCode::UInt32:
        case DTypeCode::UInt64: return DType::of(DTypeCode::Float64);
        default: return c;
    }
}

PyResult<DType> apply_bool_policy(const UfuncDef& row, DType t, std::span<const DType> dtypes) {
    if (t.code != DTypeCode::Bool) return t;
    switch (row.bool_policy) {
        case 1: return DType::of(DTypeCode::Int8);
        case 2: return fail(PyError::type_error(std::string(row.bool_message)));
        case 3: return fail(ufunc_dtypes_error(row.name, dtypes));
        default: return t;
    }
}

// The loop and output dtypes of a ufunc for the operands' common dtype C and a requested dtype=.
PyResult<std::pair<DType, DType>> loop_dtypes(const UfuncDef& row, DType C, const std::optional<DType>& requested,
                                              std::span<const DType> operand_dtypes) {
    const DType T = requested ? requested->plain() : C;
    DType L = C, O = C;
    if (C.is_object()) {
        if (row.object_kind == 0) return fail(ufunc_type_error(row.name));
        L = DType::of(DTypeCode::Object);
        O = row.category == Cat::Comparison ? DType::of(DTypeCode::Bool) : L;
    } else {
        switch (row.category) {
            case Cat::Arithmetic: {
                if (C.is_str()) {
                    if (!(row.index == 0 || row.index == 7 || row.index == 8)) return fail(ufunc_dtypes_error(row.name, operand_dtypes));
                    L = O = C;
                    break;
                }
                TRY_ASSIGN(l, apply_bool_policy(row, T, operand_dtypes));
                L = O = l;
                if (L.kind() == DTypeKind::Complex && !row.complex) return fail(ufunc_type_error(row.name));
                break;
            }
            case Cat::TrueDivide:
                if (C.is_str()) return fail(ufunc_dtypes_error(row.name, operand_dtypes));
                if (requested) {
                    // There is no true division into bool or integer elements: refusing keeps a
                    // different operation (floor division) from being computed silently.
                    if (T.kind() <= DTypeKind::Signed)
                        return fail(PyError::type_error(
                            fmt::format("No loop matching the specified signature and casting was found for ufunc {}", row.name)));
                    L = O = T;
                } else {
                    L = O = C.kind() <= DTypeKind::Signed ? DType::of(DTypeCode::Float64) : C;
                }
                break;
            case Cat::Comparison:
                L = C;
                O = DType::of(DTypeCode::Bool);
                break;
            case Cat::Logical:
            case Cat::LogicalNot:
                if (C.is_str()) return fail(ufunc_dtypes_error(row.name, operand_dtypes));
                L = O = DType::of(DTypeCode::Bool);
                break;
            case Cat::Bitwise:
                if (!(T.code == DTypeCode::Bool || is_integer_dtype(T))) return fail(ufunc_type_error(row.name));
                L = O = (T.code == DTypeCode::Bool && (row.index == 3 || row.index == 4)) ? DType::of(DTypeCode::Int8) : T;
                break;
            case Cat::FloatBinary:
            case Cat::UnaryMath:
                if (C.is_str()) return fail(ufunc_dtypes_error(row.name, operand_dtypes));
                L = O = requested ? T : float_dtype_for(C);
                if (L.kind() == DTypeKind::Complex && !(row.category == Cat::UnaryMath && row.complex))
                    return fail(ufunc_type_error(row.name));
                break;
            case Cat::UnaryArithmetic: {
                if (C.is_str()) return fail(ufunc_dtypes_error(row.name, operand_dtypes));
                TRY_ASSIGN(l, apply_bool_policy(row, T, operand_dtypes));
                L = O = l;
                if (L.kind() == DTypeKind::Complex && !row.complex) return fail(ufunc_type_error(row.name));
                if (row.index == 2 && L.code == DTypeCode::Complex64) O = DType::of(DTypeCode::Float32);
                if (row.index == 2 && L.code == DTypeCode::Complex128) O = DType::of(DTypeCode::Float64);
                break;
            }
            case Cat::Invert:
                if (!(C.code == DTypeCode::Bool || is_integer_dtype(C))) return fail(ufunc_type_error(row.name));
                L = O = C;
                break;
            case Cat::FloatPredicate:
                if (C.is_str()) return fail(ufunc_type_error(row.name));
                L = C;
                O = DType::of(DTypeCode::Bool);
                break;
            case Cat::Special: {
                TRY_ASSIGN(l, scipy_special_loop_dtype(row.name, C, requested ? &T : nullptr));
                L = O = l;
                break;
            }
        }
    }
    return std::pair{L, O};
}

// ---- the loop driver ----

struct LoopView {
    Value value;
    PyArrayView view;  // shape S permuted into the result order, strides to match
    DType dtype;
    // A cast operand read a chunk at a time (chunked_cast_loop): the C-contiguous array of
    // another numeric dtype the loop converts as it goes, in place of `value` (its cast, unwritten).
    std::optional<Value> source;
    DTypeCode source_code = DTypeCode::Bool;
    std::uint64_t source_offset = 0;
    Strides source_strides;  // over S, as `view` (the source has the loop's shape)
};

struct LoopResult {
    ArrayStorage storage;
    DType dtype;
    FpErrorFlags flags;
};

template <class F>
PyStatus with_data(NativeRuntime& rt, std::span<const Value> arrays, F& f) {
    auto cb = [](NativeRuntime& r, std::span<const ArrayData> d, void* p) -> PyResult<Value> {
        PyStatus s = (*static_cast<F*>(p))(r, d);
        if (!s) return fail(std::move(s.error()));
        return Value::none();
    };
    auto r = rt.array_data(arrays, cb, &f);
    if (!r) return fail(std::move(r.error()));
    return {};
}

PyResult<std::vector<std::vector<std::string>>> str_elements_of(NativeRuntime& rt, std::span<const LoopView> views) {
    std::vector<std::vector<std::string>> out;
    for (const LoopView& lv : views) {
        std::vector<std::string> texts;
        auto f = [&](NativeRuntime&, std::span<const ArrayData> d) -> PyStatus {
            const py::ArrayStorage& s = *d[0].storage;
            if (s.holds_values()) return fail(PyError::runtime_error("string array has object storage"));
            const auto* p = reinterpret_cast<const unsigned char*>(std::get<0>(s.data).data());
            StridedOffsets it(lv.view);
            while (auto o = it.next()) texts.push_back(decode_ucs4(p + *o, lv.dtype.width));
            return {};
        };
        const Value arrays[] = {lv.value};
        TRY_DO(with_data(rt, arrays, f));
        out.push_back(std::move(texts));
    }
    return out;
}

PyResult<std::vector<std::vector<Value>>> object_elements_of(NativeRuntime& rt, std::span<const LoopView> views) {
    std::vector<std::vector<Value>> out;
    for (const LoopView& lv : views) {
        const std::uint64_t n = shape_element_count(lv.view.shape);
        TRY_DO(rt.charge_memory(n * 24));
        TRY_DO(rt.charge_work(n + 1));
        std::vector<Value> values;
        auto f = [&](NativeRuntime&, std::span<const ArrayData> d) -> PyStatus {
            const py::ArrayStorage& s = *d[0].storage;
            if (!s.holds_values()) return fail(PyError::runtime_error("object array has byte storage"));
            const auto& in = std::get<1>(s.data);
            StridedOffsets it(lv.view);
            while (auto o = it.next()) values.push_back(in[*o / 8]);
            return {};
        };
        const Value arrays[] = {lv.value};
        TRY_DO(with_data(rt, arrays, f));
        out.push_back(std::move(values));
    }
    return out;
}

PyResult<Value> object_element_op(NativeRuntime& rt, const UfuncDef& row, std::span<const Value> args) {
    switch (row.object_kind) {
        case 1: {
            // The runtime's operator kinds: 1 binary, 2 comparison, 3 abs, anything else unary.
            const std::uint8_t kind = row.object_class == 0 ? 0 : row.object_class;
            return rt.apply_operator(kind, row.object_code, args);
        }
        case 2: {
            const Value ops[] = {args[0], args[0]};
            return rt.apply_operator(1, 2, ops);
        }
        case 3: {
            const Value ops[] = {Value::from_int(1), args[0]};
            return rt.apply_operator(1, 5, ops);
        }
        case 4:
        case 5: {
            TRY_ASSIGN(c, rt.apply_operator(2, row.object_kind == 4 ? 5 : 3, args));
            TRY_ASSIGN(t, rt.is_true(c));
            return t ? args[0] : args[1];
        }
        case 6: {
            TRY_ASSIGN(t, rt.is_true(args[0]));
            return t ? args[1] : args[0];
        }
        case 7: {
            TRY_ASSIGN(t, rt.is_true(args[0]));
            return t ? args[0] : args[1];
        }
        case 8: {
            TRY_ASSIGN(t, rt.is_true(args[0]));
            return Value::from_bool(!t);
        }
        case 9: {
            static constexpr std::pair<std::uint8_t, std::int64_t> kTests[] = {{2, -1}, {4, 1}, {0, 0}};
            for (const auto& [op, result] : kTests) {
                const Value ops[] = {args[0], Value::from_int(0)};
                TRY_ASSIGN(c, rt.apply_operator(2, op, ops));
                TRY_ASSIGN(t, rt.is_true(c));
                if (t) return Value::from_int(result);
            }
            return fail(PyError::type_error("unorderable types for comparison"));
        }
        case 10: {
            TRY_ASSIGN(math, rt.import_module("math"));
            TRY_ASSIGN(fn, rt.getattr_optional(math, row.math_name));
            if (!fn) return fail(PyError::runtime_error(fmt::format("math.{} is missing", row.math_name)));
            return rt.call(*fn, args.subspan(0, 1));
        }
        case 11: {
            TRY_ASSIGN(m, rt.getattr_optional(args[0], row.name));
            if (args.size() == 1) {
                if (!m || !rt.is_callable(*m))
                    return fail(PyError::type_error(fmt::format(
                        "loop of ufunc does not support argument 0 of type {} which has no callable {} method",
                        rt.type_name(args[0]), row.name)));
                return rt.call(*m, {});
            }
            if (!m)
                return fail(PyError::exception("AttributeError",
                                               fmt::format("'{}' object has no attribute '{}'", rt.type_name(args[0]), row.name)));
            return rt.call(*m, args.subspan(1));
        }
        default: return fail(ufunc_type_error(row.name));
    }
}

// The order of two str elements of widths wa and wb, read where they lie: the byte order of
// their decode_ucs4 texts (trailing NULs dropped, a code point that is no character read as
// U+FFFD), which is the order of their code points.
ElementOrdering ucs4_order(const unsigned char* a, std::uint64_t wa, const unsigned char* b, std::uint64_t wb) {
    auto length = [](const unsigned char* p, std::uint64_t w) {
        while (w > 0 && element_read<std::uint32_t>(p + 4 * (w - 1)) == 0) --w;
        return w;
    };
    auto code = [](const unsigned char* p, std::uint64_t i) {
        const std::uint32_t c = element_read<std::uint32_t>(p + 4 * i);
        return (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF ? std::uint32_t(0xFFFD) : c;
    };
    const std::uint64_t na = length(a, wa), nb = length(b, wb);
    for (std::uint64_t i = 0; i < std::min(na, nb); ++i) {
        const std::uint32_t x = code(a, i), y = code(b, i);
        if (x != y) return x < y ? -1 : 1;
    }
    return na < nb ? -1 : na > nb ? 1 : 0;
}

bool comparison_holds(std::uint8_t index, ElementOrdering o) {
    switch (index) {
        case 0: return o == 0;
        case 1: return o != 0;
        case 2: return o == -1;
        case 3: return o == -1 || o == 0;
        case 4: return o == 1;
        case 5: return o == 0 || o == 1;
    }
    return false;
}

// The numeric loop over S (`n` elements) with operands read a chunk at a time (chunked_cast_loop),
// over the lent storages `d` (a cast operand's source in its place): along each row of the last
// axis (the whole loop as one row when every operand is C-contiguous or 0-d), a chunk's cast
// operands are converted into a buffer kept in cache, then the loop runs on the chunk. The
// elements and flags are those of the loop over the whole cast arrays.
PyStatus run_chunked_cast_loop(const UfuncDef& row, DType L, std::span<const LoopView> views, std::span<const ArrayData> d,
                               const Shape& S, std::uint64_t n, unsigned char* out, std::uint64_t out_w, FpErrorFlags& flags,
                               bool scalar_exponent_power, bool int_overflow_wanted) {
    // A chunk's converted elements fill 16 KiB per operand (2048 float64, in the first-level
    // cache), in a buffer each thread keeps for the next loop.
    constexpr std::uint64_t kChunkBytes = 16384;
    thread_local std::unique_ptr<unsigned char[]> chunk_buffer;
    if (!chunk_buffer) chunk_buffer = std::make_unique_for_overwrite<unsigned char[]>(3 * kChunkBytes);
    const std::uint64_t lw = L.itemsize(), chunk = kChunkBytes / lw;
    unsigned char* const buffer = chunk_buffer.get();
    if (views.size() > 3) return fail(PyError::runtime_error("ufuncs take at most three inputs"));
    if (n == 0) return {};
    std::array<LoopOperand, 3> ops;
    std::array<const unsigned char*, 3> data{};
    std::array<std::uint64_t, 3> width{};
    // The loop as rows: the whole of it when every operand is C-contiguous or 0-d.
    // Each operand as the loop reads it: a cast operand's source in place of its cast.
    std::array<const Strides*, 3> strides{};
    std::array<bool, 3> still{};  // every stride 0 (a 0-d operand)
    bool flat = true;
    for (std::size_t k = 0; k < views.size(); ++k) {
        const LoopView& v = views[k];
        width[k] = v.source ? dtype_info(v.source_code).itemsize : lw;
        strides[k] = v.source ? &v.source_strides : &v.view.strides;
        still[k] = std::all_of(strides[k]->begin(), strides[k]->end(), [](std::int64_t x) { return x == 0; });
        flat = flat && ((still[k] && !v.source) || layout_is_contiguous(S, *strides[k], width[k]));
    }
    const std::size_t nd = S.size();
    const std::uint64_t row_length = flat ? n : S[nd - 1];
    const std::span<const std::uint64_t> outer = flat ? std::span<const std::uint64_t>() : std::span(S.data(), nd - 1);
    std::array<std::int64_t, 3> step{};
    std::vector<StridedOffsets> rows;
    rows.reserve(views.size());
    for (std::size_t k = 0; k < views.size(); ++k) {
        const py::ArrayStorage& s = *d[k].storage;
        if (s.holds_values()) return fail(PyError::runtime_error("numeric loop saw objects"));
        const std::string& b = std::get<0>(s.data);
        const LoopView& v = views[k];
        const std::uint64_t offset = v.source ? v.source_offset : v.view.offset;
        const Strides& t = *strides[k];
        check_view_inside(b.size(), S, t, offset, width[k]);
        data[k] = reinterpret_cast<const unsigned char*>(b.data());
        step[k] = flat ? (still[k] ? 0 : std::int64_t(width[k])) : t[nd - 1];
        rows.emplace_back(outer, flat ? std::span<const std::int64_t>() : std::span(t.data(), nd - 1), offset);
        if (v.source) ops[k] = LoopOperand{buffer + k * kChunkBytes, kChunkBytes, 0, {std::int64_t(lw)}};
        else ops[k] = LoopOperand{data[k], b.size(), 0, {step[k]}};
    }
    std::array<std::uint64_t, 3> first{};
    for (std::uint64_t r = 0; r < n / row_length; ++r) {
        for (std::size_t k = 0; k < views.size(); ++k) first[k] = *rows[k].next();
        for (std::uint64_t j0 = 0; j0 < row_length; j0 += chunk) {
            const std::uint64_t m = std::min(chunk, row_length - j0);
            for (std::size_t k = 0; k < views.size(); ++k) {
                const std::int64_t at = std::int64_t(first[k]) + std::int64_t(j0) * step[k];
                if (views[k].source)
                    convert_numeric_run(views[k].source_code, L.code, data[k] + at, step[k], const_cast<unsigned char*>(ops[k].data), m);
                else
                    ops[k].offset = std::uint64_t(at);
            }
            const std::uint64_t shape[] = {m};
            TRY_DO(numeric_ufunc_loop(row.category, row.index, L.code, std::span<const LoopOperand>(ops.data(), views.size()), shape,
                                      out + (r * row_length + j0) * out_w, m * out_w, flags, scalar_exponent_power,
                                      int_overflow_wanted));
        }
    }
    return {};
}

// The work units a loop of `row` over n elements pays: n x its per-element factor, plus 1.
std::uint64_t loop_work(const UfuncDef& row, std::uint64_t n) {
    std::uint64_t f = 1;
    if (row.category == Cat::Special) f = 1;
    else if (row.category == Cat::FloatBinary || row.category == Cat::UnaryMath || &row == &kUfuncs[kPower]) f = 4;
    std::uint64_t work;
    if (__builtin_mul_overflow(n, f, &work) || work == UINT64_MAX) work = UINT64_MAX - 1;
    return work + 1;
}

PyResult<LoopResult> ufunc_loop_driver(NativeRuntime& rt, const UfuncDef& row, DType L, DType O, std::span<const LoopView> views,
                                       const Shape& S, bool scalar_exponent_power, bool int_overflow_wanted) {
    TRY_ASSIGN(n, shape_checked_size(S));
    TRY_DO(rt.charge_work(loop_work(row, n)));
    LoopResult result;
    if (L.is_str()) {
        if (row.category == Cat::Comparison) {
            TRY_DO(reserve_array_memory(rt, DType::of(DTypeCode::Bool), n));
            std::string bytes(n, '\0');
            auto compare = [&](NativeRuntime&, std::span<const ArrayData> d) -> PyStatus {
                const unsigned char* p[2];
                for (std::size_t k = 0; k < 2; ++k) {
                    const py::ArrayStorage& s = *d[k].storage;
                    if (s.holds_values()) return fail(PyError::runtime_error("string array has object storage"));
                    p[k] = reinterpret_cast<const unsigned char*>(std::get<0>(s.data).data());
                }
                StridedOffsets a(views[0].view), b(views[1].view);
                for (std::uint64_t i = 0; i < n; ++i) {
                    const ElementOrdering o = ucs4_order(p[0] + *a.next(), views[0].dtype.width, p[1] + *b.next(), views[1].dtype.width);
                    bytes[i] = comparison_holds(row.index, o) ? 1 : 0;
                }
                return {};
            };
            const Value arrays[] = {views[0].value, views[1].value};
            TRY_DO(with_data(rt, arrays, compare));
            result.storage.data = std::move(bytes);
            result.dtype = DType::of(DTypeCode::Bool);
            return result;
        }
        TRY_ASSIGN(texts, str_elements_of(rt, views));
        if (row.category != Cat::Arithmetic || !(row.index == 0 || row.index == 7 || row.index == 8)) {
            std::vector<DType> ds;
            for (const LoopView& v : views) ds.push_back(v.dtype);
            return fail(ufunc_dtypes_error(row.name, ds));
        }
        const std::uint64_t w0 = views[0].dtype.width, w1 = views[1].dtype.width;
        TRY_ASSIGN(d, DType::str_of_width(std::max<std::uint64_t>(1, row.index == 0 ? w0 + w1 : std::max(w0, w1))));
        TRY_DO(reserve_array_memory(rt, d, n));
        std::string bytes;
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::string& a = texts[0][i];
            const std::string& b = texts[1][i];
            const std::string r = row.index == 0 ? a + b : row.index == 7 ? (b < a ? a : b) : (b < a ? b : a);
            write_str_element(r, d.width, bytes);
        }
        result.storage.data = std::move(bytes);
        result.dtype = d;
        return result;
    }
    if (L.is_object()) {
        TRY_ASSIGN(values, object_elements_of(rt, views));
        TRY_DO(reserve_array_memory(rt, O, n));
        std::vector<Value> out;
        std::string bools;
        for (std::uint64_t i = 0; i < n; ++i) {
            std::vector<Value> args;
            for (const auto& v : values) args.push_back(v[i]);
            TRY_ASSIGN(r, object_element_op(rt, row, args));
            if (O.code == DTypeCode::Bool) {
                TRY_ASSIGN(t, rt.is_true(r));
                bools += char(t ? 1 : 0);
            } else {
                out.push_back(r);
            }
        }
        if (O.code == DTypeCode::Bool) result.storage.data = std::move(bools);
        else result.storage.data = std::move(out);
        result.dtype = O;
        return result;
    }
    TRY_DO(reserve_array_memory(rt, O, n));
    const std::uint64_t out_w = loop_output_itemsize(row.category, row.index, L.code);
    // The loop writes every element of the buffer before anything reads it: no zero fill.
    const std::uint64_t out_bytes = n * out_w;
    std::string out = overwrite_buffer(out_bytes);
    std::array<Value, 3> arrays;
    if (views.size() > arrays.size()) return fail(PyError::runtime_error("ufuncs take at most three inputs"));
    bool chunked = false;
    for (std::size_t k = 0; k < views.size(); ++k) {
        arrays[k] = views[k].source ? *views[k].source : views[k].value;
        chunked |= views[k].source.has_value();
    }
    auto body = [&](NativeRuntime& lent, std::span<const ArrayData> d) -> PyStatus {
        if (chunked)
            return run_chunked_cast_loop(row, L, views, d, S, n, reinterpret_cast<unsigned char*>(out.data()), out_w, result.flags,
                                         scalar_exponent_power, int_overflow_wanted);
        std::vector<LoopOperand> ops;
        ops.reserve(d.size());
        for (std::size_t k = 0; k < d.size(); ++k) {
            const py::ArrayStorage& s = *d[k].storage;
            if (s.holds_values()) return fail(PyError::runtime_error("numeric loop saw objects"));
            const std::string& b = std::get<0>(s.data);
            ops.push_back(LoopOperand{reinterpret_cast<const unsigned char*>(b.data()), b.size(), views[k].view.offset,
                                      views[k].view.strides});
        }
        if (row.category == Cat::Special)
            return scipy_special_loop(lent, row.index, L.code, ops, views[0].view.shape,
                                      reinterpret_cast<unsigned char*>(out.data()), out.size());
        return numeric_ufunc_loop(row.category, row.index, L.code, ops, views[0].view.shape,
                                  reinterpret_cast<unsigned char*>(out.data()), out.size(), result.flags,
                                  scalar_exponent_power, int_overflow_wanted);
    };
    TRY_DO(with_data(rt, std::span<const Value>(arrays.data(), views.size()), body));
    result.storage.data = std::move(out);
    result.dtype = O;
    return result;
}

// ---- numpy scalars and Python numbers ----

// An input of an operation on single values: a Python number (weak) or a numpy scalar.
struct ScalarInput {
    Value value;
    bool weak = false;
    WeakScalarKind kind = WeakScalarKind::Int;
    bool zero_dim = false;  // a 0-d array, taken as it is
    ClassifiedValue classified;
    DType dtype;  // a numpy scalar's or a 0-d array's
    unsigned char bytes[16] = {};  // the operand in the loop dtype
};

// A 0-d array over the element bytes, or, when `dropped`, only its charges, slots and roots
// (none when the runtime has to make it after all): an array nothing reads is not made.
PyResult<Value> zero_dim_array(NativeRuntime& rt, DType d, const unsigned char* bytes, std::uint64_t w, bool dropped) {
    if (dropped && rt.new_dropped_array(w, 0)) return Value::none();
    ArrayStorage storage;
    storage.data = std::string(reinterpret_cast<const char*>(bytes), w);
    return rt.new_array(std::move(storage), heap_dtype(d), {}, {});
}

// A 0-d array of one element, as array construction makes it from a single value: the element's
// charges, then the heap objects (see zero_dim_array for `dropped`).
PyResult<Value> single_value_array(NativeRuntime& rt, const ClassifiedValue& c, DType d, unsigned char* bytes,
                                   bool dropped) {
    TRY_DO(reserve_array_memory(rt, d, 1));
    TRY_DO(rt.charge_work(2));
    TRY_ASSIGN(num, numeric_scalar_for_dtype(c, d));
    const std::uint64_t w = d.itemsize();
    std::memset(bytes, 0, 16);
    element_write_scalar(d.code, num, bytes);
    return zero_dim_array(rt, d, bytes, w, dropped);
}

// Steps 3.-5. of scalar_apply: the common dtype (Python ints beyond an integer dtype compared as
// the general path compares them, which may turn them into infinities in `in`), then the loop and
// output dtypes.
PyResult<std::pair<DType, DType>> scalar_loop_dtypes(const UfuncDef& row, std::array<ScalarInput, 3>& in, std::size_t n,
                                                     std::span<const DType> array_dtypes,
                                                     std::span<const WeakScalarKind> weak_kinds) {
    TRY_ASSIGN(C0, result_type_fold(array_dtypes, weak_kinds));
    DType C = C0;
    bool integer_operand = false;
    for (std::size_t k = 0; k < n; ++k) integer_operand |= !in[k].weak && is_integer_dtype(in[k].dtype);
    if (row.category == Cat::Comparison && is_integer_dtype(C) && integer_operand) {
        const DType original_common = C;
        for (std::size_t k = 0; k < n; ++k)
            if (in[k].weak && in[k].kind == WeakScalarKind::Int) C = comparison_dtype_for_int(C, in[k].classified);
        if (C.code == DTypeCode::Float64)
            for (std::size_t k = 0; k < n; ++k)
                if (in[k].weak && in[k].kind == WeakScalarKind::Int && int_beyond(in[k].classified, original_common)) {
                    in[k].kind = WeakScalarKind::Float;
                    in[k].classified = infinity_of_sign(in[k].classified);
                    in[k].value = Value::from_float(in[k].classified.re);
                }
    }
    std::array<DType, 3> operand_dtypes;
    for (std::size_t k = 0; k < n; ++k) operand_dtypes[k] = in[k].weak ? C : in[k].dtype;
    return loop_dtypes(row, C, std::nullopt, std::span(operand_dtypes.data(), n));
}

// ---- single numbers carried in their values ----

// Numpy scalars of at most 8 bytes ride inline in their values, as registered values of kind
// 8 + their dtype code (scalar_kind); numpy_box_scalar makes them so.
constexpr std::uint8_t kFirstScalarKind = 8;

// Whether the runtime numbers the scalar kinds as their place in the kind list, which the inline
// reading and boxing below assume (checked once per process against the runtime's own boxing).
// Set once the check has found them so, for the paths that have no runtime to check with.
std::atomic<bool> inline_scalar_kinds_known{false};

bool inline_scalar_kinds_hold(NativeRuntime& rt) {
    static const bool hold = [&rt] {
        for (std::uint8_t c = 0; c < 14; ++c) {
            if (dtype_info(DTypeCode(c)).itemsize > 8) continue;
            auto v = rt.registered_kind_value(scalar_kind(DTypeCode(c)), 0);
            if (!v || !v->is_registered() || v->registered_kind() != kFirstScalarKind + c) return false;
        }
        inline_scalar_kinds_known.store(true, std::memory_order_relaxed);
        return true;
    }();
    return hold;
}

// One input of a ufunc on single numbers as the short path below takes it: a real numpy scalar
// carried inline, or a Python bool, float or int held in its value.
struct QuickInput {
    bool weak = false;
    WeakScalarKind kind = WeakScalarKind::Int;
    DType dtype;
    ClassifiedValue classified;
    unsigned char bytes[16] = {};
};

bool quick_input(Value v, QuickInput& q) {
    if (v.is_registered()) {
        const unsigned k = v.registered_kind();
        if (k < kFirstScalarKind || k >= kFirstScalarKind + 14) return false;
        const DType d = DType::of(DTypeCode(k - kFirstScalarKind));
        if (d.kind() == DTypeKind::Complex || d.itemsize() > 8) return false;
        const std::uint64_t payload = v.registered_payload();
        unsigned char b[16] = {};
        std::memcpy(b, &payload, 8);
        q.dtype = d;
        q.classified.kind = ClassifiedValue::NumpyScalar;
        q.classified.dtype = d;
        q.classified.scalar = element_bytes_to_scalar(d.code, b);
        return true;
    }
    q.weak = true;
    if (v.is_float()) {
        q.kind = WeakScalarKind::Float;
        q.classified.kind = ClassifiedValue::Float;
        q.classified.re = v.as_float();
        return true;
    }
    if (v.is_int()) {
        q.kind = WeakScalarKind::Int;
        q.classified.kind = ClassifiedValue::Int;
        q.classified.i = v.as_int();
        return true;
    }
    if (v.is_bool()) {
        q.kind = WeakScalarKind::Bool;
        q.classified.kind = ClassifiedValue::Bool;
        q.classified.b = v.as_bool();
        return true;
    }
    return false;
}

// The loop and output dtypes of a ufunc on single numbers, by the ufunc and its inputs' dtypes and
// weak kinds, remembered per thread (a pure function of them: nothing of a machine is kept).
struct LoopDtypesEntry {
    std::uint64_t key = 0;
    DType loop, output, common;
};

std::uint64_t loop_dtypes_key(std::size_t id, std::span<const QuickInput> in) {
    // ufunc id (7 bits), then per input 1 + (weak kind, or 8 + the dtype's code).
    std::uint64_t key = std::uint64_t(id) + 1;
    for (const QuickInput& q : in) key = key << 8 | (1 + (q.weak ? std::uint64_t(q.kind) : 8 + std::uint64_t(q.dtype.code)));
    return key;
}

std::optional<std::pair<DType, DType>> quick_loop_dtypes(std::size_t id, const UfuncDef& row, std::span<const QuickInput> in,
                                                         DType* common = nullptr) {
    constexpr std::size_t kEntries = 256;
    thread_local std::array<LoopDtypesEntry, kEntries> cache{};
    const std::uint64_t key = loop_dtypes_key(id, in);
    LoopDtypesEntry& e = cache[(key * 0x9E3779B97F4A7C15ULL) >> 56];
    if (e.key == key) {
        if (common) *common = e.common;
        return std::pair{e.loop, e.output};
    }
    std::array<DType, 3> array_dtypes, operand_dtypes;
    std::array<WeakScalarKind, 3> weak_kinds;
    std::size_t na = 0, nw = 0;
    for (const QuickInput& q : in) {
        if (q.weak) weak_kinds[nw++] = q.kind;
        else array_dtypes[na++] = q.dtype;
    }
    auto C = result_type_fold(std::span(array_dtypes.data(), na), std::span(weak_kinds.data(), nw));
    if (!C) return std::nullopt;
    for (std::size_t k = 0; k < in.size(); ++k) operand_dtypes[k] = in[k].weak ? *C : in[k].dtype;
    auto lo = loop_dtypes(row, *C, std::nullopt, std::span(operand_dtypes.data(), in.size()));
    if (!lo) return std::nullopt;
    e = LoopDtypesEntry{key, lo->first, lo->second, *C};
    if (common) *common = *C;
    return *lo;
}

// Adds a 0-d scratch array to a step: its work, the memory of its element and the array.
// The objects are those of a 0-d array over `storage` bytes: the storage's object, then the array
// object (a slot and its record, charged at its least: 96 bytes).
[[gnu::always_inline]] constexpr void add_scratch_array(py::ScratchCharges& c, std::uint64_t work, std::uint64_t memory,
                                                        std::uint64_t storage) {
    const std::uint64_t storage_object = py::kSlotBytes + storage, array_object = py::kSlotBytes + 96;
    c.work += work;
    c.memory[c.arrays] = std::uint32_t(memory);
    c.storage[c.arrays] = std::uint32_t(storage);
    c.cpu += work + memory / 64 + storage_object / 64 + array_object / 64;
    c.native += memory;
    c.object_bytes += storage_object + array_object;
    c.objects[2 * c.arrays] = std::uint32_t(storage_object);
    c.objects[2 * c.arrays + 1] = std::uint32_t(array_object);
    ++c.arrays;
}

// The charges of a step of single elements of one dtype of `itemsize` bytes, which is then the loop
// and output dtype: per input a numpy scalar's 0-d array (its making, then its element), then per
// input a Python number's 0-d array in the loop dtype, then the result's (the loop's unit beside
// its own).
constexpr py::ScratchCharges same_dtype_scalar_charges(std::size_t scalars, std::size_t numbers, std::uint64_t itemsize) {
    py::ScratchCharges c;
    for (std::size_t k = 0; k < scalars; ++k) add_scratch_array(c, 3, itemsize, itemsize);
    for (std::size_t k = 0; k < numbers; ++k) add_scratch_array(c, 2, itemsize, itemsize);
    add_scratch_array(c, 2, itemsize, itemsize);
    return c;
}
// float64 binary steps by their number of Python numbers, and the unary step.
constexpr py::ScratchCharges kFloat64BinaryCharges[3] = {same_dtype_scalar_charges(2, 0, 8), same_dtype_scalar_charges(1, 1, 8),
                                                         same_dtype_scalar_charges(0, 2, 8)};
constexpr py::ScratchCharges kFloat64UnaryCharges = same_dtype_scalar_charges(1, 0, 8);
// Binary steps of integer scalars by their itemsize (1, 2, 4, 8 bytes) and number of Python ints.
constexpr py::ScratchCharges integer_charges(std::size_t size_index, std::size_t numbers) {
    return same_dtype_scalar_charges(2 - numbers, numbers, std::uint64_t(1) << size_index);
}
constexpr py::ScratchCharges kIntegerBinaryCharges[4][2] = {{integer_charges(0, 0), integer_charges(0, 1)},
                                                            {integer_charges(1, 0), integer_charges(1, 1)},
                                                            {integer_charges(2, 0), integer_charges(2, 1)},
                                                            {integer_charges(3, 0), integer_charges(3, 1)}};

// The charges of a comparison of a float64 or int64 scalar with one of its kind or a Python
// number, the loop dtype the scalar's: the scalar's 0-d array, the other operand's (a scalar's,
// or a Python number's in the loop dtype), then the bool result's.
constexpr py::ScratchCharges comparison_charges(bool number) {
    py::ScratchCharges c;
    add_scratch_array(c, 3, 8, 8);
    add_scratch_array(c, number ? 2 : 3, 8, 8);
    add_scratch_array(c, 2, 1, 1);
    return c;
}
constexpr py::ScratchCharges kComparisonCharges[2] = {comparison_charges(false), comparison_charges(true)};

// A step's charges as charge_scratch_step takes them: its work, then per array the native memory
// charge and the array (the runtime makes all the work of a step at once).
bool charge_scratch_arrays(NativeRuntime& rt, const py::ScratchCharges& step) {
    using SC = NativeRuntime::ScratchCharge;
    std::array<SC, 11> charges;
    std::size_t nc = 0;
    charges[nc++] = {SC::Work, step.work};
    for (std::size_t k = 0; k < step.arrays; ++k) {
        charges[nc++] = {SC::Memory, step.memory[k]};
        charges[nc++] = {SC::ZeroDimArray, step.storage[k]};
    }
    return rt.charge_scratch_step(std::span<const SC>(charges.data(), nc));
}

// float64_binary_apply's result, flags and charges, with nothing charged: false for other calls.
bool float64_binary_plan(const UfuncDef& row, std::span<const Value> inputs, UfuncOutcome& outcome,
                         const py::ScratchCharges*& charges) {
    constexpr std::uint8_t kFloat64Kind = kFirstScalarKind + std::uint8_t(DTypeCode::Float64);
    if (inputs.size() != 2) return false;
    double x[2];
    bool weak[2];
    bool ints = false;
#pragma GCC unroll 2
    for (std::size_t k = 0; k < 2; ++k) {
        const Value v = inputs[k];
        if (v.is_float()) {
            weak[k] = true;
            x[k] = v.as_float();
        } else if (v.is_registered() && v.registered_kind() == kFloat64Kind) {
            weak[k] = false;
            const std::uint64_t payload = v.registered_payload();
            std::memcpy(&x[k], &payload, 8);
        } else if (v.is_int()) {
            weak[k] = true;
            x[k] = double(v.as_int());
            ints = true;
        } else {
            return false;
        }
    }
    // A Python int beside a float64 scalar: float64 is the loop dtype, and its element there is
    // the int's conversion.
    if (ints && !(inputs[0].is_int() ? !weak[1] : !weak[0])) [[unlikely]]
        return false;
    double r;
    if (!float64_arith_element(row.category, row.index, x[0], x[1], r, outcome.flags)) return false;
    // Each numpy scalar's 0-d array, each Python float's, then the result's.
    charges = &kFloat64BinaryCharges[std::size_t(weak[0]) + std::size_t(weak[1])];
    std::uint64_t word;
    std::memcpy(&word, &r, 8);
    outcome.result = Value::registered(kFloat64Kind, word);
    return true;
}

// The step of add, subtract or multiply on two integer scalars of one kind, or one and a Python int
// that the kind holds: that kind is then the loop and output dtype (numpy scalars and Python ints
// keep their bits in it), no input is cast, and the charges are those quick_scalar_plan makes for
// these inputs. False, with nothing set, for other calls and for the overflow the scalar
// operators report.
template <class T>
bool integer_binary_step(std::uint8_t index, const Value (&in)[2], std::uint8_t kind, py::ScratchArraysStep& step) {
    T x[2];
    std::size_t numbers = 0;
#pragma GCC unroll 2
    for (std::size_t k = 0; k < 2; ++k) {
        const Value v = in[k];
        if (v.is_registered() && v.registered_kind() == kind) {
            x[k] = T(v.registered_payload());
        } else if (v.is_int() && std::in_range<T>(v.as_int())) {
            x[k] = T(v.as_int());
            ++numbers;
        } else {
            return false;
        }
    }
    T r;
    bool overflow;
    switch (index) {
        case 0: overflow = __builtin_add_overflow(x[0], x[1], &r); break;
        case 1: overflow = __builtin_sub_overflow(x[0], x[1], &r); break;
        case 2: overflow = __builtin_mul_overflow(x[0], x[1], &r); break;
        default: return false;
    }
    if (overflow) return false;
    step.charges = &kIntegerBinaryCharges[std::countr_zero(sizeof(T))][numbers];
    step.result = Value::registered(kind, std::uint64_t(std::make_unsigned_t<T>(r)));
    return true;
}

// integer_binary_step for the integer kind of `a` or, when `a` is a Python int, of `b`.
bool integer_operator_step(const UfuncDef& row, Value a, Value b, py::ScratchArraysStep& step) {
    if (row.category != Cat::Arithmetic || row.index > 2) return false;
    const Value scalar = a.is_registered() ? a : b;
    if (!scalar.is_registered()) return false;
    const unsigned kind = scalar.registered_kind();
    if (kind <= kFirstScalarKind || kind > kFirstScalarKind + std::uint8_t(DTypeCode::UInt64)) return false;
    const Value in[] = {a, b};
    const std::uint8_t k = std::uint8_t(kind);
    switch (DTypeCode(kind - kFirstScalarKind)) {
        case DTypeCode::Int8: return integer_binary_step<std::int8_t>(row.index, in, k, step);
        case DTypeCode::UInt8: return integer_binary_step<std::uint8_t>(row.index, in, k, step);
        case DTypeCode::Int16: return integer_binary_step<std::int16_t>(row.index, in, k, step);
        case DTypeCode::UInt16: return integer_binary_step<std::uint16_t>(row.index, in, k, step);
        case DTypeCode::Int32: return integer_binary_step<std::int32_t>(row.index, in, k, step);
        case DTypeCode::UInt32: return integer_binary_step<std::uint32_t>(row.index, in, k, step);
        case DTypeCode::Int64: return integer_binary_step<std::int64_t>(row.index, in, k, step);
        case DTypeCode::UInt64: return integer_binary_step<std::uint64_t>(row.index, in, k, step);
        default: return false;
    }
}

// quick_scalar_apply of add, subtract, multiply or divide on two float64 numbers, each a float64
// scalar or a Python float (or a Python int beside a float64 scalar): float64 is then the loop
// and output dtype, no input is cast, and the
// charges are those quick_scalar_apply batches for these inputs. None (with nothing charged) for
// other calls or when the batch cannot be made at once.
std::optional<UfuncOutcome> float64_binary_apply(NativeRuntime& rt, const UfuncDef& row, std::span<const Value> inputs,
                                                 const UfuncCallOptions& options) {
    UfuncOutcome outcome;
    const py::ScratchCharges* charges = nullptr;
    if (!float64_binary_plan(row, inputs, outcome, charges)) return std::nullopt;
    if (!inline_scalar_kinds_hold(rt)) return std::nullopt;
    if (!charge_scratch_arrays(rt, *charges)) return std::nullopt;
    outcome.scalar = options.scalar_operation;
    return outcome;
}

// quick_scalar_plan of inputs that are all float64 scalars or Python floats and whose loop dtype
// is float64: the elements are then the inputs' own bits, and everything but the loop's result
// and flags depends on the call's kind alone (the ufunc, the inputs' kinds and whether it is an
// operator), remembered per thread as the full plan left it.
struct Float64PlanEntry {
    std::uint64_t key = 0;
    py::ScratchCharges charges;
    std::uint64_t out_w = 0;
    DType output;
    bool sep = false, overflow_reported = false;
};

constexpr std::size_t kFloat64PlanEntries = 64;
// Allocated on a thread's first use, so threads that never run numpy carry none of it.
thread_local std::unique_ptr<std::array<Float64PlanEntry, kFloat64PlanEntries>> float64_plans;

// The key of such a call (0 for other calls) and its inputs' bits.
std::uint64_t float64_plan_key(std::size_t id, std::span<const Value> inputs, bool scalar_op, std::uint64_t (&bits)[2]) {
    constexpr std::uint8_t kFloat64Kind = kFirstScalarKind + std::uint8_t(DTypeCode::Float64);
    // The ufunc, whether it is an operator, the number of inputs and each input's kind.
    std::uint64_t key = (std::uint64_t(id) + 1) << 16 | std::uint64_t(scalar_op) << 8 | std::uint64_t(inputs.size()) << 4;
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        const Value v = inputs[k];
        if (v.is_float()) {
            const double d = v.as_float();
            std::memcpy(&bits[k], &d, 8);
            key |= std::uint64_t(1) << (2 * k);
        } else if (v.is_registered() && v.registered_kind() == kFloat64Kind) {
            bits[k] = v.registered_payload();
            key |= std::uint64_t(2) << (2 * k);
        } else {
            return 0;
        }
    }
    return key;
}

Float64PlanEntry& float64_plan_entry(std::uint64_t key) {
    if (!float64_plans) float64_plans = std::make_unique<std::array<Float64PlanEntry, kFloat64PlanEntries>>();
    return (*float64_plans)[(key * 0x9E3779B97F4A7C15ULL) >> 58];
}

// quick_scalar_plan of other inputs that are all real numpy scalars carried inline or Python floats,
// ints or bools: everything but the elements, the loop's result and flags depends on the call's
// kind alone (the ufunc, the inputs' kinds and whether it is an operator), remembered per thread
// as the full plan left it. The elements are then the scalars' own bits, cast to the loop dtype
// where the plan casts them, and the Python numbers converted to it.
struct ScalarPlanEntry {
    std::uint64_t key = 0;
    py::ScratchCharges charges;
    std::uint64_t out_w = 0;
    DType loop, output, common;
    bool sep = false, overflow_reported = false;
    bool int_check = false;  // Python ints are checked against `common` (comparisons of integers)
    std::array<bool, 2> cast{};
};

constexpr std::size_t kScalarPlanEntries = 64;
// Allocated on a thread's first use, so threads that never run numpy carry none of it.
thread_local std::unique_ptr<std::array<ScalarPlanEntry, kScalarPlanEntries>> scalar_plans;

// Each input's kind in a plan key: 1 + its weak kind for a Python number, 16 + the dtype code for
// a numpy scalar.
constexpr std::uint64_t kPlanScalarKind = 16;

// The key of such a call (0 for other calls) and its inputs' bits (a numpy scalar's payload, a
// Python float's bits, a Python int or bool's value).
std::uint64_t scalar_plan_key(std::size_t id, std::span<const Value> inputs, bool scalar_op, std::uint64_t (&bits)[2]) {
    // The ufunc, whether it is an operator, the number of inputs and each input's kind.
    std::uint64_t key = (std::uint64_t(id) + 1) << 24 | std::uint64_t(scalar_op) << 20 | std::uint64_t(inputs.size()) << 16;
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        const Value v = inputs[k];
        std::uint64_t kind;
        if (v.is_registered()) {
            const unsigned r = v.registered_kind();
            if (r < kFirstScalarKind || r >= kFirstScalarKind + 14) return 0;
            const DTypeCode code = DTypeCode(r - kFirstScalarKind);
            if (code == DTypeCode::Complex64 || code == DTypeCode::Complex128) return 0;
            bits[k] = v.registered_payload();
            kind = kPlanScalarKind + std::uint64_t(code);
        } else if (v.is_float()) {
            const double d = v.as_float();
            std::memcpy(&bits[k], &d, 8);
            kind = 1 + std::uint64_t(WeakScalarKind::Float);
        } else if (v.is_int()) {
            bits[k] = std::uint64_t(v.as_int());
            kind = 1 + std::uint64_t(WeakScalarKind::Int);
        } else if (v.is_bool()) {
            bits[k] = v.as_bool();
            kind = 1 + std::uint64_t(WeakScalarKind::Bool);
        } else {
            return 0;
        }
        key |= kind << (8 * k);
    }
    return key;
}

ScalarPlanEntry& scalar_plan_entry(std::uint64_t key) {
    if (!scalar_plans) scalar_plans = std::make_unique<std::array<ScalarPlanEntry, kScalarPlanEntries>>();
    return (*scalar_plans)[(key * 0x9E3779B97F4A7C15ULL) >> 58];
}

// The element of input k of a planned call in the loop dtype, as quick_scalar_plan writes it:
// false when a Python number does not convert to the loop dtype or a Python int decides a
// comparison's dtype.
bool planned_element(const ScalarPlanEntry& e, std::uint64_t key, std::size_t k, std::uint64_t bits, unsigned char* out) {
    const std::uint64_t kind = key >> (8 * k) & 0xFF;
    const DType L = e.loop;
    if (kind >= kPlanScalarKind) {
        const DTypeCode code = DTypeCode(kind - kPlanScalarKind);
        unsigned char own[16] = {};
        std::memcpy(own, &bits, 8);
        // Integers and float64 come back from their scalar as their own bits.
        if (code == DTypeCode::Bool || code == DTypeCode::Float16 || code == DTypeCode::Float32)
            element_write_scalar(code, element_bytes_to_scalar(code, own), own);
        if (!e.cast[k]) {
            std::memcpy(out, own, 16);
            return true;
        }
        convert_numeric_element(code, L.code, own, out);
        return true;
    }
    ClassifiedValue c;
    switch (WeakScalarKind(kind - 1)) {
        case WeakScalarKind::Float: {
            double d;
            std::memcpy(&d, &bits, 8);
            if (L.code == DTypeCode::Float64) {
                std::memcpy(out, &d, 8);
                return true;
            }
            c.kind = ClassifiedValue::Float;
            c.re = d;
            break;
        }
        case WeakScalarKind::Int:
            c.kind = ClassifiedValue::Int;
            c.i = std::int64_t(bits);
            if (e.int_check && int_beyond(c, e.common)) return false;
            // An int held in a value fits int64: numeric_scalar_for_dtype keeps it, and a float64
            // element is its conversion.
            if (L.code == DTypeCode::Int64) {
                element_write(out, std::int64_t(bits));
                return true;
            }
            if (L.code == DTypeCode::Float64) {
                element_write(out, double(std::int64_t(bits)));
                return true;
            }
            break;
        case WeakScalarKind::Bool:
            c.kind = ClassifiedValue::Bool;
            c.b = bits != 0;
            break;
        default: return false;
    }
    auto num = numeric_scalar_for_dtype(c, L);
    if (!num) return false;
    element_write_scalar(L.code, *num, out);
    return true;
}

// The loop of a remembered plan on one element of each of the `n` inputs (their bytes in the loop
// dtype `loop`): the result, a numpy scalar of dtype `output`, and the flags in `outcome`. False
// when the loop fails.
[[gnu::always_inline]] inline bool run_planned_loop(const UfuncDef& row, DType loop, DType output, std::size_t n,
                                                    const unsigned char* const* elements, std::uint64_t out_w, bool sep,
                                                    bool overflow_reported, UfuncOutcome& outcome) {
    unsigned char out[16] = {};
    if (!single_element_loop(row.category, row.index, loop.code, n, elements, out, outcome.flags)) {
        std::array<LoopOperand, 2> ops;
        for (std::size_t k = 0; k < n; ++k) ops[k] = LoopOperand{elements[k], loop.itemsize(), 0, {}};
        if (!numeric_ufunc_loop(row.category, row.index, loop.code, std::span<const LoopOperand>(ops.data(), n), {}, out,
                                out_w, outcome.flags, sep, overflow_reported))
            return false;
    }
    if (!overflow_reported) outcome.flags.overflow = 0;
    // The loop wrote the output's bytes alone: the rest of `out` is zero.
    std::uint64_t word = 0;
    std::memcpy(&word, out, 8);
    outcome.result = Value::registered(std::uint8_t(kFirstScalarKind + std::uint8_t(output.code)), word);
    return true;
}

// quick_scalar_apply's result, flags and charges, with nothing charged: false for the calls it
// does not take.
bool quick_scalar_plan(std::size_t id, std::span<const Value> inputs, bool scalar_op, UfuncOutcome& outcome,
                       const py::ScratchCharges*& charges) {
    const std::size_t n = inputs.size();
    if (n == 0 || n > 2) return false;
    const UfuncDef& row = ufunc_def(id);
    if (row.category == Cat::Special) return false;
    std::uint64_t bits[2] = {0, 0};
    const std::uint64_t f64_key = float64_plan_key(id, inputs, scalar_op, bits);
    if (f64_key != 0) {
        const Float64PlanEntry& e = float64_plan_entry(f64_key);
        if (e.key == f64_key) {
            const unsigned char* elements[2] = {reinterpret_cast<const unsigned char*>(&bits[0]),
                                                reinterpret_cast<const unsigned char*>(&bits[1])};
            if (!run_planned_loop(row, DType::of(DTypeCode::Float64), e.output, n, elements, e.out_w, e.sep,
                                  e.overflow_reported, outcome))
                return false;
            charges = &e.charges;
            return true;
        }
    }
    const std::uint64_t plan_key = f64_key != 0 ? 0 : scalar_plan_key(id, inputs, scalar_op, bits);
    if (plan_key != 0) {
        const ScalarPlanEntry& e = scalar_plan_entry(plan_key);
        if (e.key == plan_key) {
            unsigned char elements[2][16] = {};
            for (std::size_t k = 0; k < n; ++k)
                if (!planned_element(e, plan_key, k, bits[k], elements[k])) return false;
            const unsigned char* element_ptrs[2] = {elements[0], elements[1]};
            if (!run_planned_loop(row, e.loop, e.output, n, element_ptrs, e.out_w, e.sep, e.overflow_reported, outcome))
                return false;
            charges = &e.charges;
            return true;
        }
    }
    // The charges are kept with the call's plan, or for this call alone.
    static thread_local py::ScratchCharges unplanned;
    py::ScratchCharges step;
    std::array<QuickInput, 2> in;
    bool weak_int = false, integer_operand = false;
    for (std::size_t k = 0; k < n; ++k) {
        if (!quick_input(inputs[k], in[k])) return false;
        weak_int |= in[k].weak && in[k].kind == WeakScalarKind::Int;
        integer_operand |= !in[k].weak && is_integer_dtype(in[k].dtype);
    }
    DType C;
    const auto lo = quick_loop_dtypes(id, row, std::span<const QuickInput>(in.data(), n), &C);
    if (!lo) return false;
    // Comparisons of integer scalars with Python ints pick their dtype by the ints' values: taken
    // here when every such int lies in the common dtype, which then stays the one found.
    const bool int_check = row.category == Cat::Comparison && weak_int && integer_operand && is_integer_dtype(C);
    if (int_check)
        for (std::size_t k = 0; k < n; ++k)
            if (in[k].weak && in[k].kind == WeakScalarKind::Int && int_beyond(in[k].classified, C)) return false;
    const DType L = lo->first, O = lo->second;
    if (!L.is_numeric() || !O.is_numeric() || L.big_endian || O.itemsize() > 8) return false;
    if (id == kPower && is_integer_dtype(L)) return false;
    // The elements in the loop dtype, the loop and the result come first, as none of them
    // charges anything; the charges of steps 1, 9 and 12-14 are those scalar_apply makes, in
    // its order: each numpy scalar's 0-d array, then per input in turn a Python number's 0-d
    // array in the loop dtype or a numpy scalar's cast to it, then the loop and its result. A
    // conversion or a loop that fails leaves everything to scalar_apply.
    for (std::size_t k = 0; k < n; ++k) {
        QuickInput& q = in[k];
        if (q.weak) continue;
        auto num = numeric_scalar_for_dtype(q.classified, q.dtype);
        if (!num) return false;
        element_write_scalar(q.dtype.code, *num, q.bytes);
        // The work of making the array, reserve_array_memory of one element, the element's work,
        // its array.
        add_scratch_array(step, 3, q.dtype.itemsize(), q.dtype.itemsize());
    }
    std::array<bool, 2> cast{};
    for (std::size_t k = 0; k < n; ++k) {
        QuickInput& q = in[k];
        if (q.weak) {
            auto num = numeric_scalar_for_dtype(q.classified, L);
            if (!num) return false;
            element_write_scalar(L.code, *num, q.bytes);
            add_scratch_array(step, 2, L.itemsize(), L.itemsize());
        } else if (!(q.dtype.code == L.code && q.dtype.width == L.width)) {
            cast[k] = true;
            // ndarray_cast of the scalar's array: the new element's memory and the conversion's
            // work, then the array it makes.
            unsigned char cast[16] = {};
            convert_numeric_element(q.dtype.code, L.code, q.bytes, cast);
            std::memcpy(q.bytes, cast, 16);
            add_scratch_array(step, 2, L.itemsize(), L.itemsize());
        }
    }
    const bool sep = id == kPower && !scalar_op && n == 2;
    const bool overflow_reported = !is_integer_dtype(L) || id == kFloorDivide || scalar_op;
    const std::uint64_t f = row.category == Cat::FloatBinary || row.category == Cat::UnaryMath || id == kPower ? 4 : 1;
    const std::uint64_t out_w = loop_output_itemsize(row.category, row.index, L.code);
    if (out_w != O.itemsize()) return false;
    unsigned char out[16] = {};
    std::array<LoopOperand, 2> ops;
    for (std::size_t k = 0; k < n; ++k) ops[k] = LoopOperand{in[k].bytes, L.itemsize(), 0, {}};
    if (!numeric_ufunc_loop(row.category, row.index, L.code, std::span<const LoopOperand>(ops.data(), n), {}, out, out_w,
                            outcome.flags, sep, overflow_reported))
        return false;
    add_scratch_array(step, f + 1, O.itemsize(), out_w);
    if (f64_key != 0 && L.code == DTypeCode::Float64) {
        Float64PlanEntry& e = float64_plan_entry(f64_key);
        e = Float64PlanEntry{f64_key, step, out_w, O, sep, overflow_reported};
        charges = &e.charges;
    } else if (plan_key != 0) {
        ScalarPlanEntry& e = scalar_plan_entry(plan_key);
        e = ScalarPlanEntry{plan_key, step, out_w, L, O, C, sep, overflow_reported, int_check, cast};
        charges = &e.charges;
    } else {
        unplanned = step;
        charges = &unplanned;
    }
    if (!overflow_reported) outcome.flags.overflow = 0;
    std::uint64_t word = 0;
    std::memcpy(&word, out, O.itemsize());
    outcome.result = Value::registered(std::uint8_t(kFirstScalarKind + std::uint8_t(O.code)), word);
    return true;
}

// scalar_apply of one or two real numpy scalars and Python numbers held in their values whose
// loop dtype needs no check of integer powers, in the same steps with
// the same charges and heap objects, without its general bookkeeping. None (with nothing charged)
// for calls it does not take.
PyResult<std::optional<UfuncOutcome>> quick_scalar_apply(NativeRuntime& rt, std::size_t id, std::span<const Value> inputs,
                                                         const UfuncCallOptions& options) {
    using R = std::optional<UfuncOutcome>;
    if (inputs.empty() || inputs.size() > 2 || !inline_scalar_kinds_hold(rt)) return R();
    UfuncOutcome outcome;
    const py::ScratchCharges* charges = nullptr;
    if (!quick_scalar_plan(id, inputs, options.scalar_operation, outcome, charges)) return R();
    if (!charge_scratch_arrays(rt, *charges)) return R();
    outcome.scalar = options.scalar_operation;
    return R(std::move(outcome));
}

// ufunc_apply of add, subtract, multiply or divide on float64 vectors of one length (at most 64
// elements) and Python floats, without where=, dtype= or order= (casting= then checks nothing),
// into a new vector or into a writeable float64 vector of that length given as out=: float64 is
// the loop and output dtype, the vectors need no cast and the result is a vector in C order. The
// general path's charges up to the result array (each Python float's 0-d array, which nothing
// reads but the loop, the loop's work and the result's memory) go in one batch; the result array
// is then made as the general path makes it, or, with out=, its charges and those of its direct
// copy into the output join the batch and the elements are written to the output. None, with
// nothing charged, for other calls or when the batch cannot be made at once.
PyResult<std::optional<UfuncOutcome>> small_vector_apply(NativeRuntime& rt, std::size_t id, std::span<const Value> inputs,
                                                         const UfuncCallOptions& options) {
    using R = std::optional<UfuncOutcome>;
    constexpr std::uint64_t kMaxLength = 64;
    if (inputs.size() != 2 || options.dtype || options.order || (options.return_arrays && !options.out)) return R();
    const UfuncDef& row = ufunc_def(id);
    if (!(row.category == Cat::TrueDivide || (row.category == Cat::Arithmetic && row.index <= 2))) return R();
    const DType f64 = DType::of(DTypeCode::Float64);
    // The arrays among the inputs; their views are checked and their elements read in one look.
    std::array<Value, 2> read_values;
    std::array<std::size_t, 2> read_inputs;
    std::size_t nread = 0;
    for (std::size_t k = 0; k < 2; ++k) {
        const Value v = inputs[k];
        if (v.is_float()) continue;
        if (!is_ndarray(rt, v)) return R();
        read_values[nread] = v;
        read_inputs[nread++] = k;
    }
    if (!nread) return R();
    const NdArrayRef* out_array = options.out ? &*options.out : nullptr;
    double x[2][kMaxLength];
    std::uint64_t n = 0;
    bool read = false;
    auto f = [&](NativeRuntime&, std::span<const ArrayData> d) -> PyStatus {
        // Vectors of float64 of one length, at most kMaxLength.
        for (std::size_t j = 0; j < d.size(); ++j) {
            const py::PyArrayView& view = *d[j].view;
            if (view.shape.size() != 1 || view.strides.size() != 1 || !(array_dtype(view.dtype) == f64)) return {};
            const std::uint64_t len = view.shape[0];
            if (len == 0 || len > kMaxLength || (n && len != n)) return {};
            n = len;
        }
        if (out_array && !(out_array->ndim() == 1 && out_array->dtype == f64 && out_array->view.shape[0] == n &&
                           out_array->view.writeable))
            return {};
        for (std::size_t j = 0; j < d.size(); ++j) {
            const py::ArrayStorage& st = *d[j].storage;
            if (st.holds_values()) return {};
            const std::string& bytes = std::get<0>(st.data);
            const std::size_t k = read_inputs[j];
            const py::PyArrayView& view = *d[j].view;
            for (std::uint64_t i = 0; i < n; ++i) {
                const std::int64_t at = std::int64_t(view.offset) + std::int64_t(i) * view.strides[0];
                if (at < 0 || std::uint64_t(at) + 8 > bytes.size()) return {};
                std::memcpy(&x[k][i], bytes.data() + at, 8);
            }
        }
        read = true;
        return {};
    };
    if (!with_data(rt, std::span<const Value>(read_values.data(), nread), f) || !read) return R();
    for (std::size_t k = 0; k < 2; ++k)
        if (inputs[k].is_float())
            for (std::uint64_t i = 0; i < n; ++i) x[k][i] = inputs[k].as_float();
    UfuncOutcome outcome;
    std::string out(n * 8, '\0');
    for (std::uint64_t i = 0; i < n; ++i) {
        double r;
        if (!float64_arith_element(row.category, row.index, x[0][i], x[1][i], r, outcome.flags)) return R();
        std::memcpy(out.data() + i * 8, &r, 8);
    }
    using SC = NativeRuntime::ScratchCharge;
    std::array<SC, 12> charges;
    std::size_t nc = 0;
    for (std::size_t k = 0; k < 2; ++k)
        if (inputs[k].is_float()) {
            charges[nc++] = {SC::Memory, 8};
            charges[nc++] = {SC::Work, 2};
            charges[nc++] = {SC::ZeroDimArray, 8};
        }
    charges[nc++] = {SC::Work, n + 1};
    charges[nc++] = {SC::Memory, 8 * n};
    if (out_array) {
        // The result array, read only by the copy, and ndarray_assign's direct copy of it.
        charges[nc++] = {SC::Array, 8 * n, 1};
        charges[nc++] = {SC::Memory, 8 * n};
        charges[nc++] = {SC::Work, n + 1};
        charges[nc++] = {SC::Work, n + 1};
    }
    if (!rt.charge_scratch_step(std::span<const SC>(charges.data(), nc))) return R();
    if (out_array) {
        const py::PyArrayView& view = out_array->view;
        auto write = [&](NativeRuntime&, ArrayStorage& st) -> PyStatus {
            if (st.holds_values()) panic("internal error: entered unreachable code: block copies between byte storages");
            std::string& bytes = std::get<0>(st.data);
            for (std::uint64_t i = 0; i < n; ++i) {
                const std::int64_t at = std::int64_t(view.offset) + std::int64_t(i) * view.strides[0];
                if (at < 0 || std::uint64_t(at) + 8 > bytes.size()) panic("an array's view lies in its storage");
                std::memcpy(bytes.data() + at, out.data() + i * 8, 8);
            }
            return {};
        };
        auto cb = [](NativeRuntime& r, ArrayStorage& st, void* p) -> PyResult<Value> {
            if (auto done = (*static_cast<decltype(write)*>(p))(r, st); !done) return fail(std::move(done.error()));
            return Value::none();
        };
        TRY_ASSIGN(written, rt.array_assign(out_array->value, cb, &write));
        (void)written;
        outcome.result = out_array->value;
        return R(std::move(outcome));
    }
    ArrayStorage storage;
    storage.data = std::move(out);
    TRY_ASSIGN(result, rt.new_array(std::move(storage), heap_dtype(f64), {n}, {8}));
    outcome.result = result;
    return R(std::move(outcome));
}

// ufunc_apply of one or two inputs that are one-dimensional arrays of one numeric dtype, the
// loop dtype (so no array is cast), with lengths equal or 1 (a length-1 array is broadcast), or
// such an array beside a Python float or int, without out=, where=, dtype= or order=: the general
// path's steps for them, with its loop, its charges and its heap objects in its order (the Python
// number's 0-d array, the loop's work, the result's memory, the result array), without its
// bookkeeping of operands, broadcast shapes, views and axis orders. The arrays are read in place.
// None, with nothing charged, for other calls.
PyResult<std::optional<UfuncOutcome>> one_dim_apply(NativeRuntime& rt, std::size_t id, std::span<const Value> inputs,
                                                        const UfuncCallOptions& options) {
    using R = std::optional<UfuncOutcome>;
    const std::size_t k = inputs.size();
    if (k == 0 || k > 2 || options.out || options.dtype || options.where || options.order || options.return_arrays) return R();
    const UfuncDef& row = ufunc_def(id);
    if (row.category == Cat::Special) return R();
    // The position of the Python number (k for none) and the arrays.
    std::size_t weak_at = k;
    std::array<Value, 2> arrays;
    std::size_t n_arrays = 0;
    for (std::size_t j = 0; j < k; ++j) {
        const Value v = inputs[j];
        if (v.is_float() || v.is_int()) {
            if (weak_at != k) return R();
            weak_at = j;
        } else if (is_ndarray(rt, v)) {
            arrays[n_arrays++] = v;
        } else {
            return R();
        }
    }
    if (n_arrays == 0) return R();
    const bool has_weak = weak_at != k;
    // Filled by `plan` from the arrays' dtype D and lengths (and the Python number's kind).
    DType D, L, O;
    std::array<std::uint64_t, 2> lengths{};
    std::uint64_t n = 0;
    bool sep = false, overflow_reported = false;
    // The Python number's weak kind.
    WeakScalarKind weak_kind = WeakScalarKind::Int;
    // Steps 1.-5., 8., 12. and 15. of the general path for these operands: false when they would
    // cast an array or take a path of their own (nothing is charged).
    auto plan = [&]() -> bool {
        if (!D.is_numeric() || D.is_str() || D.is_object() || D.big_endian) return false;
        n = std::max(lengths[0], lengths[1]);
        for (std::size_t j = 0; j < n_arrays; ++j)
            if (lengths[j] != n && lengths[j] != 1) return false;
        if (n == 0) return false;
        // 1.-3. The Python number is weak; the common dtype comes from D and its kind. Comparisons
        // of integers with a Python int adjust the common dtype on the general path.
        const std::array<DType, 2> array_dtypes{D, D};
        const std::span<const WeakScalarKind> weak_kinds(&weak_kind, has_weak ? 1 : 0);
        auto C = result_type_fold(std::span<const DType>(array_dtypes.data(), n_arrays), weak_kinds);
        if (!C) return false;
        if (has_weak && row.category == Cat::Comparison && is_integer_dtype(*C)) return false;
        // 4.-5. The loop must be D itself, or the general path would cast the arrays.
        std::array<DType, 2> operand_dtypes{D, D};
        if (has_weak) operand_dtypes[weak_at] = *C;
        auto lo = loop_dtypes(row, *C, std::nullopt, std::span<const DType>(operand_dtypes.data(), k));
        if (!lo) return false;
        L = lo->first;
        O = lo->second;
        if (L.code != D.code || L.width != D.width || L.big_endian) return false;
        // 8. Integer powers check their exponents for negative values on the general path.
        if (id == kPower && is_integer_dtype(L)) return false;
        // 12. A single-value exponent (operators are never scalar operations on arrays). 15. Integer
        // overflow of array arithmetic is not reported.
        if (id == kPower && k == 2) sep = weak_at == 1 || ((weak_at == 0 ? lengths[0] : lengths[1]) == 1 && n >= 2);
        overflow_reported = !is_integer_dtype(L) || id == kFloorDivide;
        return true;
    };
    // The arrays' dtype and lengths, read from their views in one look.
    auto look = [&](std::span<const ArrayData> d) -> bool {
        for (std::size_t j = 0; j < d.size(); ++j) {
            const py::PyArrayView& view = *d[j].view;
            const DType dtype = array_dtype(view.dtype);
            if (view.shape.size() != 1 || d[j].storage->holds_values()) return false;
            if (j && !(dtype == D)) return false;
            D = dtype;
            lengths[j] = view.shape[0];
        }
        return true;
    };
    // 13. The loop's charges, then the loop over the operands in place (the Python number's 0-d
    // array at `offsets`); the result's bytes.
    std::array<std::uint64_t, 2> offsets{};
    std::string out;
    UfuncOutcome outcome;
    auto run = [&](NativeRuntime& r, std::span<const ArrayData> d) -> PyStatus {
        TRY_DO(r.charge_work(loop_work(row, n)));
        TRY_DO(reserve_array_memory(r, O, n));
        const std::uint64_t out_w = loop_output_itemsize(row.category, row.index, L.code);
        out = overwrite_buffer(n * out_w);
        const std::uint64_t shape[] = {n};
        std::array<LoopOperand, 2> ops;
        for (std::size_t j = 0, a = 0; j < d.size(); ++j) {
            const std::string& b = std::get<0>(d[j].storage->data);
            const bool zero_dim = j == weak_at;
            const std::uint64_t offset = zero_dim ? offsets[j] : d[j].view->offset;
            const std::int64_t stride = !zero_dim && lengths[a++] == n ? d[j].view->strides[0] : 0;
            ops[j] = LoopOperand{reinterpret_cast<const unsigned char*>(b.data()), b.size(), offset, {stride}};
        }
        return numeric_ufunc_loop(row.category, row.index, L.code, std::span<const LoopOperand>(ops.data(), d.size()), shape,
                                  reinterpret_cast<unsigned char*>(out.data()), out.size(), outcome.flags, sep,
                                  overflow_reported);
    };
    if (!has_weak) {
        // The arrays alone: planned and run in one look at their data (the charges make no
        // collection, so the data stays where it is).
        bool planned = false;
        auto once = [&](NativeRuntime& r, std::span<const ArrayData> d) -> PyStatus {
            if (!look(d) || !plan()) return {};
            planned = true;
            return run(r, d);
        };
        TRY_DO(with_data(rt, std::span<const Value>(arrays.data(), n_arrays), once));
        if (!planned) return R();
    } else {
        bool taken = false;
        auto first = [&](NativeRuntime&, std::span<const ArrayData> d) -> PyStatus {
            taken = look(d);
            return {};
        };
        if (!with_data(rt, std::span<const Value>(arrays.data(), n_arrays), first) || !taken) return R();
        if (!D.is_numeric() || D.is_str() || D.is_object() || D.big_endian) return R();
        {
            TRY_ASSIGN(o, operand_from_value(rt, inputs[weak_at]));
            if (!o.weak) return R();
            weak_kind = o.kind;
        }
        if (!plan()) return R();
        // 9. The Python number as a 0-d array of the loop dtype.
        std::array<Value, 2> operands;
        for (std::size_t j = 0, a = 0; j < k; ++j) {
            if (j == weak_at) {
                TRY_ASSIGN(w, ndarray_from_scalar_value(rt, inputs[weak_at], L));
                operands[j] = w.value;
                offsets[j] = w.view.offset;
            } else {
                operands[j] = arrays[a++];
            }
        }
        TRY_DO(with_data(rt, std::span<const Value>(operands.data(), k), run));
    }
    if (!overflow_reported) outcome.flags.overflow = 0;
    // 14. The result, in C order.
    ArrayStorage storage;
    storage.data = std::move(out);
    TRY_ASSIGN(result, rt.new_array(std::move(storage), heap_dtype(O), {n}, {std::int64_t(O.itemsize())}));
    outcome.result = result;
    return R(std::move(outcome));
}

// A ufunc on numpy scalars, Python numbers and 0-d arrays alone, called without out=, where=,
// dtype= or order=: the steps of the general path for single elements, without its bookkeeping
// of shapes, views and axis orders. It makes the same charges and the same heap objects in the
// same order as the general path, so neither results nor charges depend on which path ran. None
// (with nothing charged) for calls it does not take.
PyResult<std::optional<UfuncOutcome>> scalar_apply(NativeRuntime& rt, std::size_t id, std::span<const Value> inputs,
                                                   const UfuncCallOptions& options) {
    using R = std::optional<UfuncOutcome>;
    const std::size_t n = inputs.size();
    if (n == 0 || n > 3 || options.out || options.dtype || options.where || options.order || options.return_arrays) return R();
    // An array of one or more dimensions among the inputs is never taken (the steps below end at
    // it, having charged nothing): declined at once, from its view in place.
    for (const Value& v : inputs)
        if (v.is_object())
            if (const py::PyArrayView* view = rt.array_view_here(v); view && !view->shape.empty()) return R();
    {
        TRY_ASSIGN(quick, quick_scalar_apply(rt, id, inputs, options));
        if (quick) return quick;
    }
    const UfuncDef& row = ufunc_def(id);
    std::array<ScalarInput, 3> in;
    for (std::size_t k = 0; k < n; ++k) {
        ScalarInput& s = in[k];
        s.value = inputs[k];
        if (auto ns = numpy_scalar_to_numeric(rt, s.value)) {
            s.dtype = ns->first;
            s.classified.kind = ClassifiedValue::NumpyScalar;
            s.classified.dtype = ns->first;
            s.classified.scalar = ns->second;
            continue;
        }
        auto cat = rt.value_category(s.value);
        if (cat && *cat == ValueCategory::NdArray) {
            auto a = ndarray_from_value(rt, s.value);
            if (!a || a->ndim() != 0 || !a->dtype.is_numeric() || a->dtype.big_endian) return R();
            auto e = ndarray_read_element(rt, *a, a->view.offset);
            if (!e) return R();
            s.zero_dim = true;
            s.dtype = a->dtype;
            std::memcpy(s.bytes, e->bytes, 16);
            continue;
        }
        if (!cat || !(*cat == ValueCategory::Bool || *cat == ValueCategory::Int || *cat == ValueCategory::Float ||
                      *cat == ValueCategory::Complex))
            return R();
        auto c = classify_value(rt, s.value);
        if (!c) return R();
        s.weak = true;
        s.classified = std::move(*c);
        switch (s.classified.kind) {
            case ClassifiedValue::Bool: s.kind = WeakScalarKind::Bool; break;
            case ClassifiedValue::Int: s.kind = WeakScalarKind::Int; break;
            case ClassifiedValue::Float: s.kind = WeakScalarKind::Float; break;
            case ClassifiedValue::Complex: s.kind = WeakScalarKind::Complex; break;
            default: return R();
        }
    }
    // 3.-5. The dtypes come first here, as they charge nothing (an error among them is returned
    // after the charges of step 1, where the general path meets it): they tell whether the 0-d
    // arrays of step 1 are read again (by a cast or the check of integer powers) or only paid for.
    std::array<DType, 3> array_dtypes;
    std::array<WeakScalarKind, 3> weak_kinds;
    std::size_t na = 0, nw = 0;
    for (std::size_t k = 0; k < n; ++k) {
        if (in[k].weak) weak_kinds[nw++] = in[k].kind;
        else array_dtypes[na++] = in[k].dtype;
    }
    auto dtypes = scalar_loop_dtypes(row, in, n, std::span(array_dtypes.data(), na), std::span(weak_kinds.data(), nw));
    bool arrays_read = !dtypes;
    if (dtypes) {
        const DType loop = dtypes->first;
        for (std::size_t k = 0; k < n; ++k)
            if (!in[k].weak && !(in[k].dtype.code == loop.code && in[k].dtype.width == loop.width && !loop.big_endian))
                arrays_read = true;
        if (id == kPower && is_integer_dtype(loop)) arrays_read = true;
    }
    // 1. The numpy scalars become 0-d arrays (only their charges and heap objects matter here:
    // the element stays in `bytes`).
    std::array<Value, 3> scalar_arrays;
    bool any_zero_dim = false;
    for (std::size_t k = 0; k < n; ++k) {
        ScalarInput& s = in[k];
        if (s.weak) continue;
        if (s.zero_dim) {
            scalar_arrays[k] = s.value;
            any_zero_dim = true;
            continue;
        }
        TRY_DO(rt.charge_work(1));
        TRY_ASSIGN(a, single_value_array(rt, s.classified, s.dtype, s.bytes, !arrays_read));
        scalar_arrays[k] = a;
    }
    if (!dtypes) return fail(std::move(dtypes.error()));
    const DType L = dtypes->first, O = dtypes->second;
    if (!L.is_numeric() || !O.is_numeric()) return fail(PyError::runtime_error("numeric operands have numeric loops"));
    // 8. Negative integer powers.
    if (id == kPower && is_integer_dtype(L) && n == 2) {
        const ScalarInput& e = in[1];
        bool negative = false;
        // A Python int outside the loop dtype (base or exponent) fails its conversion below first.
        bool converts = true;
        for (std::size_t k = 0; k < n; ++k)
            converts &= !(in[k].weak && in[k].kind == WeakScalarKind::Int && !python_int_fits(in[k].classified, L));
        if (!converts) {
        } else if (e.weak && e.kind == WeakScalarKind::Int) {
            negative = e.classified.kind == ClassifiedValue::Int && e.classified.i < 0;
        } else if (!e.weak && e.dtype.kind() == DTypeKind::Signed) {
            TRY_ASSIGN(a, ndarray_from_value(rt, scalar_arrays[1]));
            TRY_ASSIGN(as64, ndarray_cast(rt, a, DType::of(DTypeCode::Int64)));
            TRY_ASSIGN(g, ndarray_gather_elements(rt, as64));
            const std::string& b = std::get<0>(g.data);
            for (std::size_t i = 0; i + 8 <= b.size(); i += 8)
                negative |= element_read<std::int64_t>(reinterpret_cast<const unsigned char*>(b.data()) + i) < 0;
        }
        if (negative) return fail(PyError::value_error("Integers to negative integer powers are not allowed."));
    }
    // 9. Operands in the loop dtype.
    for (std::size_t k = 0; k < n; ++k) {
        ScalarInput& s = in[k];
        if (s.weak) {
            TRY_ASSIGN(a, single_value_array(rt, s.classified, L, s.bytes, true));
            (void)a;
            continue;
        }
        if (s.dtype.code == L.code && s.dtype.width == L.width && !L.big_endian) continue;
        TRY_ASSIGN(a, ndarray_from_value(rt, scalar_arrays[k]));
        TRY_ASSIGN(c, ndarray_cast(rt, a, L));
        TRY_ASSIGN(e, ndarray_read_element(rt, c, c.view.offset));
        std::memcpy(s.bytes, e.bytes, 16);
    }
    // 12.-14. The loop and the result. A 0-d array makes the operation an array operation.
    const bool scalar_op = options.scalar_operation && !any_zero_dim;
    const bool sep = id == kPower && !scalar_op && n == 2;
    const bool overflow_reported = !is_integer_dtype(L) || id == kFloorDivide || scalar_op;
    const std::uint64_t f =
        (row.category == Cat::FloatBinary || row.category == Cat::UnaryMath || id == kPower) && row.category != Cat::Special ? 4 : 1;
    TRY_DO(rt.charge_work(f + 1));
    TRY_DO(reserve_array_memory(rt, O, 1));
    const std::uint64_t out_w = loop_output_itemsize(row.category, row.index, L.code);
    if (out_w > 16) return fail(PyError::runtime_error("single elements fit 16 bytes"));
    unsigned char out[16] = {};
    std::array<LoopOperand, 3> ops;
    for (std::size_t k = 0; k < n; ++k) ops[k] = LoopOperand{in[k].bytes, L.itemsize(), 0, {}};
    UfuncOutcome outcome;
    const std::span<const LoopOperand> op_span(ops.data(), n);
    if (row.category == Cat::Special) {
        TRY_DO(scipy_special_loop(rt, row.index, L.code, op_span, {}, out, out_w));
    } else {
        TRY_DO(numeric_ufunc_loop(row.category, row.index, L.code, op_span, {}, out, out_w, outcome.flags, sep,
                                  overflow_reported));
    }
    TRY_ASSIGN(result, zero_dim_array(rt, O, out, out_w, true));
    (void)result;
    // 15. Integer overflow of array arithmetic is not reported.
    if (!overflow_reported) outcome.flags.overflow = 0;
    outcome.scalar = scalar_op;
    TRY_ASSIGN(v, numpy_box_scalar(rt, O.plain(), out));
    outcome.result = v;
    return R(std::move(outcome));
}

// The result's axis order, slowest-varying axis first. C and F are fixed; A is Fortran order when
// every array operand is Fortran-contiguous (2 or more dimensions); K follows the operands'
// strides: an insertion sort of the axes (fastest first) in which an axis moves before its
// neighbour when every operand with non-zero strides on both has the larger stride on the
// neighbour, and passes over neighbours no operand decides.
std::vector<std::size_t> result_axis_order(std::optional<ArrayOrder> order, const Shape& S, std::span<const Operand> ops) {
    const std::size_t n = S.size();
    // One axis or none has one order.
    if (n <= 1) return axis_order_for(false, n);
    const ArrayOrder o = order.value_or(ArrayOrder::K);
    if (o == ArrayOrder::C) return axis_order_for(false, n);
    if (o == ArrayOrder::F) return axis_order_for(true, n);
    if (o == ArrayOrder::A) {
        bool any = false, all_f = true;
        for (const Operand& op : ops)
            if (!op.weak) any = true, all_f = all_f && view_is_f_contiguous(op.array->view);
        return axis_order_for(any && all_f, n);
    }
    std::vector<Strides> strides;
    for (const Operand& op : ops) {
        if (op.weak) continue;
        const NdArrayRef& a = *op.array;
        auto b = broadcast_strides_to(a.view.shape, a.view.strides, S);
        if (!b) continue;
        for (std::size_t d = 0; d < n; ++d)
            if (S[d] == 1) (*b)[d] = 0;
        strides.push_back(std::move(*b));
    }
    std::vector<std::size_t> perm(n);
    for (std::size_t i = 0; i < n; ++i) perm[i] = n - 1 - i;
    for (std::size_t i0 = 1; i0 < n; ++i0) {
        const std::size_t a = perm[i0];
        std::size_t ipos = i0;
        for (std::size_t i1 = i0; i1-- > 0;) {
            const std::size_t b = perm[i1];
            bool ambiguous = true, swap = false;
            for (const Strides& st : strides) {
                if (st[a] == 0 || st[b] == 0) continue;
                if (std::abs(st[b]) <= std::abs(st[a])) swap = false;
                else if (ambiguous) swap = true;
                ambiguous = false;
            }
            if (ambiguous) continue;
            if (!swap) break;
            ipos = i1;
        }
        if (ipos != i0) {
            perm.erase(perm.begin() + std::ptrdiff_t(i0));
            perm.insert(perm.begin() + std::ptrdiff_t(ipos), a);
        }
    }
    return std::vector<std::size_t>(perm.rbegin(), perm.rend());
}

PyError non_broadcastable_output(const Shape& out, const Shape& s) {
    return PyError::value_error(fmt::format("non-broadcastable output operand with shape {} doesn't match the broadcast shape {}",
                                            shape_to_text(out), shape_to_text(s)));
}

}  // namespace

const UfuncDef& ufunc_def(std::size_t id) {
    if (id >= kUfuncCount) panic("ufunc methods receive ufunc values");
    return kUfuncs[id];
}

std::optional<std::size_t> ufunc_id_by_name(std::string_view name) {
    for (std::size_t i = 0; i < kUfuncCount; ++i)
        if (kUfuncs[i].name == name) return i;
    return std::nullopt;
}

PyError ufunc_dtypes_error(std::string_view name, std::span<const DType> dtypes) {
    std::string list;
    for (const DType& d : dtypes) list += (list.empty() ? "" : ", ") + d.repr();
    return PyError::type_error(fmt::format("ufunc '{}' not supported for dtypes ({})", name, list));
}

namespace {

PyResult<UfuncOutcome> apply_with_where(NativeRuntime& rt, std::size_t id, std::span<const Value> inputs,
                                        const UfuncCallOptions& options);

}  // namespace

namespace {

// Loops of at least this many elements may read their cast operands a chunk at a time; unless
// every operand is C-contiguous or 0-d, only along a last axis of kChunkedRowMin or more.
constexpr std::uint64_t kChunkedCastMin = 16384, kChunkedRowMin = 256;

// Whether the loop reads its cast operands converted a chunk at a time: a numeric loop (neither
// power nor a special function) of kChunkedCastMin elements or more in C order over operands in
// native-order numeric dtypes, every one to be cast of the loop's shape, at least one of them,
// and either every array operand C-contiguous of the loop's shape or 0-d of the loop dtype, or
// a last axis of kChunkedRowMin or more.
bool chunked_cast_loop(std::size_t id, const UfuncDef& row, DType L, const Shape& S, std::span<const std::size_t> order,
                       std::span<const Operand> ops) {
    if (!L.is_numeric() || L.big_endian || row.category == Cat::Special || id == kPower) return false;
    if (shape_element_count(S) < kChunkedCastMin) return false;
    for (std::size_t k = 0; k < order.size(); ++k)
        if (order[k] != k) return false;
    bool cast = false, flat = true;
    for (const Operand& o : ops) {
        if (o.weak) continue;
        const NdArrayRef& a = *o.array;
        if (!a.dtype.is_numeric() || a.dtype.big_endian) return false;
        const bool same = a.dtype.code == L.code && a.dtype.width == L.width;
        if (!same && a.view.shape != S) return false;
        cast |= !same;
        flat = flat && ((same && a.view.shape.empty()) ||
                        (a.view.shape == S && layout_is_contiguous(a.view.shape, a.view.strides, a.dtype.itemsize())));
    }
    return cast && (flat || S.back() >= kChunkedRowMin);
}

}  // namespace

PyResult<UfuncOutcome> ufunc_apply(NativeRuntime& rt, std::size_t id, std::span<const Value> inputs,
                                   const UfuncCallOptions& options) {
    if (inputs.empty() || inputs.size() > 3) return fail(PyError::runtime_error("ufuncs take one to three inputs"));
    if (options.where) return apply_with_where(rt, id, inputs, options);
    if (inputs.size() == 2) {
        if (!options.out && !options.dtype && !options.order && !options.return_arrays)
            if (auto fast = float64_binary_apply(rt, ufunc_def(id), inputs, options)) return std::move(*fast);
        // Arrays are heap objects: the vector path takes them and Python floats.
        const bool arrays = inputs[0].is_object() || inputs[1].is_object();
        if (arrays && (inputs[0].is_object() || inputs[0].is_float()) && (inputs[1].is_object() || inputs[1].is_float())) {
            TRY_ASSIGN(small, small_vector_apply(rt, id, inputs, options));
            if (small) return std::move(*small);
        }
    }
    {
        TRY_ASSIGN(fast, scalar_apply(rt, id, inputs, options));
        if (fast) return std::move(*fast);
    }
    {
        TRY_ASSIGN(small, one_dim_apply(rt, id, inputs, options));
        if (small) return std::move(*small);
    }
    const UfuncDef& row = ufunc_def(id);
    const Casting casting = options.casting.value_or(Casting::SameKind);
    // 1. Operands: plain Python numbers stay weak, everything else becomes an array.
    std::vector<Operand> ops;
    ops.reserve(inputs.size());
    bool all_scalars = true;
    for (const Value& v : inputs) {
        TRY_ASSIGN(o, operand_from_value(rt, v));
        all_scalars = all_scalars && o.from_scalar;
        ops.push_back(std::move(o));
    }
    const bool scalar_op = options.scalar_operation && all_scalars;
    std::array<DType, 3> array_dtypes;
    std::array<WeakScalarKind, 3> weak_kinds;
    std::size_t n_arrays = 0, n_weak = 0;
    bool any_str = false, all_str = true, any_object = false;
    for (const Operand& o : ops) {
        if (o.weak) {
            weak_kinds[n_weak++] = o.kind;
            all_str = false;
        } else {
            array_dtypes[n_arrays++] = o.array->dtype;
            any_str |= o.array->dtype.is_str();
            all_str &= o.array->dtype.is_str();
            any_object |= o.array->dtype.is_object();
        }
    }
    // 2. Text mixed with numbers.
    if (any_str && !all_str && !any_object) {
        if (row.category == Cat::Special) return fail(ufunc_type_error(row.name));
        if (id == kMultiply) {
            bool int_operand = false;
            for (const Operand& o : ops)
                int_operand |= o.weak ? o.kind == WeakScalarKind::Int : is_integer_dtype(o.array->dtype);
            if (int_operand)
                return fail(PyError::type_error(
                    "The 'out' kwarg is necessary when using the string multiply ufunc directly. Use numpy.strings.multiply to "
                    "multiply strings without specifying 'out'."));
        }
        std::vector<DType> ds;
        for (const Operand& o : ops) ds.push_back(o.weak ? weak_default_dtype(o.kind) : o.array->dtype);
        return fail(ufunc_dtypes_error(row.name, ds));
    }
    // 3. The common dtype.
    TRY_ASSIGN(C, result_type_fold(std::span(array_dtypes.data(), n_arrays), std::span(weak_kinds.data(), n_weak)));
    bool integer_operand = false;
    for (const Operand& o : ops) integer_operand |= !o.weak && is_integer_dtype(o.array->dtype);
    if (row.category == Cat::Comparison && is_integer_dtype(C) && integer_operand) {
        const DType original_common = C;
        for (const Operand& o : ops)
            if (o.weak && o.kind == WeakScalarKind::Int) C = comparison_dtype_for_int(C, o.classified);
        if (C.code == DTypeCode::Float64)
            for (Operand& o : ops)
                if (o.weak && o.kind == WeakScalarKind::Int && int_beyond(o.classified, original_common)) {
                    o.kind = WeakScalarKind::Float;
                    o.classified = infinity_of_sign(o.classified);
                    o.value = Value::from_float(o.classified.re);
                }
    }
    // 4.-5. The loop and output dtypes.
    std::array<DType, 3> operand_dtype_slots;
    for (std::size_t k = 0; k < ops.size(); ++k) operand_dtype_slots[k] = ops[k].weak ? C : ops[k].array->dtype;
    const std::span<const DType> operand_dtypes(operand_dtype_slots.data(), ops.size());
    TRY_ASSIGN(lo, loop_dtypes(row, C, options.dtype, operand_dtypes));
    const DType L = lo.first, O = lo.second;
    // 6. Input casts under dtype=.
    if (options.dtype) {
        for (std::size_t i = 0; i < operand_dtypes.size(); ++i)
            if (!dtype_can_cast(operand_dtypes[i], L, casting))
                return fail(PyError::type_error(fmt::format("Cannot cast ufunc '{}' input {} from {} to {} with casting rule '{}'",
                                                            row.name, i, operand_dtypes[i].repr(), L.repr(), casting_name(casting))));
    }
    // 7. Broadcasting and the output.
    // Array operands of one shape (the common case) broadcast to it, with the weak ones.
    const Shape* first_shape = nullptr;
    bool one_shape = true;
    for (const Operand& o : ops)
        if (!o.weak) {
            if (!first_shape) first_shape = &o.array->view.shape;
            else one_shape = one_shape && *first_shape == o.array->view.shape;
        }
    Shape S;
    if (one_shape) {
        if (first_shape) S = *first_shape;
    } else {
        std::vector<Shape> shapes;
        for (const Operand& o : ops) shapes.push_back(o.weak ? Shape{} : o.array->view.shape);
        TRY_ASSIGN(b, broadcast_shapes(shapes));
        S = std::move(b);
    }
    if (options.out) {
        const Shape& os = options.out->view.shape;
        if (os != S) {
            const Shape pair[] = {S, os};
            auto b = broadcast_shapes(pair);
            if (!b || *b != os) return fail(non_broadcastable_output(os, S));
        }
        TRY_DO(check_output_cast(row.name, O, options.out->dtype, casting));
    }
    // 8. Negative integer powers.
    if (id == kPower && is_integer_dtype(L) && ops.size() == 2) {
        const Operand& e = ops[1];
        bool negative = false;
        // A Python int outside the loop dtype (base or exponent) fails its conversion below first.
        bool converts = true;
        for (const Operand& o : ops) converts &= !(o.weak && o.kind == WeakScalarKind::Int && !python_int_fits(o.classified, L));
        if (!converts) {
        } else if (e.weak && e.kind == WeakScalarKind::Int) {
            negative = e.classified.kind == ClassifiedValue::Int && e.classified.i < 0;
        } else if (!e.weak && e.array->dtype.kind() == DTypeKind::Signed) {
            TRY_ASSIGN(as64, ndarray_cast(rt, *e.array, DType::of(DTypeCode::Int64)));
            TRY_ASSIGN(g, ndarray_gather_elements(rt, as64));
            const std::string& b = std::get<0>(g.data);
            for (std::size_t i = 0; i + 8 <= b.size(); i += 8)
                negative |= element_read<std::int64_t>(reinterpret_cast<const unsigned char*>(b.data()) + i) < 0;
        }
        if (negative) return fail(PyError::value_error("Integers to negative integer powers are not allowed."));
    }
    TRY_DO(charge_many_axes(rt, S.size(), ops.size()));
    // 10. The result's axis order (from the operands as given) and 12. a single-value exponent.
    const std::vector<std::size_t> order =
        options.out ? axis_order_for(false, S.size()) : result_axis_order(options.order, S, ops);
    bool sep = false;
    if (id == kPower && !scalar_op && ops.size() == 2) {
        const Operand& e = ops[1];
        if (e.weak) sep = true;
        else if (shape_element_count(e.array->view.shape) == 1) sep = e.array->ndim() == 0 || shape_element_count(S) >= 2;
    }
    // 9. Operands in the loop dtype; arrays of its code and width are used as they are. 11. Their
    // views in the result's axis order. A large loop over C-contiguous operands reads its cast
    // operands converted a chunk at a time: their casts are made, charged, but left unwritten.
    const bool chunked = chunked_cast_loop(id, row, L, S, order, ops);
    std::vector<LoopView> views;
    views.reserve(ops.size());
    for (Operand& o : ops) {
        NdArrayRef a;
        std::optional<Value> source;
        if (o.weak) {
            TRY_ASSIGN(w, ndarray_from_scalar_value(rt, o.value, L));
            a = std::move(w);
        } else if ((L.is_str() && o.array->dtype.is_str()) ||
                   (o.array->dtype.code == L.code && o.array->dtype.width == L.width && !L.big_endian)) {
            a = std::move(*o.array);
            if (!a.dtype.is_str()) a.dtype = L;
        } else if (chunked) {
            TRY_ASSIGN(c, ndarray_cast_unfilled(rt, *o.array, L));
            a = std::move(c);
            source = o.array->value;
        } else {
            TRY_ASSIGN(c, ndarray_cast(rt, *o.array, L));
            a = std::move(c);
        }
        TRY_ASSIGN(bs, broadcast_strides_to(a.view.shape, a.view.strides, S));
        LoopView lv{a.value, {}, a.dtype};
        if (source) {
            lv.source = source;
            lv.source_code = o.array->dtype.code;
            lv.source_offset = o.array->view.offset;
            lv.source_strides = o.array->view.strides;
        }
        lv.view.offset = a.view.offset;
        lv.view.dtype = a.view.dtype;
        lv.view.writeable = a.view.writeable;
        lv.view.shape.reserve(order.size());
        lv.view.strides.reserve(order.size());
        for (std::size_t axis : order) {
            lv.view.shape.push_back(S[axis]);
            lv.view.strides.push_back(bs[axis]);
        }
        views.push_back(std::move(lv));
    }
    // 13.-14. The loop and the result.
    const bool overflow_reported = !is_integer_dtype(L) || id == kFloorDivide || scalar_op;
    TRY_ASSIGN(lr, ufunc_loop_driver(rt, row, L, O, views, S, sep, overflow_reported));
    TRY_ASSIGN(result, ndarray_new_with_axis_order(rt, std::move(lr.storage), lr.dtype, S, order));
    UfuncOutcome outcome;
    outcome.flags = lr.flags;
    // 15. Integer overflow of array arithmetic is not reported.
    if (!overflow_reported) outcome.flags.overflow = 0;
    outcome.scalar = scalar_op;
    if (options.out) {
        TRY_DO(ndarray_assign(rt, *options.out, result));
        outcome.result = options.out->value;
    } else if (S.empty() && !options.return_arrays) {
        TRY_ASSIGN(v, ndarray_element_value(rt, result, 0));
        outcome.result = v;
    } else {
        outcome.result = result.value;
    }
    return outcome;
}

namespace {

PyResult<UfuncOutcome> apply_with_where(NativeRuntime& rt, std::size_t id, std::span<const Value> inputs,
                                        const UfuncCallOptions& options) {
    const UfuncDef& row = ufunc_def(id);
    const DType bool_dtype = DType::of(DTypeCode::Bool);
    // 1. The mask.
    NdArrayRef mask;
    if (is_ndarray(rt, *options.where)) {
        TRY_ASSIGN(m, ndarray_from_value(rt, *options.where));
        if (!(m.dtype == bool_dtype))
            return fail(PyError::type_error(fmt::format("Cannot cast array data from {} to {} according to the rule 'safe'",
                                                        m.dtype.repr(), bool_dtype.repr())));
        mask = std::move(m);
    } else {
        TRY_ASSIGN(m, array_from_object_with_dtype(rt, *options.where, bool_dtype));
        mask = std::move(m);
    }
    // 2.-3. Inputs and the broadcast shape.
    std::vector<std::optional<NdArrayRef>> arrays;
    std::vector<Shape> shapes;
    for (const Value& v : inputs) {
        TRY_ASSIGN(cat, rt.value_category(v));
        if (cat == ValueCategory::Bool || cat == ValueCategory::Int || cat == ValueCategory::Float || cat == ValueCategory::Complex) {
            arrays.push_back(std::nullopt);
            shapes.push_back({});
        } else {
            TRY_ASSIGN(a, array_from_object(rt, v));
            shapes.push_back(a.view.shape);
            arrays.push_back(std::move(a));
        }
    }
    if (options.out) shapes.push_back(options.out->view.shape);
    shapes.push_back(mask.view.shape);
    TRY_ASSIGN(S, broadcast_shapes(shapes));
    if (options.out && options.out->view.shape != S) return fail(non_broadcastable_output(options.out->view.shape, S));
    // 4. The mask under S and its true positions.
    TRY_ASSIGN(mask_bytes, broadcast_elements_to(rt, mask, bool_dtype, S));
    const std::string& mb = std::get<0>(mask_bytes.data);
    std::vector<std::uint64_t> positions;
    for (std::uint64_t i = 0; i < mb.size(); ++i)
        if (mb[i]) positions.push_back(i);
    const std::uint64_t k = positions.size();
    // 5. The selected elements of each array input.
    std::vector<Value> gathered;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (!arrays[i]) {
            gathered.push_back(inputs[i]);
            continue;
        }
        const DType d = arrays[i]->dtype;
        TRY_ASSIGN(all, broadcast_elements_to(rt, *arrays[i], d, S));
        py::ArrayStorage picked;
        if (all.holds_values()) {
            std::vector<Value> vals;
            for (std::uint64_t p : positions) vals.push_back(std::get<1>(all.data)[p]);
            picked.data = std::move(vals);
        } else {
            const std::string& b = std::get<0>(all.data);
            const std::uint64_t w = d.itemsize();
            std::string out;
            for (std::uint64_t p : positions) out.append(b, p * w, w);
            picked.data = std::move(out);
        }
        TRY_ASSIGN(g, ndarray_new(rt, std::move(picked), d, Shape{k}));
        gathered.push_back(g.value);
    }
    // 6. The ufunc on the selected elements.
    UfuncCallOptions inner;
    inner.dtype = options.dtype;
    inner.casting = options.casting;
    inner.return_arrays = true;
    TRY_ASSIGN(r, ufunc_apply(rt, id, gathered, inner));
    TRY_ASSIGN(ra, ndarray_from_value(rt, r.result));
    UfuncOutcome outcome;
    outcome.flags = r.flags;
    // 7. The results at the true positions of the output or of a new zeroed array.
    NdArrayRef dest;
    if (options.out) {
        TRY_DO(check_output_cast(row.name, ra.dtype, options.out->dtype, options.casting.value_or(Casting::SameKind)));
        dest = *options.out;
    } else {
        TRY_ASSIGN(n, shape_checked_size(S));
        TRY_ASSIGN(z, storage_zeroed(rt, ra.dtype, n));
        TRY_ASSIGN(nd, ndarray_new(rt, std::move(z), ra.dtype, S));
        dest = std::move(nd);
    }
    TRY_ASSIGN(src, broadcast_elements_to(rt, ra, dest.dtype, Shape{k}));
    const std::vector<std::uint64_t> all_offsets = view_element_offsets(dest.view);
    std::vector<std::uint64_t> offsets;
    for (std::uint64_t p : positions) offsets.push_back(all_offsets[p]);
    TRY_DO(ndarray_store_elements(rt, dest, offsets, src));
    if (!options.out && S.empty() && !options.return_arrays) {
        TRY_ASSIGN(v, ndarray_element_value(rt, dest, dest.view.offset));
        outcome.result = v;
    } else {
        outcome.result = dest.value;
    }
    return outcome;
}

}  // namespace

PyStatus numpy_report_fp_errors(NativeRuntime& rt, std::string_view operation, const FpErrorFlags& flags) {
    TRY_ASSIGN(module, rt.import_module("numpy._errors"));
    TRY_ASSIGN(report, rt.getattr_optional(module, "_report"));
    if (!report) return fail(PyError::runtime_error("numpy._errors._report is missing"));
    TRY_ASSIGN(name, rt.new_str(std::string(operation)));
    const Value args[] = {name, Value::from_bool(flags.divide), Value::from_bool(flags.overflow), Value::from_bool(flags.underflow),
                          Value::from_bool(flags.invalid)};
    TRY_DO(rt.call(*report, args));
    return {};
}

PyResult<Value> ufunc_call(NativeRuntime& rt, std::size_t id, std::span<const Value> inputs, const UfuncCallOptions& options) {
    TRY_ASSIGN(outcome, ufunc_apply(rt, id, inputs, options));
    if (outcome.flags.any()) {
        const std::string_view name = ufunc_def(id).name;
        const std::string op = outcome.scalar ? fmt::format("scalar {}", name) : std::string(name);
        TRY_DO(numpy_report_fp_errors(rt, op, outcome.flags));
    }
    return outcome.result;
}

namespace {

// The id of the ufunc named `name` (kUfuncCount for none), for the tables below.
constexpr std::size_t fixed_ufunc_id(std::string_view name) {
    for (std::size_t i = 0; i < kUfuncCount; ++i)
        if (kUfuncs[i].name == name) return i;
    return kUfuncCount;
}

// The ufunc of each binary operator, in operator order (none, kUfuncCount: the matrix product).
constexpr std::array<std::size_t, 13> kOperatorUfuncs = {
    fixed_ufunc_id("add"),        fixed_ufunc_id("subtract"),    fixed_ufunc_id("multiply"),     kUfuncCount,
    fixed_ufunc_id("power"),      fixed_ufunc_id("divide"),      fixed_ufunc_id("floor_divide"), fixed_ufunc_id("remainder"),
    fixed_ufunc_id("left_shift"), fixed_ufunc_id("right_shift"), fixed_ufunc_id("bitwise_and"),  fixed_ufunc_id("bitwise_xor"),
    fixed_ufunc_id("bitwise_or")};
// The ufunc of each comparison operator, in operator order: rows of the comparison loop whose
// predicate index is their place here.
constexpr std::array<std::size_t, 6> kComparisonUfuncs = {fixed_ufunc_id("equal"), fixed_ufunc_id("not_equal"),
                                                          fixed_ufunc_id("less"),  fixed_ufunc_id("less_equal"),
                                                          fixed_ufunc_id("greater"), fixed_ufunc_id("greater_equal")};
// The ufunc of each unary operator, in operator order: +, -, ~.
constexpr std::array<std::size_t, 3> kUnaryUfuncs = {fixed_ufunc_id("positive"), fixed_ufunc_id("negative"),
                                                     fixed_ufunc_id("invert")};

constexpr bool comparison_rows_in_order() {
    for (std::size_t k = 0; k < kComparisonUfuncs.size(); ++k)
        if (kComparisonUfuncs[k] == kUfuncCount || kUfuncs[kComparisonUfuncs[k]].category != Cat::Comparison ||
            kUfuncs[kComparisonUfuncs[k]].index != k)
            return false;
    return true;
}
static_assert(comparison_rows_in_order());
static_assert(kUnaryUfuncs[0] < kUfuncCount && kUfuncs[kUnaryUfuncs[0]].category == Cat::UnaryArithmetic &&
              kUnaryUfuncs[1] < kUfuncCount && kUfuncs[kUnaryUfuncs[1]].category == Cat::UnaryArithmetic &&
              kUnaryUfuncs[2] < kUfuncCount);

// The step of an operator's ufunc `id` on `a` (and `b` when present) by quick_scalar_plan, when it
// raises no flags. Out of line: the short paths that come first stay small.
[[gnu::noinline]] bool planned_scalar_step(std::size_t id, Value a, Value b, py::ScratchArraysStep& step) {
    const Value in[] = {a, b};
    UfuncOutcome outcome;
    if (!quick_scalar_plan(id, std::span<const Value>(in, b.is_present() ? 2 : 1), true, outcome, step.charges) ||
        outcome.flags.any())
        return false;
    step.result = outcome.result;
    return true;
}

}  // namespace

bool scalar_operator_step(std::uint8_t op, Value a, Value b, py::ScratchArraysStep& step) {
    if (op >= kOperatorUfuncs.size() || kOperatorUfuncs[op] == kUfuncCount ||
        !inline_scalar_kinds_known.load(std::memory_order_relaxed))
        return false;
    // The operator function's ufunc_call on (a, b), forward or reflected: the float64 path, the
    // integer one, then the short path of single values (no input is an array). Raised or reported flags leave the
    // call to it.
    const Value in[] = {a, b};
    UfuncOutcome outcome;
    const UfuncDef& row = kUfuncs[kOperatorUfuncs[op]];
    if (float64_binary_plan(row, in, outcome, step.charges)) {
        if (outcome.flags.any()) return false;
        step.result = outcome.result;
        return true;
    }
    if (integer_operator_step(row, a, b, step)) return true;
    return planned_scalar_step(kOperatorUfuncs[op], a, b, step);
}

bool scalar_comparison_step(std::uint8_t op, Value self, Value other, py::ScratchArraysStep& step) {
    if (op >= kComparisonUfuncs.size() || !inline_scalar_kinds_known.load(std::memory_order_relaxed)) return false;
    // The comparison operators (equality's before its fallback for refused operands) call the
    // ufunc on (self, other): the short path of single values.
    constexpr std::uint8_t kFloat64Kind = kFirstScalarKind + std::uint8_t(DTypeCode::Float64);
    constexpr std::uint8_t kInt64Kind = kFirstScalarKind + std::uint8_t(DTypeCode::Int64);
    const std::uint8_t self_kind = self.is_registered() ? std::uint8_t(self.registered_kind()) : 0;
    if ((self_kind == kFloat64Kind || self_kind == kInt64Kind) &&
        (other.is_float() || other.is_int() || (other.is_registered() && other.registered_kind() == self_kind)) &&
        !(self_kind == kInt64Kind && other.is_float())) {
        // A float64 scalar and a Python float or int or float64 scalar, or an int64 scalar and a
        // Python int (which an int64 always holds) or int64 scalar: the plan quick_scalar_plan
        // makes for them, the scalar's dtype the loop dtype: the scalars' 0-d arrays, the Python
        // number's in the loop dtype, then the loop (one unit beside its result's) and its bool
        // result. Comparisons raise no flags.
        const bool weak = !other.is_registered();
        unsigned char out = 0;
        if (self_kind == kFloat64Kind) {
            double b;
            if (other.is_float()) b = other.as_float();
            else if (other.is_int()) b = double(other.as_int());
            else b = std::bit_cast<double>(other.registered_payload());
            compare_element(op, std::bit_cast<double>(self.registered_payload()), b, &out);
        } else {
            const std::int64_t b = other.is_int() ? other.as_int() : std::int64_t(other.registered_payload());
            compare_element(op, std::int64_t(self.registered_payload()), b, &out);
        }
        step.charges = &kComparisonCharges[weak];
        step.result = Value::registered(kFirstScalarKind + std::uint8_t(DTypeCode::Bool), out);
        return true;
    }
    return planned_scalar_step(kComparisonUfuncs[op], self, other, step);
}

bool scalar_unary_step(std::uint8_t op, Value v, py::ScratchArraysStep& step) {
    if (op >= kUnaryUfuncs.size() || !inline_scalar_kinds_known.load(std::memory_order_relaxed)) return false;
    constexpr std::uint8_t kFloat64Kind = kFirstScalarKind + std::uint8_t(DTypeCode::Float64);
    if (op < 2 && v.is_registered() && v.registered_kind() == kFloat64Kind) {
        // + or - of a float64 scalar: quick_scalar_plan's plan for it, float64 the loop dtype: the
        // scalar's 0-d array, then the loop (one unit beside its result's) and its result. The
        // loop's positive keeps the element and its negative flips the sign bit (NaNs included);
        // neither raises a flag.
        constexpr std::uint64_t kSignBit = std::uint64_t(1) << 63;
        const std::uint64_t bits = v.registered_payload();
        step.charges = &kFloat64UnaryCharges;
        step.result = Value::registered(kFloat64Kind, op == 1 ? bits ^ kSignBit : bits);
        return true;
    }
    return planned_scalar_step(kUnaryUfuncs[op], v, Value::absent(), step);
}

std::optional<bool> scalar_truth(Value v) {
    // A bool scalar (a comparison's result) is true as its element's byte.
    constexpr std::uint8_t kBoolKind = kFirstScalarKind + std::uint8_t(DTypeCode::Bool);
    if (v.is_registered() && v.registered_kind() == kBoolKind) return (v.registered_payload() & 0xFF) != 0;
    QuickInput q;
    if (!v.is_registered() || !quick_input(v, q)) return std::nullopt;
    return q.classified.scalar.is_truthy();
}

PyResult<Value> ufunc_object_apply(NativeRuntime& rt, std::size_t id, std::span<const Value> args) {
    return object_element_op(rt, ufunc_def(id), args);
}

}  // namespace tw::numpy

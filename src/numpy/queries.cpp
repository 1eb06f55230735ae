// The query functions of `_numpy`: the geometry of an array-like (ndim, shape, size), memory
// overlap of two arrays (shares_memory, may_share_memory), dtype algebra (result_type,
// promote_types, can_cast, issubdtype) and isscalar. None of them changes its arguments.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <tuple>

#include "numpy/args.h"
#include "numpy/ndarray.h"
#include "python/vm/try.h"

namespace tw::numpy {

using py::fail;
using py::NativeCall;
using py::NativeFunction;
using py::ValueCategory;

namespace {

// For functions that read only positional arguments and have no ArgSpec to match keywords against.
PyStatus reject_keywords(const NativeCall& call, std::string_view name) {
    if (!call.keywords.empty()) return fail(PyError::type_error(fmt::format("{}() does not accept keyword arguments", name)));
    return {};
}

// ---- geometry ----

PyResult<Value> np_ndim(NativeRuntime& rt, NativeCall call) {
    TRY_DO(native_check_positional_arity(call.positional.size(), "ndim", 1, 1));
    // Accepts anything that converts to an array, so a nested list such as [[1, 2], [3, 4]]
    // reports 2.
    TRY_ASSIGN(a, array_from_object(rt, call.positional[0]));
    return Value::from_int(std::int64_t(a.ndim()));
}

PyResult<Value> np_shape(NativeRuntime& rt, NativeCall call) {
    TRY_DO(native_check_positional_arity(call.positional.size(), "shape", 1, 1));
    TRY_ASSIGN(a, array_from_object(rt, call.positional[0]));
    std::vector<Value> dims;
    for (std::uint64_t d : a.view.shape) dims.push_back(Value::from_int(std::int64_t(d)));
    // A 0-d input leaves `dims` empty and gives the empty tuple.
    return rt.new_tuple(std::move(dims));
}

constexpr std::string_view kSizeParams[] = {"a", "axis"};
// The last number is how many leading parameters are required: `a` must be given and `axis` may be
// left out.
constexpr ArgSpec kSizeSpec{"size", kSizeParams, {}, 1};

PyResult<Value> np_size(NativeRuntime& rt, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kSizeSpec, call));
    TRY_ASSIGN(a, array_from_object(rt, args.required("a")));
    auto axis = args.get_optional("axis");
    if (!axis) return Value::from_int(std::int64_t(shape_element_count(a.view.shape)));
    TRY_ASSIGN(i, value_to_index(rt, *axis));
    // A negative axis counts from the end: for shape (2, 3), axis -1 becomes 1 and the answer is
    // 3. A 0-d array has nd = 0, so every axis is rejected. The error quotes the axis as the
    // caller wrote it.
    const std::int64_t nd = std::int64_t(a.ndim()), j = i < 0 ? i + nd : i;
    if (j < 0 || j >= nd)
        return fail(PyError::exception("AxisError", fmt::format("axis {} is out of bounds for array of dimension {}", i, nd)));
    return Value::from_int(std::int64_t(a.view.shape[std::size_t(j)]));
}

// ---- memory overlap ----

// [lowest element offset, highest element offset + item size) of a non-empty view.
std::pair<std::int64_t, std::int64_t> view_extent(const NdArrayRef& a) {
    std::int64_t lo = std::int64_t(a.view.offset), hi = lo;
    for (std::size_t d = 0; d < a.ndim(); ++d) {
        // The distance in bytes from the first to the last index of this axis. A negative stride
        // moves the low end instead of the high one: shape (3), stride -8, offset 16 and item size
        // 8 give [0, 24). A zero-length axis would wrap in `shape - 1`, so callers must rule out
        // empty views first.
        const std::int64_t span = a.view.strides[d] * std::int64_t(a.view.shape[d] - 1);
        if (span < 0) lo += span;
        else hi += span;
    }
    return {lo, hi + std::int64_t(a.view.dtype.itemsize)};
}

// Both functions run the same cheap tests in turn; may_share_memory stops at the bounds, while
// shares_memory goes on to compare every element. Arguments that are not arrays give False.
template <bool Exact>
PyResult<Value> np_overlap(NativeRuntime& rt, NativeCall call) {
    TRY_DO(native_check_positional_arity(call.positional.size(), Exact ? "shares_memory" : "may_share_memory", 2, 2));
    const Value x = call.positional[0], y = call.positional[1];
    if (!is_ndarray(rt, x) || !is_ndarray(rt, y)) return Value::from_bool(false);
    TRY_ASSIGN(a, ndarray_from_value(rt, x));
    TRY_ASSIGN(b, ndarray_from_value(rt, y));
    TRY_ASSIGN(sa, rt.array_storage_id(x));
    TRY_ASSIGN(sb, rt.array_storage_id(y));
    // Offsets are comparable only within one storage, so different storages settle the answer
    // before any offsets are looked at.
    if (sa != sb) return Value::from_bool(false);
    const std::uint64_t na = shape_element_count(a.view.shape), nb = shape_element_count(b.view.shape);
    // An empty array touches no memory, and view_extent needs non-empty views.
    if (na == 0 || nb == 0) return Value::from_bool(false);
    TRY_DO(rt.charge_work(na + nb + 1));
    const auto ea = view_extent(a), eb = view_extent(b);
    // The ranges are half-open, so [0, 8) and [8, 16) touch without overlapping.
    if (ea.second <= eb.first || eb.second <= ea.first) return Value::from_bool(false);
    if (!Exact) return Value::from_bool(true);
    std::uint64_t bytes;
    // On overflow the charge is set to the maximum; a wrapped product would be a small number and
    // let a huge request through.
    if (__builtin_mul_overflow(na + nb, std::uint64_t(16), &bytes)) bytes = UINT64_MAX;
    TRY_DO(rt.charge_memory(bytes));
    // The sort of the intervals: its comparisons beyond the pass already charged.
    const std::uint64_t n = na + nb;
    std::uint64_t sort_work;
    // Estimates a sort as n times the bit width of n, so 1000 intervals are charged 1000 * 10 =
    // 10000 units.
    if (__builtin_mul_overflow(n, std::uint64_t(std::bit_width(n)), &sort_work)) sort_work = UINT64_MAX;
    TRY_DO(rt.charge_work(sort_work));
    // [start, start + width) per element, 16 bytes each; ordered by (start, end, tag).
    struct Interval {
        std::uint64_t start;
        std::uint32_t width;
        std::uint8_t tag;
    };
    // Ties the struct to the factor 16 in the memory charge above; a larger struct would use more
    // than was charged.
    static_assert(sizeof(Interval) == 16);
    std::vector<Interval> spans;
    spans.reserve(na + nb);
    std::uint8_t tag = 0;
    for (const NdArrayRef* arr : {&a, &b}) {
        const std::uint32_t w = arr->view.dtype.itemsize;
        StridedOffsets it(arr->view);
        while (auto o = it.next()) spans.push_back({*o, w, tag});
        ++tag;
    }
    std::sort(spans.begin(), spans.end(), [](const Interval& p, const Interval& q) {
        return std::tie(p.start, p.width, p.tag) < std::tie(q.start, q.width, q.tag);
    });
    // For each array, the furthest end among its intervals so far. As starts only grow, an
    // interval overlaps the other array exactly when it starts before that array's reach. For
    // float64 `x[::2]` and `x[1::2]` the starts 0, 8, 16, 24 alternate and each meets a reach
    // equal to itself, so the answer is False although the bounds overlap.
    std::uint64_t reach[2] = {0, 0};
    for (const Interval& s : spans) {
        if (s.start < reach[1 - s.tag]) return Value::from_bool(true);
        reach[s.tag] = std::max(reach[s.tag], s.start + s.width);
    }
    return Value::from_bool(false);
}

// ---- dtype algebra ----

// One operand of result_type or can_cast: a Python number is weak (its kind only).
struct Operand {
    std::optional<DType> dtype;
    std::optional<WeakScalarKind> weak;
};

PyResult<Operand> classify_operand(NativeRuntime& rt, Value v) {
    if (is_ndarray(rt, v)) {
        TRY_ASSIGN(a, ndarray_from_value(rt, v));
        return Operand{a.dtype, std::nullopt};
    }
    // Tested before the Python categories so that a numpy scalar keeps its exact dtype and is not
    // reduced to a weak kind.
    if (auto s = numpy_scalar_to_numeric(rt, v)) return Operand{s->first, std::nullopt};
    TRY_ASSIGN(cat, rt.value_category(v));
    switch (cat) {
        case ValueCategory::Bool: return Operand{std::nullopt, WeakScalarKind::Bool};
        case ValueCategory::Int: return Operand{std::nullopt, WeakScalarKind::Int};
        case ValueCategory::Float: return Operand{std::nullopt, WeakScalarKind::Float};
        case ValueCategory::Complex: return Operand{std::nullopt, WeakScalarKind::Complex};
        default: break;
    }
    // Whatever is neither array nor number is read as a dtype specification, and an object that is
    // none fails here.
    TRY_ASSIGN(d, dtype_from_object(rt, v));
    return Operand{d, std::nullopt};
}

PyResult<Value> np_result_type(NativeRuntime& rt, NativeCall call) {
    TRY_DO(reject_keywords(call, "result_type"));
    if (call.positional.empty()) return fail(PyError::value_error("at least one array or dtype is required"));
    std::vector<DType> dtypes;
    std::vector<WeakScalarKind> weak;
    for (const Value& v : call.positional) {
        TRY_ASSIGN(o, classify_operand(rt, v));
        // Exact and weak operands are gathered apart because a Python number contributes its kind
        // but no width of its own; result_type_fold combines both lists.
        if (o.weak) weak.push_back(*o.weak);
        else dtypes.push_back(*o.dtype);
    }
    TRY_ASSIGN(r, result_type_fold(dtypes, weak));
    return dtype_to_value(rt, r);
}

PyResult<Value> np_promote_types(NativeRuntime& rt, NativeCall call) {
    TRY_DO(native_check_positional_arity(call.positional.size(), "promote_types", 2, 2));
    TRY_ASSIGN(a, dtype_from_object(rt, call.positional[0]));
    TRY_ASSIGN(b, dtype_from_object(rt, call.positional[1]));
    TRY_ASSIGN(p, promote_types(a, b));
    return dtype_to_value(rt, p);
}

constexpr std::string_view kCanCastParams[] = {"from_", "to", "casting"};
// `from_` and `to` are required; `casting` may be omitted and then means safe casting.
constexpr ArgSpec kCanCastSpec{"can_cast", kCanCastParams, {}, 2};

PyResult<Value> np_can_cast(NativeRuntime& rt, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kCanCastSpec, call));
    TRY_ASSIGN(from, classify_operand(rt, args.required("from_")));
    // A weak operand has no dtype to dereference in the final call, so it must be refused here.
    if (from.weak)
        return fail(PyError::type_error(
            "can_cast() does not support Python ints, floats, and complex because the result used to depend on the "
            "value.\nThis change was part of adopting NEP 50, we may explicitly allow them again in the future."));
    TRY_ASSIGN(to, dtype_from_object(rt, args.required("to")));
    TRY_ASSIGN(rule, casting_argument(rt, args.get_optional("casting"), Casting::Safe));
    return Value::from_bool(dtype_can_cast(*from.dtype, to, rule));
}

// The scalar class hierarchy: 0 generic, 1 number, 2 integer, 3 signedinteger, 4 unsignedinteger,
// 5 inexact, 6 floating, 7 complexfloating, then 8 + code for the fourteen scalar types.
constexpr std::size_t kAbstractClasses = 8, kClassCount = kAbstractClasses + 14;
constexpr int kNoClass = -1;

// One step up the hierarchy. A signed integer type goes 3, 2, 1, 0 and then kNoClass, which ends
// the walk in np_issubdtype. Bool hangs directly under generic, so it is not a number.
int parent_class(int c) {
    static constexpr int kAbstractParents[] = {kNoClass, 0, 1, 2, 2, 1, 5, 5};
    if (c < int(kAbstractClasses)) return kAbstractParents[c];
    switch (dtype_info(DTypeCode(c - int(kAbstractClasses))).kind) {
        case DTypeKind::Bool: return 0;
        case DTypeKind::Signed: return 3;
        case DTypeKind::Unsigned: return 4;
        case DTypeKind::Float: return 6;
        case DTypeKind::Complex: return 7;
        default: return kNoClass;
    }
}

// `cls` is kNoClass for a non-numeric dtype, and then `dtype` identifies it; when a class object
// was matched, `dtype` stays at its default.
struct SubdtypeArg {
    int cls = kNoClass;
    DType dtype;
};

PyResult<SubdtypeArg> subdtype_argument(NativeRuntime& rt, Value v) {
    // Arrays and numpy scalars can't be class objects, so they go straight to their dtype.
    if (!is_ndarray(rt, v) && !numpy_scalar_to_numeric(rt, v)) {
        for (std::size_t k = 0; k < kClassCount; ++k) {
            // The first eight value kinds must stand in the order of the hierarchy numbers above,
            // because `k` is returned as the class number.
            const py::ValueKindDef& kind =
                k < kAbstractClasses ? *py::value_kind_at(k) : scalar_kind(DTypeCode(k - kAbstractClasses));
            TRY_ASSIGN(cls, rt.registered_kind_class(kind));
            if (rt.is_identical(cls, v)) return SubdtypeArg{int(k), DType{}};
        }
    }
    TRY_ASSIGN(d, dtype_from_object(rt, v));
    if (!d.is_numeric()) return SubdtypeArg{kNoClass, d};
    return SubdtypeArg{int(kAbstractClasses) + int(d.code), d};
}

PyResult<Value> np_issubdtype(NativeRuntime& rt, NativeCall call) {
    TRY_DO(native_check_positional_arity(call.positional.size(), "issubdtype", 2, 2));
    TRY_ASSIGN(x, subdtype_argument(rt, call.positional[0]));
    TRY_ASSIGN(y, subdtype_argument(rt, call.positional[1]));
    // Two non-numeric dtypes have no place in the hierarchy and match by code alone. If only the
    // first is non-numeric, generic is the one class it falls under; if only the second is,
    // nothing numeric belongs to it.
    if (x.cls == kNoClass && y.cls == kNoClass) return Value::from_bool(x.dtype.code == y.dtype.code);
    if (x.cls == kNoClass) return Value::from_bool(y.cls == 0);
    if (y.cls == kNoClass) return Value::from_bool(false);
    // The walk starts at the class itself, so a type counts as its own subtype. For int64 against
    // integer it passes 3 and matches at 2.
    for (int c = x.cls; c != kNoClass; c = parent_class(c))
        if (c == y.cls) return Value::from_bool(true);
    return Value::from_bool(false);
}

PyResult<Value> np_isscalar(NativeRuntime& rt, NativeCall call) {
    TRY_DO(native_check_positional_arity(call.positional.size(), "isscalar", 1, 1));
    const Value v = call.positional[0];
    // Numpy scalars come first, then the plain Python types; text and bytes count as scalars,
    // while containers such as lists do not.
    if (numpy_scalar_to_numeric(rt, v)) return Value::from_bool(true);
    TRY_ASSIGN(cat, rt.value_category(v));
    switch (cat) {
        case ValueCategory::Bool:
        case ValueCategory::Int:
        case ValueCategory::Float:
        case ValueCategory::Complex:
        case ValueCategory::Str:
        case ValueCategory::Bytes: return Value::from_bool(true);
        default: return Value::from_bool(false);
    }
}

// Module functions take no `self` and fill the third field, leaving the method field null. The two
// overlap functions are instances of one template, told apart by the flag.
const NativeFunction kQueryFunctions[] = {
    {"numpy", "ndim", np_ndim, nullptr},
    {"numpy", "shape", np_shape, nullptr},
    {"numpy", "size", np_size, nullptr},
    {"numpy", "shares_memory", np_overlap<true>, nullptr},
    {"numpy", "may_share_memory", np_overlap<false>, nullptr},
    {"numpy", "result_type", np_result_type, nullptr},
    {"numpy", "promote_types", np_promote_types, nullptr},
    {"numpy", "can_cast", np_can_cast, nullptr},
    {"numpy", "issubdtype", np_issubdtype, nullptr},
    {"numpy", "isscalar", np_isscalar, nullptr},
};

}  // namespace

std::span<const NativeFunction> query_module_functions() { return kQueryFunctions; }

}  // namespace tw::numpy

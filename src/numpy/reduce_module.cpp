// The module reductions of `_numpy` (sum, prod, amax/max, amin/min, any, all, argmin, argmax,
// cumsum, cumprod) and the `reduce` and `accumulate` methods of ufunc objects: argument binding
// in front of the reduce driver and the accumulate body.
#include <fmt/format.h>

#include "numpy/args.h"
#include "numpy/reduce.h"
#include "numpy/select.h"
#include "python/objects/descriptors.h"
#include "python/vm/try.h"

namespace tw::numpy {

using py::fail;
using py::NativeCall;
using py::NativeFunction;

namespace {

// These ids are handed to the driver as `ufunc_id`, so they have to agree with its numbering of
// the ufuncs; a wrong one would run another fold without an error here.
constexpr std::size_t kAddId = 0, kMultiplyId = 2, kMaximumId = 8, kMinimumId = 9, kLogicalAndId = 18, kLogicalOrId = 19;

// The order of the names is the order in which positional arguments bind. sum and prod take
// `dtype` third, while the amax and amin list has no `dtype`, so there the third positional
// argument is `out`.
constexpr std::string_view kSumParams[] = {"a", "axis", "dtype", "out", "keepdims", "initial", "where"};
constexpr ArgSpec kSumSpec{"sum", kSumParams, {}, 1};
constexpr ArgSpec kProdSpec{"prod", kSumParams, {}, 1};
constexpr std::string_view kMaxParams[] = {"a", "axis", "out", "keepdims", "initial", "where"};
constexpr ArgSpec kAmaxSpec{"amax", kMaxParams, {}, 1};
constexpr ArgSpec kAminSpec{"amin", kMaxParams, {}, 1};
constexpr std::string_view kAnyParams[] = {"a", "axis", "out", "keepdims"};
constexpr std::string_view kWhereKw[] = {"where"};
constexpr ArgSpec kAnySpec{"any", kAnyParams, kWhereKw, 1};
constexpr ArgSpec kAllSpec{"all", kAnyParams, kWhereKw, 1};
constexpr std::string_view kArgParams[] = {"a", "axis", "out"};
constexpr std::string_view kKeepdimsKw[] = {"keepdims"};
constexpr ArgSpec kArgminSpec{"argmin", kArgParams, kKeepdimsKw, 1};
constexpr ArgSpec kArgmaxSpec{"argmax", kArgParams, kKeepdimsKw, 1};
constexpr std::string_view kCumParams[] = {"a", "axis", "dtype", "out"};
constexpr ArgSpec kCumsumSpec{"cumsum", kCumParams, {}, 1};
constexpr ArgSpec kCumprodSpec{"cumprod", kCumParams, {}, 1};

// An argument that was not passed counts as false. A value that was passed goes through Python
// truth testing, whose error reaches the caller.
PyResult<bool> truth_of(NativeRuntime& rt, std::optional<Value> v) {
    if (!v) return false;
    return rt.is_true(*v);
}

// `has_dtype` and `has_initial` must agree with the names in `spec`: they gate the lookups of
// arguments that some of the functions don't take. any and all pass false for both, amax and amin
// have only `initial`, sum and prod have both. The axes are normalised against the converted
// array, so the conversion has to come first.
PyResult<Value> reduce_entry(NativeRuntime& rt, const NativeCall& call, const ArgSpec& spec, std::size_t id, bool has_dtype,
                             bool has_initial) {
    TRY_ASSIGN(args, bind_args(spec, call));
    TRY_ASSIGN(a, array_from_object(rt, args.required("a")));
    ReduceArgs r;
    TRY_ASSIGN(axes, normalize_axes(rt, args.get("axis"), a.ndim()));
    r.axes = std::move(axes);
    if (has_dtype) {
        TRY_ASSIGN(d, optional_dtype_argument(rt, args.get("dtype")));
        r.dtype = d;
    }
    TRY_ASSIGN(out, optional_ndarray_argument(rt, args.get("out")));
    r.out = std::move(out);
    TRY_ASSIGN(k, truth_of(rt, args.get("keepdims")));
    r.keepdims = k;
    if (has_initial) r.initial = args.get_optional("initial");
    r.where = args.get_optional("where");
    return ufunc_reduce_core(rt, id, a, r);
}

PyResult<Value> np_sum(NativeRuntime& rt, NativeCall call) { return reduce_entry(rt, call, kSumSpec, kAddId, true, true); }
PyResult<Value> np_prod(NativeRuntime& rt, NativeCall call) { return reduce_entry(rt, call, kProdSpec, kMultiplyId, true, true); }
PyResult<Value> np_amax(NativeRuntime& rt, NativeCall call) { return reduce_entry(rt, call, kAmaxSpec, kMaximumId, false, true); }
PyResult<Value> np_amin(NativeRuntime& rt, NativeCall call) { return reduce_entry(rt, call, kAminSpec, kMinimumId, false, true); }
PyResult<Value> np_any(NativeRuntime& rt, NativeCall call) { return reduce_entry(rt, call, kAnySpec, kLogicalOrId, false, false); }
PyResult<Value> np_all(NativeRuntime& rt, NativeCall call) { return reduce_entry(rt, call, kAllSpec, kLogicalAndId, false, false); }

// An absent axis and an explicit None both give an empty optional, which numpy_argminmax receives
// as "no axis". Otherwise the value must convert to an index and is normalised against `ndim`, so
// -1 on a 3-d array becomes 2.
PyResult<std::optional<std::size_t>> optional_axis(NativeRuntime& rt, std::optional<Value> v, std::size_t ndim) {
    if (!v || v->is_none()) return std::optional<std::size_t>();
    TRY_ASSIGN(i, value_to_index(rt, *v));
    TRY_ASSIGN(ax, normalize_axis(i, ndim));
    return std::optional<std::size_t>(ax);
}

PyResult<Value> arg_entry(NativeRuntime& rt, const NativeCall& call, const ArgSpec& spec, bool maximum) {
    TRY_ASSIGN(args, bind_args(spec, call));
    TRY_ASSIGN(a, array_from_object(rt, args.required("a")));
    TRY_ASSIGN(axis, optional_axis(rt, args.get("axis"), a.ndim()));
    TRY_ASSIGN(out, optional_ndarray_argument(rt, args.get("out")));
    TRY_ASSIGN(k, truth_of(rt, args.get("keepdims")));
    return numpy_argminmax(rt, a, axis, out, k, maximum);
}
PyResult<Value> np_argmin(NativeRuntime& rt, NativeCall call) { return arg_entry(rt, call, kArgminSpec, false); }
PyResult<Value> np_argmax(NativeRuntime& rt, NativeCall call) { return arg_entry(rt, call, kArgmaxSpec, true); }

// cumsum and cumprod differ from the reductions when no axis is given: the array is flattened in C
// order first and accumulated along its single axis. A (2, 3) input thus gives six running values
// in one dimension, and a 0-d input gives one.
PyResult<Value> cumulative(NativeRuntime& rt, const NativeCall& call, const ArgSpec& spec, std::size_t id) {
    TRY_ASSIGN(args, bind_args(spec, call));
    TRY_ASSIGN(a0, array_from_object(rt, args.required("a")));
    NdArrayRef a = a0;
    // Zero is the right axis for the flattened case, as that array has exactly one dimension; the
    // other branch overwrites it.
    std::size_t axis = 0;
    auto ax = args.get("axis");
    if (!ax || ax->is_none()) {
        TRY_ASSIGN(flat, ndarray_flatten_c(rt, a0));
        a = flat;
    } else {
        TRY_ASSIGN(i, value_to_index(rt, *ax));
        TRY_ASSIGN(n, normalize_axis(i, a.ndim()));
        axis = n;
    }
    TRY_ASSIGN(d, optional_dtype_argument(rt, args.get("dtype")));
    TRY_ASSIGN(out, optional_ndarray_argument(rt, args.get("out")));
    return ufunc_accumulate_core(rt, id, a, axis, d, out);
}
PyResult<Value> np_cumsum(NativeRuntime& rt, NativeCall call) { return cumulative(rt, call, kCumsumSpec, kAddId); }
PyResult<Value> np_cumprod(NativeRuntime& rt, NativeCall call) { return cumulative(rt, call, kCumprodSpec, kMultiplyId); }

// The ufunc methods call their operand `array` where the module functions call it `a`, which
// matters to callers passing it by keyword.
constexpr std::string_view kReduceParams[] = {"array", "axis", "dtype", "out", "keepdims", "initial", "where"};
constexpr std::string_view kAccumulateParams[] = {"array", "axis", "dtype", "out"};

}  // namespace

PyResult<Value> ufunc_reduce_method(NativeRuntime& rt, std::size_t id, const NativeCall& call) {
    const ArgSpec spec{"reduce", kReduceParams, {}, 1};
    TRY_ASSIGN(args, bind_args(spec, call));
    TRY_ASSIGN(a, array_from_object(rt, args.required("array")));
    ReduceArgs r;
    auto axis = args.get("axis");
    // An absent axis means axis 0 here, whereas an explicit None goes to normalize_axes. For shape
    // (2, 3), `np.add.reduce(x)` leaves three sums, while `np.sum(x)` adds up all six elements. A
    // 0-d array has no axis 0, so its `axes` stays empty, which stands for every axis.
    if (!axis) {
        if (a.ndim() > 0) r.axes = std::vector<std::size_t>{0};
    } else {
        TRY_ASSIGN(axes, normalize_axes(rt, axis, a.ndim()));
        r.axes = std::move(axes);
    }
    TRY_ASSIGN(d, optional_dtype_argument(rt, args.get("dtype")));
    r.dtype = d;
    TRY_ASSIGN(out, optional_ndarray_argument(rt, args.get("out")));
    r.out = std::move(out);
    TRY_ASSIGN(k, truth_of(rt, args.get("keepdims")));
    r.keepdims = k;
    r.initial = args.get_optional("initial");
    r.where = args.get_optional("where");
    return ufunc_reduce_core(rt, id, a, r);
}

PyResult<Value> ufunc_accumulate_method(NativeRuntime& rt, std::size_t id, const NativeCall& call) {
    const ArgSpec spec{"accumulate", kAccumulateParams, {}, 1};
    TRY_ASSIGN(args, bind_args(spec, call));
    TRY_ASSIGN(a, array_from_object(rt, args.required("array")));
    // The default of 0 passes through normalize_axis below like an explicit axis, so it is checked
    // against the array's rank too.
    std::int64_t raw = 0;
    if (auto ax = args.get("axis")) {
        // None would mean every axis, but an accumulation runs along one, so it is refused rather
        // than flattened as cumsum does.
        if (ax->is_none()) return fail(PyError::value_error("accumulate does not allow multiple axes"));
        TRY_ASSIGN(i, value_to_index(rt, *ax));
        raw = i;
    }
    TRY_ASSIGN(axis, normalize_axis(raw, a.ndim()));
    TRY_ASSIGN(d, optional_dtype_argument(rt, args.get("dtype")));
    TRY_ASSIGN(out, optional_ndarray_argument(rt, args.get("out")));
    return ufunc_accumulate_core(rt, id, a, axis, d, out);
}

namespace {
// max and min are second names for amax and amin and share their functions, so a change to one
// name's behaviour changes both.
const NativeFunction kReduceFunctions[] = {
    {"numpy", "sum", np_sum, nullptr},       {"numpy", "prod", np_prod, nullptr},
    {"numpy", "amax", np_amax, nullptr},     {"numpy", "max", np_amax, nullptr},
    {"numpy", "amin", np_amin, nullptr},     {"numpy", "min", np_amin, nullptr},
    {"numpy", "any", np_any, nullptr},       {"numpy", "all", np_all, nullptr},
    {"numpy", "argmin", np_argmin, nullptr}, {"numpy", "argmax", np_argmax, nullptr},
    {"numpy", "cumsum", np_cumsum, nullptr}, {"numpy", "cumprod", np_cumprod, nullptr},
};
}  // namespace

std::span<const NativeFunction> reduce_module_functions() { return kReduceFunctions; }

}  // namespace tw::numpy

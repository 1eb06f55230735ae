// The shape primitives: reshape (with the no-copy stride rule), ravel and transpose, their
// argument conventions, the `_numpy_shape` module and the ndarray methods built on them.
#include <fmt/format.h>

#include <algorithm>

#include "numpy/args.h"
#include "numpy/indexing.h"
#include "numpy/ndarray.h"
#include "python/vm/try.h"

namespace tw::numpy {

using py::fail;
using py::NativeCall;
using py::NativeFunction;
using py::ValueCategory;

namespace {

// Rearranges an array by computing new shapes and strides over the same storage, and gathers
// elements into fresh storage only when no stride pattern can express the result. Python-facing
// functions and methods first turn loose arguments into integer lists, an order and a copy choice,
// then hand them to ndarray_reshape, ndarray_ravel or ndarray_transpose. Fortran order is not
// coded separately: the axes are reversed, the C-order path runs, and reshape reverses them back.
// The method tables are joined into one static list at the end, which other code reads as a span.
PyError axis_error(std::string text) { return PyError::exception("AxisError", std::move(text)); }

// Maps a negative axis to its position from the end, so -1 with ndim 3 becomes 2. The error quotes
// the axis as the caller gave it, not the shifted value. With ndim 0 no axis passes.
PyResult<std::size_t> normalize_axis_checked(std::int64_t axis, std::size_t ndim) {
    const std::int64_t a = axis < 0 ? axis + std::int64_t(ndim) : axis;
    if (a >= 0 && a < std::int64_t(ndim)) return std::size_t(a);
    return fail(axis_error(fmt::format("axis {} is out of bounds for array of dimension {}", axis, ndim)));
}

// The items of a sequence-like value, or none.
PyResult<std::optional<std::vector<Value>>> sequence_items(NativeRuntime& rt, Value v) {
    using R = std::optional<std::vector<Value>>;
    TRY_ASSIGN(cat, rt.value_category(v));
    if (cat == ValueCategory::List) {
        TRY_ASSIGN(items, rt.list_to_vec(v));
        return R(std::move(items));
    }
    if (cat == ValueCategory::Tuple) {
        TRY_ASSIGN(items, rt.tuple_to_vec(v));
        return R(std::move(items));
    }
    if (cat == ValueCategory::NdArray) {
        TRY_ASSIGN(a, ndarray_from_value(rt, v));
        // A zero-dimensional array has no axis to walk, so it counts as a single number, and the
        // caller converts the original value itself.
        if (a.ndim() == 0) return R();
        TRY_ASSIGN(items, ndarray_axis0_items(rt, a));
        return R(std::move(items));
    }
    // These kinds are answered before the iterator request below, so a plain integer comes back as
    // "no items" instead of failing as something that cannot be iterated.
    if (cat == ValueCategory::None || cat == ValueCategory::Bool || cat == ValueCategory::Int ||
        cat == ValueCategory::Float || cat == ValueCategory::Complex || cat == ValueCategory::Function ||
        cat == ValueCategory::Class || cat == ValueCategory::Module)
        return R();
    if (numpy_scalar_to_numeric(rt, v)) return R();
    // Whatever is left is tried as a general iterable, such as a range. Work is charged for each
    // item pulled, so a long iterator is paid for as it is read, not at the end.
    TRY_ASSIGN(it, rt.get_iterator(v));
    std::vector<Value> items;
    for (;;) {
        TRY_ASSIGN(x, rt.iterator_next(it));
        if (!x) break;
        TRY_DO(rt.charge_work(1));
        items.push_back(*x);
    }
    return R(std::move(items));
}

// Accepts one index or a sequence of them: 3 gives [3] and (3, 4) gives [3, 4]. An empty sequence
// gives an empty list, which as a shape means zero dimensions, so it must stay distinct from "not
// a sequence".
PyResult<std::vector<std::int64_t>> int_list_argument(NativeRuntime& rt, Value v) {
    TRY_ASSIGN(items, sequence_items(rt, v));
    std::vector<std::int64_t> out;
    if (!items) {
        TRY_ASSIGN(i, value_to_index(rt, v));
        out.push_back(i);
        return out;
    }
    for (const Value& x : *items) {
        TRY_ASSIGN(i, value_to_index(rt, x));
        out.push_back(i);
    }
    return out;
}

// Lets reshape(2, 3) and reshape((2, 3)) mean the same. Only a lone value may be a sequence; with
// two or more, each one must itself convert to an index.
PyResult<std::vector<std::int64_t>> shape_argument(NativeRuntime& rt, std::span<const Value> values) {
    if (values.size() == 1) return int_list_argument(rt, values[0]);
    std::vector<std::int64_t> out;
    for (const Value& x : values) {
        TRY_ASSIGN(i, value_to_index(rt, x));
        out.push_back(i);
    }
    return out;
}

// Three outcomes: empty (absent or None) copies only when needed, true forces a copy, and false
// forbids one. Other values go by truthiness, so 0 counts as false.
PyResult<std::optional<bool>> copy_argument(NativeRuntime& rt, std::optional<Value> v) {
    if (!v || v->is_none()) return std::optional<bool>();
    TRY_ASSIGN(t, rt.is_true(*v));
    return std::optional(t);
}

// Prints the dimensions as requested, with any -1 still in place, and adds the trailing comma of a
// one-item tuple, as in "(5,)".
PyError reshape_size_error(std::span<const std::int64_t> dims, std::uint64_t size) {
    std::string text = "(";
    for (std::size_t i = 0; i < dims.size(); ++i) text += (i ? "," : "") + fmt::format("{}", dims[i]);
    if (dims.size() == 1) text += ",";
    text += ")";
    return PyError::value_error(fmt::format("cannot reshape array of size {} into shape {}", size, text));
}

// Order A means F only for layouts that are contiguous in F order and not in C order. An array
// that is both, such as a contiguous one-dimensional one, is read as C.
bool resolve_order_a(const NdArrayRef& a) { return view_is_f_contiguous(a.view) && !ndarray_is_c_contiguous(a); }

ArrayOrder reshape_order(const NdArrayRef& a, ArrayOrder order) {
    if (order == ArrayOrder::A) return resolve_order_a(a) ? ArrayOrder::F : ArrayOrder::C;
    return order;
}

// Strides that let a non-contiguous array take the new shape without a copy, if there are any.
std::optional<Strides> no_copy_strides(const NdArrayRef& a, const Shape& nd) {
    // Axes of length 1 are dropped because their stride never moves the position, and keeping them
    // could make the adjacency test below fail for no reason.
    Shape od;
    Strides os;
    for (std::size_t i = 0; i < a.ndim(); ++i)
        if (a.view.shape[i] != 1) {
            od.push_back(a.view.shape[i]);
            os.push_back(a.view.strides[i]);
        }
    const std::size_t p = od.size(), q = nd.size();
    Strides ns(q, 0);
    // The old axes [oi, oj) and the new axes [ni, nj) form a pair of groups that must cover the
    // same number of elements. The smaller product grows by taking in its next axis until both
    // agree. For (2, 3, 4) to (6, 4), the first pair is {2, 3} with {6} and the second is {4} with
    // {4}.
    std::size_t ni = 0, nj = 1, oi = 0, oj = 1;
    while (ni < q && oi < p) {
        std::uint64_t np = nd[ni], op = od[oi];
        while (np != op) {
            if (np < op) {
                if (nj >= q || __builtin_mul_overflow(np, nd[nj], &np)) return std::nullopt;
                ++nj;
            } else {
                if (oj >= p || __builtin_mul_overflow(op, od[oj], &op)) return std::nullopt;
                ++oj;
            }
        }
        // Old axes can merge only if each stride equals the next axis's length times its stride.
        // Shape (3, 2) with strides (8, 24) cannot become (6,), since 8 is not 2 * 24, and the
        // caller then has to copy.
        for (std::size_t k = oi; k + 1 < oj; ++k)
            if (os[k] != std::int64_t(od[k + 1]) * os[k + 1]) return std::nullopt;
        // The innermost new axis of the group takes the innermost old stride, and the others are
        // built outward from it. Splitting an axis of 6 with stride 16 into (2, 3) gives 16 for
        // the last axis and 3 * 16 = 48 for the first.
        ns[nj - 1] = os[oj - 1];
        for (std::size_t k = nj - 1; k > ni; --k) ns[k - 1] = ns[k] * std::int64_t(nd[k]);
        ni = nj++;
        oi = oj++;
    }
    // New axes left over once the old ones run out have length 1, so their stride never affects an
    // address; they repeat the last one computed. If no group was formed because every old axis
    // had length 1, the item size is used.
    const std::int64_t last = ni == 0 ? std::int64_t(a.view.dtype.itemsize) : ns[ni - 1];
    for (std::size_t k = ni; k < q; ++k) ns[k] = last;
    return ns;
}

// Shares storage when the elements already lie in C order, and otherwise gathers them into a new
// array. Callers that need another order permute the axes first, so only C order has to be handled
// here.
PyResult<NdArrayRef> ascontiguous_flat(NativeRuntime& rt, const NdArrayRef& a) {
    const std::uint64_t n = shape_element_count(a.view.shape);
    if (ndarray_is_c_contiguous(a))
        return ndarray_new_view(rt, a, a.dtype, Shape{n}, Strides{std::int64_t(a.view.dtype.itemsize)}, a.view.offset);
    TRY_ASSIGN(s, ndarray_gather_elements(rt, a));
    return ndarray_new(rt, std::move(s), a.dtype, Shape{n});
}

std::vector<std::size_t> reversed_axes(std::size_t n) {
    std::vector<std::size_t> p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = n - 1 - i;
    return p;
}

}  // namespace

bool ndarray_is_c_contiguous(const NdArrayRef& a) { return layout_is_contiguous(a.view.shape, a.view.strides, a.view.dtype.itemsize); }

// Entry i of perm names the source axis that becomes axis i: shape (2, 3, 4) with perm (2, 0, 1)
// gives (4, 2, 3). Nothing is checked here, so callers must pass in-range axes. The storage and
// the starting offset are shared with the source.
PyResult<NdArrayRef> permute_axes_view(NativeRuntime& rt, const NdArrayRef& a, std::span<const std::size_t> perm) {
    Shape s;
    Strides t;
    for (std::size_t p : perm) {
        s.push_back(a.view.shape[p]);
        t.push_back(a.view.strides[p]);
    }
    return ndarray_new_view(rt, a, a.dtype, std::move(s), std::move(t), a.view.offset);
}

PyResult<NdArrayRef> ndarray_transpose(NativeRuntime& rt, const NdArrayRef& a, std::optional<std::vector<std::int64_t>> axes) {
    const std::size_t n = a.ndim();
    if (!axes) {
        const auto p = reversed_axes(n);
        return permute_axes_view(rt, a, p);
    }
    // The right count, the range check and the absence of repeats together prove that the list is
    // a permutation. Dropping any one of them would let an axis be lost or used twice.
    if (axes->size() != n) return fail(PyError::value_error("axes don't match array"));
    std::vector<std::size_t> perm;
    for (std::int64_t x : *axes) {
        TRY_ASSIGN(k, normalize_axis_checked(x, n));
        perm.push_back(k);
    }
    // Repeats are looked for after normalization, because 0 and -2 name the same axis of a
    // two-dimensional array.
    std::vector<bool> seen(n, false);
    for (std::size_t k : perm) {
        if (seen[k]) return fail(PyError::value_error("repeated axis in transpose"));
        seen[k] = true;
    }
    return permute_axes_view(rt, a, perm);
}

PyResult<NdArrayRef> ndarray_reshape(NativeRuntime& rt, const NdArrayRef& a, std::span<const std::int64_t> dims,
                                     ArrayOrder order0, std::optional<bool> copy) {
    const std::uint64_t size = shape_element_count(a.view.shape);
    if (std::count(dims.begin(), dims.end(), -1) >= 2) return fail(PyError::value_error("can only specify one unknown dimension"));
    // Must come before the casts to unsigned below, where a negative length would turn into a huge
    // one. After this, -1 is the only negative value left.
    for (std::int64_t d : dims)
        if (d < -1) return fail(PyError::value_error("negative dimensions not allowed"));
    // Product of the given lengths without the -1. Overflow is reported as a size mismatch instead
    // of wrapping round to a number that might happen to equal the size.
    std::uint64_t known = 1;
    for (std::int64_t d : dims)
        if (d != -1 && __builtin_mul_overflow(known, std::uint64_t(d), &known)) return fail(reshape_size_error(dims, size));
    Shape shape;
    for (std::int64_t d : dims) {
        if (d == -1) {
            // The unknown length is what remains: 12 elements into (3, -1) give 12 / 3 = 4. A
            // known product of 0 is refused first, since it would divide by zero and any length
            // would fit. An empty array into (2, -1) gives (2, 0).
            if (known == 0 || size % known != 0) return fail(reshape_size_error(dims, size));
            shape.push_back(size / known);
        } else {
            shape.push_back(std::uint64_t(d));
        }
    }
    if (shape_element_count(shape) != size) return fail(reshape_size_error(dims, size));
    TRY_DO(shape_checked_size(shape));
    // Order A is settled here, before the tests below, so past this point only C, F and K remain.
    const ArrayOrder order = reshape_order(a, order0);
    if (order == ArrayOrder::K) return fail(PyError::value_error("order 'K' is not permitted for reshaping"));
    if (order == ArrayOrder::F) {
        // Filling in Fortran order equals filling the reversed shape of the transposed array in C
        // order. For (2, 3) to (3, 2), the transpose is (3, 2), it is reshaped to (2, 3), and
        // transposing back gives (3, 2). The copy choice is passed down, and the recursion goes
        // one level because it asks for C.
        TRY_ASSIGN(t, ndarray_transpose(rt, a, std::nullopt));
        std::vector<std::int64_t> rdims(dims.rbegin(), dims.rend());
        // Uses the resolved lengths, so the inner call has no -1 left to work out.
        for (std::size_t i = 0; i < rdims.size(); ++i) rdims[i] = std::int64_t(shape[shape.size() - 1 - i]);
        TRY_ASSIGN(r, ndarray_reshape(rt, t, rdims, ArrayOrder::C, copy));
        return ndarray_transpose(rt, r, std::nullopt);
    }
    // Unless a copy is demanded, a view is tried twice: directly for a C-contiguous array, then
    // through the stride search. If both fail, copy=False is an error and an unset choice falls
    // through to the gathered copy.
    if (copy != std::optional<bool>(true)) {
        if (ndarray_is_c_contiguous(a))
            return ndarray_new_view(rt, a, a.dtype, shape, c_strides_for_shape(shape, a.view.dtype.itemsize), a.view.offset);
        if (auto ns = no_copy_strides(a, shape)) return ndarray_new_view(rt, a, a.dtype, shape, std::move(*ns), a.view.offset);
    }
    if (copy == std::optional<bool>(false)) return fail(PyError::value_error("Unable to avoid creating a copy while reshaping."));
    TRY_ASSIGN(s, ndarray_gather_elements(rt, a));
    return ndarray_new(rt, std::move(s), a.dtype, std::move(shape));
}

// Each order becomes an axis permutation followed by a C-order flatten, which still yields a view
// when the permuted layout is contiguous. Shape (3, 2) with strides (8, 24) in order F is permuted
// to (2, 3) with strides (24, 8), so 8-byte items need no copy.
PyResult<NdArrayRef> ndarray_ravel(NativeRuntime& rt, const NdArrayRef& a, ArrayOrder order0) {
    const ArrayOrder order = reshape_order(a, order0);
    if (order == ArrayOrder::C) return ascontiguous_flat(rt, a);
    std::vector<std::size_t> perm;
    if (order == ArrayOrder::F) {
        perm = reversed_axes(a.ndim());
    } else {
        const std::size_t n = a.ndim();
        if (n < 2 || ndarray_is_c_contiguous(a)) return ascontiguous_flat(rt, a);
        if (view_is_f_contiguous(a.view)) perm = reversed_axes(n);
        else {
            // Order K follows the memory layout by putting the axis with the largest step
            // outermost: strides (8, 48, 24) give the permutation (1, 2, 0). Absolute values are
            // compared, so a reversed axis keeps its place and is still read in index order. The
            // stable sort leaves axes with equal steps in their original order.
            perm.resize(n);
            for (std::size_t i = 0; i < n; ++i) perm[i] = i;
            std::stable_sort(perm.begin(), perm.end(), [&](std::size_t x, std::size_t y) {
                return std::llabs(a.view.strides[x]) > std::llabs(a.view.strides[y]);
            });
        }
    }
    TRY_ASSIGN(p, permute_axes_view(rt, a, perm));
    return ascontiguous_flat(rt, p);
}

namespace {

constexpr std::string_view kReshapeParams[] = {"a", "shape", "order"};
constexpr std::string_view kReshapeKw[] = {"newshape", "copy"};
constexpr ArgSpec kReshapeSpec{"reshape", kReshapeParams, kReshapeKw, 1};
constexpr std::string_view kRavelParams[] = {"a", "order"};
constexpr ArgSpec kRavelSpec{"ravel", kRavelParams, {}, 1};
constexpr std::string_view kTransposeParams[] = {"a", "axes"};
constexpr ArgSpec kTransposeSpec{"transpose", kTransposeParams, {}, 1};
constexpr std::string_view kNormalizeParams[] = {"axis", "ndim", "msg_prefix"};
constexpr ArgSpec kNormalizeSpec{"normalize_axis_index", kNormalizeParams, {}, 2};

PyResult<Value> np_reshape(NativeRuntime& rt, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kReshapeSpec, call));
    TRY_ASSIGN(a, array_from_object(rt, args.required("a")));
    // The shape may come under either keyword, so the missing-argument check waits until both have
    // been tried. If both are given, shape wins.
    auto shape = args.get_optional("shape");
    if (!shape) shape = args.get_optional("newshape");
    if (!shape) return fail(PyError::type_error("reshape() missing required argument 'shape' (pos 2)"));
    // Wrapped as a single value so that shape_argument accepts either an integer or a sequence.
    const Value one[] = {*shape};
    TRY_ASSIGN(dims, shape_argument(rt, one));
    TRY_ASSIGN(order, array_order_parse(rt, args.get("order"), ArrayOrder::C));
    TRY_ASSIGN(copy, copy_argument(rt, args.get("copy")));
    TRY_ASSIGN(r, ndarray_reshape(rt, a, dims, order, copy));
    return r.value;
}

PyResult<Value> np_ravel(NativeRuntime& rt, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kRavelSpec, call));
    TRY_ASSIGN(a, array_from_object(rt, args.required("a")));
    TRY_ASSIGN(order, array_order_parse(rt, args.get("order"), ArrayOrder::C));
    TRY_ASSIGN(r, ndarray_ravel(rt, a, order));
    return r.value;
}

// No result means "reverse all axes" to ndarray_transpose, and it is given for no arguments or a
// lone None. An empty tuple is different: it yields an empty list, which matches only a
// zero-dimensional array.
PyResult<std::optional<std::vector<std::int64_t>>> optional_axes_argument(NativeRuntime& rt, std::span<const Value> values) {
    using R = std::optional<std::vector<std::int64_t>>;
    if (values.empty() || (values.size() == 1 && values[0].is_none())) return R();
    TRY_ASSIGN(v, shape_argument(rt, values));
    return R(std::move(v));
}

PyResult<Value> np_transpose(NativeRuntime& rt, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kTransposeSpec, call));
    TRY_ASSIGN(a, array_from_object(rt, args.required("a")));
    std::vector<Value> values;
    if (auto ax = args.get("axes")) values.push_back(*ax);
    TRY_ASSIGN(axes, optional_axes_argument(rt, values));
    TRY_ASSIGN(r, ndarray_transpose(rt, a, std::move(axes)));
    return r.value;
}

PyResult<Value> np_normalize_axis_index(NativeRuntime& rt, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kNormalizeSpec, call));
    TRY_ASSIGN(axis, value_to_index(rt, args.required("axis")));
    TRY_ASSIGN(ndim, value_to_index(rt, args.required("ndim")));
    // Checked before the cast to an unsigned count, which would turn a negative ndim into an
    // enormous one that lets nearly any axis through.
    if (ndim < 0) return fail(PyError::value_error("ndim must be non-negative"));
    std::optional<std::string> prefix;
    if (auto p = args.get_optional("msg_prefix")) {
        TRY_ASSIGN(t, rt.to_string(*p));
        if (!t) return fail(PyError::type_error(fmt::format("expected str, got {}", rt.type_name(*p))));
        prefix = *t;
    }
    // The result is inspected by hand, not passed on by a macro, because the message has to be
    // rebuilt when a prefix was given, as in "axis1: axis 5 is out of bounds for array of
    // dimension 2".
    auto r = normalize_axis_checked(axis, std::size_t(ndim));
    if (!r) {
        if (!prefix) return fail(std::move(r.error()));
        return fail(axis_error(fmt::format("{}: axis {} is out of bounds for array of dimension {}", *prefix, axis, ndim)));
    }
    return Value::from_int(std::int64_t(*r));
}

const NativeFunction kShapeFunctions[] = {
    {"numpy", "reshape", np_reshape, nullptr},
    {"numpy", "ravel", np_ravel, nullptr},
    {"numpy", "transpose", np_transpose, nullptr},
    {"numpy", "_normalize_axis_index", np_normalize_axis_index, nullptr},
};

// ---- the ndarray methods ----

PyResult<std::optional<Value>> keyword(const NativeCall& call, std::string_view fn, std::string_view name,
                                       std::span<const std::string_view> allowed) {
    // The whole keyword list is checked against the allowed names on each lookup, so one call is
    // enough to reject an unknown keyword, whichever name is being sought.
    std::optional<Value> found;
    for (const auto& [k, v] : call.keywords) {
        if (std::find(allowed.begin(), allowed.end(), k) == allowed.end())
            return fail(PyError::type_error(fmt::format("{}() got an unexpected keyword argument '{}'", fn, k)));
        if (k == name) found = v;
    }
    return found;
}

constexpr std::string_view kReshapeMethodKw[] = {"order", "copy", "shape"};

PyResult<Value> method_reshape(NativeRuntime& rt, Value self, NativeCall call) {
    TRY_ASSIGN(a, ndarray_from_value(rt, self));
    TRY_ASSIGN(order_v, keyword(call, "reshape", "order", kReshapeMethodKw));
    TRY_ASSIGN(copy_v, keyword(call, "reshape", "copy", kReshapeMethodKw));
    TRY_ASSIGN(shape_v, keyword(call, "reshape", "shape", kReshapeMethodKw));
    // Positional arguments are all shape here, so order and copy can come only by keyword. Calling
    // with () still passes one value and asks for a zero-dimensional result, while passing nothing
    // is an error.
    std::vector<Value> shape(call.positional.begin(), call.positional.end());
    if (shape_v) {
        if (!shape.empty()) return fail(PyError::type_error("reshape() got multiple values for argument 'shape'"));
        shape.push_back(*shape_v);
    }
    if (shape.empty()) return fail(PyError::type_error("reshape() missing required argument 'shape' (pos 1)"));
    TRY_ASSIGN(dims, shape_argument(rt, shape));
    TRY_ASSIGN(order, array_order_parse(rt, order_v, ArrayOrder::C));
    TRY_ASSIGN(copy, copy_argument(rt, copy_v));
    TRY_ASSIGN(r, ndarray_reshape(rt, a, dims, order, copy));
    return r.value;
}

constexpr std::string_view kOrderKw[] = {"order"};

// One body serves both methods: ravel may return a view, while flatten goes on to detach the
// result from its source.
template <bool Copy>
PyResult<Value> method_ravel(NativeRuntime& rt, Value self, NativeCall call) {
    const std::string_view name = Copy ? "flatten" : "ravel";
    TRY_DO(native_check_positional_arity(call.positional.size(), name, 0, 1));
    TRY_ASSIGN(a, ndarray_from_value(rt, self));
    TRY_ASSIGN(order_kw, keyword(call, name, "order", kOrderKw));
    std::optional<Value> order_v = call.positional.size() ? std::optional(call.positional[0]) : order_kw;
    TRY_ASSIGN(order, array_order_parse(rt, order_v, ArrayOrder::C));
    if (Copy) {
        TRY_ASSIGN(r, ndarray_ravel(rt, a, order));
        if (rt.is_identical(r.value, self)) return r.value;
        // A base means the raveled result still shares another array's storage, so its elements
        // are gathered into a new one. If ravel already had to copy, there is no base and the
        // second copy is skipped.
        TRY_ASSIGN(base, rt.array_base(r.value));
        if (!base) return r.value;
        TRY_ASSIGN(s, ndarray_gather_elements(rt, r));
        TRY_ASSIGN(c, ndarray_new(rt, std::move(s), r.dtype, r.view.shape));
        return c.value;
    }
    TRY_ASSIGN(r, ndarray_ravel(rt, a, order));
    return r.value;
}

PyResult<Value> method_transpose(NativeRuntime& rt, Value self, NativeCall call) {
    if (!call.keywords.empty())
        return fail(PyError::type_error(fmt::format("transpose() got an unexpected keyword argument '{}'", call.keywords[0].first)));
    TRY_ASSIGN(a, ndarray_from_value(rt, self));
    TRY_ASSIGN(axes, optional_axes_argument(rt, call.positional));
    TRY_ASSIGN(r, ndarray_transpose(rt, a, std::move(axes)));
    return r.value;
}

// Method rows fill the last slot, whose function also takes the receiver; module function rows
// fill the slot before it.
const NativeFunction kShapeMethods[] = {
    {"numpy.ndarray", "reshape", nullptr, method_reshape},
    {"numpy.ndarray", "ravel", nullptr, method_ravel<false>},
    {"numpy.ndarray", "flatten", nullptr, method_ravel<true>},
    {"numpy.ndarray", "transpose", nullptr, method_transpose},
};

}  // namespace

const py::NativeModule& numpy_shape_module() {
    static const py::NativeModule module{"_numpy_shape", kShapeFunctions, {}};
    return module;
}

std::span<const NativeFunction> ndarray_extra_methods() {
    // Built on the first call and kept for the life of the program, so the returned span stays
    // valid. Begin and end come from separate calls, so the two table functions must return the
    // same storage each time.
    static const std::vector<NativeFunction> rows = [] {
        std::vector<NativeFunction> r(ndarray_inplace_methods().begin(), ndarray_inplace_methods().end());
        r.insert(r.end(), ndarray_method_rows().begin(), ndarray_method_rows().end());
        r.insert(r.end(), std::begin(kShapeMethods), std::end(kShapeMethods));
        return r;
    }();
    return rows;
}

}  // namespace tw::numpy

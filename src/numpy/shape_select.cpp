// copyto, broadcast_to, repeat and diagonal: writing a source into an array under a mask, and
// the read-only broadcast and diagonal views and the repeated copy of an array.
#include <fmt/format.h>

#include "numpy/args.h"
#include "numpy/select.h"
#include "python/vm/try.h"

namespace tw::numpy {

using py::fail;
using py::NativeCall;
using py::NativeFunction;

namespace {

// An integer or a sequence of integers.
PyResult<std::vector<std::int64_t>> int_list(NativeRuntime& rt, Value v) {
    TRY_ASSIGN(cat, rt.value_category(v));
    std::vector<std::int64_t> out;
    // Sequences go through an array so that nesting shows up as extra dimensions and mixed items
    // get one dtype that can be tested once.
    if (cat == py::ValueCategory::List || cat == py::ValueCategory::Tuple || cat == py::ValueCategory::NdArray) {
        TRY_ASSIGN(a, array_from_object(rt, v));
        if (a.ndim() > 1) return fail(PyError::value_error("object too deep for desired array"));
        // The dtype is tested only when there are elements, so an empty list is accepted whatever
        // dtype it was given. Booleans pass as integers.
        if (shape_element_count(a.view.shape) && !(a.dtype.is_integer() || a.dtype.code == DTypeCode::Bool))
            return fail(PyError::type_error("Cannot cast array data from dtype('float64') to dtype('int64') according to the rule 'safe'"));
        if (a.ndim() == 1 && shape_element_count(a.view.shape) == 0) return out;
        return ndarray_to_vec_i64(rt, a);
    }
    TRY_ASSIGN(i, value_to_index(rt, v));
    out.push_back(i);
    return out;
}

// Used for views whose elements should not be written through. In a broadcast view several indices
// can share one element, so a single write would show up in many places.
PyResult<Value> read_only(NativeRuntime& rt, const NdArrayRef& v) {
    TRY_DO(rt.set_array_writeable(v.value, false));
    return v.value;
}

constexpr std::string_view kCopytoParams[] = {"dst", "src"};
constexpr std::string_view kCopytoKw[] = {"casting", "where"};
constexpr ArgSpec kCopytoSpec{"copyto", kCopytoParams, kCopytoKw, 2};

PyResult<Value> np_copyto(NativeRuntime& rt, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kCopytoSpec, call));
    TRY_ASSIGN(dst, ndarray_from_value(rt, args.required("dst")));
    if (!dst.view.writeable) return fail(PyError::value_error("assignment destination is read-only"));
    Casting casting = Casting::SameKind;
    if (auto c = args.get_optional("casting")) {
        TRY_ASSIGN(t, rt.to_string(*c));
        TRY_ASSIGN(parsed, casting_parse(t.value_or("")));
        casting = parsed;
    }
    TRY_ASSIGN(src, array_from_object(rt, args.required("src")));
    // The cast is judged by dtype alone and before anything is written, so a refused copy leaves
    // dst unchanged.
    if (!dtype_can_cast(src.dtype, dst.dtype, casting))
        return fail(PyError::type_error(fmt::format("Cannot cast array data from {} to {} according to the rule '{}'", src.dtype.repr(),
                                                    dst.dtype.repr(), casting_name(casting))));
    auto where = args.get_optional("where");
    if (!where) {
        TRY_DO(ndarray_assign(rt, dst, src));
        return Value::none();
    }
    TRY_ASSIGN(m, array_from_object_with_dtype(rt, *where, DType::of(DTypeCode::Bool)));
    // Mask and source are both expanded to dst's shape, and the source is converted to its dtype.
    // Position i then means the same element in the mask, the values and the offsets.
    TRY_ASSIGN(mask, broadcast_elements_to(rt, m, DType::of(DTypeCode::Bool), dst.view.shape));
    TRY_ASSIGN(vals, broadcast_elements_to(rt, src, dst.dtype, dst.view.shape));
    const auto offsets = view_element_offsets(dst.view);
    TRY_DO(rt.charge_work(offsets.size() + 1));
    const std::string& mb = std::get<0>(mask.data);
    std::vector<std::uint64_t> chosen;
    ArrayStorage picked;
    const std::uint64_t w = dst.dtype.itemsize();
    // Storage holds either Python values or raw bytes. The picked elements must use the same form
    // as the source, since the loop reads and writes the matching alternative.
    if (vals.holds_values()) picked.data = std::vector<Value>();
    else picked.data = std::string();
    // Collects the masked elements and their destinations. With mask (true, false, true) and
    // offsets 0, 8, 16, chosen becomes 0, 16, and for 8-byte items the bytes copied are 0 to 7 and
    // 16 to 23.
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        if (!mb[i]) continue;
        chosen.push_back(offsets[i]);
        if (vals.holds_values()) std::get<1>(picked.data).push_back(std::get<1>(vals.data)[i]);
        else std::get<0>(picked.data).append(std::get<0>(vals.data), i * w, w);
    }
    // Writing starts only after picked is complete and owns its data, so a source that overlaps
    // dst is read entirely in its old state.
    TRY_DO(ndarray_store_elements(rt, dst, chosen, picked));
    return Value::none();
}

constexpr std::string_view kBroadcastToParams[] = {"array", "shape", "subok"};
constexpr ArgSpec kBroadcastToSpec{"broadcast_to", kBroadcastToParams, {}, 2};

PyResult<Value> np_broadcast_to(NativeRuntime& rt, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kBroadcastToSpec, call));
    TRY_ASSIGN(a, array_from_object(rt, args.required("array")));
    TRY_ASSIGN(raw, int_list(rt, args.required("shape")));
    Shape target;
    for (std::int64_t d : raw) {
        if (d < 0) return fail(PyError::value_error("all elements of broadcast shape must be non-negative"));
        target.push_back(std::uint64_t(d));
    }
    TRY_DO(shape_checked_size(target));
    if (target.empty() && a.ndim() > 0) return fail(PyError::value_error("cannot broadcast a non-scalar to a scalar array"));
    if (target.size() < a.ndim())
        return fail(PyError::value_error("input operand has more dimensions than allowed by the axis remapping"));
    // Shapes are lined up at their last axes, and lead counts the new axes added in front.
    const std::size_t lead = target.size() - a.ndim();
    // A stride of 0 makes every index along an axis read the same element, so added and stretched
    // axes need no copy. Shape (3, 1) with strides (8, 8) broadcast to (2, 3, 4) gets strides (0,
    // 8, 0).
    Strides st(target.size(), 0);
    for (std::size_t i = 0; i < a.ndim(); ++i) {
        if (a.view.shape[i] == target[lead + i]) st[lead + i] = a.view.strides[i];
        else if (a.view.shape[i] != 1)
            return fail(PyError::value_error(
                fmt::format("operands could not be broadcast together with remapped shapes [original->remapped]: {}  and requested shape {}",
                            shape_to_text(a.view.shape), shape_to_text(target))));
    }
    TRY_ASSIGN(v, ndarray_new_view(rt, a, a.dtype, target, st, a.view.offset));
    return read_only(rt, v);
}

constexpr std::string_view kRepeatParams[] = {"a", "repeats", "axis"};
constexpr ArgSpec kRepeatSpec{"repeat", kRepeatParams, {}, 2};

PyResult<Value> np_repeat(NativeRuntime& rt, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kRepeatSpec, call));
    TRY_ASSIGN(a0, array_from_object(rt, args.required("a")));
    NdArrayRef a = a0;
    std::size_t axis = 0;
    if (auto ax = args.get_optional("axis")) {
        TRY_ASSIGN(i, value_to_index(rt, *ax));
        TRY_ASSIGN(n, normalize_axis(i, a.ndim()));
        axis = n;
    } else {
        // Without an axis the input is flattened first, so the rest can work along axis 0 in both
        // cases.
        TRY_ASSIGN(f, ndarray_flatten_c(rt, a0));
        a = f;
    }
    const std::uint64_t n = a.view.shape[axis];
    TRY_ASSIGN(reps, int_list(rt, args.required("repeats")));
    // A single count applies to every position along the axis. Otherwise there must be exactly one
    // count per position, and 0 is allowed and drops that position.
    if (reps.size() == 1) {
        if (reps[0] < 0) return fail(PyError::value_error("negative dimensions are not allowed"));
        reps.assign(n, reps[0]);
    } else if (reps.size() != n) {
        return fail(PyError::value_error(fmt::format("operands could not be broadcast together with shape ({},) ({},)", n, reps.size())));
    } else {
        for (std::int64_t r : reps)
            if (r < 0) return fail(PyError::value_error("repeats may not contain negative values."));
    }
    // Only the repeated axis changes length, to the sum of the counts: repeats (1, 2) on shape (2,
    // 2) along axis 0 give (3, 2).
    Shape rs = a.view.shape;
    rs[axis] = 0;
    for (std::int64_t r : reps) rs[axis] += std::uint64_t(r);
    // Size, memory and work are all accounted for before the offset list is built, because large
    // counts can ask for far more elements than the input holds.
    TRY_ASSIGN(size, shape_checked_size(rs));
    TRY_DO(reserve_array_memory(rt, a.dtype, size));
    TRY_DO(rt.charge_work(size + 1));
    // The axes before and after the repeated one are walked separately. Both walks start from 0,
    // because the view's own offset is added once when the parts are combined.
    Shape outer_shape(a.view.shape.begin(), a.view.shape.begin() + std::ptrdiff_t(axis));
    Strides outer_strides(a.view.strides.begin(), a.view.strides.begin() + std::ptrdiff_t(axis));
    Shape inner_shape(a.view.shape.begin() + std::ptrdiff_t(axis) + 1, a.view.shape.end());
    Strides inner_strides(a.view.strides.begin() + std::ptrdiff_t(axis) + 1, a.view.strides.end());
    std::vector<std::uint64_t> outer, inner;
    StridedOffsets oi(outer_shape, outer_strides, 0);
    while (auto o = oi.next()) outer.push_back(*o);
    StridedOffsets ii(inner_shape, inner_strides, 0);
    while (auto o = ii.next()) inner.push_back(*o);
    std::vector<std::uint64_t> offsets;
    offsets.reserve(size);
    // The nesting order is the C order of the result, which the gather relies on. For shape (2,
    // 2), strides (16, 8) and repeats (1, 2) along axis 0, the offsets are 0, 8, 16, 24, 16, 24.
    // The step along the axis is signed, so a reversed axis also works.
    for (std::uint64_t o : outer)
        for (std::uint64_t k = 0; k < n; ++k)
            for (std::int64_t r = 0; r < reps[k]; ++r)
                for (std::uint64_t i : inner)
                    offsets.push_back(std::uint64_t(std::int64_t(a.view.offset + o + i) + std::int64_t(k) * a.view.strides[axis]));
    TRY_ASSIGN(r, ndarray_gather_offsets(rt, a, offsets, rs));
    return r.value;
}

constexpr std::string_view kDiagonalParams[] = {"a", "offset", "axis1", "axis2"};
constexpr ArgSpec kDiagonalSpec{"diagonal", kDiagonalParams, {}, 1};

PyResult<std::int64_t> int_or(NativeRuntime& rt, std::optional<Value> v, std::int64_t fallback) {
    if (!v) return fallback;
    return value_to_index(rt, *v);
}

PyResult<Value> np_diagonal(NativeRuntime& rt, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kDiagonalSpec, call));
    TRY_ASSIGN(a, array_from_object(rt, args.required("a")));
    TRY_ASSIGN(offset, int_or(rt, args.get_optional("offset"), 0));
    TRY_ASSIGN(ax1, int_or(rt, args.get_optional("axis1"), 0));
    TRY_ASSIGN(ax2, int_or(rt, args.get_optional("axis2"), 1));
    const std::size_t nd = a.ndim();
    if (nd < 2) return fail(PyError::value_error("diag requires an array of at least two dimensions"));
    // Normalizes an axis like elsewhere, but puts the argument's name in the error so the caller
    // can tell which of the two was wrong.
    auto norm = [&](std::int64_t ax, std::string_view name) -> PyResult<std::size_t> {
        const std::int64_t v = ax < 0 ? ax + std::int64_t(nd) : ax;
        if (v < 0 || v >= std::int64_t(nd))
            return fail(PyError::exception("AxisError", fmt::format("{}: axis {} is out of bounds for array of dimension {}", name, ax, nd)));
        return std::size_t(v);
    };
    TRY_ASSIGN(a1, norm(ax1, "axis1"));
    TRY_ASSIGN(a2, norm(ax2, "axis2"));
    // Compared after normalization, so 1 and -1 on a two-dimensional array are caught as the same
    // axis.
    if (a1 == a2) return fail(PyError::value_error("axis1 and axis2 cannot be the same"));
    const std::int64_t len1 = std::int64_t(a.view.shape[a1]), len2 = std::int64_t(a.view.shape[a2]);
    const std::int64_t st1 = a.view.strides[a1], st2 = a.view.strides[a2];
    std::int64_t row = 0, col = 0, len = 0;
    // A positive offset moves the start along axis2, a negative one along axis1. For shape (3, 4),
    // offset 1 gives min(4 - 1, 3) = 3 elements and offset -1 gives min(3 - 1, 4) = 2. An offset
    // past the edge gives 0, not a negative length that would become huge when cast to unsigned.
    if (offset >= 0) {
        col = offset;
        len = len2 < offset ? 0 : std::min(len2 - offset, len1);
    } else {
        row = -offset;
        len = len1 < -offset ? 0 : std::min(len1 + offset, len2);
    }
    Shape shape;
    Strides strides;
    // The untouched axes keep their order, and the diagonal is appended as the last axis.
    for (std::size_t i = 0; i < nd; ++i)
        if (i != a1 && i != a2) {
            shape.push_back(a.view.shape[i]);
            strides.push_back(a.view.strides[i]);
        }
    shape.push_back(std::uint64_t(len));
    // One step along the diagonal moves one place on both axes. With strides (32, 8) the step is
    // 40, so offset 1 starts at 8 and reads 8, 48 and 88.
    strides.push_back(st1 + st2);
    // An empty diagonal keeps the array's own offset, because the computed start could lie outside
    // the storage.
    const std::int64_t off = len ? std::int64_t(a.view.offset) + row * st1 + col * st2 : std::int64_t(a.view.offset);
    TRY_ASSIGN(v, ndarray_new_view(rt, a, a.dtype, shape, strides, std::uint64_t(off)));
    return read_only(rt, v);
}

const NativeFunction kShapeSelectFunctions[] = {
    {"numpy", "copyto", np_copyto, nullptr},
    {"numpy", "broadcast_to", np_broadcast_to, nullptr},
    {"numpy", "repeat", np_repeat, nullptr},
    {"numpy", "diagonal", np_diagonal, nullptr},
};

}  // namespace

// The table has static storage, so the span stays valid after the call.
std::span<const NativeFunction> shape_select_module_functions() { return kShapeSelectFunctions; }

}  // namespace tw::numpy

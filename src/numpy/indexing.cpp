// Subscripts of arrays: index items, their resolution into views or gathered offsets, reading and
// assignment through a subscript.
#include "numpy/indexing.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/panic.h"
#include "numpy/args.h"
#include "numpy/kernels.h"
#include "python/number/values.h"
#include "python/objects/value_access.h"
#include "python/vm/try.h"

namespace tw::numpy {

using py::fail;
using py::ValueCategory;

namespace {

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

PyError index_error(std::string text) { return PyError::exception("IndexError", std::move(text)); }

// The most items of a tuple key read into place rather than into a list.
constexpr std::size_t kShortKey = 4;

constexpr std::string_view kInvalidIndex =
    "only integers, slices (`:`), ellipsis (`...`), numpy.newaxis (`None`) and integer or boolean arrays are valid "
    "indices";

struct IndexItem {
    enum Kind : std::uint8_t { Integer, ArrayInteger, Slice, NewAxis, Ellipsis, IndexArray, BoolMask, BoolScalar } kind;
    std::int64_t i = 0;
    std::optional<std::int64_t> start, stop, step;
    bool b = false;
    Shape shape;                      // IndexArray, BoolMask
    std::vector<std::int64_t> values;  // IndexArray values, BoolMask truths (0 or 1)

    std::size_t consumed() const {
        switch (kind) {
            case Integer:
            case ArrayInteger:
            case Slice:
            case IndexArray: return 1;
            case BoolMask: return shape.size();
            default: return 0;
        }
    }
};

// A slice part: None is absent; otherwise an integer (or a value with __index__).
PyResult<std::optional<std::int64_t>> slice_part(NativeRuntime& rt, Value v) {
    if (v.is_none()) return std::optional<std::int64_t>();
    if (auto i = rt.to_i64(v)) return std::optional(*i);
    if (auto s = numpy_scalar_to_numeric(rt, v); s && (s->first.is_integer() || s->first.code == DTypeCode::Bool))
        return std::optional(s->second.to_i64());
    TRY_ASSIGN(cat, rt.value_category(v));
    if (cat == ValueCategory::Int) {
        // An int beyond 64 bits saturates, as slicing a sequence does.
        py::NumericView zero;
        zero.kind = py::NumericView::Small;
        const auto cmp = py::numeric_view_compare(rt.number_view(v), zero);
        return std::optional<std::int64_t>(cmp && *cmp < 0 ? INT64_MIN : INT64_MAX);
    }
    if (cat == ValueCategory::Instance) {
        TRY_ASSIGN(idx, rt.getattr_optional(v, "__index__"));
        if (idx) {
            TRY_ASSIGN(r, rt.call(*idx, {}));
            if (auto i = rt.to_i64(r)) return std::optional(*i);
        }
    }
    return fail(PyError::type_error("slice indices must be integers or None or have an __index__ method"));
}

PyResult<IndexItem> item_from_array(NativeRuntime& rt, NdArrayRef arr) {
    IndexItem it{IndexItem::IndexArray};
    if (shape_element_count(arr.view.shape) == 0 && arr.dtype.code == DTypeCode::Float64) {
        TRY_ASSIGN(c, ndarray_cast(rt, arr, DType::of(DTypeCode::Int64)));
        arr = std::move(c);
    }
    const DTypeKind k = arr.dtype.kind();
    if (k == DTypeKind::Bool) {
        TRY_ASSIGN(vals, ndarray_to_vec_i64(rt, arr));
        if (arr.ndim() == 0) {
            it.kind = IndexItem::BoolScalar;
            it.b = vals[0] != 0;
            return it;
        }
        it.kind = IndexItem::BoolMask;
        it.shape = arr.view.shape;
        it.values = std::move(vals);
        return it;
    }
    if (k == DTypeKind::Signed || k == DTypeKind::Unsigned) {
        TRY_ASSIGN(vals, ndarray_to_vec_i64(rt, arr));
        if (arr.ndim() == 0) {
            it.kind = IndexItem::ArrayInteger;
            it.i = vals[0];
            return it;
        }
        it.shape = arr.view.shape;
        it.values = std::move(vals);
        return it;
    }
    return fail(index_error("arrays used as indices must be of integer (or boolean) type"));
}

PyResult<IndexItem> index_item_from_value(NativeRuntime& rt, Value v) {
    if (v.is_none()) return IndexItem{IndexItem::NewAxis};
    if (rt.is_ellipsis(v)) return IndexItem{IndexItem::Ellipsis};
    TRY_ASSIGN(parts, rt.slice_parts(v));
    if (parts) {
        IndexItem it{IndexItem::Slice};
        TRY_ASSIGN(a, slice_part(rt, (*parts)[0]));
        TRY_ASSIGN(b, slice_part(rt, (*parts)[1]));
        TRY_ASSIGN(c, slice_part(rt, (*parts)[2]));
        if (c && *c == 0) return fail(PyError::value_error("slice step cannot be zero"));
        it.start = a, it.stop = b, it.step = c;
        return it;
    }
    TRY_ASSIGN(cat, rt.value_category(v));
    if (cat == ValueCategory::Bool) {
        IndexItem it{IndexItem::BoolScalar};
        it.b = v.as_bool();
        return it;
    }
    if (cat == ValueCategory::Int) {
        auto i = rt.to_i64(v);
        if (!i) return fail(index_error("cannot fit 'int' into an index-sized integer"));
        IndexItem it{IndexItem::Integer};
        it.i = *i;
        return it;
    }
    if (cat == ValueCategory::List || cat == ValueCategory::Tuple || cat == ValueCategory::NdArray ||
        rt.type_name(v) == "range") {
        TRY_ASSIGN(arr, array_from_object(rt, v));
        return item_from_array(rt, std::move(arr));
    }
    if (auto s = numpy_scalar_to_numeric(rt, v)) {
        if (s->first.code == DTypeCode::Bool) {
            IndexItem it{IndexItem::BoolScalar};
            it.b = s->second.b;
            return it;
        }
        if (s->first.is_integer()) {
            IndexItem it{IndexItem::Integer};
            it.i = s->second.to_i64();
            return it;
        }
    }
    return fail(index_error(std::string(kInvalidIndex)));
}

PyResult<std::uint64_t> normalize_index(std::int64_t i, std::size_t axis, std::uint64_t length) {
    const std::int64_t L = std::int64_t(length);
    const std::int64_t j = i < 0 ? i + L : i;
    if (j < 0 || j >= L) return fail(index_error(fmt::format("index {} is out of bounds for axis {} with size {}", i, axis, length)));
    return std::uint64_t(j);
}

struct Fancy {
    std::size_t position;  // placeholder index in the result shape
    std::size_t axis;
    Shape shape;
    std::vector<std::int64_t> values;
};

// Whether every index lies in [-length, length): one pass without branches, so that the offsets
// can be computed without checking each index again.
bool indices_in_range(std::span<const std::int64_t> values, std::uint64_t length) {
    const std::int64_t L = std::int64_t(length);
    bool bad = false;
    for (std::int64_t i : values) bad |= std::uint64_t(i < 0 ? i + L : i) >= length;
    return !bad;
}

// The offsets of the true elements of a mask over the view's elements (C order), as
// masked_offsets gives them; a C-ordered view is walked by position without the odometer.
std::vector<std::uint64_t> contiguous_masked_offsets(const PyArrayView& v, std::span<const std::uint8_t> mask) {
    const std::uint64_t w = v.dtype.itemsize;
    const std::uint64_t n = shape_element_count(v.shape);
    if (!layout_is_contiguous(v.shape, v.strides, w) || mask.size() < n) return masked_offsets(v, mask);
    std::uint64_t trues = 0;
    for (std::uint64_t i = 0; i < n; ++i) trues += mask[i] == 1;
    // Each offset is written whether or not its element is taken, and kept by advancing the
    // count: one slot beyond the last kept offset takes the writes after it.
    std::vector<std::uint64_t> out(trues + 1);
    std::uint64_t* o = out.data();
    std::uint64_t k = 0, offset = v.offset;
    for (std::uint64_t i = 0; i < n; ++i, offset += w) {
        o[k] = offset;
        k += mask[i] == 1;
        if (k == trues) break;
    }
    out.resize(trues);
    return out;
}

}  // namespace

PyResult<SliceBounds> slice_bounds(std::uint64_t length0, std::optional<std::int64_t> start,
                                   std::optional<std::int64_t> stop, std::optional<std::int64_t> step0) {
    const std::int64_t length = std::int64_t(length0);
    const std::int64_t step = step0.value_or(1);
    if (step == 0) return fail(PyError::value_error("slice step cannot be zero"));
    const std::int64_t lower = step > 0 ? 0 : -1, upper = step > 0 ? length : length - 1;
    auto clamp = [&](std::optional<std::int64_t> v, std::int64_t dflt) {
        if (!v) return dflt;
        std::int64_t x = *v;
        if (x < 0) x = sat_add(x, length);
        return std::clamp(x, lower, upper);
    };
    return SliceBounds{clamp(start, step > 0 ? 0 : length - 1), clamp(stop, step > 0 ? length : -1), step};
}

PyResult<SliceResolved> slice_resolve(std::uint64_t length, std::optional<std::int64_t> start,
                                      std::optional<std::int64_t> stop, std::optional<std::int64_t> step) {
    if (length > std::uint64_t(INT64_MAX)) return fail(PyError::value_error("sequence is too large to slice"));
    TRY_ASSIGN(b, slice_bounds(length, start, stop, step));
    SliceResolved r{b.start, b.step, 0};
    if ((b.step > 0 && b.stop <= b.start) || (b.step < 0 && b.stop >= b.start)) return r;
    const __int128 c = (__int128(b.stop) - b.start - (b.step > 0 ? 1 : -1)) / b.step + 1;
    if (c < 0) return fail(PyError::value_error("slice length overflow"));
    r.count = std::uint64_t(c);
    return r;
}

std::vector<std::uint64_t> strided_offsets_vec(std::span<const std::uint64_t> shape, std::span<const std::int64_t> strides) {
    std::vector<std::uint64_t> out;
    out.reserve(shape_element_count(shape));
    StridedOffsets it(shape, strides, 0);
    while (auto o = it.next()) out.push_back(*o);
    return out;
}

Strides c_strides_for_shape(std::span<const std::uint64_t> shape, std::uint64_t itemsize) {
    Strides s(shape.size(), 0);
    std::int64_t running = std::int64_t(itemsize);
    for (std::size_t i = shape.size(); i-- > 0;) {
        s[i] = running;
        const std::int64_t d = shape[i] == 0 ? 1 : std::int64_t(std::min<std::uint64_t>(shape[i], INT64_MAX));
        if (__builtin_mul_overflow(running, d, &running)) running = INT64_MAX;
    }
    return s;
}

PyResult<NdArrayRef> ndarray_from_i64s(NativeRuntime& rt, std::span<const std::int64_t> values, Shape shape) {
    TRY_DO(reserve_array_memory(rt, DType::of(DTypeCode::Int64), values.size()));
    ArrayStorage s;
    std::string bytes(values.size() * 8, '\0');
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), values.size() * 8);
    s.data = std::move(bytes);
    return ndarray_new(rt, std::move(s), DType::of(DTypeCode::Int64), std::move(shape));
}

namespace {

// ndarray_resolve_index, with the items of a tuple key already read (`parts`) when not null.
PyResult<IndexResolution> resolve_index(NativeRuntime& rt, const NdArrayRef& a, Value key,
                                        const std::vector<Value>* parts);

}  // namespace

PyResult<const PyArrayView*> ndarray_view_here(NativeRuntime& rt, Value v) {
    const PyArrayView* view = rt.array_view_here(v);
    if (!view) return fail(PyError::type_error("expected numpy.ndarray"));
    return view;
}

PyResult<Value> ndarray_new_view_value(NativeRuntime& rt, Value base, bool writeable, DType d, Shape shape,
                                       Strides strides, std::uint64_t offset) {
    TRY_DO(shape_checked_size(shape));
    return rt.array_view(base, PyArrayView{.shape = std::move(shape), .writeable = writeable, .strides = std::move(strides),
                                           .dtype = heap_dtype(d), .offset = offset});
}

PyResult<IndexResolution> ndarray_resolve_index(NativeRuntime& rt, const NdArrayRef& a, Value key) {
    return resolve_index(rt, a, key, nullptr);
}

namespace {

PyResult<IndexResolution> resolve_index(NativeRuntime& rt, const NdArrayRef& a, Value key,
                                        const std::vector<Value>* parts) {
    TRY_DO(charge_many_axes(rt, a.ndim(), 1));
    // A boolean mask of the array's own shape: the offsets of its true elements in one pass.
    if (a.ndim() > 0 && is_ndarray(rt, key)) {
        TRY_ASSIGN(m, ndarray_from_value(rt, key));
        if (m.dtype.code == DTypeCode::Bool && m.view.shape == a.view.shape) {
            TRY_ASSIGN(bytes, ndarray_gather_elements(rt, m));
            const std::string& truth = std::get<0>(bytes.data);
            const auto* p = reinterpret_cast<const std::uint8_t*>(truth.data());
            IndexResolution res;
            res.gather = true;
            res.offsets = contiguous_masked_offsets(a.view, std::span<const std::uint8_t>(p, truth.size()));
            TRY_DO(rt.charge_memory(res.offsets.size() * 8));
            TRY_DO(rt.charge_work(res.offsets.size() + 1));
            res.shape = {std::uint64_t(res.offsets.size())};
            return res;
        }
    }
    std::vector<IndexItem> items;
    TRY_ASSIGN(cat, rt.value_category(key));
    if (cat == ValueCategory::Tuple) {
        std::vector<Value> read;
        if (!parts) {
            TRY_ASSIGN(r, rt.tuple_to_vec(key));
            read = std::move(r);
            parts = &read;
        }
        items.reserve(parts->size());
        for (const Value& p : *parts) {
            TRY_ASSIGN(it, index_item_from_value(rt, p));
            items.push_back(std::move(it));
        }
    } else {
        TRY_ASSIGN(it, index_item_from_value(rt, key));
        items.push_back(std::move(it));
    }
    const std::size_t n = a.ndim();
    std::size_t ellipses = 0, count = 0;
    bool all_integers = true, has_array_integer = false;
    for (const IndexItem& it : items) {
        if (it.kind == IndexItem::Ellipsis) ++ellipses;
        count += it.consumed();
        if (it.kind != IndexItem::Integer && it.kind != IndexItem::ArrayInteger) all_integers = false;
        if (it.kind == IndexItem::ArrayInteger) has_array_integer = true;
    }
    if (ellipses > 1) return fail(index_error("an index can only have a single ellipsis ('...')"));
    if (count > n)
        return fail(index_error(fmt::format("too many indices for array: array is {}-dimensional, but {} were indexed", n, count)));
    IndexResolution res;
    res.is_element = ellipses == 0 && count == n && all_integers;

    // Expansion: the ellipsis into full slices, masks into coordinate arrays.
    std::vector<IndexItem> expanded;
    std::size_t axis = 0;
    bool fancy_any = false;
    for (IndexItem& it : items) {
        if (it.kind == IndexItem::Ellipsis) {
            for (std::size_t k = 0; k < n - count; ++k) expanded.push_back(IndexItem{IndexItem::Slice});
            axis += n - count;
            continue;
        }
        if (it.kind == IndexItem::BoolMask) {
            const std::size_t k = it.shape.size();
            for (std::size_t j = 0; j < k; ++j)
                if (it.shape[j] != a.view.shape[axis + j])
                    return fail(index_error(fmt::format(
                        "boolean index did not match indexed array along axis {}; size of axis is {} but size of "
                        "corresponding boolean axis is {}",
                        axis + j, a.view.shape[axis + j], it.shape[j])));
            std::uint64_t trues = 0;
            for (std::int64_t t : it.values) trues += t != 0;
            TRY_DO(rt.charge_memory(trues * k * 8));
            std::vector<IndexItem> coords(k, IndexItem{IndexItem::IndexArray});
            for (IndexItem& c : coords) {
                c.shape = {trues};
                c.values.reserve(trues);
            }
            std::vector<std::uint64_t> idx(k, 0);
            for (std::size_t e = 0; e < it.values.size(); ++e) {
                if (it.values[e]) for (std::size_t j = 0; j < k; ++j) coords[j].values.push_back(std::int64_t(idx[j]));
                for (std::size_t j = k; j-- > 0;) {
                    if (++idx[j] < it.shape[j]) break;
                    idx[j] = 0;
                }
            }
            for (IndexItem& c : coords) expanded.push_back(std::move(c));
            axis += k;
            fancy_any = true;
            continue;
        }
        if (it.kind == IndexItem::IndexArray || it.kind == IndexItem::BoolScalar) fancy_any = true;
        axis += it.consumed();
        expanded.push_back(std::move(it));
    }
    while (axis < n) {
        expanded.push_back(IndexItem{IndexItem::Slice});
        ++axis;
    }
    if (fancy_any)
        for (IndexItem& it : expanded)
            if (it.kind == IndexItem::Integer || it.kind == IndexItem::ArrayInteger) {
                it.values = {it.i};
                it.shape = {};
                it.kind = IndexItem::IndexArray;
            }

    // Main pass.
    std::int64_t offset = std::int64_t(a.view.offset);
    std::vector<Fancy> fancy;
    axis = 0;
    for (IndexItem& it : expanded) {
        switch (it.kind) {
            case IndexItem::Integer:
            case IndexItem::ArrayInteger: {
                TRY_ASSIGN(j, normalize_index(it.i, axis, a.view.shape[axis]));
                offset += std::int64_t(j) * a.view.strides[axis];
                ++axis;
                break;
            }
            case IndexItem::Slice: {
                TRY_ASSIGN(r, slice_resolve(a.view.shape[axis], it.start, it.stop, it.step));
                res.shape.push_back(r.count);
                res.strides.push_back(r.step * a.view.strides[axis]);
                if (r.count) offset += r.start * a.view.strides[axis];
                ++axis;
                break;
            }
            case IndexItem::NewAxis:
                res.shape.push_back(1);
                res.strides.push_back(0);
                break;
            case IndexItem::IndexArray:
                fancy.push_back(Fancy{res.shape.size(), axis, std::move(it.shape), std::move(it.values)});
                res.shape.push_back(a.view.shape[axis]);
                res.strides.push_back(a.view.strides[axis]);
                ++axis;
                break;
            case IndexItem::BoolScalar: {
                Fancy f{res.shape.size(), std::size_t(-1), {}, {}};
                f.shape = {it.b ? 1u : 0u};
                if (it.b) f.values = {0};
                fancy.push_back(std::move(f));
                res.shape.push_back(1);
                res.strides.push_back(0);
                break;
            }
            default: break;
        }
    }
    if (fancy.empty()) {
        res.offset = std::uint64_t(offset);
        if (has_array_integer && !res.is_element) {
            const std::uint64_t total = shape_element_count(res.shape);
            TRY_DO(rt.charge_memory(total * 8));
            TRY_DO(rt.charge_work(total + 1));
            res.gather = true;
            StridedOffsets it(res.shape, res.strides, res.offset);
            while (auto o = it.next()) res.offsets.push_back(*o);
        }
        return res;
    }

    // Fancy indexing: broadcast the index arrays, place their dimensions, list the offsets.
    std::vector<Shape> shapes;
    for (const Fancy& f : fancy) shapes.push_back(f.shape);
    auto bshape_r = broadcast_shapes(shapes);
    if (!bshape_r) {
        std::string texts;
        for (const Shape& s : shapes) texts += (texts.empty() ? "" : " ") + shape_to_text(s);
        return fail(index_error(fmt::format("shape mismatch: indexing arrays could not be broadcast together with shapes {} ", texts)));
    }
    const Shape bshape = *bshape_r;
    const std::uint64_t bsize = shape_element_count(bshape);
    // One index array in range, not broadcast: its offsets come straight from its values.
    const bool direct = fancy.size() == 1 && fancy[0].axis != std::size_t(-1) && fancy[0].shape == bshape &&
                        fancy[0].values.size() == bsize && indices_in_range(fancy[0].values, a.view.shape[fancy[0].axis]);
    // The index array's offsets along its axis (for the direct case, made when they are needed).
    auto direct_offsets = [&](std::int64_t base, std::uint64_t* out) {
        const std::int64_t L = std::int64_t(a.view.shape[fancy[0].axis]), stride = a.view.strides[fancy[0].axis];
        const std::int64_t* v = fancy[0].values.data();
        for (std::uint64_t k = 0; k < bsize; ++k) out[k] = std::uint64_t(base + (v[k] < 0 ? v[k] + L : v[k]) * stride);
    };
    std::vector<std::int64_t> fancy_off;
    if (!direct) fancy_off.assign(bsize, 0);
    for (const Fancy& f : direct ? std::span<const Fancy>() : std::span<const Fancy>(fancy)) {
        const Strides unit = c_strides_for_shape(f.shape, 1);
        TRY_ASSIGN(bs, broadcast_strides_to(f.shape, unit, bshape));
        const bool scalar_bool = f.axis == std::size_t(-1);
        const std::uint64_t length = scalar_bool ? 1 : a.view.shape[f.axis];
        const std::int64_t stride = scalar_bool ? 0 : a.view.strides[f.axis];
        StridedOffsets it(bshape, bs, 0);
        std::size_t k = 0;
        while (auto o = it.next()) {
            TRY_ASSIGN(j, normalize_index(f.values[*o], scalar_bool ? 0 : f.axis, length));
            fancy_off[k++] += std::int64_t(j) * stride;
        }
    }
    bool consecutive = true;
    for (std::size_t i = 1; i < fancy.size(); ++i)
        if (fancy[i].position != fancy[i - 1].position + 1) consecutive = false;
    Shape before_shape, after_shape;
    Strides before_strides, after_strides;
    {
        std::vector<bool> is_placeholder(res.shape.size(), false);
        for (const Fancy& f : fancy) is_placeholder[f.position] = true;
        for (std::size_t i = 0; i < res.shape.size(); ++i) {
            if (is_placeholder[i]) continue;
            const bool before = consecutive && i < fancy.front().position;
            if (before) {
                before_shape.push_back(res.shape[i]);
                before_strides.push_back(res.strides[i]);
            } else {
                after_shape.push_back(res.shape[i]);
                after_strides.push_back(res.strides[i]);
            }
        }
    }
    Shape shape = before_shape;
    shape.insert(shape.end(), bshape.begin(), bshape.end());
    shape.insert(shape.end(), after_shape.begin(), after_shape.end());
    TRY_ASSIGN(total, shape_checked_size(shape));
    std::uint64_t bytes;
    if (__builtin_mul_overflow(total, std::uint64_t(8), &bytes)) bytes = UINT64_MAX;
    TRY_DO(rt.charge_memory(bytes));
    TRY_DO(rt.charge_work(total + 1));
    const std::vector<std::uint64_t> before = strided_offsets_vec(before_shape, before_strides);
    const std::vector<std::uint64_t> after = strided_offsets_vec(after_shape, after_strides);
    if (direct && before.size() == 1 && after.size() == 1) {
        res.offsets.reserve(bsize);
        advise_huge_pages(reinterpret_cast<char*>(res.offsets.data()), bsize * 8);
        res.offsets.resize(bsize);
        direct_offsets(offset + std::int64_t(before[0]) + std::int64_t(after[0]), res.offsets.data());
    } else {
        if (direct) {
            fancy_off.resize(bsize);
            direct_offsets(0, reinterpret_cast<std::uint64_t*>(fancy_off.data()));
        }
        res.offsets.reserve(total);
        for (std::uint64_t b : before)
            for (std::int64_t f : fancy_off)
                for (std::uint64_t c : after)
                    res.offsets.push_back(std::uint64_t(offset + std::int64_t(b) + f + std::int64_t(c)));
    }
    res.gather = true;
    res.is_element = false;
    res.shape = std::move(shape);
    res.strides.clear();
    return res;
}

}  // namespace

namespace {

// One element named by ints (an int into a one-dimensional array, or a tuple of as many ints as
// the array has dimensions, each in range), found in place: its dtype, its offset, whether the
// array is writeable and, for a read, its bytes.
struct IntKeyElement {
    DType dtype;
    std::uint64_t offset = 0;
    bool writeable = false;
    bool found = false;
    unsigned char bytes[16] = {};
};

void check_in_storage(const ArrayStorage& s, std::uint64_t offset, std::uint64_t width) {
    const std::uint64_t len = std::get<0>(s.data).size();
    if (offset > len || width > len - offset) panic("array offsets lie inside the storage");
}

struct IntKeyLookup {
    std::span<const Value> ints;
    bool read = false;
    IntKeyElement out;
};

PyResult<Value> int_key_lookup(NativeRuntime&, std::span<const py::ArrayData> d, void* p) {
    IntKeyLookup& l = *static_cast<IntKeyLookup*>(p);
    const PyArrayView& v = *d[0].view;
    if (l.ints.size() != v.shape.size()) return Value::none();
    auto dtype = DType::from_tag(v.dtype.tag);
    if (!dtype || !dtype->is_numeric()) return Value::none();
    std::int64_t offset = std::int64_t(v.offset);
    for (std::size_t k = 0; k < l.ints.size(); ++k) {
        const Value& x = l.ints[k];
        if (!x.is_int() || x.is_bool()) return Value::none();
        const std::int64_t i = x.as_int(), n = std::int64_t(v.shape[k]);
        const std::int64_t j = i < 0 ? i + n : i;
        if (j < 0 || j >= n) return Value::none();
        offset += j * v.strides[k];
    }
    const std::uint64_t w = dtype->itemsize();
    const ArrayStorage& s = *d[0].storage;
    if (s.holds_values() || w > sizeof l.out.bytes) return Value::none();
    check_in_storage(s, std::uint64_t(offset), w);
    if (l.read) std::memcpy(l.out.bytes, std::get<0>(s.data).data() + offset, w);
    l.out.dtype = *dtype;
    l.out.offset = std::uint64_t(offset);
    l.out.writeable = v.writeable;
    l.out.found = true;
    return Value::none();
}

// The element `ints` name in the array `self`, as above.
IntKeyElement int_key_element(NativeRuntime& rt, Value self, std::span<const Value> ints, bool read) {
    IntKeyLookup l;
    l.read = read;
    l.ints = ints;
    if (!rt.array_data(std::span<const Value>(&self, 1), int_key_lookup, &l)) return {};
    return l.out;
}

// The view of an array as an element store by ints needs it, read in one look: whether `self`
// is an array, whether it is writeable and, when its dtype is numeric, its elements are bytes and
// it has at most four dimensions (`small`), its dtype, offset, shape and strides.
struct SmallView {
    static constexpr std::size_t kMaxDims = 4;
    bool array = false, writeable = false, small = false;
    DType dtype;
    std::uint64_t offset = 0;
    std::size_t ndim = 0;
    // The first ndim entries (left unwritten beyond).
    std::uint64_t shape[kMaxDims];
    std::int64_t strides[kMaxDims];
};

SmallView small_view(NativeRuntime& rt, Value self) {
    SmallView out;
    const PyArrayView* v = rt.array_view_here(self);
    if (!v) return out;
    out.array = true;
    out.writeable = v->writeable;
    // A numeric dtype's elements are bytes (the storage holds values only for object arrays).
    const auto dtype = DType::from_tag(v->dtype.tag);
    if (!dtype || !dtype->is_numeric() || v->dtype.values || v->shape.size() > SmallView::kMaxDims ||
        v->strides.size() != v->shape.size())
        return out;
    out.small = true;
    out.dtype = *dtype;
    out.offset = v->offset;
    out.ndim = v->shape.size();
    std::copy(v->shape.begin(), v->shape.end(), out.shape);
    std::copy(v->strides.begin(), v->strides.end(), out.strides);
    return out;
}

// The offset of the element `ints` name in a small view, as int_key_lookup finds it; none when
// they do not name one element.
std::optional<std::uint64_t> small_view_offset(const SmallView& v, std::span<const Value> ints) {
    if (!v.small || ints.size() != v.ndim || v.dtype.itemsize() > sizeof IntKeyElement{}.bytes) return std::nullopt;
    std::int64_t offset = std::int64_t(v.offset);
    for (std::size_t k = 0; k < ints.size(); ++k) {
        const Value& x = ints[k];
        if (!x.is_int() || x.is_bool()) return std::nullopt;
        const std::int64_t i = x.as_int(), n = std::int64_t(v.shape[k]);
        const std::int64_t j = i < 0 ? i + n : i;
        if (j < 0 || j >= n) return std::nullopt;
        offset += j * v.strides[k];
    }
    return std::uint64_t(offset);
}

// classify_value of a Python float or int or a numpy scalar held in its value, without its
// general look; false for other values.
bool classify_inline_number(NativeRuntime& rt, Value v, ClassifiedValue& c) {
    if (v.is_float()) {
        c.kind = ClassifiedValue::Float;
        c.re = v.as_float();
        return true;
    }
    if (v.is_int()) {
        c.kind = ClassifiedValue::Int;
        c.i = v.as_int();
        return true;
    }
    if (!v.is_registered()) return false;
    const auto s = numpy_scalar_to_numeric(rt, v);
    if (!s) return false;
    c.kind = ClassifiedValue::NumpyScalar;
    c.dtype = s->first;
    c.scalar = s->second;
    return true;
}

// numeric_scalar_for_dtype(classify_value(v), target) of a numpy scalar held in its value, or of
// a Python float or int stored into an array whose dtype takes them without a range check; none
// for other values and dtypes.
std::optional<NumericScalar> inline_number_for_dtype(Value v, DType target) {
    if (v.is_registered()) {
        // Its kind's number names its dtype (see numpy_box_scalar).
        const std::uint8_t k = v.registered_kind();
        if (k < 8 || k >= 8 + 14) return std::nullopt;
        const std::uint64_t words[2] = {v.registered_payload(), 0};
        unsigned char bytes[16];
        std::memcpy(bytes, words, 16);
        return element_bytes_to_scalar(DTypeCode(k - 8), bytes);
    }
    const DTypeKind kind = target.kind();
    if (kind == DTypeKind::Signed || kind == DTypeKind::Unsigned) return std::nullopt;
    if (v.is_float()) return NumericScalar::of_float(v.as_float());
    if (v.is_int()) return NumericScalar::of_int(v.as_int());
    return std::nullopt;
}

bool is_tuple(NativeRuntime& rt, Value v) {
    if (!v.is_object()) return false;
    auto cat = rt.value_category(v);
    return cat && *cat == ValueCategory::Tuple;
}

}  // namespace

PyResult<Value> ndarray_getitem(NativeRuntime& rt, Value self, Value key) {
    // An element named by an int or a tuple of ints, read in place. A tuple's items are read
    // (and charged) once, here, as the general path reads them.
    std::vector<Value> parts;
    bool have_parts = false;
    if (key.is_int()) {
        if (const IntKeyElement e = int_key_element(rt, self, std::span<const Value>(&key, 1), true); e.found)
            return numpy_box_scalar(rt, e.dtype.plain(), e.bytes);
    } else if (key.is_object()) {
        // A short tuple's items are read into place; a longer one's, or a subclass's, into a list.
        std::array<Value, kShortKey> few;
        TRY_ASSIGN(n, rt.small_tuple_items(key, few));
        if (n) {
            if (const IntKeyElement e = int_key_element(rt, self, std::span<const Value>(few.data(), *n), true); e.found)
                return numpy_box_scalar(rt, e.dtype.plain(), e.bytes);
            parts.assign(few.begin(), few.begin() + std::ptrdiff_t(*n));
            have_parts = true;
        } else if (is_tuple(rt, key)) {
            TRY_ASSIGN(p, rt.tuple_to_vec(key));
            parts = std::move(p);
            have_parts = true;
            if (const IntKeyElement e = int_key_element(rt, self, parts, true); e.found)
                return numpy_box_scalar(rt, e.dtype.plain(), e.bytes);
        }
    }
    // One slice of an array of one or more dimensions: a view along the first axis, the other
    // axes as they are, made as the general resolution makes it (the slice's parts read once,
    // in its order) without its item lists.
    if (!have_parts && key.is_object() && !is_ndarray(rt, key)) {
        TRY_ASSIGN(here, ndarray_view_here(rt, self));
        if (!here->shape.empty()) {
            // What the general path reads of the array before the parts (whose __index__ may run).
            Shape shape = here->shape;
            Strides strides = here->strides;
            const std::uint64_t offset = here->offset;
            const bool writeable = here->writeable;
            const DType d = array_dtype(here->dtype);
            TRY_ASSIGN(parts, rt.slice_parts(key));
            if (parts) {
                TRY_ASSIGN(start, slice_part(rt, (*parts)[0]));
                TRY_ASSIGN(stop, slice_part(rt, (*parts)[1]));
                TRY_ASSIGN(step, slice_part(rt, (*parts)[2]));
                if (step && *step == 0) return fail(PyError::value_error("slice step cannot be zero"));
                TRY_ASSIGN(r, slice_resolve(shape[0], start, stop, step));
                const std::int64_t stride = strides[0];
                shape[0] = r.count;
                strides[0] = r.step * stride;
                const std::int64_t first = std::int64_t(offset) + (r.count ? r.start * stride : 0);
                return ndarray_new_view_value(rt, self, writeable, d, std::move(shape), std::move(strides),
                                              std::uint64_t(first));
            }
        }
    }
    TRY_ASSIGN(a, ndarray_from_value(rt, self));
    // The commonest subscript, one integer into a one-dimensional array, without the item list.
    if (a.ndim() == 1 && (key.is_int() && !key.is_bool())) {
        TRY_ASSIGN(j, normalize_index(key.as_int(), 0, a.view.shape[0]));
        return ndarray_element_value(rt, a, std::uint64_t(std::int64_t(a.view.offset) + std::int64_t(j) * a.view.strides[0]));
    }
    // One C-ordered int64 index array into a one-dimensional array: the elements are gathered
    // straight from the indices, with the general path's checks and charges in its order (the
    // index list, then its range, then the offset list and the result).
    if (a.ndim() == 1 && !a.dtype.is_object() && is_ndarray(rt, key)) {
        TRY_ASSIGN(k, ndarray_from_value(rt, key));
        if (k.dtype.code == DTypeCode::Int64 && !k.dtype.big_endian && k.ndim() > 0 &&
            layout_is_contiguous(k.view.shape, k.view.strides, 8)) {
            const std::uint64_t n = shape_element_count(k.view.shape);
            std::uint64_t bytes;
            if (__builtin_mul_overflow(n, std::uint64_t(8), &bytes)) bytes = UINT64_MAX;
            TRY_DO(rt.charge_memory(bytes));
            TRY_DO(rt.charge_work(n + 1));
            TRY_ASSIGN(bad, first_index_out_of_range(rt, k, a.view.shape[0]));
            if (bad) return fail(index_error(fmt::format("index {} is out of bounds for axis {} with size {}", *bad, 0, a.view.shape[0])));
            TRY_ASSIGN(total, shape_checked_size(k.view.shape));
            if (__builtin_mul_overflow(total, std::uint64_t(8), &bytes)) bytes = UINT64_MAX;
            TRY_DO(rt.charge_memory(bytes));
            TRY_DO(rt.charge_work(total + 1));
            TRY_ASSIGN(g, ndarray_gather_indices(rt, a, k));
            return g.value;
        }
        // A C-ordered boolean mask of the array's length: the offsets of its true elements read
        // from the mask in place, after the charges of the copy the general path gathers them from.
        if (k.dtype.code == DTypeCode::Bool && k.view.shape == a.view.shape && layout_is_contiguous(k.view.shape, k.view.strides, 1)) {
            TRY_DO(charge_gather(rt, k));
            std::vector<std::uint64_t> offsets;
            TRY_DO(with_storage_bytes(rt, k, [&](std::string_view bytes) -> PyStatus {
                const std::uint64_t n = a.view.shape[0];
                if (k.view.offset > bytes.size() || n > bytes.size() - k.view.offset)
                    panic("array offsets lie inside the storage");
                const auto* mask = reinterpret_cast<const std::uint8_t*>(bytes.data() + k.view.offset);
                offsets = contiguous_masked_offsets(a.view, std::span<const std::uint8_t>(mask, n));
                return {};
            }));
            TRY_DO(rt.charge_memory(offsets.size() * 8));
            TRY_DO(rt.charge_work(offsets.size() + 1));
            TRY_ASSIGN(g, ndarray_gather_offsets(rt, a, offsets, Shape{std::uint64_t(offsets.size())}));
            return g.value;
        }
    }
    TRY_ASSIGN(r, resolve_index(rt, a, key, have_parts ? &parts : nullptr));
    if (r.gather) {
        TRY_ASSIGN(g, ndarray_gather_offsets(rt, a, r.offsets, std::move(r.shape)));
        return g.value;
    }
    if (r.is_element) return ndarray_element_value(rt, a, r.offset);
    return ndarray_new_view_value(rt, a.value, a.view.writeable, a.dtype, std::move(r.shape), std::move(r.strides),
                                  r.offset);
}

namespace {

PyResult<NdArrayRef> value_as_array_of_dtype(NativeRuntime& rt, Value v, DType d) {
    if (is_ndarray(rt, v)) return ndarray_from_value(rt, v);
    return array_from_object_with_dtype(rt, v, d);
}

PyStatus store_single(NativeRuntime& rt, const NdArrayRef& a, std::uint64_t offset, Value value) {
    const std::uint64_t offsets[] = {offset};
    if (a.dtype.is_object()) {
        ArrayStorage s;
        s.data = std::vector<Value>{value};
        return ndarray_store_elements(rt, a, offsets, s);
    }
    if (is_ndarray(rt, value)) {
        TRY_ASSIGN(v, ndarray_from_value(rt, value));
        if (v.ndim() > 0) return fail(PyError::value_error("setting an array element with a sequence."));
        TRY_ASSIGN(s, broadcast_elements_to(rt, v, a.dtype, Shape{}));
        return ndarray_store_elements(rt, a, offsets, s);
    }
    TRY_ASSIGN(c, classify_value(rt, value));
    const Value values[] = {value};
    const ClassifiedValue classes[] = {c};
    if (c.kind == ClassifiedValue::Other) {
        TRY_ASSIGN(cat, rt.value_category(value));
        if (cat == ValueCategory::List || cat == ValueCategory::Tuple)
            return fail(PyError::value_error("setting an array element with a sequence."));
    }
    TRY_ASSIGN(s, storage_from_values(rt, values, classes, a.dtype));
    return ndarray_store_elements(rt, a, offsets, s);
}

}  // namespace

PyStatus ndarray_setitem(NativeRuntime& rt, Value self, Value key, Value value) {
    // A number stored into an element named by an int or a tuple of ints, in place, with the
    // charges of the general path in its order: the tuple's items (read once, after the check
    // that the array is writeable), the one-element storage (its memory and work), the
    // conversion, the store.
    std::vector<Value> parts;
    bool have_parts = false;
    // Numbers held in their value are never arrays.
    const bool inline_number = value.is_float() || value.is_int() || value.is_registered();
    std::array<Value, kShortKey> few;
    std::optional<std::size_t> short_items;
    if ((inline_number || !is_ndarray(rt, value)) && (key.is_int() || key.is_object())) {
        // One look at the array gives both the check and the element's place.
        const SmallView sv = small_view(rt, self);
        std::span<const Value> ints(&key, 1);
        // A tuple's items are read (and charged) once, after the check that the array is
        // writeable: a short one's into place, a longer one's, or a subclass's, into a list.
        bool tuple_read = false;
        if (!key.is_int() && sv.array && sv.writeable) {
            TRY_ASSIGN(n, rt.small_tuple_items(key, few));
            if (n) {
                short_items = *n;
                ints = std::span<const Value>(few.data(), *n);
                tuple_read = true;
            } else if (is_tuple(rt, key)) {
                TRY_ASSIGN(p, rt.tuple_to_vec(key));
                parts = std::move(p);
                have_parts = true;
                ints = parts;
                tuple_read = true;
            }
        }
        const std::optional<std::uint64_t> offset =
            key.is_int() || tuple_read ? small_view_offset(sv, ints) : std::nullopt;
        if (offset && sv.writeable) {
            const DType d = sv.dtype;
            // The value as the array's element: a number held in its value that converts without
            // a check straight away, others through their classification (Other: no number).
            std::optional<NumericScalar> quick = inline_number_for_dtype(value, d);
            ClassifiedValue c;
            if (!quick && !classify_inline_number(rt, value, c)) {
                TRY_ASSIGN(general, classify_value(rt, value));
                c = std::move(general);
            }
            if (quick || c.kind != ClassifiedValue::Other) {
                struct Store {
                    std::uint64_t offset, width;
                    unsigned char bytes[16];
                } store{*offset, d.itemsize(), {}};
                // The one-element storage's memory (reserve_array_memory of one element) and
                // work, the conversion, its work.
                TRY_DO(rt.charge_memory(d.itemsize()));
                TRY_DO(rt.charge_work(2));
                if (!quick) {
                    TRY_ASSIGN(num, numeric_scalar_for_dtype(c, d));
                    quick = num;
                }
                element_write_scalar(d.code, *quick, store.bytes);
                TRY_DO(rt.charge_work(2));
                auto write = [](NativeRuntime&, ArrayStorage& dest, void* p) -> PyResult<Value> {
                    const Store& st = *static_cast<const Store*>(p);
                    check_in_storage(dest, st.offset, st.width);
                    std::memcpy(std::get<0>(dest.data).data() + st.offset, st.bytes, st.width);
                    return Value::none();
                };
                TRY_DO(rt.array_assign(self, write, &store));
                return {};
            }
        }
    }
    if (short_items) {
        parts.assign(few.begin(), few.begin() + std::ptrdiff_t(*short_items));
        have_parts = true;
    }
    TRY_ASSIGN(a, ndarray_from_value(rt, self));
    if (!a.view.writeable) return fail(PyError::value_error("assignment destination is read-only"));
    if (a.ndim() == 1 && key.is_int() && !key.is_bool()) {
        TRY_ASSIGN(j, normalize_index(key.as_int(), 0, a.view.shape[0]));
        return store_single(rt, a, std::uint64_t(std::int64_t(a.view.offset) + std::int64_t(j) * a.view.strides[0]), value);
    }
    TRY_ASSIGN(r, resolve_index(rt, a, key, have_parts ? &parts : nullptr));
    if (!r.gather) {
        if (r.is_element) return store_single(rt, a, r.offset, value);
        TRY_ASSIGN(view, ndarray_new_view(rt, a, a.dtype, std::move(r.shape), std::move(r.strides), r.offset));
        TRY_ASSIGN(v, value_as_array_of_dtype(rt, value, a.dtype));
        return ndarray_assign(rt, view, v);
    }
    TRY_ASSIGN(v, value_as_array_of_dtype(rt, value, a.dtype));
    Value item = key;
    TRY_ASSIGN(cat, rt.value_category(key));
    if (cat == ValueCategory::Tuple) {
        TRY_ASSIGN(parts, rt.tuple_to_vec(key));
        if (parts.size() == 1) item = parts[0];
    }
    bool whole_mask = false;
    if (is_ndarray(rt, item)) {
        TRY_ASSIGN(m, ndarray_from_value(rt, item));
        whole_mask = m.dtype.code == DTypeCode::Bool && m.view.shape == a.view.shape;
    }
    const std::uint64_t vsize = shape_element_count(v.view.shape);
    if (whole_mask) {
        if (v.ndim() > 1)
            return fail(PyError::type_error(fmt::format(
                "NumPy boolean array indexing assignment requires a 0 or 1-dimensional input, input has {} dimensions", v.ndim())));
        if (vsize != 1 && vsize != r.offsets.size())
            return fail(PyError::value_error(fmt::format(
                "NumPy boolean array indexing assignment cannot assign {} input values to the {} output values where "
                "the mask is true",
                vsize, r.offsets.size())));
        Shape flat{std::uint64_t(r.offsets.size())};
        NdArrayRef src = v;
        if (v.ndim() == 1 && vsize == 1) {
            TRY_ASSIGN(z, ndarray_new_view(rt, v, v.dtype, Shape{}, Strides{}, v.view.offset));
            src = std::move(z);
        }
        TRY_ASSIGN(s, broadcast_elements_to(rt, src, a.dtype, flat));
        return ndarray_store_elements(rt, a, r.offsets, s);
    }
    Shape vs = v.view.shape;
    while (vs.size() > r.shape.size() && vs.front() == 1) vs.erase(vs.begin());
    bool fits = vs.size() <= r.shape.size();
    for (std::size_t i = 0; fits && i < vs.size(); ++i) {
        const std::uint64_t d = vs[vs.size() - 1 - i], t = r.shape[r.shape.size() - 1 - i];
        if (d != 1 && d != t) fits = false;
    }
    if (!fits)
        return fail(PyError::value_error(fmt::format("shape mismatch: value array of shape {} could not be broadcast to indexing result of shape {}",
                                                     shape_to_text(v.view.shape), shape_to_text(r.shape))));
    TRY_ASSIGN(s, broadcast_elements_to(rt, v, a.dtype, r.shape));
    return ndarray_store_elements(rt, a, r.offsets, s);
}

}  // namespace tw::numpy

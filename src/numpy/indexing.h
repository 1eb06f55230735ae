// Indexing of arrays: the conversion of a subscript into index items, their resolution into a
// view of the source storage or a list of element offsets to gather, reading (`a[key]`) and
// assignment through a subscript (`a[key] = value`), and the slice arithmetic shared with the
// interpreter's sequences.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "numpy/array.h"

namespace tw::numpy {

struct SliceBounds {
    std::int64_t start = 0, stop = 0, step = 1;
};
struct SliceResolved {
    std::int64_t start = 0, step = 1;
    std::uint64_t count = 0;
};
PyResult<SliceBounds> slice_bounds(std::uint64_t length, std::optional<std::int64_t> start, std::optional<std::int64_t> stop,
                                   std::optional<std::int64_t> step);
PyResult<SliceResolved> slice_resolve(std::uint64_t length, std::optional<std::int64_t> start,
                                      std::optional<std::int64_t> stop, std::optional<std::int64_t> step);

// All element offsets of a shape and strides, from 0, in C order.
std::vector<std::uint64_t> strided_offsets_vec(std::span<const std::uint64_t> shape, std::span<const std::int64_t> strides);
Strides c_strides_for_shape(std::span<const std::uint64_t> shape, std::uint64_t itemsize);
PyResult<NdArrayRef> ndarray_from_i64s(NativeRuntime& rt, std::span<const std::int64_t> values, Shape shape);

// The view of the array `v` where it lies, without a copy: valid until the heap next allocates or
// collects. TypeError "expected numpy.ndarray" for anything but an array.
PyResult<const PyArrayView*> ndarray_view_here(NativeRuntime& rt, Value v);
// ndarray_new_view's view as a value alone (over the array `base`, writeable as given), for a
// caller that does not read it back.
PyResult<Value> ndarray_new_view_value(NativeRuntime& rt, Value base, bool writeable, DType d, Shape shape,
                                       Strides strides, std::uint64_t offset);

// What a subscript names: a view (shape, strides and offset over the source storage), possibly
// exactly one element, or the offsets of the elements to gather into a new array.
struct IndexResolution {
    bool gather = false;
    bool is_element = false;
    Shape shape;
    Strides strides;
    std::uint64_t offset = 0;
    std::vector<std::uint64_t> offsets;  // gather
};
PyResult<IndexResolution> ndarray_resolve_index(NativeRuntime& rt, const NdArrayRef& a, Value key);
PyResult<Value> ndarray_getitem(NativeRuntime& rt, Value self, Value key);
PyStatus ndarray_setitem(NativeRuntime& rt, Value self, Value key, Value value);

}  // namespace tw::numpy

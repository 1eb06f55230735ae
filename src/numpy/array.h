// Arrays over the Python runtime: the resolved array reference, storage sizes and charges, C and
// Fortran strides, the multi-index odometer, gather and read of elements, broadcasting and
// assignment, numpy scalars and the element conversion rules for single Python values, array
// construction from Python objects and whole-array dtype conversion. Every element access runs
// inside a callback while the runtime lends the storage.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/panic.h"
#include "numpy/dtype.h"
#include "numpy/elements.h"
#include "python/vm/call.h"

namespace tw::numpy {

using py::ArrayStorage;
using py::NativeRuntime;
using py::PyArrayDtype;
using py::PyArrayView;
using py::Value;

inline constexpr std::size_t kMaxDims = 64;
using Shape = py::ArrayDims<std::uint64_t>;
using Strides = py::ArrayDims<std::int64_t>;

struct NdArrayRef {
    PyArrayView view;
    DType dtype;
    Value value;
    const Shape& shape() const { return view.shape; }
    std::size_t ndim() const { return view.shape.size(); }
};

PyArrayDtype heap_dtype(DType d);
// The dtype of an array's heap form (heap_dtype's inverse): every array carries a valid tag.
inline DType array_dtype(const PyArrayDtype& d) {
    const std::optional<DType> dtype = DType::from_tag(d.tag);
    if (!dtype) [[unlikely]]
        panic("arrays carry a valid dtype tag");
    return *dtype;
}
bool is_ndarray(NativeRuntime& rt, Value v);
// TypeError "expected numpy.ndarray" for anything but an array.
PyResult<NdArrayRef> ndarray_from_value(NativeRuntime& rt, Value v);

std::uint64_t shape_element_count(std::span<const std::uint64_t> shape);
PyResult<std::uint64_t> shape_checked_size(std::span<const std::uint64_t> shape);
std::string shape_to_text(std::span<const std::uint64_t> shape);
PyResult<std::uint64_t> reserve_array_memory(NativeRuntime& rt, DType d, std::uint64_t n);
// The bookkeeping over the axes of an array of more than 8 dimensions: `weight` walks over
// ndim x ndim axis pairs cost far more than the elements of such an array (often only one), so
// they are charged as work; arrays of 8 dimensions or fewer pay nothing here.
PyStatus charge_many_axes(NativeRuntime& rt, std::size_t ndim, std::size_t weight);
PyResult<ArrayStorage> storage_zeroed(NativeRuntime& rt, DType d, std::uint64_t n);
// Storage charged as storage_zeroed whose bytes the caller writes in full before anything reads
// them (object storage is filled with None).
PyResult<ArrayStorage> storage_for_overwrite(NativeRuntime& rt, DType d, std::uint64_t n);

std::vector<std::size_t> axis_order_for(bool fortran, std::size_t n);
Strides strides_for_axis_order(DType d, std::span<const std::uint64_t> shape, std::span<const std::size_t> order);
PyResult<NdArrayRef> ndarray_new_with_axis_order(NativeRuntime& rt, ArrayStorage storage, DType d, Shape shape,
                                                 std::span<const std::size_t> order);
PyResult<NdArrayRef> ndarray_new(NativeRuntime& rt, ArrayStorage storage, DType d, Shape shape);
PyResult<NdArrayRef> ndarray_new_view(NativeRuntime& rt, const NdArrayRef& base, DType d, Shape shape, Strides strides,
                                      std::uint64_t offset);
bool layout_is_contiguous(std::span<const std::uint64_t> shape, std::span<const std::int64_t> strides, std::uint64_t itemsize);
bool view_is_f_contiguous(const PyArrayView& view);

// The odometer: byte offsets of a view's elements in C order of the multi-index. The last axis
// steps in the inline fast path; the carry into the outer axes runs once per row.
class StridedOffsets {
public:
    StridedOffsets(std::span<const std::uint64_t> shape, std::span<const std::int64_t> strides, std::uint64_t start);
    explicit StridedOffsets(const PyArrayView& v) : StridedOffsets(v.shape, v.strides, v.offset) {}
    std::optional<std::uint64_t> next() {
        if (remaining_ == 0) return std::nullopt;
        --remaining_;
        const std::int64_t result = offset_;
        if (!shape_.empty()) {
            offset_ += inner_stride_;
            if (++inner_index_ == inner_count_) carry();
        }
        return std::uint64_t(result);
    }

private:
    void carry();
    Shape shape_;
    Strides strides_;
    std::vector<std::uint64_t> index_;
    std::int64_t offset_;
    std::uint64_t remaining_;
    std::int64_t inner_stride_ = 0;
    std::uint64_t inner_index_ = 0, inner_count_ = 0;
};
std::vector<std::uint64_t> view_element_offsets(const PyArrayView& v);

// Moves the elements of a strided view of `base` (C order of the multi-index) to the packed
// buffer `packed` (gather) or from it (scatter), `width` bytes each, one typed loop per row.
// The view must lie inside the `size` bytes at `base` (checked once; a view outside panics).
// Panics unless every element of the view lies inside the `size` bytes of its storage.
void check_view_inside(std::uint64_t size, std::span<const std::uint64_t> shape, std::span<const std::int64_t> strides,
                       std::uint64_t start, std::uint64_t width);
void strided_gather(const unsigned char* base, std::uint64_t size, std::span<const std::uint64_t> shape,
                    std::span<const std::int64_t> strides, std::uint64_t start, std::uint64_t width, unsigned char* packed);
void strided_scatter(unsigned char* base, std::uint64_t size, std::span<const std::uint64_t> shape,
                     std::span<const std::int64_t> strides, std::uint64_t start, std::uint64_t width,
                     const unsigned char* packed);

// One element as read from storage.
struct Element {
    enum Kind : std::uint8_t { Numeric, Str, Object } kind = Numeric;
    unsigned char bytes[16] = {};
    std::string text;
    Value object;
};
PyResult<Element> ndarray_read_element(NativeRuntime& rt, const NdArrayRef& a, std::uint64_t offset);
PyResult<ArrayStorage> ndarray_gather_elements(NativeRuntime& rt, const NdArrayRef& a);
// The charges of ndarray_gather_elements(a), for a caller that reads a C-contiguous `a` in place.
PyStatus charge_gather(NativeRuntime& rt, const NdArrayRef& a);
// A new C-ordered array of the shape holding the elements at the offsets.
PyResult<NdArrayRef> ndarray_gather_offsets(NativeRuntime& rt, const NdArrayRef& a, std::span<const std::uint64_t> offsets,
                                            Shape shape);
// For a C-ordered int64 array `k` of indices into an axis of `length`: the first index outside
// [-length, length), in C order, or none.
PyResult<std::optional<std::int64_t>> first_index_out_of_range(NativeRuntime& rt, const NdArrayRef& k, std::uint64_t length);
// A new C-ordered array of k's shape holding the elements of the one-dimensional `a` at the
// indices of the C-ordered int64 array `k`, all in range (a negative one counting from the end),
// charged as ndarray_gather_offsets charges.
PyResult<NdArrayRef> ndarray_gather_indices(NativeRuntime& rt, const NdArrayRef& a, const NdArrayRef& k);
// Every element in C order as a signed 64-bit value (through the element readers).
PyResult<std::vector<std::int64_t>> ndarray_to_vec_i64(NativeRuntime& rt, const NdArrayRef& a);
// The offsets of a view's elements whose mask byte (one per element, C order) is 1.
std::vector<std::uint64_t> masked_offsets(const PyArrayView& v, std::span<const std::uint8_t> mask);
PyStatus ndarray_store_elements(NativeRuntime& rt, const NdArrayRef& a, std::span<const std::uint64_t> offsets,
                                const ArrayStorage& source);

// Runs `f(bytes)` over the whole byte storage of a numeric or str array while the runtime lends
// it; `f` must not call back into the runtime.
template <class F>
PyStatus with_storage_bytes(NativeRuntime& rt, const NdArrayRef& a, F&& f) {
    using Fn = std::remove_reference_t<F>;
    auto cb = [](NativeRuntime&, std::span<const py::ArrayData> d, void* p) -> PyResult<Value> {
        const ArrayStorage& s = *d[0].storage;
        if (s.holds_values()) return py::fail(PyError::runtime_error("byte storage expected"));
        PyStatus st = (*static_cast<Fn*>(p))(std::string_view(std::get<0>(s.data)));
        if (!st) return py::fail(std::move(st.error()));
        return Value::none();
    };
    const Value arrays[] = {a.value};
    auto r = rt.array_data(arrays, cb, &f);
    if (!r) return py::fail(std::move(r.error()));
    return {};
}

// ---- broadcasting and assignment ----

PyResult<Shape> broadcast_shapes(std::span<const Shape> shapes);
PyResult<Strides> broadcast_strides_to(std::span<const std::uint64_t> shape, std::span<const std::int64_t> strides,
                                       std::span<const std::uint64_t> target);
PyResult<ArrayStorage> broadcast_elements_to(NativeRuntime& rt, const NdArrayRef& src, DType d, const Shape& target);
PyStatus ndarray_assign(NativeRuntime& rt, const NdArrayRef& dest, const NdArrayRef& src);

// ---- numpy scalars and single values ----

const py::ValueKindDef& scalar_kind(DTypeCode code);
const py::ValueKindDef& dtype_kind();
std::optional<DTypeCode> scalar_type_code(const py::ValueKindDef* kind);
PyResult<Value> numpy_box_scalar(NativeRuntime& rt, DType d, const unsigned char* bytes);
std::optional<std::pair<DType, NumericScalar>> numpy_scalar_to_numeric(NativeRuntime& rt, Value v);
PyResult<Value> numeric_scalar_to_value(NativeRuntime& rt, const NumericScalar& s);
PyResult<Value> dtype_to_value(NativeRuntime& rt, DType d);
std::optional<DType> dtype_of_dtype_object(NativeRuntime& rt, Value v);
PyResult<DType> dtype_from_object(NativeRuntime& rt, Value v);

struct ClassifiedValue {
    enum Kind : std::uint8_t { NumpyScalar, Bool, Int, BigInt, Float, Complex, Str, Other } kind = Other;
    NumericScalar scalar;  // NumpyScalar
    DType dtype;           // NumpyScalar
    bool b = false;
    __int128 i = 0;
    std::string text;      // BigInt digits, Str text
    double re = 0, im = 0;
};
PyResult<ClassifiedValue> classify_value(NativeRuntime& rt, Value v);
PyResult<NumericScalar> numeric_scalar_for_dtype(const ClassifiedValue& c, DType target);
PyResult<std::string> value_text_for_str(NativeRuntime& rt, const ClassifiedValue& c, Value v);
PyResult<DType> dtype_of_python_value(const ClassifiedValue& c);
PyResult<ArrayStorage> storage_from_values(NativeRuntime& rt, std::span<const Value> values,
                                           std::span<const ClassifiedValue> classes, DType d);
PyResult<NdArrayRef> ndarray_from_scalar_value(NativeRuntime& rt, Value v, DType d);
PyResult<Value> ndarray_element_value(NativeRuntime& rt, const NdArrayRef& a, std::uint64_t offset);
// The items of an array of one or more dimensions along its first axis: for one dimension the
// ndarray_element_value of each element, for more a view of each row sharing the storage.
PyResult<std::vector<Value>> ndarray_axis0_items(NativeRuntime& rt, const NdArrayRef& a);

// ---- construction and conversion ----

PyResult<NdArrayRef> array_from_object_with_dtype(NativeRuntime& rt, Value v, std::optional<DType> d);
inline PyResult<NdArrayRef> array_from_object(NativeRuntime& rt, Value v) { return array_from_object_with_dtype(rt, v, std::nullopt); }
PyResult<DType> resolve_flexible_str_dtype(NativeRuntime& rt, const NdArrayRef& a, DType target);
PyResult<NdArrayRef> ndarray_cast(NativeRuntime& rt, const NdArrayRef& a, DType target);
PyResult<NdArrayRef> ndarray_convert_elements(NativeRuntime& rt, const NdArrayRef& a, DType target,
                                              std::span<const std::size_t> order);
// One element of numeric dtype `from` converted to numeric dtype `to` as ndarray_cast converts it.
void convert_numeric_element(DTypeCode from, DTypeCode to, const unsigned char* in, unsigned char* out);
// `n` elements of numeric dtype `from`, `stride` bytes apart, converted to numeric dtype `to` into
// `out` (contiguous) as ndarray_cast converts them.
void convert_numeric_run(DTypeCode from, DTypeCode to, const unsigned char* in, std::int64_t stride, unsigned char* out,
                         std::uint64_t n);
// The array ndarray_cast makes of a numeric array in another numeric dtype, with every charge and
// object it makes, but its elements left unwritten: for a caller that reads the source converted
// in its place and never lets anything read the array.
PyResult<NdArrayRef> ndarray_cast_unfilled(NativeRuntime& rt, const NdArrayRef& a, DType target);

// The text of a UCS-4 str element of `width` code points, trailing NULs dropped, as UTF-8
// (an invalid code point reads as U+FFFD).
std::string decode_ucs4(const unsigned char* p, std::uint64_t width);
// Appends a str element of `width` UCS-4 code points to `dest`: the first code points of the
// UTF-8 text, then NULs.
void write_str_element(std::string_view text, std::uint64_t width, std::string& dest);

}  // namespace tw::numpy

/*
 * Builds, reads, copies, converts and assigns arrays whose elements live in storage held by the
 * runtime, either as packed bytes or, for object arrays, as a vector of Values. An NdArrayRef
 * pairs an array with a copy of its view, and the code reaches the storage through callbacks that
 * run while with_array_data or with_array_assign has it on loan. Element buffers are charged to
 * the runtime before they are filled. Gathers yield elements packed in C order, which are then
 * wrapped as a new array, scattered or converted. Construction from Python values finds the shape
 * first, then the dtype, then writes the elements.
 */
#include "numpy/array.h"

#include <fmt/format.h>
#include <gmp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "base/utf8.h"
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/panic.h"
#include "numpy/kernels.h"
#include "python/heap/bigint.h"
#include "python/objects/descriptors.h"
#include "python/objects/value_access.h"
#include "python/vm/try.h"

namespace tw::numpy {

namespace {
// Item sizes of the numeric codes, for the conversion runs.
constexpr std::uint64_t kInfoWidths[14] = {1, 1, 2, 4, 8, 1, 2, 4, 8, 2, 4, 8, 8, 16};
}  // namespace

using py::ArrayData;
using py::fail;
using py::ValueCategory;

namespace {

constexpr std::uint8_t kNdArrayObjectKind = 5;

// Runs `copy` with the item width `w` as a compile-time constant when it is one of the common
// widths; false, with nothing run, for another width.
template <class Copy>
bool with_constant_width(std::uint64_t w, Copy&& copy) {
    switch (w) {
        case 1: copy(std::integral_constant<std::size_t, 1>{}); return true;
        case 2: copy(std::integral_constant<std::size_t, 2>{}); return true;
        case 4: copy(std::integral_constant<std::size_t, 4>{}); return true;
        case 8: copy(std::integral_constant<std::size_t, 8>{}); return true;
        case 16: copy(std::integral_constant<std::size_t, 16>{}); return true;
        default: return false;
    }
}

// Runs `f(rt, arrays)` while the runtime lends the storages of the arrays.
template <class F>
PyStatus with_array_data(NativeRuntime& rt, std::span<const Value> arrays, F& f) {
    // The lambda captures nothing, so it can be passed as a plain function pointer, and `f`
    // travels beside it as the void pointer. The runtime's callback must answer with a Value, so
    // success is reported as None and thrown away, while an error is handed on as a PyStatus.
    auto cb = [](NativeRuntime& r, std::span<const ArrayData> d, void* p) -> PyResult<Value> {
        PyStatus s = (*static_cast<F*>(p))(r, d);
        if (!s) return fail(std::move(s.error()));
        return Value::none();
    };
    auto r = rt.array_data(arrays, cb, &f);
    if (!r) return fail(std::move(r.error()));
    return {};
}

// The writing counterpart of with_array_data: it lends the storage of a single array for change.
// `f` gets a mutable ArrayStorage, and its error comes back the same way. What `f` wrote before it
// failed is not undone here.
template <class F>
PyStatus with_array_assign(NativeRuntime& rt, Value array, F& f) {
    auto cb = [](NativeRuntime& r, ArrayStorage& s, void* p) -> PyResult<Value> {
        PyStatus st = (*static_cast<F*>(p))(r, s);
        if (!st) return fail(std::move(st.error()));
        return Value::none();
    };
    auto r = rt.array_assign(array, cb, &f);
    if (!r) return fail(std::move(r.error()));
    return {};
}

// The memory charged for one element. Objects are charged 24 although their strides and offsets
// count 8 bytes per element, so this must not be used to compute positions in the storage.
std::uint64_t element_charge(DType d) { return d.is_object() ? 24 : d.itemsize(); }

// Offsets count bytes in both kinds of storage; a slot of an object array counts as 8. The test
// subtracts rather than adds, so a huge offset or width cannot wrap around: with 16 bytes, offset
// 12 and width 8, 8 is more than the 4 bytes left and it panics.
void check_offset(const ArrayStorage& s, std::uint64_t offset, std::uint64_t width) {
    const std::uint64_t len = s.holds_values() ? s.size() * 8 : s.size();
    if (offset > len || width > len - offset) panic("array offsets lie inside the storage");
}


// The code point of UTF-8 text (the runtime's strings are valid UTF-8) that starts at byte i;
// i moves past it.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp;
    std::size_t len;
    if (c < 0x80) cp = c, len = 1;
    else if ((c >> 5) == 6) cp = c & 0x1F, len = 2;
    else if ((c >> 4) == 14) cp = c & 0x0F, len = 3;
    else cp = c & 0x07, len = 4;
    // Each continuation byte adds its low six bits. For the bytes C3 A9 the lead gives 3 and the
    // next byte 0x29, so the result is (3 << 6) | 0x29 = 0xE9. The size test keeps the loop from
    // reading past the text when a sequence is cut short.
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

// Counts the bytes that are not UTF-8 continuation bytes, which is the number of code points. This
// is the unit of a str dtype's width, so the two-byte text C3 A9 needs a width of 1, not 2.
std::uint64_t char_count(std::string_view s) {
    std::uint64_t n = 0;
    for (char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

// Appends exactly `width` code points of 4 bytes each to `dest`. The resize fills them with zeros,
// which stay as padding behind a short text, and a longer text is cut off. "ab" at width 3 adds 12
// bytes, the last four of them zero; decode_ucs4 strips such padding again.
void write_str_element(std::string_view text, std::uint64_t width, std::string& dest) {
    const std::size_t start = dest.size();
    dest.resize(start + 4 * width);
    char* out = dest.data() + start;
    for (std::size_t i = 0; i < text.size() && width > 0; --width, out += 4) {
        const std::uint32_t c = next_code_point(text, i);
        std::memcpy(out, &c, 4);
    }
}

// ---- array references ----

PyArrayDtype heap_dtype(DType d) {
    // Objects get an item size of 8, the step that strides_for_axis_order uses for them and the
    // divisor that turns their byte offsets into indices of the Value vector.
    return PyArrayDtype{d.tag(), d.is_object() ? 8u : std::uint32_t(d.itemsize()), d.is_object()};
}

bool is_ndarray(NativeRuntime& rt, Value v) { return rt.native_object_kind(v) == kNdArrayObjectKind; }

namespace {

// The array `v`, whose view `view` is, as a reference holding a copy of that view.
NdArrayRef array_ref(const PyArrayView& view, Value v) { return NdArrayRef{view, array_dtype(view.dtype), v}; }

}  // namespace

PyResult<NdArrayRef> ndarray_from_value(NativeRuntime& rt, Value v) {
    // The view read where it lies: one look at the object tells that it is an array and gives it.
    const PyArrayView* view = rt.array_view_here(v);
    if (!view) return fail(PyError::type_error("expected numpy.ndarray"));
    return array_ref(*view, v);
}

// The product is not checked for overflow, so a shape from outside has to pass shape_checked_size
// first. An empty shape gives 1, since a 0-dimensional array holds one element, and a zero axis
// gives 0.
std::uint64_t shape_element_count(std::span<const std::uint64_t> shape) {
    std::uint64_t n = 1;
    for (std::uint64_t s : shape) n *= s;
    return n;
}

PyResult<std::uint64_t> shape_checked_size(std::span<const std::uint64_t> shape) {
    if (shape.size() > kMaxDims)
        return fail(PyError::value_error(
            fmt::format("maximum supported dimension for an ndarray is currently {}, found {}", kMaxDims, shape.size())));
    // This bounds the number of elements, not of bytes; the byte count is checked in
    // reserve_array_memory. Axes are multiplied from first to last, so (2^40, 2^40, 0) is refused
    // at its second axis although a zero follows.
    std::uint64_t n = 1;
    for (std::uint64_t s : shape)
        if (__builtin_mul_overflow(n, s, &n))
            return fail(PyError::value_error(
                "array is too big; `arr.size * arr.dtype.itemsize` is larger than the maximum possible size."));
    return n;
}

// Writes shapes without spaces and with the trailing comma of a one-element tuple: (2,3), (3,) and
// (). The broadcast errors join several of these with spaces, which stay readable because a shape
// contains none.
std::string shape_to_text(std::span<const std::uint64_t> shape) {
    std::string s = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ',';
        s += fmt::format("{}", shape[i]);
    }
    if (shape.size() == 1) s += ',';
    return s + ")";
}

// Charges the memory of `n` elements and answers with the bytes charged. Callers do this before
// they allocate, so a refusal by the runtime arrives while nothing has been built. A product
// beyond 64 bits becomes a MemoryError instead of a small wrapped charge.
PyResult<std::uint64_t> reserve_array_memory(NativeRuntime& rt, DType d, std::uint64_t n) {
    std::uint64_t bytes;
    if (__builtin_mul_overflow(n, element_charge(d), &bytes))
        return fail(PyError::exception("MemoryError", fmt::format("Unable to allocate array with {} elements", n)));
    TRY_DO(rt.charge_memory(bytes));
    return bytes;
}

// Up to 8 axes cost nothing extra. Beyond that the charge grows with the square of the axis count:
// 16 axes with weight 4 cost 16 * 16 * 4 / 4 = 256 units.
PyStatus charge_many_axes(NativeRuntime& rt, std::size_t ndim, std::size_t weight) {
    if (ndim <= 8) return {};
    return rt.charge_work(std::uint64_t(ndim) * ndim * weight / 4);
}

PyResult<ArrayStorage> storage_zeroed(NativeRuntime& rt, DType d, std::uint64_t n) {
    TRY_DO(reserve_array_memory(rt, d, n));
    // Filling is cheap, so it costs one unit per eight elements plus one: 1000 elements cost 126
    // units. The gathers below, which move elements one by one or in rows, charge a unit per
    // element instead.
    TRY_DO(rt.charge_work(n / 8 + 1));
    ArrayStorage s;
    if (d.is_object()) s.data = std::vector<Value>(n, Value::none());
    else s.data = zeroed_buffer(n * d.itemsize());
    return s;
}

// The contents of the returned bytes are not set, so the caller has to write each of them before
// anything reads the storage. Object arrays take the filling path instead, because their slots
// must hold proper Values from the start.
PyResult<ArrayStorage> storage_for_overwrite(NativeRuntime& rt, DType d, std::uint64_t n) {
    if (d.is_object()) return storage_zeroed(rt, d, n);
    TRY_DO(reserve_array_memory(rt, d, n));
    TRY_DO(rt.charge_work(n / 8 + 1));
    ArrayStorage s;
    s.data = overwrite_buffer(n * d.itemsize());
    return s;
}

// Gives the axes from the slowest to the fastest in memory. Three axes give {0, 1, 2} for C order
// and {2, 1, 0} for Fortran order, the form strides_for_axis_order expects.
std::vector<std::size_t> axis_order_for(bool fortran, std::size_t n) {
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = fortran ? n - 1 - i : i;
    return order;
}

// Works from the last axis in `order` to the first: the last gets the item size, and each one
// before it the size of everything inside. An int64 shape (2,3) gets strides {24, 8} with order
// {0, 1} and {8, 16} with order {1, 0}. A shape with a zero axis has no elements to reach and
// keeps strides of 0.
Strides strides_for_axis_order(DType d, std::span<const std::uint64_t> shape, std::span<const std::size_t> order) {
    Strides strides(shape.size(), 0);
    if (std::find(shape.begin(), shape.end(), 0) != shape.end()) return strides;
    std::int64_t running = d.is_object() ? 8 : std::int64_t(d.itemsize());
    for (std::size_t k = order.size(); k-- > 0;) {
        const std::size_t axis = order[k];
        if (axis >= shape.size()) panic("axis orders name axes of the shape");
        strides[axis] = running;
        running *= std::int64_t(shape[axis]);
    }
    return strides;
}

// The elements in `storage` must already lie in the memory order that `order` names, because just
// the strides are derived here and nothing is moved. `shape` is always given in the array's own
// axis order, whatever the memory order.
PyResult<NdArrayRef> ndarray_new_with_axis_order(NativeRuntime& rt, ArrayStorage storage, DType d, Shape shape,
                                                 std::span<const std::size_t> order) {
    Strides strides = strides_for_axis_order(d, shape, order);
    TRY_DO(shape_checked_size(shape));
    const PyArrayDtype hd = heap_dtype(d);
    TRY_ASSIGN(v, rt.new_array(std::move(storage), hd, shape, strides));
    // The view new_array gave the array, as ndarray_from_value would read it back.
    const DType read = array_dtype(hd);
    return NdArrayRef{
        PyArrayView{.shape = std::move(shape), .writeable = true, .strides = std::move(strides), .dtype = hd, .offset = 0},
        read, v};
}

PyResult<NdArrayRef> ndarray_new(NativeRuntime& rt, ArrayStorage storage, DType d, Shape shape) {
    // The C order of up to kMaxDims axes, kept once; more axes fail in shape_checked_size.
    static constexpr auto kCOrder = [] {
        std::array<std::size_t, kMaxDims> order{};
        for (std::size_t i = 0; i < kMaxDims; ++i) order[i] = i;
        return order;
    }();
    if (shape.size() > kMaxDims) {
        auto order = axis_order_for(false, shape.size());
        return ndarray_new_with_axis_order(rt, std::move(storage), d, std::move(shape), order);
    }
    const std::span<const std::size_t> order = std::span(kCOrder).first(shape.size());
    return ndarray_new_with_axis_order(rt, std::move(storage), d, std::move(shape), order);
}

// Makes an array over the storage of `base` with another shape, strides and start; no element is
// copied here. The view is writeable exactly when `base` is. Whether its offsets lie inside the
// storage is not tested here: the functions that later read or write through the view do that.
PyResult<NdArrayRef> ndarray_new_view(NativeRuntime& rt, const NdArrayRef& base, DType d, Shape shape, Strides strides,
                                      std::uint64_t offset) {
    TRY_DO(shape_checked_size(shape));
    // The view the array keeps is the one given: the copy here is what reading it back would give.
    PyArrayView view{.shape = std::move(shape), .writeable = base.view.writeable, .strides = std::move(strides),
                     .dtype = heap_dtype(d), .offset = offset};
    TRY_ASSIGN(v, rt.array_view(base.value, view));
    const DType read = array_dtype(view.dtype);
    return NdArrayRef{std::move(view), read, v};
}

// Whether the elements lie in one gapless block in C order. The stride of an axis of length 1 is
// never stepped, so it is ignored: item size 8, shape (2,1,3) and strides {24, 999, 8} count as
// contiguous. A view without elements counts as contiguous too, so callers must handle a size of 0
// themselves.
bool layout_is_contiguous(std::span<const std::uint64_t> shape, std::span<const std::int64_t> strides, std::uint64_t itemsize) {
    if (std::find(shape.begin(), shape.end(), 0) != shape.end()) return true;
    std::int64_t expected = std::int64_t(itemsize);
    for (std::size_t i = shape.size(); i-- > 0;) {
        if (shape[i] == 1) continue;
        if (strides[i] != expected) return false;
        expected *= std::int64_t(shape[i]);
    }
    return true;
}

// Fortran order is C order with the axes reversed, so both lists are turned round and given to the
// same test.
bool view_is_f_contiguous(const PyArrayView& v) {
    Shape s(v.shape.rbegin(), v.shape.rend());
    Strides t(v.strides.rbegin(), v.strides.rend());
    return layout_is_contiguous(s, t, v.dtype.itemsize);
}

StridedOffsets::StridedOffsets(std::span<const std::uint64_t> shape, std::span<const std::int64_t> strides, std::uint64_t start)
    : shape_(shape.begin(), shape.end()), strides_(strides.begin(), strides.end()), index_(shape.size(), 0),
      offset_(std::int64_t(start)), remaining_(shape_element_count(shape)) {
    // The last axis is copied into members of its own, so that stepping along it does not touch
    // the index list. A 0-dimensional view has no last axis and leaves these members at their
    // initial values; its single element is accounted for by remaining_, which is then 1.
    if (!shape_.empty()) {
        inner_stride_ = strides_.back();
        inner_count_ = shape_.back();
    }
}

// Moves on to the next row once the last axis is used up; the offset then stands one full row past
// the row's start. For shape (2,3) with strides {100, 8} it is 24, goes back to 0 and on to 100.
// An outer axis that is used up is rewound as well and the next one out advances. The view must
// have at least one axis, since the size minus one would wrap.
void StridedOffsets::carry() {
    offset_ -= inner_stride_ * std::int64_t(inner_count_);
    inner_index_ = 0;
    for (std::size_t d = shape_.size() - 1; d-- > 0;) {
        offset_ += strides_[d];
        if (++index_[d] < shape_[d]) break;
        offset_ -= strides_[d] * std::int64_t(shape_[d]);
        index_[d] = 0;
    }
}

// Lists the byte offset of each element in C order of the view's axes, whatever the signs or sizes
// of the strides. Element i of a packed gather of the same view therefore belongs to entry i,
// which ndarray_assign relies on for object arrays.
std::vector<std::uint64_t> view_element_offsets(const PyArrayView& v) {
    std::vector<std::uint64_t> out;
    out.reserve(shape_element_count(v.shape));
    StridedOffsets it(v);
    while (auto o = it.next()) out.push_back(*o);
    return out;
}

namespace {

// A view with its axes of length 1 dropped and neighbouring axes that step as one merged.
struct RowLayout {
    Shape shape;
    Strides strides;
};

// Two neighbouring axes become one when the outer stride equals the inner stride times the inner
// length. Shape (2,3,4) with strides {96, 32, 8} first merges to (6,4) with {32, 8}, then to (24)
// with {8}, so that one copy does the work of six rows. The order in which elements are visited
// does not change.
RowLayout coalesce(std::span<const std::uint64_t> shape, std::span<const std::int64_t> strides) {
    RowLayout r;
    for (std::size_t d = 0; d < shape.size(); ++d) {
        if (shape[d] == 1) continue;
        if (!r.shape.empty() && r.strides.back() == strides[d] * std::int64_t(shape[d])) {
            r.shape.back() *= shape[d];
            r.strides.back() = strides[d];
            continue;
        }
        r.shape.push_back(shape[d]);
        r.strides.push_back(strides[d]);
    }
    // When each axis has length 1, all of them were dropped. One axis of length 1 is put back, so
    // that callers can always read a last axis.
    if (r.shape.empty()) {
        r.shape.push_back(1);
        r.strides.push_back(0);
    }
    return r;
}

}  // namespace

void check_view_inside(std::uint64_t size, std::span<const std::uint64_t> shape, std::span<const std::int64_t> strides,
                       std::uint64_t start, std::uint64_t width) {
    if (shape_element_count(shape) == 0) return;
    // Computes the lowest and highest element start the view can reach: a negative stride lowers
    // one end and a positive stride raises the other. Length 3 with stride -8 and start 16 reaches
    // from 0 to 16, so width 8 needs 24 bytes. The sums are made in 128 bits, where one axis's
    // extent cannot overflow. Empty shapes have left already, since a length of 0 minus 1 would
    // wrap.
    __int128 lo = start, hi = start;
    for (std::size_t d = 0; d < shape.size(); ++d) {
        const __int128 extent = __int128(shape[d] - 1) * strides[d];
        (extent < 0 ? lo : hi) += extent;
    }
    if (lo < 0 || hi + width > __int128(size)) panic("array offsets lie inside the storage");
}

namespace {

template <std::size_t W, bool Gather>
void move_row(unsigned char* strided, std::int64_t stride, std::uint64_t n, unsigned char* packed) {
    // `Gather` copies from the strided side to the packed side and the other form copies back.
    // Elements go through memcpy because neither side needs to be aligned for its type. In the
    // scatter form a stride of 0 is not special: the elements land on the same place one after
    // another and the last one stays.
    if (Gather && stride == 0) {
        // One element repeated (a broadcast axis): its bytes written n times.
        unsigned char one[W];
        std::memcpy(one, strided, W);
        for (std::uint64_t i = 0; i < n; ++i) std::memcpy(packed + i * W, one, W);
        return;
    }
    for (std::uint64_t i = 0; i < n; ++i, strided += stride, packed += W) {
        if constexpr (Gather) std::memcpy(packed, strided, W);
        else std::memcpy(strided, packed, W);
    }
}

template <bool Gather>
void move_row_any(unsigned char* strided, std::int64_t stride, std::uint64_t n, std::uint64_t w, unsigned char* packed) {
    // A row without gaps goes over in a single copy. Otherwise the common widths get a loop with a
    // constant size, and the remaining widths, such as those of str elements, use a size known
    // only at run time.
    if (stride == std::int64_t(w)) {
        if (Gather) std::memcpy(packed, strided, n * w);
        else std::memcpy(strided, packed, n * w);
        return;
    }
    switch (w) {
        case 1: return move_row<1, Gather>(strided, stride, n, packed);
        case 2: return move_row<2, Gather>(strided, stride, n, packed);
        case 4: return move_row<4, Gather>(strided, stride, n, packed);
        case 8: return move_row<8, Gather>(strided, stride, n, packed);
        case 16: return move_row<16, Gather>(strided, stride, n, packed);
        default:
            for (std::uint64_t i = 0; i < n; ++i, strided += stride, packed += w) {
                if (Gather) std::memcpy(packed, strided, w);
                else std::memcpy(strided, packed, w);
            }
    }
}

// A 2-D gather whose rows step further than its columns (a transposed matrix): sixteen rows at
// a time, so that each column's reads are close together in memory.
template <std::size_t W>
void gather_across_rows(const unsigned char* first, std::int64_t row_stride, std::int64_t step, std::uint64_t rows,
                        std::uint64_t n, unsigned char* packed) {
    constexpr std::uint64_t kBlock = 16;
    for (std::uint64_t r0 = 0; r0 < rows; r0 += kBlock) {
        const std::uint64_t rb = std::min(kBlock, rows - r0);
        const unsigned char* row = first + std::int64_t(r0) * row_stride;
        unsigned char* out = packed + r0 * n * W;
        // Walks column by column inside the block while the packed side is filled row by row:
        // element (q, c) of the block goes to place q * n + c. `rb` is the number of rows left in
        // the last block, so 20 rows are handled as 16 and then 4.
        for (std::uint64_t c = 0; c < n; ++c, row += step)
            for (std::uint64_t q = 0; q < rb; ++q) std::memcpy(out + (q * n + c) * W, row + std::int64_t(q) * row_stride, W);
    }
}

#if defined(__x86_64__)
// The same gather for 8-byte elements whose rows are adjacent in memory (a transposed C-ordered
// matrix): 4 x 4 blocks turned in registers, four reads and four writes of 32 bytes each, in
// row blocks as above; the edges go element by element.
__attribute__((target("avx"))) void gather_across_rows_avx(const unsigned char* first, std::int64_t step, std::uint64_t rows,
                                                           std::uint64_t n, unsigned char* packed) {
    constexpr std::uint64_t kBlock = 16;
    // Columns are taken four at a time up to n4, and rows up to rb4. With n = 10 the blocks cover
    // columns 0 to 7, and the loop after them takes columns 8 and 9. The doubles merely carry 8
    // bytes; no arithmetic is done on them, so integers pass through unchanged.
    const std::uint64_t n4 = n / 4 * 4;
    for (std::uint64_t r0 = 0; r0 < rows; r0 += kBlock) {
        const std::uint64_t rb = std::min(kBlock, rows - r0), rb4 = rb / 4 * 4;
        const unsigned char* block = first + std::int64_t(r0) * 8;
        unsigned char* out = packed + r0 * n * 8;
        for (std::uint64_t c = 0; c < n4; c += 4) {
            const unsigned char* col = block + std::int64_t(c) * step;
            for (std::uint64_t q = 0; q < rb4; q += 4) {
                // v[j] holds rows q..q+3 of column c+j.
                __m256d v[4];
                for (std::size_t j = 0; j < 4; ++j)
                    v[j] = _mm256_loadu_pd(reinterpret_cast<const double*>(col + std::int64_t(j) * step + std::int64_t(q) * 8));
                // Turns four columns into four rows. The unpacks pair columns within each half: t0
                // holds rows q and q+2 of the first two columns, and t2 the same rows of the other
                // two. The permutes then join halves, so that t0 and t2 give row q from their low
                // halves and row q+2 from their high ones, while t1 and t3 give rows q+1 and q+3.
                const __m256d t0 = _mm256_unpacklo_pd(v[0], v[1]), t1 = _mm256_unpackhi_pd(v[0], v[1]);
                const __m256d t2 = _mm256_unpacklo_pd(v[2], v[3]), t3 = _mm256_unpackhi_pd(v[2], v[3]);
                const __m256d o[4] = {_mm256_permute2f128_pd(t0, t2, 0x20), _mm256_permute2f128_pd(t1, t3, 0x20),
                                      _mm256_permute2f128_pd(t0, t2, 0x31), _mm256_permute2f128_pd(t1, t3, 0x31)};
                for (std::size_t i = 0; i < 4; ++i)
                    _mm256_storeu_pd(reinterpret_cast<double*>(out + ((q + i) * n + c) * 8), o[i]);
            }
            // The rows of the block that do not fill a group of four: with rb = 6, rb4 is 4 and
            // rows 4 and 5 are copied here for the current four columns.
            for (std::uint64_t q = rb4; q < rb; ++q)
                for (std::uint64_t j = 0; j < 4; ++j)
                    std::memcpy(out + (q * n + c + j) * 8, col + std::int64_t(j) * step + std::int64_t(q) * 8, 8);
        }
        for (std::uint64_t c = n4; c < n; ++c)
            for (std::uint64_t q = 0; q < rb; ++q)
                std::memcpy(out + (q * n + c) * 8, block + std::int64_t(c) * step + std::int64_t(q) * 8, 8);
    }
}
#endif

// Answers false, with nothing written, for widths it has no loop for, and the caller then copies
// row by row. The register version needs 8-byte elements and rows exactly 8 bytes apart, because
// one load reads four neighbouring rows of a column. The processor is asked once and the answer
// kept.
bool gather_transposed(const unsigned char* first, std::int64_t row_stride, std::int64_t step, std::uint64_t rows,
                       std::uint64_t n, std::uint64_t w, unsigned char* packed) {
#if defined(__x86_64__)
    static const bool avx = __builtin_cpu_supports("avx");
    if (avx && w == 8 && row_stride == 8) {
        gather_across_rows_avx(first, step, rows, n, packed);
        return true;
    }
#endif
    switch (w) {
        case 4: gather_across_rows<4>(first, row_stride, step, rows, n, packed); return true;
        case 8: gather_across_rows<8>(first, row_stride, step, rows, n, packed); return true;
        case 16: gather_across_rows<16>(first, row_stride, step, rows, n, packed); return true;
        default: return false;
    }
}

// Many short contiguous rows of B bytes each, copied inline in place of a library call per row.
template <std::size_t B, bool Gather>
void move_rows(unsigned char* first, std::int64_t row_stride, std::uint64_t rows, unsigned char* packed) {
    for (std::uint64_t q = 0; q < rows; ++q, first += row_stride, packed += B) {
        if constexpr (Gather) std::memcpy(packed, first, B);
        else std::memcpy(first, packed, B);
    }
}

template <bool Gather>
void strided_move(unsigned char* base, std::uint64_t size, std::span<const std::uint64_t> shape,
                  std::span<const std::int64_t> strides, std::uint64_t start, std::uint64_t width, unsigned char* packed) {
    // The shared body of gather and scatter. `packed` is read or written in C order of `shape`
    // without gaps. The whole view is checked against the storage once, so none of the copying
    // loops below checks again; a view without elements returns first and may have any offset.
    // After coalescing, the last axis is the row and the axes before it count the rows.
    if (shape_element_count(shape) == 0) return;
    check_view_inside(size, shape, strides, start, width);
    const RowLayout r = coalesce(shape, strides);
    const std::size_t nd = r.shape.size();
    const std::uint64_t n = r.shape.back();
    const std::int64_t step = r.strides.back();
    std::uint64_t rows = 1;
    for (std::size_t d = 0; d + 1 < nd; ++d) rows *= r.shape[d];
    // When neighbouring elements of a row lie further apart than neighbouring rows, reading row by
    // row would jump through memory. For a transposed (1000,1000) matrix of 8-byte elements the
    // step is 8000 and the row stride 8, so the blocked form is tried first. Absolute values are
    // compared because either stride may be negative.
    if constexpr (Gather) {
        if (nd == 2 && rows > 1 && n > 1 && std::abs(step) > std::abs(r.strides[0]) &&
            gather_transposed(base + start, r.strides[0], step, rows, n, width, packed))
            return;
    }
    // Two axes with gapless rows of a common byte length: the constant length lets each row be
    // copied inline. Four 8-byte elements make a row of 32 bytes. Other lengths fall through to
    // the general loop, which gives the same result.
    if (nd == 2 && step == std::int64_t(width)) {
        switch (n * width) {
            case 32: return move_rows<32, Gather>(base + start, r.strides[0], rows, packed);
            case 64: return move_rows<64, Gather>(base + start, r.strides[0], rows, packed);
            case 128: return move_rows<128, Gather>(base + start, r.strides[0], rows, packed);
            case 256: return move_rows<256, Gather>(base + start, r.strides[0], rows, packed);
            case 512: return move_rows<512, Gather>(base + start, r.strides[0], rows, packed);
            default: break;
        }
    }
    std::vector<std::uint64_t> index(nd, 0);
    std::int64_t offset = std::int64_t(start);
    for (std::uint64_t row = 0; row < rows; ++row) {
        move_row_any<Gather>(base + offset, step, n, width, packed);
        packed += n * width;
        // Steps the axes outside the row like an odometer: the innermost of them advances, and
        // when it is used up it is rewound and the next one out advances. With a single axis the
        // loop does not run, as there is just one row.
        for (std::size_t d = nd - 1; d-- > 0;) {
            offset += r.strides[d];
            if (++index[d] < r.shape[d]) break;
            offset -= r.strides[d] * std::int64_t(r.shape[d]);
            index[d] = 0;
        }
    }
}

}  // namespace

void strided_gather(const unsigned char* base, std::uint64_t size, std::span<const std::uint64_t> shape,
                    std::span<const std::int64_t> strides, std::uint64_t start, std::uint64_t width, unsigned char* packed) {
    // The const is cast away because both directions share one body. With the gather form the
    // strided side is only read, and with the scatter form below the packed side is only read.
    strided_move<true>(const_cast<unsigned char*>(base), size, shape, strides, start, width, packed);
}

void strided_scatter(unsigned char* base, std::uint64_t size, std::span<const std::uint64_t> shape,
                     std::span<const std::int64_t> strides, std::uint64_t start, std::uint64_t width,
                     const unsigned char* packed) {
    strided_move<false>(base, size, shape, strides, start, width, const_cast<unsigned char*>(packed));
}

// Copies one element out of the storage, so that the answer stays valid after the loan ends.
// `offset` is a byte offset as the view's strides give it, also for objects, where it is divided
// by 8. Object elements come back as the Value itself, str elements as decoded text and numeric
// ones as raw bytes.
PyResult<Element> ndarray_read_element(NativeRuntime& rt, const NdArrayRef& a, std::uint64_t offset) {
    Element e;
    // Set by the callback. Without it, a runtime that succeeded but never ran the callback would
    // leave an unfilled element to be returned as if it had been read.
    bool ran = false;
    auto f = [&](NativeRuntime&, std::span<const ArrayData> d) -> PyStatus {
        const ArrayStorage& s = *d[0].storage;
        ran = true;
        if (s.holds_values()) {
            check_offset(s, offset, 8);
            e.kind = Element::Object;
            e.object = std::get<1>(s.data)[offset / 8];
            return {};
        }
        const std::string& b = std::get<0>(s.data);
        const std::uint64_t w = a.dtype.itemsize();
        check_offset(s, offset, w);
        const auto* p = reinterpret_cast<const unsigned char*>(b.data()) + offset;
        if (a.dtype.is_str()) {
            e.kind = Element::Str;
            e.text = decode_ucs4(p, a.dtype.width);
        } else {
            e.kind = Element::Numeric;
            std::memcpy(e.bytes, p, w);
        }
        return {};
    };
    const Value arrays[] = {a.value};
    TRY_DO(with_array_data(rt, arrays, f));
    if (!ran) panic("read callback ran");
    return e;
}

namespace {

// Appends the elements at a view's odometer offsets to `dest`.
void append_view(const PyArrayView& v, DType d, const ArrayStorage& src, ArrayStorage& dest) {
    // Appends in C order of the view and leaves what `dest` already holds in place;
    // array_from_object_with_dtype calls it once per array to stack them. Both sides must hold the
    // same kind of element, since bytes and Values cannot be mixed. Charging is left to the
    // callers.
    if (src.holds_values() != dest.holds_values())
        panic("internal error: entered unreachable code: gather copies between storages of one element kind");
    if (src.holds_values()) {
        StridedOffsets it(v);
        auto& out = std::get<1>(dest.data);
        const auto& in = std::get<1>(src.data);
        while (auto o = it.next()) {
            check_offset(src, *o, 8);
            out.push_back(in[*o / 8]);
        }
        return;
    }
    auto& out = std::get<0>(dest.data);
    const std::string& in = std::get<0>(src.data);
    const std::uint64_t w = d.itemsize();
    // A gapless view is one block and needs a single range check and a single copy. For an empty
    // `out` a new buffer replaces the string, which spares zeroing it first, and otherwise the
    // block is appended.
    if (layout_is_contiguous(v.shape, v.strides, w)) {
        const std::uint64_t n = shape_element_count(v.shape) * w;
        if (n == 0) return;
        check_offset(src, v.offset, n);
        if (out.empty()) {
            out = overwrite_buffer(n);
            std::memcpy(out.data(), in.data() + v.offset, n);
        } else {
            out.append(in, v.offset, n);
        }
        return;
    }
    const std::size_t start = out.size();
    // Every byte is written by the gather: a first part needs no zeroing.
    if (start == 0) out = overwrite_buffer(shape_element_count(v.shape) * w);
    else out.resize(start + shape_element_count(v.shape) * w);
    strided_gather(reinterpret_cast<const unsigned char*>(in.data()), in.size(), v.shape, v.strides, v.offset, w,
                   reinterpret_cast<unsigned char*>(out.data() + start));
}

ArrayStorage empty_storage(DType d) {
    ArrayStorage s;
    if (d.is_object()) s.data = std::vector<Value>();
    else s.data = std::string();
    return s;
}

}  // namespace

// Makes the same charges as a gather of `a` without doing one. ndarray_gather_elements calls it
// before it copies, so both always cost the same.
PyStatus charge_gather(NativeRuntime& rt, const NdArrayRef& a) {
    const std::uint64_t n = shape_element_count(a.view.shape);
    TRY_DO(reserve_array_memory(rt, a.dtype, n));
    TRY_DO(rt.charge_work(n + 1));
    return {};
}

// The result is packed in C order of the view, whatever the strides of `a`. It is a copy, so later
// writes to the array do not show in it.
PyResult<ArrayStorage> ndarray_gather_elements(NativeRuntime& rt, const NdArrayRef& a) {
    TRY_DO(charge_gather(rt, a));
    ArrayStorage out = empty_storage(a.dtype);
    auto f = [&](NativeRuntime&, std::span<const ArrayData> d) -> PyStatus {
        append_view(a.view, a.dtype, *d[0].storage, out);
        return {};
    };
    const Value arrays[] = {a.value};
    TRY_DO(with_array_data(rt, arrays, f));
    return out;
}

// Takes the elements at the given byte offsets, in that order; repeated offsets give repeated
// elements. `shape` must hold as many elements as there are offsets, as the storage is built from
// the offsets and the shape is simply put on it.
PyResult<NdArrayRef> ndarray_gather_offsets(NativeRuntime& rt, const NdArrayRef& a, std::span<const std::uint64_t> offsets,
                                            Shape shape) {
    const std::uint64_t n = offsets.size();
    TRY_DO(reserve_array_memory(rt, a.dtype, n));
    TRY_DO(rt.charge_work(n + 1));
    ArrayStorage out = empty_storage(a.dtype);
    const std::uint64_t w = a.dtype.itemsize();
    auto f = [&](NativeRuntime&, std::span<const ArrayData> d) -> PyStatus {
        const ArrayStorage& src = *d[0].storage;
        if (src.holds_values()) {
            for (std::uint64_t o : offsets) {
                check_offset(src, o, 8);
                std::get<1>(out.data).push_back(std::get<1>(src.data)[o / 8]);
            }
            return {};
        }
        std::string& bytes = std::get<0>(out.data);
        const std::uint64_t out_bytes = n * w;
        bytes = overwrite_buffer(out_bytes);
        const char* in = std::get<0>(src.data).data();
        const std::uint64_t len = std::get<0>(src.data).size();
        // All the offsets are tested before the first copy, so the copying loops can run without a
        // test for each element. The subtraction keeps a large offset from wrapping around.
        for (std::uint64_t i = 0; i < n; ++i)
            if (offsets[i] > len || w > len - offsets[i]) panic("array offsets lie inside the storage");
        char* o = bytes.data();
        auto copy = [&]<std::size_t W>(std::integral_constant<std::size_t, W>) {
            // The reads are scattered: each is asked for a few elements ahead.
            constexpr std::uint64_t kAhead = 16;
            const std::uint64_t count = n;
            const std::uint64_t* at = offsets.data();
            std::uint64_t i = 0;
            // The loop with the look-ahead stops 16 elements before the end, because reading at[i
            // + kAhead] beyond that would leave the offset list. The second loop copies the rest.
            for (; i + kAhead < count; ++i) {
                __builtin_prefetch(in + at[i + kAhead]);
                std::memcpy(o + i * W, in + at[i], W);
            }
            for (; i < count; ++i) std::memcpy(o + i * W, in + at[i], W);
        };
        if (!with_constant_width(w, copy))
            for (std::uint64_t i = 0; i < n; ++i) std::memcpy(o + i * w, in + offsets[i], w);
        return {};
    };
    const Value arrays[] = {a.value};
    TRY_DO(with_array_data(rt, arrays, f));
    return ndarray_new(rt, std::move(out), a.dtype, std::move(shape));
}

namespace {

// Whether any of the n int64 values at p lies outside [-length, length).
inline bool any_index_out_of_range_body(const unsigned char* p, std::uint64_t n, std::uint64_t length) {
    // A negative index counts from the end, and the unsigned comparison tests both ends at once.
    // With length 5, -5 becomes 0 and passes, while -6 becomes -1, which as an unsigned number is
    // far above 5. Results are collected without an early exit, which keeps the loop free of
    // branches. With length 0 any index is bad.
    const std::int64_t L = std::int64_t(length);
    std::uint64_t bad = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::int64_t v = element_read<std::int64_t>(p + i * 8);
        bad |= std::uint64_t(std::uint64_t(v < 0 ? v + L : v) >= length);
    }
    return bad != 0;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) bool any_index_out_of_range_avx2(const unsigned char* p, std::uint64_t n, std::uint64_t length) {
    // The same inline body, built here for avx2, so the compiler may use wider registers for it.
    // The answer does not depend on which of the two forms runs.
    return any_index_out_of_range_body(p, n, length);
}
#endif

bool any_index_out_of_range(const unsigned char* p, std::uint64_t n, std::uint64_t length) {
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return any_index_out_of_range_avx2(p, n, length);
#endif
    return any_index_out_of_range_body(p, n, length);
}

}  // namespace

// Gives the first index that does not fit an axis of `length` elements, in its original form (a
// negative one stays negative), or nothing when all fit. `k` must hold int64 elements in one
// gapless C-ordered block, because the data is read as n * 8 bytes from the view's offset without
// looking at the strides.
PyResult<std::optional<std::int64_t>> first_index_out_of_range(NativeRuntime& rt, const NdArrayRef& k, std::uint64_t length) {
    const std::uint64_t n = shape_element_count(k.view.shape);
    std::optional<std::int64_t> bad;
    auto f = [&](NativeRuntime&, std::span<const ArrayData> d) -> PyStatus {
        const ArrayStorage& src = *d[0].storage;
        if (src.holds_values()) return fail(PyError::runtime_error("numeric array has object storage"));
        if (n == 0) return {};
        check_offset(src, k.view.offset, n * 8);
        const unsigned char* p = reinterpret_cast<const unsigned char*>(std::get<0>(src.data).data()) + k.view.offset;
        const std::int64_t L = std::int64_t(length);
        // One pass without branches over blocks; the block with a bad index is walked again.
        constexpr std::uint64_t kBlock = 4096;
        for (std::uint64_t start = 0; start < n && !bad; start += kBlock) {
            const std::uint64_t end = std::min(n, start + kBlock);
            if (!any_index_out_of_range(p + start * 8, end - start, length)) continue;
            for (std::uint64_t i = start; i < end; ++i) {
                const std::int64_t v = element_read<std::int64_t>(p + i * 8);
                if (std::uint64_t(v < 0 ? v + L : v) >= length) {
                    bad = v;
                    break;
                }
            }
        }
        return {};
    };
    const Value arrays[] = {k.value};
    TRY_DO(with_array_data(rt, arrays, f));
    return bad;
}

// Takes the elements of a 1-dimensional `a` at the positions in `k` and gives the result the shape
// of `k`. `k` must be a gapless block of int64, and its indices must already be known to fit, as
// first_index_out_of_range finds out: they are not tested one by one here. Only the first axis of
// `a` is used.
PyResult<NdArrayRef> ndarray_gather_indices(NativeRuntime& rt, const NdArrayRef& a, const NdArrayRef& k) {
    const std::uint64_t n = shape_element_count(k.view.shape);
    TRY_DO(reserve_array_memory(rt, a.dtype, n));
    TRY_DO(rt.charge_work(n + 1));
    ArrayStorage out = empty_storage(a.dtype);
    const std::uint64_t w = a.dtype.itemsize();
    auto f = [&](NativeRuntime&, std::span<const ArrayData> d) -> PyStatus {
        const ArrayStorage& src = *d[0].storage;
        const ArrayStorage& ks = *d[1].storage;
        if (src.holds_values() || ks.holds_values()) return fail(PyError::runtime_error("numeric array has object storage"));
        std::string& bytes = std::get<0>(out.data);
        bytes = overwrite_buffer(n * w);
        if (n == 0) return {};
        check_offset(ks, k.view.offset, n * 8);
        const auto* at = reinterpret_cast<const unsigned char*>(std::get<0>(ks.data).data()) + k.view.offset;
        const char* in = std::get<0>(src.data).data();
        const std::int64_t L = std::int64_t(a.view.shape[0]), stride = a.view.strides[0], base = std::int64_t(a.view.offset);
        // The first and last elements bound every offset the indices reach.
        if (L > 0) {
            // The offsets change evenly with the index, so if elements 0 and L - 1 lie inside the
            // storage, those between them do too. This also holds for a negative stride, where the
            // last element has the lowest offset; that offset is tested for being negative before
            // it is made unsigned.
            check_offset(src, std::uint64_t(base), w);
            const std::int64_t last = base + (L - 1) * stride;
            if (last < 0) panic("array offsets lie inside the storage");
            check_offset(src, std::uint64_t(last), w);
        }
        char* o = bytes.data();
        // A negative index has the length added first. With length 5, stride 8 and base 16, index
        // -1 becomes 4 and gives byte 16 + 32 = 48.
        auto offset_of = [&](std::uint64_t i) {
            const std::int64_t v = element_read<std::int64_t>(at + i * 8);
            return base + (v < 0 ? v + L : v) * stride;
        };
        auto copy = [&]<std::size_t W>(std::integral_constant<std::size_t, W>) {
            // The reads are scattered: each is asked for a few elements ahead.
            constexpr std::uint64_t kAhead = 16;
            std::uint64_t i = 0;
            for (; i + kAhead < n; ++i) {
                __builtin_prefetch(in + offset_of(i + kAhead));
                std::memcpy(o + i * W, in + offset_of(i), W);
            }
            for (; i < n; ++i) std::memcpy(o + i * W, in + offset_of(i), W);
        };
        if (!with_constant_width(w, copy))
            for (std::uint64_t i = 0; i < n; ++i) std::memcpy(o + i * w, in + offset_of(i), w);
        return {};
    };
    const Value arrays[] = {a.value, k.value};
    TRY_DO(with_array_data(rt, arrays, f));
    return ndarray_new(rt, std::move(out), a.dtype, k.view.shape);
}

PyResult<std::vector<std::int64_t>> ndarray_to_vec_i64(NativeRuntime& rt, const NdArrayRef& a) {
    const std::uint64_t n = shape_element_count(a.view.shape);
    std::uint64_t bytes;
    // A byte count beyond 64 bits is charged as the largest possible amount rather than as a small
    // wrapped one. The charge comes before the reserve below, so a refused request allocates
    // nothing.
    if (__builtin_mul_overflow(n, std::uint64_t(8), &bytes)) bytes = UINT64_MAX;
    TRY_DO(rt.charge_memory(bytes));
    TRY_DO(rt.charge_work(n + 1));
    std::vector<std::int64_t> out;
    out.reserve(n);
    auto f = [&](NativeRuntime&, std::span<const ArrayData> d) -> PyStatus {
        const ArrayStorage& src = *d[0].storage;
        if (src.holds_values()) return fail(PyError::runtime_error("numeric array has object storage"));
        const std::string& bytes = std::get<0>(src.data);
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
        const std::uint64_t w = a.dtype.itemsize();
        // The advice is given for the reserved memory while it is still unwritten. The later
        // resize or assign stays within the reserved capacity, so the block does not move
        // afterwards.
        advise_huge_pages(reinterpret_cast<char*>(out.data()), n * 8);
        if (a.dtype.code == DTypeCode::Int64) {
            // Already 64-bit: one aligned C-ordered block is copied as it is (without first
            // zeroing the result), anything else gathered straight into the result.
            if (n > 0 && layout_is_contiguous(a.view.shape, a.view.strides, w)) {
                if (a.view.offset > bytes.size() || n * w > bytes.size() - a.view.offset)
                    panic("array offsets lie inside the storage");
                const unsigned char* first = p + a.view.offset;
                // Reading through an int64 pointer needs an aligned address, which a view's byte
                // offset does not promise. An unaligned block goes on to strided_gather, which
                // copies bytes and gives the same values.
                if (reinterpret_cast<std::uintptr_t>(first) % alignof(std::int64_t) == 0) {
                    const auto* v = reinterpret_cast<const std::int64_t*>(first);
                    out.assign(v, v + n);
                    return {};
                }
            }
            out.resize(n);
            strided_gather(p, bytes.size(), a.view.shape, a.view.strides, a.view.offset, w,
                           reinterpret_cast<unsigned char*>(out.data()));
            return {};
        }
        std::string packed = overwrite_buffer(n * w);
        auto* q = reinterpret_cast<unsigned char*>(packed.data());
        strided_gather(p, bytes.size(), a.view.shape, a.view.strides, a.view.offset, w, q);
        out.resize(n);
        auto widen = [&]<class T>(T*) {
            // `q` holds packed elements, so they lie sizeof(T) apart. Signed types keep their
            // sign. An unsigned 64-bit value above the signed range wraps, so 2^63 becomes the
            // smallest int64.
            for (std::uint64_t i = 0; i < n; ++i) out[i] = std::int64_t(element_read<T>(q + i * sizeof(T)));
        };
        switch (a.dtype.code) {
            case DTypeCode::Int8: widen((std::int8_t*)nullptr); break;
            case DTypeCode::Int16: widen((std::int16_t*)nullptr); break;
            case DTypeCode::Int32: widen((std::int32_t*)nullptr); break;
            case DTypeCode::Int64: widen((std::int64_t*)nullptr); break;
            case DTypeCode::UInt8: widen((std::uint8_t*)nullptr); break;
            case DTypeCode::UInt16: widen((std::uint16_t*)nullptr); break;
            case DTypeCode::UInt32: widen((std::uint32_t*)nullptr); break;
            case DTypeCode::UInt64: widen((std::uint64_t*)nullptr); break;
            // The codes without a case of their own, among them bool and the floats, go through
            // NumericScalar, whose to_i64 decides how they become integers.
            default:
                for (std::uint64_t i = 0; i < n; ++i) out[i] = element_bytes_to_scalar(a.dtype.code, q + i * w).to_i64();
        }
        return {};
    };
    const Value arrays[] = {a.value};
    TRY_DO(with_array_data(rt, arrays, f));
    return out;
}

// Walks the view in C order alongside the mask and keeps the offsets whose mask byte is exactly 1.
// Elements beyond the end of a short mask are left out, and surplus mask bytes are ignored.
std::vector<std::uint64_t> masked_offsets(const PyArrayView& v, std::span<const std::uint8_t> mask) {
    std::vector<std::uint64_t> out;
    StridedOffsets it(v);
    std::size_t i = 0;
    while (auto o = it.next()) {
        if (i < mask.size() && mask[i] == 1) out.push_back(*o);
        ++i;
    }
    return out;
}

// Writes element i of the packed `source` to byte offset offsets[i]. When an offset appears twice,
// the later element stays. `source` must have the dtype of `a` and at least as many elements as
// there are offsets; its length is not checked here.
PyStatus ndarray_store_elements(NativeRuntime& rt, const NdArrayRef& a, std::span<const std::uint64_t> offsets,
                                const ArrayStorage& source) {
    TRY_DO(rt.charge_work(offsets.size() + 1));
    const std::uint64_t w = a.dtype.is_object() ? 8 : a.dtype.itemsize();
    auto f = [&](NativeRuntime&, ArrayStorage& dest) -> PyStatus {
        if (dest.holds_values() != source.holds_values())
            panic("internal error: entered unreachable code: scatter copies between storages of one element kind");
        if (dest.holds_values()) {
            for (std::size_t i = 0; i < offsets.size(); ++i) {
                check_offset(dest, offsets[i], w);
                std::get<1>(dest.data)[offsets[i] / 8] = std::get<1>(source.data)[i];
            }
            return {};
        }
        char* out = std::get<0>(dest.data).data();
        const char* in = std::get<0>(source.data).data();
        const std::uint64_t len = std::get<0>(dest.data).size();
        // For byte storage, all offsets are tested before anything is written, so a panic here
        // leaves the array as it was. The object branch above tests each offset just before its
        // own store.
        for (std::size_t i = 0; i < offsets.size(); ++i)
            if (offsets[i] > len || w > len - offsets[i]) panic("array offsets lie inside the storage");
        switch (w) {
            case 1: for (std::size_t i = 0; i < offsets.size(); ++i) std::memcpy(out + offsets[i], in + i, 1); break;
            case 2: for (std::size_t i = 0; i < offsets.size(); ++i) std::memcpy(out + offsets[i], in + i * 2, 2); break;
            case 4: for (std::size_t i = 0; i < offsets.size(); ++i) std::memcpy(out + offsets[i], in + i * 4, 4); break;
            case 8: for (std::size_t i = 0; i < offsets.size(); ++i) std::memcpy(out + offsets[i], in + i * 8, 8); break;
            default: for (std::size_t i = 0; i < offsets.size(); ++i) std::memcpy(out + offsets[i], in + i * w, w);
        }
        return {};
    };
    return with_array_assign(rt, a.value, f);
}

// ---- broadcasting and assignment ----

PyResult<Shape> broadcast_shapes(std::span<const Shape> shapes) {
    std::size_t nd = 0;
    for (const Shape& s : shapes) nd = std::max(nd, s.size());
    // Shapes are lined up at their last axes, and missing leading axes count as 1. (3,1) and (4)
    // give (3,4): the 4 meets the 1 and replaces it. No shapes at all give an empty shape.
    Shape r(nd, 1);
    for (const Shape& s : shapes) {
        for (std::size_t i = 0; i < s.size(); ++i) {
            const std::uint64_t d = s[i];
            std::uint64_t& cur = r[nd - s.size() + i];
            // A 1 takes any other length, including 0, so (1) with (0) gives (0). Two different
            // lengths that are both not 1 fail, and the message lists all the shapes rather than
            // the two that clash.
            if (cur == 1) cur = d;
            else if (d != 1 && d != cur) {
                std::string texts;
                for (const Shape& t : shapes) texts += (texts.empty() ? "" : " ") + shape_to_text(t);
                return fail(PyError::value_error(fmt::format("operands could not be broadcast together with shapes {}", texts)));
            }
        }
    }
    return r;
}

PyResult<Strides> broadcast_strides_to(std::span<const std::uint64_t> shape, std::span<const std::int64_t> strides,
                                       std::span<const std::uint64_t> target) {
    auto error = [&] {
        return fail(PyError::value_error(fmt::format("could not broadcast input array from shape {} into shape {}",
                                                     shape_to_text(shape), shape_to_text(target))));
    };
    const std::size_t n = shape.size(), m = target.size();
    if (m < n) return error();
    // An axis the source lacks keeps a stride of 0, which repeats its elements along the target.
    // Shape (3) with stride 8 broadcast to (2,3) gets strides {0, 8}, so both rows read the same
    // three elements. Axes of length 1 also get 0, whatever stride they had.
    Strides out(m, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t s = shape[i], t = target[i + m - n];
        if (s == t) out[i + m - n] = s == 1 ? 0 : strides[i];
        else if (s == 1) out[i + m - n] = 0;
        else return error();
    }
    return out;
}

PyResult<ArrayStorage> broadcast_elements_to(NativeRuntime& rt, const NdArrayRef& src0, DType d, const Shape& target) {
    NdArrayRef src = src0;
    // The cast happens before the broadcast, so a source with few elements is converted once per
    // element and not once per repetition.
    if (!(src.dtype == d)) {
        TRY_ASSIGN(c, ndarray_cast(rt, src0, d));
        src = std::move(c);
    }
    Shape shape = src.view.shape;
    Strides strides = src.view.strides;
    // Assignment lets a source have more axes than the target as long as the extra leading ones
    // have length 1: shape (1,3) goes into (3). An extra axis of another length stays, and
    // broadcast_strides_to then refuses it.
    while (shape.size() > target.size() && shape.front() == 1) {
        shape.erase(shape.begin());
        strides.erase(strides.begin());
    }
    TRY_ASSIGN(bs, broadcast_strides_to(shape, strides, target));
    TRY_ASSIGN(n, shape_checked_size(target));
    TRY_DO(reserve_array_memory(rt, d, n));
    TRY_DO(rt.charge_work(n + 1));
    ArrayStorage out = empty_storage(d);
    // This view exists just for append_view and is never made into an array. It lays the target
    // shape over the source's own storage, with strides of 0 where elements repeat.
    PyArrayView v{.shape = target, .writeable = true, .strides = bs, .dtype = src.view.dtype, .offset = src.view.offset};
    auto f = [&](NativeRuntime&, std::span<const ArrayData> data) -> PyStatus {
        append_view(v, d, *data[0].storage, out);
        return {};
    };
    const Value arrays[] = {src.value};
    TRY_DO(with_array_data(rt, arrays, f));
    return out;
}

namespace {

// Assignment between two storages of one dtype: the source's broadcast view is copied straight
// into the destination's view, charged as the gathered copy and the store it replaces. False
// when the layouts need the gathered copy (the same storage, objects, or both views strided).
PyResult<bool> assign_direct(NativeRuntime& rt, const NdArrayRef& dest, const NdArrayRef& src) {
    if (dest.dtype.is_object() || !(src.dtype == dest.dtype)) return false;
    const std::uint64_t w = dest.dtype.itemsize();
    const bool dest_block = layout_is_contiguous(dest.view.shape, dest.view.strides, w);
    const bool src_block = src.view.shape == dest.view.shape && layout_is_contiguous(src.view.shape, src.view.strides, w);
    // One side has to be a gapless block, because the copy works between strided and packed
    // elements. The source counts as one only if it also has the destination's shape, that is,
    // without broadcasting.
    if (!dest_block && !src_block) return false;
    TRY_ASSIGN(dest_id, rt.array_storage_id(dest.value));
    TRY_ASSIGN(src_id, rt.array_storage_id(src.value));
    // With one storage on both sides the views may overlap, and copying straight across could read
    // elements that were already overwritten. ndarray_assign then gathers the source completely
    // before it stores.
    if (dest_id == src_id) return false;
    Shape shape = src.view.shape;
    Strides strides = src.view.strides;
    while (shape.size() > dest.view.shape.size() && shape.front() == 1) {
        shape.erase(shape.begin());
        strides.erase(strides.begin());
    }
    TRY_ASSIGN(bs, broadcast_strides_to(shape, strides, dest.view.shape));
    TRY_ASSIGN(n, shape_checked_size(dest.view.shape));
    TRY_DO(reserve_array_memory(rt, dest.dtype, n));
    TRY_DO(rt.charge_work(n + 1));
    TRY_DO(rt.charge_work(n + 1));
    auto f = [&](NativeRuntime& lent, ArrayStorage& out) -> PyStatus {
        if (out.holds_values()) panic("internal error: entered unreachable code: block copies between byte storages");
        std::string& to = std::get<0>(out.data);
        auto read = [&](NativeRuntime&, std::span<const py::ArrayData> d) -> PyStatus {
            const ArrayStorage& in = *d[0].storage;
            if (in.holds_values()) panic("internal error: entered unreachable code: block copies between byte storages");
            const std::string& from = std::get<0>(in.data);
            auto* to_base = reinterpret_cast<unsigned char*>(to.data());
            const auto* from_base = reinterpret_cast<const unsigned char*>(from.data());
            // A gapless destination serves as the packed side of a gather, which also handles a
            // broadcast source. Otherwise the source is the packed side of a scatter. An empty
            // destination always counts as gapless, so the size of 0 needs handling in the first
            // branch alone.
            if (dest_block) {
                if (n == 0) return {};
                check_offset(out, dest.view.offset, n * w);
                strided_gather(from_base, from.size(), dest.view.shape, bs, src.view.offset, w, to_base + dest.view.offset);
            } else {
                check_offset(in, src.view.offset, n * w);
                strided_scatter(to_base, to.size(), dest.view.shape, dest.view.strides, dest.view.offset, w,
                                from_base + src.view.offset);
            }
            return {};
        };
        const Value arrays[] = {src.value};
        return with_array_data(lent, arrays, read);
    };
    TRY_DO(with_array_assign(rt, dest.value, f));
    return true;
}

}  // namespace

// Tries the direct copy first. Failing that, it casts and broadcasts the source into a packed copy
// with the destination's dtype and shape, then stores that as a block, by offsets for objects, or
// by a scatter. As the copy is complete before the first write, a source that overlaps the
// destination, such as a shifted view of the same array, is read with its old values.
PyStatus ndarray_assign(NativeRuntime& rt, const NdArrayRef& dest, const NdArrayRef& src) {
    TRY_ASSIGN(direct, assign_direct(rt, dest, src));
    if (direct) return {};
    TRY_ASSIGN(storage, broadcast_elements_to(rt, src, dest.dtype, dest.view.shape));
    const std::uint64_t w = dest.dtype.itemsize();
    if (!dest.dtype.is_object() && layout_is_contiguous(dest.view.shape, dest.view.strides, w)) {
        // A C-contiguous destination is one block: the gathered elements are its bytes in order.
        const std::uint64_t bytes = shape_element_count(dest.view.shape) * w;
        TRY_DO(rt.charge_work(shape_element_count(dest.view.shape) + 1));
        auto f = [&](NativeRuntime&, ArrayStorage& out) -> PyStatus {
            if (out.holds_values() || storage.holds_values())
                panic("internal error: entered unreachable code: block copies between byte storages");
            if (bytes == 0) return {};
            check_offset(out, dest.view.offset, bytes);
            if (std::get<0>(storage.data).size() != bytes) panic("the gathered elements fill the destination block");
            std::memcpy(std::get<0>(out.data).data() + dest.view.offset, std::get<0>(storage.data).data(), bytes);
            return {};
        };
        return with_array_assign(rt, dest.value, f);
    }
    if (dest.dtype.is_object()) {
        std::vector<std::uint64_t> offsets = view_element_offsets(dest.view);
        return ndarray_store_elements(rt, dest, offsets, storage);
    }
    // A strided destination: the gathered elements are scattered row by row.
    TRY_DO(rt.charge_work(shape_element_count(dest.view.shape) + 1));
    auto f = [&](NativeRuntime&, ArrayStorage& out) -> PyStatus {
        if (out.holds_values() || storage.holds_values())
            panic("internal error: entered unreachable code: scatter copies between storages of one element kind");
        std::string& bytes = std::get<0>(out.data);
        if (std::get<0>(storage.data).size() != shape_element_count(dest.view.shape) * w)
            panic("the gathered elements fill the destination view");
        strided_scatter(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), dest.view.shape, dest.view.strides,
                        dest.view.offset, w, reinterpret_cast<const unsigned char*>(std::get<0>(storage.data).data()));
        return {};
    };
    return with_array_assign(rt, dest.value, f);
}

// ---- numpy scalars, dtype objects and single values ----

const py::ValueKindDef& scalar_kind(DTypeCode code) { return *py::value_kind_at(8 + std::uint64_t(code)); }
// The scalar kinds of the 14 numeric codes take the registry entries 8 to 21, and the dtype kind
// follows them at 22. The order of the registry and these numbers have to stay in step.
const py::ValueKindDef& dtype_kind() { return *py::value_kind_at(22); }

// Kinds are compared by address and not by name. A null kind, or one that is not among the 14,
// gives nothing.
std::optional<DTypeCode> scalar_type_code(const py::ValueKindDef* kind) {
    // The kind table is built once per process: its entries keep their addresses.
    static const std::array<const py::ValueKindDef*, 14> kinds = [] {
        std::array<const py::ValueKindDef*, 14> k{};
        for (std::uint8_t c = 0; c < 14; ++c) k[c] = &scalar_kind(DTypeCode(c));
        return k;
    }();
    if (kind == nullptr) return std::nullopt;
    for (std::uint8_t c = 0; c < 14; ++c)
        if (kind == kinds[c]) return DTypeCode(c);
    return std::nullopt;
}

namespace {

// The immediate scalar of kind `kind` holding the W-byte element at `bytes`, read in its width
// straight into the payload (a read of a buffer just written in another width stalls).
template <std::size_t W>
Value immediate_scalar(std::uint8_t kind, const unsigned char* bytes) {
    using Word = std::conditional_t<W == 1, std::uint8_t,
                 std::conditional_t<W == 2, std::uint16_t, std::conditional_t<W == 4, std::uint32_t, std::uint64_t>>>;
    // The word is unsigned, so the rest of the payload is filled with zeros and not with the sign:
    // an int8 of -1 is held as 0xFF. The reader takes just as many bytes as the dtype has, so the
    // sign comes back from the kind.
    Word x;
    std::memcpy(&x, bytes, W);
    return Value::registered(kind, x);
}

// The scalar kinds are the registry's entries from 8 on, in dtype code order: the kind's number
// is known without a search.
std::uint8_t scalar_kind_number(DType d) { return std::uint8_t(8 + std::uint8_t(d.code)); }

}  // namespace

PyResult<Value> numpy_box_scalar(NativeRuntime& rt, DType d, const unsigned char* bytes) {
    if (!d.is_numeric()) return fail(PyError::runtime_error("only numeric elements box as NumPy scalars"));
    const std::uint8_t kind = scalar_kind_number(d);
    switch (d.itemsize()) {
        case 1: return immediate_scalar<1>(kind, bytes);
        case 2: return immediate_scalar<2>(kind, bytes);
        case 4: return immediate_scalar<4>(kind, bytes);
        case 8: return immediate_scalar<8>(kind, bytes);
        default: break;
    }
    // An element wider than 8 bytes does not fit a payload and becomes a heap object with two
    // words. The bytes are copied as they are, so a complex128 has its real part in the first word
    // and its imaginary part in the second.
    std::uint64_t words[2] = {0, 0};
    std::memcpy(words, bytes, d.itemsize());
    return rt.new_registered_object(scalar_kind(d.code), {words[0], words[1]});
}

namespace {

// The dtype code of a numpy scalar held in its value: its kind's number names it (see
// numpy_box_scalar). None for every other value.
std::optional<DTypeCode> held_scalar_code(Value v) {
    if (!v.is_registered()) return std::nullopt;
    const std::uint8_t k = v.registered_kind();
    // Registered values of other kinds exist too, the dtype objects at 22 among them, so the
    // number must lie within the 14 scalar kinds before it is turned into a code.
    if (k < 8 || k >= 8 + 14) return std::nullopt;
    return DTypeCode(k - 8);
}

NumericScalar held_scalar_number(Value v, DTypeCode code) {
    // Undoes immediate_scalar: the payload's bytes are laid out as an element again and read by
    // the code's own rules. The second word is always 0, since elements of more than 8 bytes are
    // not held this way.
    const std::uint64_t words[2] = {v.registered_payload(), 0};
    unsigned char bytes[16];
    std::memcpy(bytes, words, 16);
    return element_bytes_to_scalar(code, bytes);
}

}  // namespace

std::optional<std::pair<DType, NumericScalar>> numpy_scalar_to_numeric(NativeRuntime& rt, Value v) {
    // A scalar can be held in the value itself or in a heap object. The first form is decoded from
    // the bits without asking the runtime, and a registered value of another kind ends the search
    // at once.
    if (v.is_registered()) {
        const auto code = held_scalar_code(v);
        if (!code) return std::nullopt;
        return std::pair{DType::of(*code), held_scalar_number(v, *code)};
    }
    if (!v.is_object()) return std::nullopt;  // no registered kind
    auto code = scalar_type_code(rt.registered_kind_of(v));
    if (!code) return std::nullopt;
    std::uint64_t words[2] = {0, 0};
    // The heap forms carry either one payload word or two. The unused word stays 0, and both are
    // laid out as the element's bytes, as numpy_box_scalar stored them.
    if (auto p = rt.is_registered_kind(v, scalar_kind(*code))) words[0] = *p;
    else if (auto q = rt.registered_object_payload(v, scalar_kind(*code))) words[0] = (*q)[0], words[1] = (*q)[1];
    else return std::nullopt;
    unsigned char bytes[16];
    std::memcpy(bytes, words, 16);
    return std::pair{DType::of(*code), element_bytes_to_scalar(*code, bytes)};
}

PyResult<Value> numeric_scalar_to_value(NativeRuntime& rt, const NumericScalar& s) {
    switch (s.tag) {
        case NumericScalar::Bool: return Value::from_bool(s.b);
        case NumericScalar::Int: return Value::from_int(s.i);
        case NumericScalar::UInt:
            // An unsigned number above the signed 64-bit range cannot be made by from_int, so it
            // is built from its decimal digits: 2^63 goes through the text 9223372036854775808.
            if (s.u <= std::uint64_t(INT64_MAX)) return Value::from_int(std::int64_t(s.u));
            return rt.int_from_str(fmt::format("{}", s.u));
        case NumericScalar::Float: return Value::from_float(s.re);
        case NumericScalar::Complex: return rt.new_complex(s.re, s.im);
    }
    return Value::none();
}

PyResult<Value> dtype_to_value(NativeRuntime& rt, DType d) { return rt.registered_kind_value(dtype_kind(), d.tag()); }

// The payload of a dtype object is the tag that dtype_to_value put there, so decoding has to
// succeed. A value that is no dtype object gives nothing, which callers use as a test.
std::optional<DType> dtype_of_dtype_object(NativeRuntime& rt, Value v) {
    auto p = rt.is_registered_kind(v, dtype_kind());
    if (!p) return std::nullopt;
    auto d = DType::from_tag(std::uint32_t(*p));
    if (!d) panic("dtype objects carry a valid dtype tag");
    return d;
}

// Goes from the cheapest and most exact reading to the loosest: a dtype object, a numpy scalar
// type, a text such as a dtype name, then a type looked up by its name. Lists, tuples and dicts
// are refused before the name lookup with an error of their own.
PyResult<DType> dtype_from_object(NativeRuntime& rt, Value v) {
    if (auto d = dtype_of_dtype_object(rt, v)) return *d;
    // A numpy scalar type (np.float64 and its kind) is told by its kind at once; the name of
    // that kind is what the lookup by name below would match.
    if (v.is_native())
        if (auto def = py::decode_native_handle(v); def && def->tag == py::DefinitionTag::ValueKind)
            if (auto code = scalar_type_code(def->value_kind)) return DType::of(*code);
    TRY_ASSIGN(cat, rt.value_category(v));
    if (cat == ValueCategory::List || cat == ValueCategory::Tuple || cat == ValueCategory::Dict) {
        TRY_ASSIGN(r, rt.repr(v));
        return fail(PyError::not_implemented_error(fmt::format("NumPy dtype {} is not supported", r)));
    }
    if (cat == ValueCategory::Str) {
        TRY_ASSIGN(text, rt.to_string(v));
        return dtype_from_text(text ? *text : std::string());
    }
    auto name = rt.native_type_name(v);
    if (!name) {
        TRY_ASSIGN(r, rt.repr(v));
        return fail(PyError::type_error(fmt::format("Cannot interpret '{}' as a data type", r)));
    }
    if (name->starts_with("numpy.")) {
        // The scalar types' names, read from their kinds once.
        static const std::array<std::string_view, 14> kScalarNames = [] {
            std::array<std::string_view, 14> names;
            for (std::uint8_t c = 0; c < 14; ++c) names[c] = scalar_kind(DTypeCode(c)).name;
            return names;
        }();
        for (std::uint8_t c = 0; c < 14; ++c)
            if (kScalarNames[c] == *name) return DType::of(DTypeCode(c));
        return fail(PyError::type_error(fmt::format("Converting '{}' to a dtype is not supported", *name)));
    }
    // The Python types and the dtypes they stand for. str maps to a str dtype without a width,
    // which resolve_flexible_str_dtype or the constructors replace with a real one later.
    static constexpr std::pair<std::string_view, DTypeCode> kBuiltins[] = {
        {"int", DTypeCode::Int64}, {"float", DTypeCode::Float64}, {"complex", DTypeCode::Complex128},
        {"bool", DTypeCode::Bool}, {"str", DTypeCode::Str}, {"object", DTypeCode::Object},
    };
    for (const auto& [n, c] : kBuiltins)
        if (*name == n) return DType::of(c);
    return fail(PyError::type_error(fmt::format("Cannot interpret '<class '{}'>' as a data type", *name)));
}

namespace {

bool fits_i64(__int128 v) { return v >= INT64_MIN && v <= INT64_MAX; }

std::string int128_text(__int128 v) {
    if (fits_i64(v)) return fmt::format("{}", std::int64_t(v));
    const bool neg = v < 0;
    // The magnitude is formed in unsigned arithmetic, because the smallest 128-bit value has no
    // positive counterpart. The digits come out last one first, and the sign is added at the end,
    // so the text is reversed on return.
    unsigned __int128 m = neg ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
    std::string s;
    while (m) {
        s += char('0' + int(m % 10));
        m /= 10;
    }
    if (neg) s += '-';
    return std::string(s.rbegin(), s.rend());
}

std::string py_str_repr(std::string_view s) {
    const bool has_single = s.find('\'') != std::string_view::npos, has_double = s.find('"') != std::string_view::npos;
    // Follows Python's choice of quotes: double quotes are used only when the text has a single
    // quote and no double one. The text it's is written as "it's", while a text with both kinds
    // gets single quotes and escapes. Bytes above 0x7F pass through, so UTF-8 text stays readable.
    const char q = has_single && !has_double ? '"' : '\'';
    std::string out(1, q);
    for (char c : s) {
        if (c == q || c == '\\') out += '\\', out += c;
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        else out += c;
    }
    return out + q;
}

std::string_view trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

// Reads a decimal integer with at most one sign. White space at the ends and underscores are
// dropped first, so " 1_000 " gives 1000. An empty text, a sign on its own or any other character
// gives nothing.
std::optional<__int128> parse_int_text(std::string_view text) {
    std::string t;
    for (char c : trim(text))
        if (c != '_') t += c;
    std::size_t i = 0;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    if (i >= t.size()) return std::nullopt;
    unsigned __int128 m = 0;
    const unsigned __int128 limit = (static_cast<unsigned __int128>(1) << 127) + (neg ? 1 : 0);
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
        m = m * 10 + unsigned(t[i] - '0');
        if (m > limit - (neg ? 0 : 1) && m >= limit) return std::nullopt;
    }
    if (!neg && m > (static_cast<unsigned __int128>(1) << 127) - 1) return std::nullopt;
    return neg ? -static_cast<__int128>(m - 1) - 1 : static_cast<__int128>(m);
}

std::optional<double> parse_float_text(std::string_view text) {
    std::string t(trim(text));
    for (char& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string_view body = t;
    while (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
    // A first screening that lets through the three special words or texts made of digits, signs,
    // points, e and underscores. It is looser than the real syntax, which the steps below check:
    // "+-inf" passes here and fails there, as just one sign is taken off.
    const bool special = body == "inf" || body == "infinity" || body == "nan";
    if (!special) {
        if (body.empty()) return std::nullopt;
        for (char c : body)
            if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.' || c == 'e' || c == '_'))
                return std::nullopt;
    }
    std::string clean;
    for (char c : t)
        if (c != '_') clean += c;
    // Standard decimal syntax: [sign] (digits [. digits] | . digits) [e [sign] digits], or inf/nan.
    std::size_t i = 0;
    if (i < clean.size() && (clean[i] == '+' || clean[i] == '-')) ++i;
    std::string_view rest = std::string_view(clean).substr(i);
    if (rest == "inf" || rest == "infinity" || rest == "nan") {
        double v = rest == "nan" ? NAN : INFINITY;
        return i && clean[0] == '-' ? -v : v;
    }
    // Counts the digits on both sides of the point, so "5." and ".5" are accepted and "." is not.
    // An e must be followed by at least one digit.
    std::size_t digits = 0, j = 0;
    while (j < rest.size() && std::isdigit(static_cast<unsigned char>(rest[j]))) ++j, ++digits;
    if (j < rest.size() && rest[j] == '.') {
        ++j;
        while (j < rest.size() && std::isdigit(static_cast<unsigned char>(rest[j]))) ++j, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (j < rest.size() && rest[j] == 'e') {
        ++j;
        if (j < rest.size() && (rest[j] == '+' || rest[j] == '-')) ++j;
        std::size_t ed = 0;
        while (j < rest.size() && std::isdigit(static_cast<unsigned char>(rest[j]))) ++j, ++ed;
        if (ed == 0) return std::nullopt;
    }
    // The whole text must have been used up before strtod sees it, since strtod itself would
    // accept a valid beginning and ignore what follows, and would also read forms such as
    // hexadecimal that Python's float refuses.
    if (j != rest.size()) return std::nullopt;
    return std::strtod(clean.c_str(), nullptr);
}

PyError number_argument_type_error(bool integer, std::string_view type) {
    if (integer)
        return PyError::type_error(fmt::format("int() argument must be a string, a bytes-like object or a real number, not '{}'", type));
    return PyError::type_error(fmt::format("float() argument must be a string or a real number, not '{}'", type));
}

PyError int_too_large() { return PyError::overflow_error("Python int too large to convert to C long"); }

PyStatus int_range_check(__int128 v, DType target) {
    // For 8 bits a signed target allows -128 to 127 and an unsigned one 0 to 255. The bounds are
    // computed in 128 bits, so the limits of the 64-bit types fit as well. The target must be an
    // integer dtype.
    const unsigned bits = unsigned(dtype_info(target.code).itemsize) * 8;
    bool ok;
    if (target.kind() == DTypeKind::Signed) {
        const __int128 lo = -(static_cast<__int128>(1) << (bits - 1)), hi = (static_cast<__int128>(1) << (bits - 1)) - 1;
        ok = v >= lo && v <= hi;
    } else {
        ok = v >= 0 && v <= (static_cast<__int128>(1) << bits) - 1;
    }
    if (ok) return {};
    return fail(PyError::overflow_error(fmt::format("Python integer {} out of bounds for {}", int128_text(v), dtype_info(target.code).name)));
}

NumericScalar scalar_of_int128(__int128 v) {
    // Prefers the signed form, then the unsigned one for 2^63 to 2^64 - 1, and falls back to a
    // float for the rest. After int_range_check has passed, the value fits one of the two integer
    // forms.
    if (fits_i64(v)) return NumericScalar::of_int(std::int64_t(v));
    if (v > 0 && v <= static_cast<__int128>(UINT64_MAX)) return NumericScalar::of_uint(std::uint64_t(v));
    return NumericScalar::of_float(double(v));
}

// An int, float or bool held in the value itself.
bool is_inline_number(Value v) { return v.is_float() || v.is_int() || v.is_bool(); }

// A value classified from its own bits, with no look at the heap: an inline number or a numpy
// scalar held in the value.
bool is_classified_by_bits(Value v) { return is_inline_number(v) || held_scalar_code(v); }

// classify_value of a value classified by its bits, into `c`.
void classify_by_bits(Value v, ClassifiedValue& c) {
    // Writes just the fields of the kind it finds. Records are reused from value to value, so
    // fields of other kinds may still hold what an earlier value left, and readers must go by
    // `kind`. The last branch takes the value for a numpy scalar without testing, which is why
    // callers ask is_classified_by_bits first.
    if (v.is_float()) {
        c.kind = ClassifiedValue::Float;
        c.re = v.as_float();
    } else if (v.is_int()) {
        c.kind = ClassifiedValue::Int;
        c.i = v.as_int();
    } else if (v.is_bool()) {
        c.kind = ClassifiedValue::Bool;
        c.b = v.as_bool();
    } else {
        const DTypeCode code = *held_scalar_code(v);
        c.kind = ClassifiedValue::NumpyScalar;
        c.dtype = DType::of(code);
        c.scalar = held_scalar_number(v, code);
    }
}

// The number an inline number classifies as.
NumericScalar inline_number_scalar(Value v) {
    if (v.is_float()) return NumericScalar::of_float(v.as_float());
    if (v.is_int()) return NumericScalar::of_int(v.as_int());
    return NumericScalar::of_bool(v.as_bool());
}

// dtype_of_python_value of a value classified by its bits.
DType dtype_by_bits(Value v) {
    // These answers must match what dtype_of_python_value says for the same value, because array
    // construction uses either one, depending on how the leaf was classified.
    if (v.is_float()) return DType::of(DTypeCode::Float64);
    if (v.is_int()) return DType::of(DTypeCode::Int64);
    if (v.is_bool()) return DType::of(DTypeCode::Bool);
    return DType::of(*held_scalar_code(v));
}

// The values classified by their bits fall into 17 types, each with its own dtype: int, float and
// bool, then the numpy scalars in dtype code order.
inline constexpr std::size_t kBitsTypes = 3 + 14;
std::size_t bits_type(Value v) {
    // An int gives 0, a float 1 and a bool 2, which needs their tags to follow one another in that
    // order. A numpy scalar of kind 8 gives 3 and one of kind 21 gives 16, the last of the 17
    // places.
    return v.is_registered() ? 3 + (v.registered_kind() - 8) : std::size_t(v.tag() - std::uint8_t(py::Tag::Int));
}

}  // namespace

// Reads a Python value once into a plain record, so that finding the dtype and writing the element
// need not ask the runtime again. Numpy scalars are recognised before the category is asked for,
// and so keep their own dtype. Values that fit no case come back with the record's initial kind.
PyResult<ClassifiedValue> classify_value(NativeRuntime& rt, Value v) {
    ClassifiedValue c;
    if (is_classified_by_bits(v)) {
        classify_by_bits(v, c);
        return c;
    }
    if (auto s = numpy_scalar_to_numeric(rt, v)) {
        c.kind = ClassifiedValue::NumpyScalar;
        c.dtype = s->first;
        c.scalar = s->second;
        return c;
    }
    TRY_ASSIGN(cat, rt.value_category(v));
    switch (cat) {
        case ValueCategory::Bool: {
            c.kind = ClassifiedValue::Bool;
            TRY_ASSIGN(t, rt.is_true(v));
            c.b = t;
            return c;
        }
        case ValueCategory::Int: {
            if (auto i = rt.to_i64(v)) {
                c.kind = ClassifiedValue::Int;
                c.i = *i;
                return c;
            }
            auto big = rt.to_bigint(v);
            if (!big) return fail(PyError::runtime_error("integer lost its value"));
            // Integers of up to 127 bits fit a signed 128-bit number. mpz_export writes the
            // magnitude with the lowest word first and ignores the sign, so the two words are
            // joined and the sign is put back: words {5, 1} stand for 2^64 + 5. The words start at
            // 0 because a short number fills just the first.
            if (mpz_sizeinbase(big->get(), 2) <= 127) {
                unsigned __int128 m = 0;
                std::size_t count = 0;
                std::uint64_t words[2] = {0, 0};
                mpz_export(words, &count, -1, 8, 0, 0, big->get());
                m = (static_cast<unsigned __int128>(words[1]) << 64) | words[0];
                c.kind = ClassifiedValue::Int;
                c.i = mpz_sgn(big->get()) < 0 ? -static_cast<__int128>(m) : static_cast<__int128>(m);
                return c;
            }
            // Larger integers are kept as decimal text. The digit limit is tested before the
            // conversion, so the slow step is not started for a number that would be refused
            // anyway.
            if (py::py_int_exceeds_str_digits(*big))
                return fail(PyError::value_error(
                    "Exceeds the limit (4300 digits) for integer string conversion; use sys.set_int_max_str_digits() to increase the limit"));
            c.kind = ClassifiedValue::BigInt;
            c.text = big->to_decimal();
            return c;
        }
        case ValueCategory::Float: {
            c.kind = ClassifiedValue::Float;
            py::NumericView n = rt.number_view(v);
            c.re = n.kind == py::NumericView::Float ? n.real : NAN;
            return c;
        }
        case ValueCategory::Str: {
            c.kind = ClassifiedValue::Str;
            if (v.is_inline_str()) {
                c.text = v.inline_str();
                return c;
            }
            TRY_ASSIGN(t, rt.to_string(v));
            if (t) c.text = std::move(*t);
            return c;
        }
        case ValueCategory::Complex: {
            py::NumericView n = rt.number_view(v);
            if (n.kind == py::NumericView::Complex) {
                c.kind = ClassifiedValue::Complex;
                c.re = n.real;
                c.im = n.imag;
            }
            return c;
        }
        default: return c;
    }
}

PyResult<NumericScalar> numeric_scalar_for_dtype(const ClassifiedValue& c, DType target) {
    const DTypeKind k = target.kind();
    const bool integer = k == DTypeKind::Signed || k == DTypeKind::Unsigned;
    switch (c.kind) {
        // A numpy scalar is passed on as it is, without a range check; the writer then converts it
        // to the target.
        case ClassifiedValue::NumpyScalar: return c.scalar;
        case ClassifiedValue::Bool: return NumericScalar::of_bool(c.b);
        case ClassifiedValue::Int:
            if (integer) {
                // A Python int is first read as a C long (an unsigned one for the 32- and 64-bit
                // unsigned dtypes): beyond that it is too large, within it it may be out of bounds.
                const bool wide_unsigned = target.code == DTypeCode::UInt32 || target.code == DTypeCode::UInt64;
                // For int8, 300 passes this first test and fails the second as out of bounds,
                // while 2^63 already fails the first as too large. For uint32, 2^63 is still
                // within the wider first limit and is reported as out of bounds.
                const __int128 hi = wide_unsigned ? static_cast<__int128>(1) << 64 : static_cast<__int128>(1) << 63;
                if (c.i < -(static_cast<__int128>(1) << 63) || c.i >= hi) return fail(int_too_large());
                TRY_DO(int_range_check(c.i, target));
            }
            // An integer target reaching the second line has a value above the signed range that
            // int_range_check let through, so it is a uint64 value and fits the unsigned form.
            // Other targets take such a number as a float.
            if (fits_i64(c.i)) return NumericScalar::of_int(std::int64_t(c.i));
            if (integer) return NumericScalar::of_uint(std::uint64_t(c.i));
            return NumericScalar::of_float(double(c.i));
        case ClassifiedValue::BigInt:
            if (integer) return fail(int_too_large());
            return NumericScalar::of_float(std::strtod(c.text.c_str(), nullptr));
        case ClassifiedValue::Float:
            if (integer) {
                if (std::isnan(c.re)) return fail(PyError::value_error("cannot convert float NaN to integer"));
                if (std::isinf(c.re)) return fail(PyError::overflow_error("cannot convert float infinity to integer"));
            }
            return NumericScalar::of_float(c.re);
        case ClassifiedValue::Complex:
            if (k == DTypeKind::Complex || k == DTypeKind::Bool) return NumericScalar::of_complex(c.re, c.im);
            return fail(number_argument_type_error(integer, "complex"));
        case ClassifiedValue::Str:
            // For a bool target the text is not parsed: an empty str is false and any other is
            // true, "0" and "False" included.
            if (k == DTypeKind::Bool) return NumericScalar::of_bool(!c.text.empty());
            if (integer) {
                auto v = parse_int_text(c.text);
                if (!v) return fail(PyError::value_error(fmt::format("invalid literal for int() with base 10: {}", py_str_repr(c.text))));
                TRY_DO(int_range_check(*v, target));
                return scalar_of_int128(*v);
            }
            if (auto f = parse_float_text(c.text)) {
                if (k == DTypeKind::Complex) return NumericScalar::of_complex(*f, 0);
                return NumericScalar::of_float(*f);
            }
            if (k == DTypeKind::Complex) return fail(PyError::value_error("complex() arg is a malformed string"));
            return fail(PyError::value_error(fmt::format("could not convert string to float: {}", py_str_repr(c.text))));
        case ClassifiedValue::Other:
            return fail(PyError::type_error(fmt::format("{}() argument must be a string or a real number", integer ? "int" : "float")));
    }
    return NumericScalar{};
}

// Gives the text a value has as an element of a str array. `v` itself is needed just for kinds
// without a record of their own, where the runtime is asked for the str, which can fail.
PyResult<std::string> value_text_for_str(NativeRuntime& rt, const ClassifiedValue& c, Value v) {
    switch (c.kind) {
        case ClassifiedValue::NumpyScalar: return numpy_scalar_text(c.dtype, c.scalar);
        case ClassifiedValue::Bool: return std::string(c.b ? "True" : "False");
        case ClassifiedValue::Int: return int128_text(c.i);
        case ClassifiedValue::BigInt: return c.text;
        case ClassifiedValue::Float: return float_text(2, c.re);
        case ClassifiedValue::Complex: return complex_text(2, c.re, c.im);
        case ClassifiedValue::Str: return c.text;
        case ClassifiedValue::Other: return rt.to_str(v);
    }
    return std::string();
}

PyResult<DType> dtype_of_python_value(const ClassifiedValue& c) {
    switch (c.kind) {
        case ClassifiedValue::NumpyScalar: return c.dtype;
        case ClassifiedValue::Bool: return DType::of(DTypeCode::Bool);
        case ClassifiedValue::Int:
            // An int takes the first dtype that holds it: 2^63 - 1 gives int64, 2^63 gives uint64,
            // and 2^64 or anything below -2^63 gives object.
            if (fits_i64(c.i)) return DType::of(DTypeCode::Int64);
            if (c.i > 0 && c.i <= static_cast<__int128>(UINT64_MAX)) return DType::of(DTypeCode::UInt64);
            return DType::of(DTypeCode::Object);
        case ClassifiedValue::BigInt: return DType::of(DTypeCode::Object);
        case ClassifiedValue::Float: return DType::of(DTypeCode::Float64);
        case ClassifiedValue::Complex: return DType::of(DTypeCode::Complex128);
        case ClassifiedValue::Str: return DType::str_of_width(char_count(c.text));
        case ClassifiedValue::Other: return DType::of(DTypeCode::Object);
    }
    return DType::of(DTypeCode::Object);
}

namespace {

// The tag of the inline values whose element of dtype `d` is their own payload word, as
// numeric_scalar_for_dtype and element_write_scalar make it: floats for float64, ints for int64,
// bools (0 or 1) for bool. Absent for other dtypes.
std::uint8_t own_word_tag(DType d) {
    switch (d.code) {
        case DTypeCode::Float64: return std::uint8_t(py::Tag::Float);
        case DTypeCode::Int64: return std::uint8_t(py::Tag::Int);
        case DTypeCode::Bool: return std::uint8_t(py::Tag::Bool);
        default: return std::uint8_t(py::Tag::Absent);
    }
}

// Writes the elements (`width` bytes, 8 or 1) of the run of values from `i` on whose tag is `tag`,
// each its own payload word; gives the index after the run.
std::size_t write_own_words(std::span<const Value> values, std::size_t i, std::uint8_t tag, std::uint64_t width,
                            unsigned char* out) {
    if (width == 8)
        for (; i < values.size() && values[i].tag() == tag; ++i) element_write(out + i * 8, values[i].word0());
    else
        for (; i < values.size() && values[i].tag() == tag; ++i) out[i] = std::uint8_t(values[i].word0());
    return i;
}

// storage_from_values with the classification of value i given by `class_of(i)`, asked once for
// each value not classified by its bits, in order.
template <class ClassOf>
PyResult<ArrayStorage> storage_from_classified(NativeRuntime& rt, std::span<const Value> values, DType d,
                                               ClassOf&& class_of) {
    const std::uint64_t n = values.size();
    TRY_DO(reserve_array_memory(rt, d, n));
    TRY_DO(rt.charge_work(n + 1));
    ArrayStorage s;
    if (d.is_object()) {
        s.data = std::vector<Value>(values.begin(), values.end());
        return s;
    }
    ClassifiedValue by_bits;
    // Sends the values that were not classified by their bits to `class_of` and remakes the others
    // on the spot. The reference may point to the shared record `by_bits`, so it is valid until
    // the next call. Each index must be asked at most once and in rising order, because `class_of`
    // may hand out its records in sequence.
    auto classified = [&](std::size_t i) -> const ClassifiedValue& {
        if (!is_classified_by_bits(values[i])) return class_of(i);
        classify_by_bits(values[i], by_bits);
        return by_bits;
    };
    if (d.is_str()) {
        std::string bytes;
        bytes.reserve(n * d.itemsize());
        for (std::size_t i = 0; i < n; ++i) {
            const ClassifiedValue& c = classified(i);
            if (c.kind == ClassifiedValue::Str) {  // value_text_for_str's text, without its copy
                write_str_element(c.text, d.width, bytes);
                continue;
            }
            TRY_ASSIGN(text, value_text_for_str(rt, c, values[i]));
            write_str_element(text, d.width, bytes);
        }
        s.data = std::move(bytes);
        return s;
    }
    const std::uint64_t w = d.itemsize();
    // Every element is written below (or the whole build fails): no zero fill.
    std::string bytes = overwrite_buffer(n * w);
    auto* out = reinterpret_cast<unsigned char*>(bytes.data());
    const DTypeKind k = d.kind();
    const bool integer = k == DTypeKind::Signed || k == DTypeKind::Unsigned;
    const std::uint8_t own_tag = own_word_tag(d);
    // Each round writes a run of values that are their own element, then one value by the rules.
    for (std::size_t i = write_own_words(values, 0, own_tag, w, out); i < n;
         i = write_own_words(values, i + 1, own_tag, w, out)) {
        // write_own_words stopped here because this value is not its own element, so it is handled
        // by the rules and the next run starts behind it. For a float64 target, [1.5, 2.5, 3, 4.5]
        // writes two floats as a run, converts the int 3, then writes 4.5 as another run.
        const Value v = values[i];
        // numeric_scalar_for_dtype of a value classified by its bits where it cannot fail: a bool
        // or a numpy scalar for any target, an int or a float for any but an integer one.
        if (v.is_bool() || (is_inline_number(v) && !integer)) {
            element_write_scalar(d.code, inline_number_scalar(v), out + i * w);
            continue;
        }
        if (const auto code = held_scalar_code(v)) {
            element_write_scalar(d.code, held_scalar_number(v, *code), out + i * w);
            continue;
        }
        const ClassifiedValue& c = classified(i);
        if (c.kind != ClassifiedValue::Other) {
            TRY_ASSIGN(num, numeric_scalar_for_dtype(c, d));
            element_write_scalar(d.code, num, out + i * w);
            continue;
        }
        // An object without a numeric reading becomes a bool by its Python truth, which may run
        // Python code and fail. The other targets go on to the conversions below.
        if (k == DTypeKind::Bool) {
            TRY_ASSIGN(t, rt.is_true(v));
            out[i * w] = t ? 1 : 0;
            continue;
        }
        // None stands for NaN in float and complex arrays. An integer target has no such value, so
        // None goes on to the int conversion below.
        if (v.is_none() && (k == DTypeKind::Float || k == DTypeKind::Complex)) {
            element_write_scalar(d.code, NumericScalar::of_complex(NAN, NAN), out + i * w);
            if (k == DTypeKind::Float) element_write_scalar(d.code, NumericScalar::of_float(NAN), out + i * w);
            continue;
        }
        TRY_ASSIGN(cat, rt.value_category(v));
        if (cat == ValueCategory::List || cat == ValueCategory::Tuple)
            return fail(PyError::value_error("setting an array element with a sequence."));
        // A 0-dimensional array may stand for a single element and goes on to the builtin; one
        // with axes is refused in the same way as a list.
        if (is_ndarray(rt, v)) {
            TRY_ASSIGN(a, rt.array_info(v));
            if (!a.shape.empty()) return fail(PyError::value_error("setting an array element with a sequence."));
        }
        // The last resort is to call Python's own float, complex or int on the value, so that
        // objects with their own conversion methods work. The answer is classified and
        // range-checked like any other value. No array storage is on loan at this point, so the
        // Python code that runs cannot meet one.
        const char* builtin = k == DTypeKind::Float ? "float" : k == DTypeKind::Complex ? "complex" : "int";
        auto fn = rt.builtin_by_name(builtin);
        if (!fn) return fail(PyError::runtime_error(fmt::format("builtin {} is missing", builtin)));
        const Value args[] = {v};
        TRY_ASSIGN(r, rt.call(*fn, args));
        TRY_ASSIGN(rc, classify_value(rt, r));
        if (rc.kind == ClassifiedValue::Other) return fail(number_argument_type_error(k != DTypeKind::Float && k != DTypeKind::Complex, rt.type_name(v)));
        TRY_ASSIGN(num, numeric_scalar_for_dtype(rc, d));
        element_write_scalar(d.code, num, out + i * w);
    }
    s.data = std::move(bytes);
    return s;
}

}  // namespace

PyResult<ArrayStorage> storage_from_values(NativeRuntime& rt, std::span<const Value> values,
                                           std::span<const ClassifiedValue> classes, DType d) {
    // `classes` needs one record per value, at the same index. Records of values classified by
    // their bits are not looked at.
    return storage_from_classified(rt, values, d, [&](std::size_t i) -> const ClassifiedValue& { return classes[i]; });
}

PyResult<NdArrayRef> ndarray_from_scalar_value(NativeRuntime& rt, Value v, DType d) {
    TRY_ASSIGN(c, classify_value(rt, v));
    const Value values[] = {v};
    const ClassifiedValue classes[] = {c};
    if (d.is_str() && d.width == 0) {
        TRY_ASSIGN(text, value_text_for_str(rt, c, v));
        (void)text;
    }
    TRY_ASSIGN(s, storage_from_values(rt, values, classes, d));
    return ndarray_new(rt, std::move(s), d, {});
}

namespace {

PyResult<Value> element_value(NativeRuntime& rt, DType d, Element& e) {
    switch (e.kind) {
        case Element::Numeric: return numpy_box_scalar(rt, d.plain(), e.bytes);
        case Element::Str: return rt.new_str(std::move(e.text));
        case Element::Object: return e.object;
    }
    return Value::none();
}

}  // namespace

PyResult<Value> ndarray_element_value(NativeRuntime& rt, const NdArrayRef& a, std::uint64_t offset) {
    TRY_ASSIGN(e, ndarray_read_element(rt, a, offset));
    return element_value(rt, a.dtype, e);
}

PyResult<std::vector<Value>> ndarray_axis0_items(NativeRuntime& rt, const NdArrayRef& a) {
    // The array must have at least one axis. With more than one, each item is a view of the same
    // storage with the first axis removed, so writing to an item changes the array; with exactly
    // one, the items are the elements themselves.
    const std::uint64_t n = a.view.shape[0];
    const std::int64_t step = a.view.strides[0];
    auto offset_of = [&](std::uint64_t i) { return std::uint64_t(std::int64_t(a.view.offset) + std::int64_t(i) * step); };
    std::vector<Value> items;
    items.reserve(n);
    if (a.ndim() > 1) {
        const Shape sub(a.view.shape.begin() + 1, a.view.shape.end());
        const Strides st(a.view.strides.begin() + 1, a.view.strides.end());
        for (std::uint64_t i = 0; i < n; ++i) {
            TRY_ASSIGN(v, ndarray_new_view(rt, a, a.dtype, sub, st, offset_of(i)));
            items.push_back(v.value);
        }
        return items;
    }
    if (n == 0) return items;
    // The storage is lent once for every element. Numeric elements up to 8 bytes box into
    // immediate values there; the others (complex128, str) are read first and made into objects
    // once the storage is back, in the same order as one read and one box per element.
    const bool immediate = a.dtype.is_numeric() && a.dtype.itemsize() <= 8;
    std::vector<Element> read;
    auto f = [&](NativeRuntime&, std::span<const ArrayData> d) -> PyStatus {
        const ArrayStorage& s = *d[0].storage;
        if (s.holds_values()) {
            // The offsets rise or fall evenly, so testing the first and the last element covers
            // those between. `n` is at least 1 here, which keeps n - 1 from wrapping.
            check_offset(s, offset_of(0), 8), check_offset(s, offset_of(n - 1), 8);
            const std::vector<Value>& values = std::get<1>(s.data);
            for (std::uint64_t i = 0; i < n; ++i) items.push_back(values[offset_of(i) / 8]);
            return {};
        }
        const std::uint64_t w = a.dtype.itemsize();
        check_offset(s, offset_of(0), w), check_offset(s, offset_of(n - 1), w);
        const auto* base = reinterpret_cast<const unsigned char*>(std::get<0>(s.data).data());
        if (immediate) {
            // numpy_box_scalar's immediate scalars, the width fixed for the loop.
            const std::uint8_t kind = scalar_kind_number(a.dtype);
            auto box = [&]<std::size_t W>(std::integral_constant<std::size_t, W>) {
                // with_constant_width compiles the lambda for 16 bytes as well, where an immediate
                // scalar cannot exist. The constant test leaves that form empty, and `immediate`
                // keeps it from being reached.
                if constexpr (W <= 8) {
                    const unsigned char* p = base + offset_of(0);
                    for (std::uint64_t i = 0; i < n; ++i, p += step) items.push_back(immediate_scalar<W>(kind, p));
                }
            };
            with_constant_width(w, box);
            return {};
        }
        read.resize(n);
        for (std::uint64_t i = 0; i < n; ++i) {
            const unsigned char* p = base + offset_of(i);
            if (a.dtype.is_str()) {
                read[i].kind = Element::Str;
                read[i].text = decode_ucs4(p, a.dtype.width);
            } else {
                std::memcpy(read[i].bytes, p, w);
            }
        }
        return {};
    };
    const Value arrays[] = {a.value};
    TRY_DO(with_array_data(rt, arrays, f));
    for (Element& e : read) {
        TRY_ASSIGN(v, element_value(rt, a.dtype, e));
        items.push_back(v);
    }
    return items;
}

// ---- conversion ----

namespace {

// One run of numeric conversion for a pair of codes known at compile time: the element reader,
// the NumericScalar conversion and the writer fold into one loop.
using ConvertRun = void (*)(const unsigned char* in, std::int64_t stride, unsigned char* out, std::uint64_t n);

// The machine type of the integer and float32/float64 codes (void for the others).
template <std::size_t Code>
using PlainType = std::conditional_t<
    Code == 1, std::int8_t, std::conditional_t<
    Code == 2, std::int16_t, std::conditional_t<
    Code == 3, std::int32_t, std::conditional_t<
    Code == 4, std::int64_t, std::conditional_t<
    Code == 5, std::uint8_t, std::conditional_t<
    Code == 6, std::uint16_t, std::conditional_t<
    Code == 7, std::uint32_t, std::conditional_t<
    Code == 8, std::uint64_t, std::conditional_t<
    Code == 10, float, std::conditional_t<Code == 11, double, void>>>>>>>>>>;

#if defined(__x86_64__)
// Four contiguous elements of F as float64, each exactly the scalar conversion (integers rounded
// to nearest as the scalar instruction does; float32 widened exactly, NaNs quieted alike).
template <class F>
[[gnu::always_inline]] __attribute__((target("avx2"))) inline __m256d widen4_avx2(const unsigned char* p) {
    if constexpr (std::is_same_v<F, float>) return _mm256_cvtps_pd(_mm_loadu_ps(reinterpret_cast<const float*>(p)));
    else if constexpr (std::is_same_v<F, std::int32_t>) return _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    else {
        std::int32_t four;
        std::uint64_t eight;
        __m128i v;
        // Four elements of one byte are 4 bytes and four of two bytes are 8, and exactly that many
        // are loaded. A full register load would read past the end of the run. They are first
        // widened to 32-bit integers, with or without sign, and then to float64.
        if constexpr (sizeof(F) == 1) {
            std::memcpy(&four, p, 4);
            v = _mm_cvtsi32_si128(four);
            v = std::is_signed_v<F> ? _mm_cvtepi8_epi32(v) : _mm_cvtepu8_epi32(v);
        } else {
            std::memcpy(&eight, p, 8);
            v = _mm_cvtsi64_si128(std::int64_t(eight));
            v = std::is_signed_v<F> ? _mm_cvtepi16_epi32(v) : _mm_cvtepu16_epi32(v);
        }
        return _mm256_cvtepi32_pd(v);
    }
}

template <class F>
__attribute__((target("avx2"))) void widen_to_float64_avx2(const unsigned char* in, unsigned char* out, std::uint64_t n) {
    // Each round converts eight elements in two groups of four. The loop after it takes the rest,
    // so 19 elements are 16 in registers and 3 one at a time.
    std::uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256d lo = widen4_avx2<F>(in + i * sizeof(F)), hi = widen4_avx2<F>(in + (i + 4) * sizeof(F));
        _mm256_storeu_pd(reinterpret_cast<double*>(out + i * 8), lo);
        _mm256_storeu_pd(reinterpret_cast<double*>(out + (i + 4) * 8), hi);
    }
    for (; i < n; ++i) element_write<double>(out + i * 8, double(element_read<F>(in + i * sizeof(F))));
}

// The same for the 32-bit unsigned and 64-bit integers, whose conversions need avx512.
template <class F>
[[gnu::always_inline]] __attribute__((target("avx512f,avx512dq,avx512vl"))) inline __m256d widen4_avx512(const unsigned char* p) {
    if constexpr (std::is_same_v<F, std::uint32_t>) return _mm256_cvtepu32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    else if constexpr (std::is_same_v<F, std::int64_t>) return _mm256_cvtepi64_pd(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    else return _mm256_cvtepu64_pd(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

template <class F>
__attribute__((target("avx512f,avx512dq,avx512vl"))) void widen_to_float64_avx512(const unsigned char* in, unsigned char* out,
                                                                                   std::uint64_t n) {
    std::uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256d lo = widen4_avx512<F>(in + i * sizeof(F)), hi = widen4_avx512<F>(in + (i + 4) * sizeof(F));
        _mm256_storeu_pd(reinterpret_cast<double*>(out + i * 8), lo);
        _mm256_storeu_pd(reinterpret_cast<double*>(out + (i + 4) * 8), hi);
    }
    for (; i < n; ++i) element_write<double>(out + i * 8, double(element_read<F>(in + i * sizeof(F))));
}
#endif

// A contiguous run of integers or float32 to float64 with the host's vector conversions: false
// when the host has none for F (the caller converts element by element).
template <class F>
bool widen_to_float64(const unsigned char* in, unsigned char* out, std::uint64_t n) {
#if defined(__x86_64__)
    // The 64-bit and unsigned 32-bit integers have no direct conversion in avx2, so they need
    // three avx512 features together. Each type asks the processor once and keeps the answer. When
    // the answer is no, nothing has been written and the caller's own loop does the work.
    if constexpr (std::is_same_v<F, std::uint32_t> || std::is_same_v<F, std::int64_t> || std::is_same_v<F, std::uint64_t>) {
        static const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                                   __builtin_cpu_supports("avx512vl");
        if (!avx512) return false;
        widen_to_float64_avx512<F>(in, out, n);
        return true;
    } else {
        static const bool avx2 = __builtin_cpu_supports("avx2");
        if (!avx2) return false;
        widen_to_float64_avx2<F>(in, out, n);
        return true;
    }
#else
    return false;
#endif
}

template <std::size_t From, std::size_t To>
void convert_run(const unsigned char* in, std::int64_t stride, unsigned char* out, std::uint64_t n) {
    constexpr std::uint64_t width = kInfoWidths[To];
    using F = PlainType<From>;
    using T = PlainType<To>;
    constexpr bool from_int = From >= 1 && From <= 8, to_int = To >= 1 && To <= 8;
    if constexpr (!std::is_void_v<F> && !std::is_void_v<T> && (from_int || !to_int)) {
        // Integers to integers (the low bits), integers to floats and floats to floats: the
        // plain conversion is exactly the NumericScalar one (floats through float64 first).
        using Via = std::conditional_t<to_int, T, double>;
        if constexpr (std::is_same_v<T, double> && !std::is_same_v<F, double>) {
            // Short runs skip the vector form. It needs neighbouring elements, so a strided run
            // takes the loop below.
            if (stride == std::int64_t(sizeof(F)) && n >= 16 && widen_to_float64<F>(in, out, n)) return;
        }
        if (stride == std::int64_t(sizeof(F))) {
            for (std::uint64_t i = 0; i < n; ++i) element_write<T>(out + i * width, T(Via(element_read<F>(in + i * sizeof(F)))));
        } else {
            for (std::uint64_t i = 0; i < n; ++i)
                element_write<T>(out + i * width, T(Via(element_read<F>(in + std::int64_t(i) * stride))));
        }
    } else if constexpr (From == 0 && !std::is_void_v<T>) {
        // bool to a machine number: 0 or 1.
        for (std::uint64_t i = 0; i < n; ++i) element_write<T>(out + i * width, T(in[std::int64_t(i) * stride] != 0 ? 1 : 0));
    } else if constexpr (!std::is_void_v<F> && To == 0) {
        // A machine number to bool: its truth (NaN is true).
        for (std::uint64_t i = 0; i < n; ++i) out[i] = element_read<F>(in + std::int64_t(i) * stride) != F(0) ? 1 : 0;
    } else if constexpr (!std::is_void_v<F> && !std::is_void_v<T> && !from_int && to_int) {
        // Floats to integers by the scalar rule: through a signed 64-bit value (NaN and out of
        // range give its minimum), unsigned targets from values at 2^63 and above directly.
        for (std::uint64_t i = 0; i < n; ++i) {
            // The range is tested before the cast, because casting a float that does not fit is
            // undefined in C++. 3.9 becomes 3, and -1.0 to uint8 goes through -1 and gives 255.
            // NaN to int32 takes the low bits of the smallest int64, which are 0. Unsigned targets
            // read values from 2^63 up to 2^64 as unsigned directly, and larger ones give 2^63
            // before the narrowing.
            const double x = double(element_read<F>(in + std::int64_t(i) * stride));
            const std::int64_t s64 = std::isnan(x) || x >= 9223372036854775808.0 || x < -9223372036854775808.0
                                         ? INT64_MIN : std::int64_t(x);
            T r;
            if constexpr (std::is_unsigned_v<T>) {
                if (x >= 9223372036854775808.0) r = T(x >= 18446744073709551616.0 ? 1ULL << 63 : std::uint64_t(x));
                else r = T(std::uint64_t(s64));
            } else {
                r = T(s64);
            }
            element_write<T>(out + i * width, r);
        }
    } else {
        // The pairs left over involve a code without a plain machine type, or are bool to bool.
        // They go element by element through NumericScalar, the rule that the faster branches
        // above have to reproduce.
        for (std::uint64_t i = 0; i < n; ++i)
            element_write_scalar(DTypeCode(To), element_bytes_to_scalar(DTypeCode(From), in + std::int64_t(i) * stride),
                                 out + i * width);
    }
}

template <std::size_t... I>
constexpr std::array<ConvertRun, 196> convert_table(std::index_sequence<I...>) {
    // Entry From * 14 + To holds the run for that pair, so I / 14 and I % 14 give the codes back.
    // From 4 to 11, int64 to float64, is entry 67: 67 / 14 = 4 and 67 % 14 = 11. The callers
    // compute the same index.
    return {&convert_run<I / 14, I % 14>...};
}
constexpr std::array<ConvertRun, 196> kConvertRuns = convert_table(std::make_index_sequence<196>{});

}  // namespace

PyResult<DType> resolve_flexible_str_dtype(NativeRuntime& rt, const NdArrayRef& a, DType target) {
    // Only the str dtype without a width is replaced; any other target is returned as it is. A str
    // source lends its own width and a numeric one the width its dtype's texts need.
    if (!(target == DType{0, DTypeCode::Str, false})) return target;
    if (a.dtype.is_str()) return a.dtype;
    if (a.dtype.is_numeric()) return DType::str_of_width(dtype_text_width(a.dtype));
    // Objects have no known text width, so each is turned into text once just to measure it. The
    // width is at least 1, also for an empty array or one of empty texts.
    TRY_ASSIGN(storage, ndarray_gather_elements(rt, a));
    std::uint64_t width = 1;
    for (const Value& v : std::get<1>(storage.data)) {
        TRY_ASSIGN(t, rt.to_str(v));
        width = std::max(width, char_count(t));
    }
    return DType::str_of_width(width);
}

void convert_numeric_element(DTypeCode from, DTypeCode to, const unsigned char* in, unsigned char* out) {
    kConvertRuns[std::size_t(from) * 14 + std::size_t(to)](in, std::int64_t(kInfoWidths[std::size_t(from)]), out, 1);
}

// Neither this nor convert_numeric_element checks bounds: the caller must know that the run lies
// inside the storage. `in` may have any stride, also a negative one or 0, while `out` is written
// without gaps.
void convert_numeric_run(DTypeCode from, DTypeCode to, const unsigned char* in, std::int64_t stride, unsigned char* out,
                         std::uint64_t n) {
    kConvertRuns[std::size_t(from) * 14 + std::size_t(to)](in, stride, out, n);
}

// Makes the array that ndarray_cast would give, with the same charges but with its elements not
// yet written. The caller has to fill all of them, converting in C order, before the array can be
// read.
PyResult<NdArrayRef> ndarray_cast_unfilled(NativeRuntime& rt, const NdArrayRef& a0, DType target) {
    if (!a0.dtype.is_numeric() || !target.is_numeric() || a0.dtype == target)
        return fail(PyError::runtime_error("an unfilled cast is between two numeric dtypes"));
    // ndarray_convert_elements in C order for these dtypes, up to the conversion itself.
    const std::uint64_t n = shape_element_count(a0.view.shape);
    TRY_DO(reserve_array_memory(rt, target, n));
    TRY_DO(rt.charge_work(n + 1));
    ArrayStorage s;
    s.data = overwrite_buffer(n * target.itemsize(), true);
    const auto order = axis_order_for(false, a0.ndim());
    return ndarray_new_with_axis_order(rt, std::move(s), target, a0.view.shape, order);
}

PyResult<NdArrayRef> ndarray_cast(NativeRuntime& rt, const NdArrayRef& a, DType target0) {
    TRY_ASSIGN(target, resolve_flexible_str_dtype(rt, a, target0));
    // When the dtype already fits, the array itself is returned and not a copy, so writing to the
    // answer would change the original. Otherwise the result is a new C-ordered array.
    if (target == a.dtype) return a;
    auto order = axis_order_for(false, a.ndim());
    return ndarray_convert_elements(rt, a, target, order);
}

namespace {

// Elements a conversion handles within the charges of small arrays: the charges below are for
// the elements beyond these.
constexpr std::uint64_t kFreeElements = 256;

// The `count`-th classification (from 0) kept until the storage is built: its record, and its
// text where that lies outside the record, held for the rest of the native call.
PyStatus charge_kept_class(NativeRuntime& rt, const ClassifiedValue& c, std::uint64_t count) {
    // The first 256 records are free. After that each costs its own size plus its text, unless
    // that is under 16 bytes and taken to lie inside the string object: a text of 40 bytes adds
    // 40, one of 10 adds nothing.
    if (count < kFreeElements) return {};
    const std::uint64_t text = c.text.size() < 16 ? 0 : c.text.size();
    return rt.charge_memory(sizeof(ClassifiedValue) + text);
}

// The work of turning one str element into a Python value on the way to another dtype.
constexpr std::uint64_t kStrElementWork = 24;

}  // namespace

PyResult<NdArrayRef> ndarray_convert_elements(NativeRuntime& rt, const NdArrayRef& a0, DType target,
                                              std::span<const std::size_t> order) {
    // The view read in the memory order: the array's own when that is its axis order (a C-ordered
    // copy), else its axes permuted.
    bool in_order = order.size() == a0.ndim();
    for (std::size_t i = 0; in_order && i < order.size(); ++i) in_order = order[i] == i;
    NdArrayRef permuted;
    if (!in_order) {
        // The permuted view keeps the storage and the offset and only reorders the axes. For order
        // {1, 0} a (2,3) array is read as (3,2), so walking it in C order meets the elements in
        // the memory order of the result. The result itself still gets the shape of `a0`.
        permuted = a0;
        permuted.view.shape.clear();
        permuted.view.strides.clear();
        for (std::size_t axis : order) {
            permuted.view.shape.push_back(a0.view.shape[axis]);
            permuted.view.strides.push_back(a0.view.strides[axis]);
        }
    }
    const NdArrayRef& a = in_order ? a0 : permuted;
    const Shape& result_shape = a0.view.shape;
    const std::uint64_t n = shape_element_count(a.view.shape);
    if (a.dtype == target) {
        TRY_ASSIGN(s, ndarray_gather_elements(rt, a));
        return ndarray_new_with_axis_order(rt, std::move(s), target, result_shape, order);
    }
    // When str or object is on either side, there is no direct run: the elements become Python
    // values, are classified, and are then written by the same code that builds arrays from Python
    // objects.
    if (!a.dtype.is_numeric() || !target.is_numeric()) {
        TRY_ASSIGN(gathered, ndarray_gather_elements(rt, a));
        std::vector<Value> values;
        if (!gathered.holds_values()) {
            TRY_DO(rt.charge_memory(n * 24));
            // Each text element becomes a Python str first, read back and classified: work well
            // beyond a unit an element.
            if (a.dtype.is_str() && n > kFreeElements)
                TRY_DO(rt.charge_work((n - kFreeElements) * kStrElementWork));
            const std::string& b = std::get<0>(gathered.data);
            const std::uint64_t w = a.dtype.itemsize();
            for (std::uint64_t i = 0; i < n; ++i) {
                const auto* p = reinterpret_cast<const unsigned char*>(b.data()) + i * w;
                if (a.dtype.is_str()) {
                    TRY_ASSIGN(sv, rt.new_str(decode_ucs4(p, a.dtype.width)));
                    values.push_back(sv);
                } else if (target.is_object()) {
                    // Objects get plain Python numbers. In the branch after this one the target is
                    // str, and there the element is boxed as a numpy scalar, which keeps its
                    // dtype, because the text depends on it.
                    TRY_ASSIGN(nv, numeric_scalar_to_value(rt, element_bytes_to_scalar(a.dtype.code, p)));
                    values.push_back(nv);
                } else {
                    TRY_ASSIGN(bv, numpy_box_scalar(rt, a.dtype.plain(), p));
                    values.push_back(bv);
                }
            }
        } else {
            values = std::get<1>(gathered.data);
        }
        // Objects become bools by their Python truth, one call per element, without being
        // classified or parsed.
        if (a.dtype.is_object() && target.code == DTypeCode::Bool) {
            TRY_DO(reserve_array_memory(rt, target, n));
            TRY_DO(rt.charge_work(n + 1));
            std::string bytes(n, '\0');
            for (std::uint64_t i = 0; i < n; ++i) {
                TRY_ASSIGN(t, rt.is_true(values[i]));
                bytes[i] = t ? 1 : 0;
            }
            ArrayStorage s;
            s.data = std::move(bytes);
            return ndarray_new_with_axis_order(rt, std::move(s), target, result_shape, order);
        }
        std::vector<ClassifiedValue> classes;
        classes.reserve(values.size());
        for (const Value& v : values) {
            TRY_ASSIGN(c, classify_value(rt, v));
            TRY_DO(charge_kept_class(rt, c, classes.size()));
            classes.push_back(std::move(c));
        }
        TRY_ASSIGN(s, storage_from_values(rt, values, classes, target));
        return ndarray_new_with_axis_order(rt, std::move(s), target, result_shape, order);
    }
    TRY_DO(reserve_array_memory(rt, target, n));
    TRY_DO(rt.charge_work(n + 1));
    const std::uint64_t tw = target.itemsize(), sw = a.dtype.itemsize();
    // Every element is written by the runs below before anything reads it: no zero fill.
    const std::uint64_t total = n * tw;
    std::string bytes = overwrite_buffer(total);
    auto f = [&](NativeRuntime&, std::span<const ArrayData> d) -> PyStatus {
        const ArrayStorage& src = *d[0].storage;
        if (src.holds_values()) return fail(PyError::runtime_error("numeric array has object storage"));
        const auto* in = reinterpret_cast<const unsigned char*>(std::get<0>(src.data).data());
        auto* out = reinterpret_cast<unsigned char*>(bytes.data());
        // An empty array leaves here, because a last axis of length 0 would make run - 1 wrap in
        // the range check below.
        if (n == 0) return {};
        // Runs along the last axis; the outer axes by the odometer.
        const std::size_t nd = a.view.shape.size();
        // A 0-dimensional array is one run of one element: its outer shape is empty, so the
        // odometer gives the start offset once.
        const std::uint64_t run = nd ? a.view.shape[nd - 1] : 1;
        const std::int64_t step = nd ? a.view.strides[nd - 1] : 0;
        const ConvertRun convert = kConvertRuns[std::size_t(a.dtype.code) * 14 + std::size_t(target.code)];
        const std::span<const std::uint64_t> outer_shape(a.view.shape.data(), nd ? nd - 1 : 0);
        const std::span<const std::int64_t> outer_strides(a.view.strides.data(), nd ? nd - 1 : 0);
        StridedOffsets it(outer_shape, outer_strides, a.view.offset);
        std::uint64_t i = 0;
        while (auto o = it.next()) {
            // Each run is tested at its first and last element, which bounds the ones between. For
            // offset 16, a step of -8 and a run of 3, the last element is at 0.
            check_offset(src, *o, sw);
            const std::int64_t last = std::int64_t(*o) + step * std::int64_t(run - 1);
            if (last < 0) panic("array offsets lie inside the storage");
            check_offset(src, std::uint64_t(last), sw);
            convert(in + *o, step, out + i * tw, run);
            i += run;
        }
        return {};
    };
    const Value arrays[] = {a.value};
    TRY_DO(with_array_data(rt, arrays, f));
    ArrayStorage s;
    s.data = std::move(bytes);
    return ndarray_new_with_axis_order(rt, std::move(s), target, result_shape, order);
}

// ---- construction from Python objects ----

namespace {

struct Discovery {
    // The axes found so far. Without arrays_mode, `leaves` holds the elements in C order and fills
    // exactly this shape. With arrays_mode, `leaves` stays empty, `arrays` holds equally shaped
    // arrays to stack, and the shape ends with their own axes.
    Shape shape;
    std::vector<Value> leaves;
    bool arrays_mode = false;
    std::vector<NdArrayRef> arrays;
};

PyResult<std::vector<Value>> iterate_to_vec(NativeRuntime& rt, Value v) {
    TRY_ASSIGN(it, rt.get_iterator(v));
    std::vector<Value> out;
    for (;;) {
        TRY_ASSIGN(item, rt.iterator_next(it));
        if (!item) break;
        // Each item is charged as it arrives, so a very long or endless iterator is stopped by the
        // runtime's limits instead of filling memory first.
        TRY_DO(rt.charge_work(1));
        TRY_DO(rt.charge_memory(16));
        out.push_back(*item);
    }
    return out;
}

// A value that sequence_items finds to be a leaf without asking the runtime: an int, float, bool,
// str or None held in the value, or a numpy scalar held in it.
bool is_leaf_by_bits(Value v) {
    static_assert(std::uint8_t(py::Tag::Int) == py::kMaxInlineStr + 1 && std::uint8_t(py::Tag::Float) == py::kMaxInlineStr + 2 &&
                  std::uint8_t(py::Tag::Bool) == py::kMaxInlineStr + 3 && std::uint8_t(py::Tag::None) == py::kMaxInlineStr + 4);
    // The tags of inline strings come first, then int, float, bool and None, so a single
    // comparison covers them all. The assertion above guards that order; a tag inserted between
    // them would break the test.
    return v.tag() <= std::uint8_t(py::Tag::None) || held_scalar_code(v);
}

// The items of a sequence value, or none for a leaf.
PyResult<std::optional<std::vector<Value>>> sequence_items(NativeRuntime& rt, Value v) {
    using R = std::optional<std::vector<Value>>;
    // Arrays, lists, tuples and ranges are sequences, and so is an instance with both __getitem__
    // and __len__. A str, a dict or a 0-dimensional array is a leaf. Reading an instance runs its
    // own Python code, which can fail.
    if (is_ndarray(rt, v)) {
        TRY_ASSIGN(a, ndarray_from_value(rt, v));
        if (a.ndim() == 0) return R();
        TRY_ASSIGN(items, ndarray_axis0_items(rt, a));
        return R(std::move(items));
    }
    TRY_ASSIGN(cat, rt.value_category(v));
    if (cat == ValueCategory::List) {
        TRY_ASSIGN(items, rt.list_to_vec(v));
        return R(std::move(items));
    }
    if (cat == ValueCategory::Tuple) {
        TRY_ASSIGN(items, rt.tuple_to_vec(v));
        return R(std::move(items));
    }
    if (rt.type_name(v) == "range") {
        TRY_ASSIGN(items, iterate_to_vec(rt, v));
        return R(std::move(items));
    }
    if (cat == ValueCategory::Instance) {
        TRY_ASSIGN(gi, rt.getattr_optional(v, "__getitem__"));
        TRY_ASSIGN(ln, rt.getattr_optional(v, "__len__"));
        if (gi && ln) {
            TRY_ASSIGN(items, iterate_to_vec(rt, v));
            return R(std::move(items));
        }
    }
    return R();
}

// The classifications of a level's leaves, made once in order: only those of values not
// classified by their bits are kept; a reader gives them back in the same order, remaking the
// others.
struct KeptClasses {
    std::vector<ClassifiedValue> classes;
    auto reader() const {
        // The reader counts its way through the kept records, so it must be given the same values
        // in the same order, each exactly once. A second pass needs a new reader. The reference it
        // returns may point to its own scratch record and is valid until the next call.
        return [this, at = std::size_t(0), scratch = ClassifiedValue()](Value v) mutable -> const ClassifiedValue& {
            if (!is_classified_by_bits(v)) return classes[at++];
            classify_by_bits(v, scratch);
            return scratch;
        };
    }
};

// Goes down one nesting level at a time. For [[1,2],[3,4]] the first level is the outer list,
// which gives axis 2; the second is two lists of two items, which gives (2,2); the third is four
// ints with no sequence among them, and these become the leaves. Items are appended in order, so
// each level lies in C order.
PyResult<Discovery> discover(NativeRuntime& rt, Value value, std::optional<DType> requested) {
    Discovery d;
    std::vector<Value> level{value};
    for (;;) {
        // Stacking check: a level made only of arrays of one shape.
        bool all_arrays = !level.empty();
        std::vector<NdArrayRef> arrays;
        for (const Value& v : level) {
            if (!is_ndarray(rt, v)) {
                all_arrays = false;
                break;
            }
            TRY_ASSIGN(a, ndarray_from_value(rt, v));
            if (!arrays.empty() && a.view.shape != arrays.front().view.shape) {
                all_arrays = false;
                break;
            }
            arrays.push_back(std::move(a));
        }
        if (all_arrays && !(level.size() == 1 && d.shape.empty() && arrays[0].ndim() == 0 && false)) {
            // The arrays' own axes follow the ones found so far: a list of three (4,5) arrays
            // gives (3,4,5). Stopping here avoids taking the arrays apart into single elements.
            d.shape.insert(d.shape.end(), arrays[0].view.shape.begin(), arrays[0].view.shape.end());
            TRY_DO(shape_checked_size(d.shape));
            d.arrays_mode = true;
            d.arrays = std::move(arrays);
            return d;
        }
        std::vector<Value> next;
        std::size_t sequences = 0;
        bool ragged = false;
        std::optional<std::uint64_t> count;
        // Every visit costs a work unit. A leaf known by its bits costs nothing else, so the units
        // of a run of them are charged together, before the next visit that does more: the same
        // units, refused at the same point.
        std::uint64_t uncharged = 0;
        for (const Value& v : level) {
            if (is_leaf_by_bits(v)) {
                ++uncharged;
                continue;
            }
            TRY_DO(rt.charge_work(uncharged + 1));
            uncharged = 0;
            TRY_ASSIGN(items, sequence_items(rt, v));
            if (!items) continue;
            ++sequences;
            // The first sequence of a level sets the length and the others are compared with it.
            // The level is still read to its end, so an error from a later sequence is reported
            // before the uneven shape is.
            if (!count) count = items->size();
            else if (*count != items->size()) ragged = true;
            TRY_DO(rt.charge_memory(items->size() * 16));
            if (next.empty()) next = std::move(*items);
            else next.insert(next.end(), items->begin(), items->end());
        }
        if (uncharged) TRY_DO(rt.charge_work(uncharged));
        if (sequences == 0) {
            d.leaves = std::move(level);
            return d;
        }
        // Another axis is added only if everything on this level is a sequence of one common
        // length. A mix such as [[1,2],3] or [[1,2],[3]] falls through to the cases below.
        if (sequences == level.size() && !ragged) {
            if (d.shape.size() >= kMaxDims)
                return fail(PyError::value_error(fmt::format(
                    "setting an array element with a sequence. The requested array would exceed the maximum number of dimension of {}.",
                    kMaxDims)));
            d.shape.push_back(*count);
            TRY_DO(shape_checked_size(d.shape));
            // The sequences were all empty, so there is nothing further down. [] gives shape (0,)
            // and [[],[]] gives (2,0), both without leaves.
            if (next.empty()) return d;
            level = std::move(next);
            continue;
        }
        // When objects were asked for, uneven items stay whole: [[1,2],3] becomes an object array
        // of shape (2,) holding the list and the int.
        if (requested && requested->is_object()) {
            d.leaves = std::move(level);
            return d;
        }
        return fail(PyError::value_error(fmt::format(
            "setting an array element with a sequence. The requested array has an inhomogeneous shape after {} dimensions. "
            "The detected shape was {} + inhomogeneous part.",
            d.shape.size(), shape_to_text(d.shape))));
    }
}

}  // namespace

PyResult<NdArrayRef> array_from_object_with_dtype(NativeRuntime& rt, Value v, std::optional<DType> requested) {
    if (const PyArrayView* view = rt.array_view_here(v)) {
        NdArrayRef a = array_ref(*view, v);
        const DType target = requested ? *requested : a.dtype;
        // Already of that dtype: ndarray_cast's answer, the array itself, without its copy.
        if (target == a.dtype && !(target == DType{0, DTypeCode::Str, false})) return a;
        return ndarray_cast(rt, a, target);
    }
    TRY_ASSIGN(d, discover(rt, v, requested));
    if (d.arrays_mode) {
        DType dt;
        if (requested) dt = *requested;
        else {
            // Without a requested dtype, the arrays' dtypes are promoted one after another,
            // beginning with the first. A requested str without a width is given the width of the
            // widest array afterwards.
            dt = d.arrays[0].dtype.plain();
            for (std::size_t i = 1; i < d.arrays.size(); ++i) {
                TRY_ASSIGN(p, promote_types_flexible(dt, d.arrays[i].dtype));
                dt = p;
            }
        }
        if (dt.is_str() && dt.width == 0) {
            std::uint64_t w = 1;
            for (const NdArrayRef& a : d.arrays) {
                TRY_ASSIGN(r, resolve_flexible_str_dtype(rt, a, dt));
                w = std::max<std::uint64_t>(w, r.width);
            }
            TRY_ASSIGN(sd, DType::str_of_width(w));
            dt = sd;
        }
        TRY_ASSIGN(n, shape_checked_size(d.shape));
        TRY_DO(reserve_array_memory(rt, dt, n));
        ArrayStorage out = empty_storage(dt);
        // Each array is cast to the common dtype and appended. As they all have one shape, the
        // joined elements are the C order of the stacked shape. A cast that changes nothing
        // returns the array itself, and append_view then reads through its own strides.
        for (const NdArrayRef& a : d.arrays) {
            TRY_ASSIGN(c, ndarray_cast(rt, a, dt));
            auto f = [&](NativeRuntime&, std::span<const ArrayData> data) -> PyStatus {
                append_view(c.view, dt, *data[0].storage, out);
                return {};
            };
            const Value arrays[] = {c.value};
            TRY_DO(with_array_data(rt, arrays, f));
        }
        return ndarray_new(rt, std::move(out), dt, d.shape);
    }
    // Every leaf is classified, in order, before anything else can fail; the dtype of the first
    // leaf is folded with each next one's (a leaf of the dtype reached so far leaves it as it is).
    KeptClasses kept;
    // With no leaves and no request nothing changes this, so an empty list gives a float64 array.
    DType dt = requested ? *requested : DType::of(DTypeCode::Float64);
    std::optional<PyError> dtype_error;
    // For each type of value classified by its bits, the dtype reached when a leaf of that type
    // was last folded in: while the dtype is still that, another such leaf changes nothing
    // (promote_types_flexible(promote_types_flexible(a, b), b) is promote_types_flexible(a, b)).
    // The values of one such type share their second word, so a leaf whose second word is that of
    // the leaf before (a value classified by its bits) is skipped at once.
    std::array<DType, kBitsTypes> folded_into;
    folded_into.fill(DType{~0u, DTypeCode::Object, false});  // no dtype: nothing folded in yet
    std::uint64_t previous_word1 = Value::absent().word1();
    const std::span<const Value> leaves = d.leaves;
    for (std::size_t i = 0; i < leaves.size(); ++i) {
        const Value leaf = leaves[i];
        if (leaf.word1() == previous_word1) continue;
        DType* folded = nullptr;
        DType li;
        if (is_classified_by_bits(leaf)) {
            previous_word1 = leaf.word1();
            folded = &folded_into[bits_type(leaf)];
            // For the leaves 1, 2.5, 3 and 4.5 the dtype goes from int64 to float64 at the second
            // leaf. The third folds int into float64, changes nothing and notes float64 for ints;
            // the fourth is skipped, since float already stands at float64.
            if (*folded == dt) continue;
            li = dtype_by_bits(leaf);
        } else {
            // The second word of a leaf classified by the runtime does not tell its type, so it
            // must not let the following leaf be skipped. The absent word stands for no previous
            // leaf.
            previous_word1 = Value::absent().word1();
            TRY_ASSIGN(c, classify_value(rt, leaf));
            TRY_DO(charge_kept_class(rt, c, kept.classes.size()));
            if (!requested && !dtype_error) {
                auto r = dtype_of_python_value(c);
                if (r) li = *r;
                else dtype_error = std::move(r.error());
            }
            kept.classes.push_back(std::move(c));
        }
        if (!requested && !dtype_error && li != dt) {
            if (i == 0) {
                dt = li;
            } else {
                auto p = promote_types_flexible(dt, li);
                if (p) dt = *p;
                else dtype_error = std::move(p.error());
            }
        }
        if (folded) *folded = dt;
    }
    // An error in finding the dtype is held back until all leaves are classified, so a leaf that
    // cannot be classified is reported first.
    if (dtype_error) return fail(std::move(*dtype_error));
    if (requested) {
        if (dt.is_str() && dt.width == 0) {
            // A requested str without a width takes the length of the longest text, and at least
            // 1. The texts are made here just to be measured and are made again when the elements
            // are written.
            std::uint64_t w = 1;
            auto classified = kept.reader();
            for (const Value& leaf : d.leaves) {
                TRY_ASSIGN(t, value_text_for_str(rt, classified(leaf), leaf));
                w = std::max(w, char_count(t));
            }
            TRY_ASSIGN(sd, DType::str_of_width(w));
            dt = sd;
        }
    } else if (dt.is_str() && dt.width == 0) {
        // An inferred str width of 0 means that all the texts were empty; the dtype still gets
        // room for one character.
        dt.width = 1;
    }
    // A new reader, because the one used for measuring has already run through the kept records.
    auto classified = kept.reader();
    TRY_ASSIGN(s, storage_from_classified(rt, d.leaves, dt,
                                          [&](std::size_t i) -> const ClassifiedValue& { return classified(d.leaves[i]); }));
    return ndarray_new(rt, std::move(s), dt, d.shape);
}

std::string decode_ucs4(const unsigned char* p, std::uint64_t width) {
    std::string out;
    // Zeros at the end are the padding that write_str_element leaves, so they are dropped, while a
    // zero between characters is kept. Values that are no valid code point, the surrogates D800 to
    // DFFF and anything above 10FFFF, become the replacement character FFFD, so the result is
    // valid UTF-8.
    std::uint64_t n = width;
    while (n > 0 && element_read<std::uint32_t>(p + 4 * (n - 1)) == 0) --n;
    for (std::uint64_t i = 0; i < n; ++i) {
        std::uint32_t c = element_read<std::uint32_t>(p + 4 * i);
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
        utf8_append(out, char32_t(c));
    }
    return out;
}

}  // namespace tw::numpy

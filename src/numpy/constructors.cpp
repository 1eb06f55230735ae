// The array constructors of the `_numpy` module: the conversion routine behind array, asarray,
// ascontiguousarray, asfortranarray and copy; the filled constructors zeros, ones, empty and
// full; arange; fromiter.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "numpy/args.h"
#include "numpy/kernels.h"
#include "numpy/ndarray.h"
#include "python/vm/try.h"

namespace tw::numpy {

using py::fail;
using py::NativeCall;
using py::NativeFunction;
using py::ValueCategory;

namespace {

// How array_construct treats an input that could be shared. Always makes a new array even when the
// input already fits, IfNeeded copies only when dtype or layout must change, and Never turns such
// a needed copy into a ValueError. decode_copy maps the Python argument onto these.
enum class CopyMode : std::uint8_t { Always, IfNeeded, Never };

PyError copy_required() { return PyError::value_error("Unable to avoid copy while creating an array as requested."); }

// Gives the axes from slowest to fastest varying for a copy that keeps the memory layout of `a`.
// Contiguous arrays and those with fewer than two axes get plain C or F order at once; other views
// are sorted by stride, so strides (8, 48, 16) give the axes 1, 2, 0.
std::vector<std::size_t> k_order(const NdArrayRef& a) {
    const std::size_t n = a.ndim();
    if (n < 2 || ndarray_is_c_contiguous(a)) return axis_order_for(false, n);
    if (view_is_f_contiguous(a.view)) return axis_order_for(true, n);
    std::vector<std::size_t> perm(n);
    for (std::size_t i = 0; i < n; ++i) perm[i] = i;
    // Magnitudes are compared so that an axis walked backwards, with a negative stride, keeps its
    // place in the layout. The sort is stable, so axes of equal stride stay in index order and the
    // result is deterministic.
    std::stable_sort(perm.begin(), perm.end(), [&](std::size_t x, std::size_t y) {
        return std::llabs(a.view.strides[x]) > std::llabs(a.view.strides[y]);
    });
    return perm;
}

// The shared path of array, asarray, ascontiguousarray, asfortranarray and copy. First `result` is
// found, either the input itself, a converted copy of it, or a new array built from a Python
// object; then axes of length 1 are put in front until there are `ndmin` of them. A `requested`
// dtype that is absent means keeping the array's own, or letting the object decide.
PyResult<NdArrayRef> array_construct(NativeRuntime& rt, Value object, std::optional<DType> requested, CopyMode copy,
                                     ArrayOrder order, std::int64_t ndmin) {
    NdArrayRef result;
    if (is_ndarray(rt, object)) {
        TRY_ASSIGN(a, ndarray_from_value(rt, object));
        DType target = requested ? *requested : a.dtype;
        // A str dtype of width 0 has no size yet, so its width is worked out from the array's
        // elements before the comparison with `a.dtype` below. Without this the unsized dtype
        // would differ from any sized one and force a conversion.
        if (requested && target.is_str() && target.width == 0) {
            TRY_ASSIGN(t, resolve_flexible_str_dtype(rt, a, target));
            target = t;
        }
        const bool c = ndarray_is_c_contiguous(a), f = view_is_f_contiguous(a.view);
        // A and K accept whatever layout the array has; C and F accept only their own. A
        // contiguous 1-D array counts as both, so neither order forces a copy of it.
        const bool fits = order == ArrayOrder::A || order == ArrayOrder::K || (order == ArrayOrder::C && c) ||
                          (order == ArrayOrder::F && f);
        // All three conditions must hold to hand the input back. The result then shares its
        // elements with the caller's array, so a write through one shows in the other.
        if (target == a.dtype && copy != CopyMode::Always && fits) {
            result = a;
        } else {
            if (copy == CopyMode::Never) return fail(copy_required());
            std::vector<std::size_t> axes;
            switch (order) {
                case ArrayOrder::C: axes = axis_order_for(false, a.ndim()); break;
                case ArrayOrder::F: axes = axis_order_for(true, a.ndim()); break;
                // With an unchanged dtype, A means F order only if the input is F and not also C
                // contiguous, otherwise C order. When the dtype changes, the copy follows the
                // input's layout as K does.
                case ArrayOrder::A:
                    if (!(target == a.dtype)) axes = k_order(a);
                    else axes = axis_order_for(f && !c, a.ndim());
                    break;
                case ArrayOrder::K: axes = k_order(a); break;
            }
            TRY_ASSIGN(r, ndarray_convert_elements(rt, a, target, axes));
            result = std::move(r);
        }
    } else {
        // Anything but an ndarray needs new storage, so Never cannot be met here whatever the
        // dtype or order.
        if (copy == CopyMode::Never) return fail(copy_required());
        TRY_ASSIGN(r, array_from_object_with_dtype(rt, object, requested));
        result = std::move(r);
        // Only F needs a second step after building from an object; C, A and K take the array as
        // it was built. An array that is already F contiguous, as a 1-D one is, skips the extra
        // conversion.
        if (order == ArrayOrder::F && !view_is_f_contiguous(result.view)) {
            auto axes = axis_order_for(true, result.ndim());
            TRY_ASSIGN(c, ndarray_convert_elements(rt, result, result.dtype, axes));
            result = std::move(c);
        }
    }
    const std::size_t n = result.ndim();
    // `result` has its final dtype and layout by now, so the extra axes need no element moved: a
    // view with a longer shape and the same offset is enough.
    if (ndmin > std::int64_t(n)) {
        const std::size_t k = std::size_t(ndmin) - n;
        std::int64_t lead;
        const bool c = ndarray_is_c_contiguous(result), f = view_is_f_contiguous(result.view);
        // The stride for the new axes, picked to go with the layout. F arrays take the item size,
        // as their first axis varies fastest. A 0-d array must take this branch too, because it
        // has no shape[0] or strides[0] to read below.
        if (order == ArrayOrder::F || n == 0 || (f && !c)) lead = std::int64_t(result.view.dtype.itemsize);
        else {
            // For other layouts it is the span of the first axis: shape (2, 3) with strides (24,
            // 8) gives 2 * 24 = 48, so ndmin 3 yields shape (1, 2, 3) and strides (48, 24, 8). The
            // product is taken in 128 bits and clamped, since it can leave the signed 64-bit
            // range. An axis of length 1 has only index 0, so a clamped stride never moves an
            // address.
            __int128 x = __int128(result.view.shape[0]) * result.view.strides[0];
            lead = x > INT64_MAX ? INT64_MAX : x < INT64_MIN ? INT64_MIN : std::int64_t(x);
        }
        Shape shape(k, 1);
        shape.insert(shape.end(), result.view.shape.begin(), result.view.shape.end());
        Strides strides(k, lead);
        strides.insert(strides.end(), result.view.strides.begin(), result.view.strides.end());
        if (shape.size() > kMaxDims)
            return fail(PyError::value_error(
                fmt::format("maximum supported dimension for an ndarray is currently {}, found {}", kMaxDims, ndmin)));
        TRY_ASSIGN(v, ndarray_new_view(rt, result, result.dtype, std::move(shape), std::move(strides), result.view.offset));
        return v;
    }
    return result;
}

// Three cases must stay apart: an argument left out takes the caller's default `absent`, None
// means IfNeeded, and any other value is judged by its truth. So copy=False is Never, which can
// fail, and is not the same as copy=None. The truth test may itself raise, and that error is
// passed on.
PyResult<CopyMode> decode_copy(NativeRuntime& rt, std::optional<Value> v, CopyMode absent) {
    if (!v) return absent;
    if (v->is_none()) return CopyMode::IfNeeded;
    TRY_ASSIGN(t, rt.is_true(*v));
    return t ? CopyMode::Always : CopyMode::Never;
}

constexpr std::string_view kArrayParams[] = {"object", "dtype"};
constexpr std::string_view kArrayKw[] = {"copy", "order", "subok", "ndmin", "like"};
constexpr ArgSpec kArraySpec{"array", kArrayParams, kArrayKw, 1};
constexpr std::string_view kAsarrayParams[] = {"a", "dtype", "order"};
constexpr std::string_view kAsarrayKw[] = {"copy", "like", "device"};
constexpr ArgSpec kAsarraySpec{"asarray", kAsarrayParams, kAsarrayKw, 1};
constexpr std::string_view kContigParams[] = {"a", "dtype"};
constexpr std::string_view kContigKw[] = {"like"};
constexpr ArgSpec kAscontiguousSpec{"ascontiguousarray", kContigParams, kContigKw, 1};
constexpr ArgSpec kAsfortranSpec{"asfortranarray", kContigParams, kContigKw, 1};
constexpr std::string_view kCopyParams[] = {"a", "order", "subok"};
constexpr ArgSpec kCopySpec{"copy", kCopyParams, {}, 1};

PyResult<Value> np_asarray(NativeRuntime& rt, NativeCall call) {
    // An array alone is its own result (array_construct keeps it: its dtype, any layout for
    // order K, no copy asked for), and the steps to that charge nothing.
    if (call.positional.size() == 1 && call.keywords.empty() && is_ndarray(rt, call.positional[0]))
        return call.positional[0];
    // Everything beyond the lone array goes through the full binding. The defaults are order K and
    // IfNeeded, so an array given with a dtype it already has is still returned without a copy,
    // while order C on a transposed view leads to a new array.
    TRY_ASSIGN(args, bind_args(kAsarraySpec, call));
    TRY_ASSIGN(d, optional_dtype_argument(rt, args.get("dtype")));
    TRY_ASSIGN(order, array_order_parse(rt, args.get("order"), ArrayOrder::K));
    TRY_ASSIGN(copy, decode_copy(rt, args.get("copy"), CopyMode::IfNeeded));
    TRY_ASSIGN(r, array_construct(rt, args.required("a"), d, copy, order, 0));
    return r.value;
}

// One body for both layouts, chosen at compile time. The final argument, ndmin 1, means a scalar
// or 0-d array comes back with shape (1,), which asarray with its ndmin of 0 leaves alone.
template <bool Fortran>
PyResult<Value> np_ascontiguous(NativeRuntime& rt, NativeCall call) {
    TRY_ASSIGN(args, bind_args(Fortran ? kAsfortranSpec : kAscontiguousSpec, call));
    TRY_ASSIGN(d, optional_dtype_argument(rt, args.get("dtype")));
    TRY_ASSIGN(r, array_construct(rt, args.required("a"), d, CopyMode::IfNeeded, Fortran ? ArrayOrder::F : ArrayOrder::C, 1));
    return r.value;
}

// Always forces new storage even for an array that fits, and no dtype is passed, so the source's
// own is kept. Order K by default makes the copy follow the source's layout.
PyResult<Value> np_copy(NativeRuntime& rt, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kCopySpec, call));
    TRY_ASSIGN(order, array_order_parse(rt, args.get("order"), ArrayOrder::K));
    TRY_ASSIGN(r, array_construct(rt, args.required("a"), std::nullopt, CopyMode::Always, order, 0));
    return r.value;
}

// ---- filled constructors ----

PyResult<Shape> shape_value(NativeRuntime& rt, Value v) {
    // Reads a shape argument: an int n means the one-axis shape (n,), and a list or tuple gives
    // one length per item. An empty tuple gives an empty shape, that of a 0-d array.
    TRY_ASSIGN(cat, rt.value_category(v));
    if (cat == ValueCategory::Int) {
        TRY_ASSIGN(i, value_to_index(rt, v));
        // The sign is tested before the conversion to unsigned, as -1 would otherwise become the
        // length 2^64 - 1.
        if (i < 0) return fail(PyError::value_error("negative dimensions are not allowed"));
        return Shape{std::uint64_t(i)};
    }
    std::vector<Value> items;
    if (cat == ValueCategory::List) {
        TRY_ASSIGN(x, rt.list_to_vec(v));
        items = std::move(x);
    } else if (cat == ValueCategory::Tuple) {
        TRY_ASSIGN(x, rt.tuple_to_vec(v));
        items = std::move(x);
    } else {
        // Any other value is taken as a single length, and value_to_index decides whether it can
        // serve as an int.
        items.push_back(v);
    }
    Shape shape;
    for (const Value& x : items) {
        TRY_ASSIGN(i, value_to_index(rt, x));
        if (i < 0) return fail(PyError::value_error("negative dimensions are not allowed"));
        shape.push_back(std::uint64_t(i));
    }
    return shape;
}

// Empty and Zeros both start from zeroed storage and part ways only for object dtype, where
// fill_new_array turns Zeros into Value with the int 0. Value covers ones and full as well.
enum class Fill : std::uint8_t { Empty, Zeros, Value };

// A filled constructor's new array in the axis order `axes`, as ndarray_new_with_axis_order makes
// it, handed back as its value alone (the shape and strides move into the array).
PyResult<Value> new_filled_value(NativeRuntime& rt, ArrayStorage storage, DType d, Shape shape, std::span<const std::size_t> axes) {
    // The strides are worked out while `shape` is still intact; the call at the end moves it away.
    Strides strides = strides_for_axis_order(d, shape, axes);
    TRY_DO(shape_checked_size(shape));
    return rt.new_array(std::move(storage), heap_dtype(d), std::move(shape), std::move(strides));
}

// Builds the array for zeros, ones, empty and full. Empty and Zeros return early with zeroed
// storage. For Value, the fill value first becomes a small array `src` of the target dtype; a
// single number is then repeated byte by byte, and everything else is broadcast to the shape.
// `value` is not read for Empty, nor for Zeros, which replaces it where it needs one.
PyResult<Value> fill_new_array(NativeRuntime& rt, Shape shape, ArrayOrder order, DType d, Fill fill, Value value) {
    // This has to come first: it bounds the number of axes, and the loop below writes one slot per
    // axis into an array of fixed size.
    TRY_ASSIGN(n, shape_checked_size(shape));
    // C or F order of the axes (shape_checked_size allows at most kMaxDims).
    std::array<std::size_t, kMaxDims> order_slots;
    const std::size_t nd = shape.size();
    // Axes are listed slowest first, so a shape of three axes gives 0, 1, 2 for C and 2, 1, 0 for
    // F. `axes` is a view of this local array and must not outlive the call.
    for (std::size_t i = 0; i < nd; ++i) order_slots[i] = order == ArrayOrder::F ? nd - 1 - i : i;
    const std::span<const std::size_t> axes(order_slots.data(), nd);
    // The elements of an object array are Python values, so its zeros have to be real int objects
    // and go through the Value path.
    if (fill == Fill::Zeros && d.is_object()) {
        fill = Fill::Value;
        value = Value::from_int(0);
    }
    if (fill != Fill::Value) {
        // An unsized str dtype gives one-character elements, as an array made from no text has:
        // elements of width 0 could hold nothing that is later stored into them.
        if (d.is_str() && d.width == 0) d.width = 1;
        TRY_ASSIGN(s, storage_zeroed(rt, d, n));
        return new_filled_value(rt, std::move(s), d, std::move(shape), axes);
    }
    NdArrayRef src;
    // For object dtype the fill value is wrapped as it is into a 0-d array, without passing
    // through array_from_object, which would look inside it.
    if (d.is_object()) {
        ArrayStorage one;
        one.data = std::vector<Value>{value};
        TRY_ASSIGN(z, ndarray_new(rt, std::move(one), d, Shape{}));
        src = std::move(z);
    } else {
        TRY_ASSIGN(a, array_from_object(rt, value));
        // An unsized str dtype takes its width from the fill value here, before the cast, so `d`
        // is sized both for the cast and for the new array.
        if (d.is_str() && d.width == 0) {
            TRY_ASSIGN(t, resolve_flexible_str_dtype(rt, a, d));
            d = t;
        }
        TRY_ASSIGN(c, ndarray_cast(rt, a, d));
        src = std::move(c);
    }
    if (src.ndim() == 0 && d.is_numeric()) {
        // One number everywhere: its bytes repeated.
        TRY_ASSIGN(e, ndarray_read_element(rt, src, src.view.offset));
        // Memory and work are charged before the buffer is allocated, so a refused request ends
        // without having taken the memory.
        TRY_DO(reserve_array_memory(rt, d, n));
        TRY_DO(rt.charge_work(n / 8 + 1));
        const std::uint64_t w = d.itemsize(), total = n * w;
        // The first element, then the filled part copied onto the next as long as it fits: a few
        // long copies in place of one short copy per element.
        std::string bytes = overwrite_buffer(total);
        // With no elements, `total` is 0 and the buffer has no room for even one, so the first
        // copy is skipped; the loop below then does not run either.
        if (total) std::memcpy(bytes.data(), e.bytes, w);
        for (std::uint64_t done = w; done < total;) {
            // The filled part doubles until the rest is shorter: 100 elements of 8 bytes go 8, 16,
            // 32, 64, 128, 256, 512 and then 288 more to reach 800, which is 7 copies instead of
            // 99. As `step` is at most `done`, source and destination never overlap, which memcpy
            // requires.
            const std::uint64_t step = std::min(done, total - done);
            std::memcpy(bytes.data() + done, bytes.data(), step);
            done += step;
        }
        ArrayStorage storage;
        storage.data = std::move(bytes);
        return new_filled_value(rt, std::move(storage), d, std::move(shape), axes);
    }
    TRY_ASSIGN(s, broadcast_elements_to(rt, src, d, shape));
    return new_filled_value(rt, std::move(s), d, std::move(shape), axes);
}

constexpr std::string_view kFilledParams[] = {"shape", "dtype", "order"};
constexpr std::string_view kFilledKw[] = {"like", "device"};
constexpr ArgSpec kZerosSpec{"zeros", kFilledParams, kFilledKw, 1};
constexpr ArgSpec kOnesSpec{"ones", kFilledParams, kFilledKw, 1};
constexpr ArgSpec kEmptySpec{"empty", kFilledParams, kFilledKw, 1};
constexpr std::string_view kFullParams[] = {"shape", "fill_value", "dtype", "order"};
constexpr ArgSpec kFullSpec{"full", kFullParams, kFilledKw, 2};

// A new array has no source whose layout A or K could follow, so these are refused even though
// array_order_parse knows them. Without an argument the order is C.
PyResult<ArrayOrder> filled_order(NativeRuntime& rt, std::optional<Value> v) {
    TRY_ASSIGN(o, array_order_parse(rt, v, ArrayOrder::C));
    if (o != ArrayOrder::C && o != ArrayOrder::F) return fail(PyError::value_error("only 'C' or 'F' order is permitted"));
    return o;
}

// Serves zeros, ones and empty, told apart at compile time. `Ones` overrides `F` in the final
// call: it asks for Fill::Value with the int 1, which fill_new_array casts to the dtype. The dtype
// is Float64 when none is given.
template <Fill F, bool Ones>
PyResult<Value> np_filled(NativeRuntime& rt, NativeCall call) {
    TRY_ASSIGN(args, bind_args(F == Fill::Empty ? kEmptySpec : Ones ? kOnesSpec : kZerosSpec, call));
    TRY_ASSIGN(shape, shape_value(rt, args.required("shape")));
    TRY_ASSIGN(d, optional_dtype_argument(rt, args.get("dtype")));
    TRY_ASSIGN(order, filled_order(rt, args.get("order")));
    const DType dt = d.value_or(DType::of(DTypeCode::Float64));
    return fill_new_array(rt, std::move(shape), order, dt, Ones ? Fill::Value : F, Value::from_int(1));
}

PyResult<Value> np_full(NativeRuntime& rt, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kFullSpec, call));
    TRY_ASSIGN(shape, shape_value(rt, args.required("shape")));
    const Value fill = args.required("fill_value");
    TRY_ASSIGN(d, optional_dtype_argument(rt, args.get("dtype")));
    DType dt;
    if (d) dt = *d;
    else {
        // Without a dtype the fill value decides, by way of the array it would make; the Float64
        // default of zeros and ones does not apply to full. This array is used for its dtype
        // alone, and fill_new_array converts the value again.
        TRY_ASSIGN(a, array_from_object(rt, fill));
        dt = a.dtype;
    }
    TRY_ASSIGN(order, filled_order(rt, args.get("order")));
    return fill_new_array(rt, std::move(shape), order, dt, Fill::Value, fill);
}

// ---- arange ----

struct RangeArg {
    // One argument of arange as a number, together with whether it counts as floating. A single
    // float-like argument among start, stop and step makes the default dtype Float64 and rules out
    // the exact integer path.
    NumericScalar value;
    bool float_like = false;
};

// Turns a Python or NumPy scalar into a RangeArg. A 0-d array is unwrapped to its element and read
// again by the same function; arrays with axes are refused.
PyResult<RangeArg> arange_argument(NativeRuntime& rt, Value v) {
    if (is_ndarray(rt, v)) {
        TRY_ASSIGN(a, ndarray_from_value(rt, v));
        if (a.ndim() == 0) {
            TRY_ASSIGN(e, ndarray_element_value(rt, a, a.view.offset));
            return arange_argument(rt, e);
        }
        // The truth test is run only for its error: if it fails, that error goes back to the
        // caller, otherwise the TypeError below does. A one-element array skips it.
        if (shape_element_count(a.view.shape) != 1) TRY_DO(rt.is_true(v));
        return fail(PyError::type_error("only 0-dimensional arrays can be converted to Python scalars"));
    }
    TRY_ASSIGN(cat, rt.value_category(v));
    // Bools count as the ints 0 and 1, so arange(True) has one element and an integer dtype.
    if (cat == ValueCategory::Bool) return RangeArg{NumericScalar::of_int(v.as_bool() ? 1 : 0), false};
    if (auto s = numpy_scalar_to_numeric(rt, v)) {
        const DTypeKind k = s->first.kind();
        return RangeArg{s->second, k == DTypeKind::Float || k == DTypeKind::Complex};
    }
    if (cat == ValueCategory::Int) {
        auto i = rt.to_i64(v);
        if (!i) return fail(PyError::exception("OverflowError", "Python int too large to convert to C long"));
        return RangeArg{NumericScalar::of_int(*i), false};
    }
    if (cat == ValueCategory::Float) return RangeArg{NumericScalar::of_float(rt.number_view(v).real), true};
    if (cat == ValueCategory::Complex) return fail(PyError::type_error("arange does not support complex arguments"));
    return fail(PyError::type_error(fmt::format("unsupported operand type for arange: '{}'", rt.type_name(v))));
}

// Converts towards zero and clamps at the ends of the range, as casting a double outside the int64
// range is undefined in C++. The upper literal is rounded to 2^63 as a double, so the comparison
// catches the first value that does not fit. NaN gives 0.
std::int64_t truncate_i64(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 9223372036854775807.0) return INT64_MAX;
    if (x <= -9223372036854775808.0) return INT64_MIN;
    return std::int64_t(x);
}

// The exact value of an argument that is not float-like, when it lies in the signed 64-bit range.
std::optional<std::int64_t> exact_int(const RangeArg& x) {
    if (x.float_like) return std::nullopt;
    switch (x.value.tag) {
        case NumericScalar::Bool: return x.value.b ? 1 : 0;
        case NumericScalar::Int: return x.value.i;
        case NumericScalar::UInt:
            if (x.value.u <= std::uint64_t(INT64_MAX)) return std::int64_t(x.value.u);
            return std::nullopt;
        default: return std::nullopt;
    }
}

// The length of a progression of ints: the ceiling of (stop - start) / step, the quotient taken
// exactly and rounded once to a double, as dividing the Python ints gives it. (Converting the
// ints to doubles first loses the low bits of values beyond 2^53: 3000 ints from 2**62 would
// count 3072.)
std::uint64_t int_progression_length(std::int64_t start, std::int64_t stop, std::int64_t step) {
    using U128 = unsigned __int128;
    // The difference of two int64 values can need 65 bits with its sign, hence the 128-bit type.
    // Below, the work is done on magnitudes, which gives the same quotient since both signs agree.
    // `step` must not be 0; np_arange refuses that before calling.
    const __int128 diff = __int128(stop) - start;
    // Nothing lies between equal ends, or when the step leads away from `stop`: start 5, stop 0,
    // step 1 has length 0.
    if (diff == 0 || (diff > 0) != (step > 0)) return 0;
    const U128 d = U128(diff > 0 ? diff : -diff);
    const U128 s = U128(step > 0 ? __int128(step) : -__int128(step));
    const std::uint64_t q = std::uint64_t(d / s);  // below 2^64: |diff| is
    const U128 r = d % s;
    if (r == 0) return q;
    // A quotient strictly between 0 and 1 has the ceiling 1. Returning here also keeps 0 from
    // __builtin_clzll, whose result is undefined for it.
    if (q == 0) return 1;
    const int e = 63 - __builtin_clzll(q);  // q lies in [2^e, 2^(e+1))
    if (e <= 52) {
        // Doubles there are 2^(e-52) apart: q + r/s rounds to q itself when r/s is below half of
        // that (a tie goes to the even last digit, q's unless e is 52 and q is odd).
        const U128 scaled = r << (53 - e);
        // For 0 to 10 by 3, q is 3 and r is 1, far above half the spacing, so the length is 4 (0,
        // 3, 6, 9). At q = 2^52 with r = 1 and s = 3, `scaled` is 2, below 3: the quotient rounds
        // to 2^52 and its ceiling adds nothing.
        const bool down = scaled < s || (scaled == s && (e < 52 || (q & 1) == 0));
        return down ? q : q + 1;
    }
    // Beyond 2^53 they are u >= 2 apart: q + r/s rounds to a multiple of u (ties to an even one).
    const std::uint64_t u = std::uint64_t{1} << (e - 52);
    const std::uint64_t m = q >> (e - 52), rem = q & (u - 1);
    // The part of the quotient past m * u is compared with half of u, both multiplied by s to stay
    // in whole numbers. For q = 2^53 + 1 and r > 0, u is 2 and rem is 1, so lhs is s + r against s
    // and the result is rounded up to 2^53 + 2.
    const U128 lhs = U128(rem) * s + r, half = U128(u / 2) * s;
    const bool up = lhs > half || (lhs == half && (m & 1) != 0);
    const U128 v = U128(m + (up ? 1 : 0)) * u;
    // Rounding up near the top can reach 2^64 exactly, which 64 bits cannot hold, so it is
    // clamped.
    return v > UINT64_MAX ? UINT64_MAX : std::uint64_t(v);
}

constexpr std::string_view kArangeParams[] = {"start", "stop", "step", "dtype"};
constexpr std::string_view kArangeKw[] = {"like", "device"};
// No argument is required by the binding, because arange(5) and arange(stop=5) are both valid;
// np_arange itself checks that one of start and stop is there.
constexpr ArgSpec kArangeSpec{"arange", kArangeParams, kArangeKw, 0};

// Works in stages: read the arguments, choose the dtype, count the elements, charge for them, then
// fill the storage. Ints are counted and generated in integer arithmetic as long as no argument is
// float-like; otherwise both steps use doubles.
PyResult<Value> np_arange(NativeRuntime& rt, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kArangeSpec, call));
    auto start_v = args.get_optional("start"), stop_v = args.get_optional("stop");
    if (!start_v && !stop_v) return fail(PyError::type_error("arange() requires stop to be specified."));
    // A lone first argument is the stop: arange(5) binds 5 to `start`, and the swap leaves start
    // empty, so its default 0 stands.
    if (!stop_v) std::swap(start_v, stop_v);
    RangeArg start{NumericScalar::of_int(0), false}, stop, step{NumericScalar::of_int(1), false};
    if (start_v) {
        TRY_ASSIGN(x, arange_argument(rt, *start_v));
        start = x;
    }
    TRY_ASSIGN(sx, arange_argument(rt, *stop_v));
    stop = sx;
    if (auto st = args.get_optional("step")) {
        TRY_ASSIGN(x, arange_argument(rt, *st));
        step = x;
    }
    const bool any_float = start.float_like || stop.float_like || step.float_like;
    TRY_ASSIGN(requested, optional_dtype_argument(rt, args.get("dtype")));
    const DType d = requested.value_or(DType::of(any_float ? DTypeCode::Float64 : DTypeCode::Int64));
    const double a = start.value.to_f64(), b = stop.value.to_f64(), s = step.value.to_f64();
    // This has to come before the length is computed, since both the integer and the double route
    // divide by the step.
    if (s == 0.0) return fail(PyError::exception("ZeroDivisionError", "division by zero"));
    const auto exact_start = exact_int(start), exact_stop = exact_int(stop), exact_step = exact_int(step);
    const bool exact = exact_start && exact_stop && exact_step;
    std::uint64_t length = 0;
    if (exact) {
        length = int_progression_length(*exact_start, *exact_stop, *exact_step);
    } else if (const double c = std::ceil((b - a) / s); c > 0) {
        if (c > 18446744073709551616.0) return fail(PyError::value_error("Maximum allowed size exceeded"));
        // The literal is 2^64 once stored as a double, a value that cannot be cast to uint64, so
        // it becomes the largest length instead. Anything larger has been refused above.
        length = c >= 18446744073709551615.0 ? UINT64_MAX : std::uint64_t(c);
    }
    TRY_DO(reserve_array_memory(rt, d, length));
    TRY_DO(rt.charge_work(length + 1));
    const bool int_rule = !any_float && (d.is_integer() || d.is_object());
    const bool narrow = d.code == DTypeCode::Float32;
    // For Float32 the first value and the step are rounded to float, so the progression runs on
    // values the dtype can hold; other dtypes keep the full double.
    auto R = [&](double x) { return narrow ? double(float(x)) : x; };
    const std::int64_t istart = exact ? *exact_start : truncate_i64(a), istep = exact ? *exact_step : truncate_i64(s);
    // The step is taken as the difference between the first two elements and not as given: start 1
    // and step 0.1 give 1.1 - 1, about 0.10000000000000009. Each element is then first + i *
    // delta, so rounding errors do not pile up from one element to the next.
    const double first = R(a), delta = R(R(a + s) - first);
    auto element = [&](std::uint64_t i) -> NumericScalar {
        // The sum is done in unsigned arithmetic, where wrapping is defined, while signed overflow
        // is not. Negative steps still come out right: start 5, step -2, i = 2 wraps round to 1.
        if (int_rule) return NumericScalar::of_int(std::int64_t(std::uint64_t(istart) + i * std::uint64_t(istep)));
        return NumericScalar::of_float(double(i) * delta + first);
    };
    ArrayStorage storage;
    if (d.is_object()) {
        std::vector<Value> values;
        values.reserve(length);
        for (std::uint64_t i = 0; i < length; ++i) {
            TRY_ASSIGN(v, numeric_scalar_to_value(rt, element(i)));
            values.push_back(v);
        }
        storage.data = std::move(values);
    } else if (d.is_str()) {
        return fail(PyError::not_implemented_error(fmt::format("{} arrays cannot be built from numbers here",
                                                               fmt::format("str{}", d.itemsize() * 8))));
    } else {
        const std::uint64_t w = d.itemsize();
        std::string bytes = zeroed_buffer(length * w);
        auto* p = reinterpret_cast<unsigned char*>(bytes.data());
        // The two default dtypes have loops of their own that repeat the formulas of `element`
        // without building a NumericScalar per element. A change to either formula must be made in
        // both places.
        if (int_rule && d.code == DTypeCode::Int64) {
            for (std::uint64_t i = 0; i < length; ++i) {
                const std::int64_t x = std::int64_t(std::uint64_t(istart) + i * std::uint64_t(istep));
                std::memcpy(p + i * 8, &x, 8);
            }
        } else if (!int_rule && d.code == DTypeCode::Float64) {
            for (std::uint64_t i = 0; i < length; ++i) {
                const double x = double(i) * delta + first;
                std::memcpy(p + i * 8, &x, 8);
            }
        } else {
            for (std::uint64_t i = 0; i < length; ++i) element_write_scalar(d.code, element(i), p + i * w);
        }
        storage.data = std::move(bytes);
    }
    TRY_ASSIGN(r, ndarray_new(rt, std::move(storage), d, Shape{length}));
    return r.value;
}

// ---- fromiter ----

constexpr std::string_view kFromiterParams[] = {"iter", "dtype", "count"};
constexpr std::string_view kFromiterKw[] = {"like"};
constexpr ArgSpec kFromiterSpec{"fromiter", kFromiterParams, kFromiterKw, 2};

// Drains the iterator into a list and converts that list in one go with the given dtype. A `count`
// below 0, the default, means reading to the end.
PyResult<Value> np_fromiter(NativeRuntime& rt, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kFromiterSpec, call));
    TRY_ASSIGN(d, dtype_from_object(rt, args.required("dtype")));
    std::int64_t count = -1;
    if (auto c = args.get_optional("count")) {
        TRY_ASSIGN(x, value_to_index(rt, *c));
        count = x;
    }
    TRY_ASSIGN(it, rt.get_iterator(args.required("iter")));
    std::vector<Value> items;
    // The count is tested before the next item is asked for, so exactly `count` items are taken
    // and the rest stay in the iterator. Work and memory are charged per item, which lets an
    // endless iterator be stopped by a failing charge.
    while (count < 0 || std::int64_t(items.size()) < count) {
        TRY_ASSIGN(x, rt.iterator_next(it));
        if (!x) break;
        TRY_DO(rt.charge_work(1));
        TRY_DO(rt.charge_memory(16));
        items.push_back(*x);
    }
    if (count >= 0 && std::int64_t(items.size()) < count)
        return fail(PyError::value_error(
            fmt::format("iterator too short: Expected {} but iterator had only {} items.", count, items.size())));
    const std::size_t n = items.size();
    TRY_ASSIGN(list, rt.new_list(std::move(items)));
    auto r = array_from_object_with_dtype(rt, list, d);
    // The result must be flat, with one element per item. Items that are themselves sequences
    // either make the conversion fail or add axes, and both end in the same short ValueError.
    if (!r || r->ndim() != 1 || r->view.shape[0] != n) {
        if (!r) {
            const auto* detail = r.error().detail();
            // Only the ValueError about sequences is replaced by the short message; any other
            // error, such as one raised while converting an item, goes back unchanged.
            if (!(r.error().kind() == py::ErrorKindTag::Exception && detail && detail->class_name == "ValueError" &&
                  detail->message.starts_with("setting an array element with a sequence")))
                return fail(std::move(r.error()));
        }
        return fail(PyError::value_error("setting an array element with a sequence."));
    }
    return r->value;
}

// Two small queries from one body: the writeable flag of the array's view, or whether it is C
// contiguous. Exactly one positional argument is accepted.
template <bool Writeable>
PyResult<Value> np_layout_query(NativeRuntime& rt, NativeCall call) {
    TRY_DO(native_check_positional_arity(call.positional.size(), Writeable ? "_writeable" : "_c_contiguous", 1, 1));
    TRY_ASSIGN(a, ndarray_from_value(rt, call.positional[0]));
    return Value::from_bool(Writeable ? a.view.writeable : ndarray_is_c_contiguous(a));
}

// Python names and their handlers. asarray and asanyarray share one handler, and the template
// arguments pick the variant of the others. `array` is not in this table; its handler
// np_array_construct stands outside the unnamed namespace.
const NativeFunction kFunctions[] = {
    {"numpy", "asarray", np_asarray, nullptr},
    {"numpy", "asanyarray", np_asarray, nullptr},
    {"numpy", "ascontiguousarray", np_ascontiguous<false>, nullptr},
    {"numpy", "asfortranarray", np_ascontiguous<true>, nullptr},
    {"numpy", "copy", np_copy, nullptr},
    {"numpy", "zeros", np_filled<Fill::Zeros, false>, nullptr},
    {"numpy", "ones", np_filled<Fill::Zeros, true>, nullptr},
    {"numpy", "empty", np_filled<Fill::Empty, false>, nullptr},
    {"numpy", "full", np_full, nullptr},
    {"numpy", "arange", np_arange, nullptr},
    {"numpy", "fromiter", np_fromiter, nullptr},
    {"numpy", "_c_contiguous", np_layout_query<false>, nullptr},
    {"numpy", "_writeable", np_layout_query<true>, nullptr},
};

}  // namespace

// The handler of `array`. Unlike asarray its default is Always, so an array passed in is copied
// unless copy says otherwise.
PyResult<Value> np_array_construct(NativeRuntime& rt, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kArraySpec, call));
    TRY_ASSIGN(d, optional_dtype_argument(rt, args.get("dtype")));
    TRY_ASSIGN(copy, decode_copy(rt, args.get("copy"), CopyMode::Always));
    TRY_ASSIGN(order, array_order_parse(rt, args.get("order"), ArrayOrder::K));
    std::int64_t ndmin = 0;
    if (auto v = args.get_optional("ndmin")) {
        TRY_ASSIGN(x, value_to_index(rt, *v));
        // A negative ndmin asks for nothing, just as 0 does, so it is raised to 0.
        ndmin = std::max<std::int64_t>(x, 0);
    }
    TRY_ASSIGN(r, array_construct(rt, args.required("object"), d, copy, order, ndmin));
    return r.value;
}

// The span points at a table of static storage, so it stays valid for the whole run.
std::span<const NativeFunction> numpy_constructor_functions() { return kFunctions; }

}  // namespace tw::numpy

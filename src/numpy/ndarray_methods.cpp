// The Python-visible methods of numpy.ndarray: those with logic of their own (bytes and byte
// order, element access and conversion to Python values, copies, dtype conversion and views,
// flags) and the forwarders that bind a method's own signature and hand `self` and the arguments
// to the module function, or to the stored Python function, that does the work.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "numpy/args.h"
#include "numpy/ndarray.h"
#include "numpy/reduce.h"
#include "numpy/select.h"
#include "python/vm/try.h"

namespace tw::numpy {

using py::fail;
using py::NativeCall;
using py::NativeFunction;
using py::ValueCategory;

// Returns the axes from outermost to innermost, so a copy that walks them in this order lays its
// elements out one after another. C and F depend only on the number of axes, while A and K look at
// the strides of the view. The copying methods below pass the result on to the function that reads
// or converts the elements.
std::vector<std::size_t> axis_order_for_flag(const NdArrayRef& a, ArrayOrder order) {
    const std::size_t n = a.ndim();
    const bool c = ndarray_is_c_contiguous(a);
    switch (order) {
        case ArrayOrder::C: return axis_order_for(false, n);
        case ArrayOrder::F: return axis_order_for(true, n);
        // A contiguous 1-d array is both C and F contiguous and counts as C here. F order is
        // chosen only when the F layout holds and the C layout does not; a view with gaps, which
        // has neither, is read in C order.
        case ArrayOrder::A: return axis_order_for(view_is_f_contiguous(a.view) && !c, n);
        case ArrayOrder::K: break;
    }
    // K with fewer than two axes, or with a layout that is contiguous already, needs no sorting.
    // The general case below is left for transposed, sliced or reversed views.
    if (n < 2 || c) return axis_order_for(false, n);
    if (view_is_f_contiguous(a.view)) return axis_order_for(true, n);
    std::vector<std::size_t> perm(n);
    for (std::size_t i = 0; i < n; ++i) perm[i] = i;
    // The axis with the largest step goes outermost: strides (8, 96, 32) give the order 1, 2, 0.
    // Magnitudes are compared so that a reversed axis, whose stride is negative, keeps its place.
    // The sort is stable, so axes with equal strides stay in index order and the result is
    // deterministic.
    std::stable_sort(perm.begin(), perm.end(), [&](std::size_t x, std::size_t y) {
        return std::llabs(a.view.strides[x]) > std::llabs(a.view.strides[y]);
    });
    return perm;
}

namespace {

// ---- element helpers ----

// The width of the units whose bytes a byte swap reverses: the item size, half of it for complex
// dtypes (each part on its own); 1 means nothing to swap.
std::uint64_t swap_unit(DType d) {
    // Objects are stored as values and not as bytes, and str elements are left as they are, so
    // both report a unit that swap_units ignores.
    if (d.is_object() || d.is_str()) return 1;
    const std::uint64_t w = d.itemsize();
    // A complex element of 16 bytes gives a unit of 8. Reversing all 16 at once would also
    // exchange the real and the imaginary part.
    return d.kind() == DTypeKind::Complex ? w / 2 : w;
}

// Reverses each consecutive run of `unit` bytes: with a unit of 2, the bytes 01 02 03 04 become 02
// 01 04 03. The loop condition admits whole units only, so a shorter tail is left untouched and no
// byte past `bytes` is reached.
void swap_units(unsigned char* p, std::uint64_t bytes, std::uint64_t unit) {
    if (unit <= 1) return;
    for (std::uint64_t i = 0; i + unit <= bytes; i += unit) std::reverse(p + i, p + i + unit);
}

// An element as a plain Python value: bool, int, float, complex, str or the stored object.
PyResult<Value> element_python_value(NativeRuntime& rt, const NdArrayRef& a, std::uint64_t offset) {
    // The offset is taken as it stands, so callers must have checked their indices against the
    // shape first.
    TRY_ASSIGN(e, ndarray_read_element(rt, a, offset));
    switch (e.kind) {
        // Only the dtype code goes into the decoding, not the byte order flag: stored numeric
        // bytes have the same layout for either flag.
        case Element::Numeric: return numeric_scalar_to_value(rt, element_bytes_to_scalar(a.dtype.code, e.bytes));
        case Element::Str: return rt.new_str(std::move(e.text));
        case Element::Object: return e.object;
    }
    // Reached only if the kind is none of the three above.
    return Value::none();
}

// The plain value of element i of a gathered C-ordered storage.
PyResult<Value> stored_python_value(NativeRuntime& rt, DType d, const ArrayStorage& s, std::uint64_t i) {
    // The storage is a variant: alternative 1 holds Python values and is indexed by element,
    // alternative 0 holds raw bytes and needs the index scaled by the item size. Neither path
    // checks `i`, so it must be below the number of elements gathered.
    if (s.holds_values()) return std::get<1>(s.data)[i];
    const auto* p = reinterpret_cast<const unsigned char*>(std::get<0>(s.data).data()) + i * d.itemsize();
    if (d.is_str()) return rt.new_str(decode_ucs4(p, d.width));
    return numeric_scalar_to_value(rt, element_bytes_to_scalar(d.code, p));
}

// Nested lists of the elements of a gathered storage, one level per axis from `dim` on.
PyResult<Value> nested_list(NativeRuntime& rt, const NdArrayRef& a, const ArrayStorage& s, std::size_t dim,
                            std::uint64_t& next) {
    // Requires at least one axis, since shape[dim] is read at once; method_tolist answers 0-d
    // arrays before it gets here.
    const std::uint64_t n = a.view.shape[dim];
    std::vector<Value> items;
    items.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        // Only the innermost axis consumes elements. `next` is shared by reference through the
        // whole recursion, and the storage is in C order, so for shape (2, 3) the first inner list
        // takes elements 0 to 2 and the second 3 to 5. An axis of length 0 gives an empty list:
        // shape (2, 0) becomes two empty lists.
        if (dim + 1 == a.ndim()) {
            TRY_ASSIGN(v, stored_python_value(rt, a.dtype, s, next++));
            items.push_back(v);
        } else {
            TRY_ASSIGN(v, nested_list(rt, a, s, dim + 1, next));
            items.push_back(v);
        }
    }
    return rt.new_list(std::move(items));
}

// For methods that read call.positional themselves instead of going through bind_args; without
// this check a keyword would be dropped silently.
PyStatus reject_keywords(const NativeCall& call, std::string_view name) {
    if (!call.keywords.empty()) return fail(PyError::type_error(fmt::format("{}() does not accept keyword arguments", name)));
    return {};
}

// ---- bytes and byte order ----

constexpr std::string_view kOrderParams[] = {"order"};
// A spec keeps its positional parameters apart from its keyword-only ones, the empty braces here.
// bind_args matches a call against it, and the method then asks for its arguments by name.
constexpr ArgSpec kToBytesSpec{"tobytes", kOrderParams, {}, 0};
constexpr ArgSpec kCopySpec{"copy", kOrderParams, {}, 0};
constexpr std::string_view kInplaceParams[] = {"inplace"};
constexpr ArgSpec kByteswapSpec{"byteswap", kInplaceParams, {}, 0};

// Gathers the elements into one contiguous block, whatever the strides of the view, and then puts
// the block into the byte order that the dtype declares.
PyResult<Value> method_tobytes(NativeRuntime& rt, Value self, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kToBytesSpec, call));
    TRY_ASSIGN(a, ndarray_from_value(rt, self));
    // An object array has no byte storage to read, so it is refused before any bytes are asked
    // for.
    if (a.dtype.is_object())
        return fail(PyError::not_implemented_error("ndarray.tobytes of an object array is not supported"));
    TRY_ASSIGN(order, array_order_parse(rt, args.get("order"), ArrayOrder::C));
    // K is read as C here, so the result does not depend on how the view happens to lie in memory;
    // A still follows an F layout.
    const auto axes = axis_order_for_flag(a, order == ArrayOrder::K ? ArrayOrder::C : order);
    TRY_ASSIGN(bytes, read_permuted_bytes(rt, a, axes));
    // Storage does not follow the big_endian flag, so the swap happens on the way out: a
    // big-endian 16-bit 1 is stored as 01 00 and leaves as 00 01. Only the gathered copy is
    // changed, never the array.
    if (a.dtype.big_endian) swap_units(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), swap_unit(a.dtype));
    return rt.new_bytes(std::move(bytes));
}

// Reverses the bytes of every element of the array in place (its storage is written).
PyStatus byteswap_in_place(NativeRuntime& rt, const NdArrayRef& a) {
    // The work is charged before the first write, so a refused charge leaves the array unchanged.
    TRY_DO(rt.charge_work(shape_element_count(a.view.shape) + 1));
    // The callback captures nothing and gets its context through a void pointer, so the array
    // travels in this struct. It lives on the stack, which suffices because it is used only during
    // the array_assign call.
    struct Job {
        const NdArrayRef* a;
    } job{&a};
    auto cb = [](NativeRuntime&, ArrayStorage& s, void* p) -> PyResult<Value> {
        const NdArrayRef& arr = *static_cast<Job*>(p)->a;
        const std::uint64_t w = arr.dtype.itemsize(), unit = swap_unit(arr.dtype);
        auto& bytes = std::get<0>(s.data);
        StridedOffsets it(arr.view);
        while (auto o = it.next()) {
            // The first test must come first: it guarantees that the subtraction cannot wrap
            // around. With 16 bytes, an item size of 8 and an offset of 12, only 4 bytes remain
            // and the element is refused.
            if (*o > bytes.size() || w > bytes.size() - *o) return fail(PyError::runtime_error("array offset outside its storage"));
            swap_units(reinterpret_cast<unsigned char*>(bytes.data()) + *o, w, unit);
        }
        return Value::none();
    };
    TRY_DO(rt.array_assign(a.value, cb, &job));
    return {};
}

// The dtype stays the same while the bytes are reversed, so the values change: a 16-bit 1 reads as
// 256 afterwards. In place, the array itself is written and returned; otherwise a copy is made and
// swapped.
PyResult<Value> method_byteswap(NativeRuntime& rt, Value self, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kByteswapSpec, call));
    TRY_ASSIGN(a, ndarray_from_value(rt, self));
    if (a.dtype.is_str()) return fail(PyError::not_implemented_error("ndarray.byteswap of a str array is not supported"));
    bool inplace = false;
    if (auto v = args.get_optional("inplace")) {
        TRY_ASSIGN(t, rt.is_true(*v));
        inplace = t;
    }
    if (inplace) {
        // Objects have no bytes to reverse, so the array is returned as it is, even when it is
        // read-only. The writeable check matters only for arrays that would be written.
        if (a.dtype.is_object()) return self;
        if (!a.view.writeable) return fail(PyError::value_error("assignment destination is read-only"));
        TRY_DO(byteswap_in_place(rt, a));
        return self;
    }
    // Order A keeps an array that is only F contiguous in F order and lays out every other one in
    // C order.
    const auto axes = axis_order_for_flag(a, ArrayOrder::A);
    TRY_ASSIGN(copy, ndarray_convert_elements(rt, a, a.dtype, axes));
    // The copy has the dtype of the source, so the in-place routine serves for it too. Objects
    // must be excluded here, and for one-byte items there is nothing to swap.
    if (!a.dtype.is_object() && swap_unit(a.dtype) > 1) TRY_DO(byteswap_in_place(rt, copy));
    return copy.value;
}

// ---- element access ----

PyResult<Value> method_item(NativeRuntime& rt, Value self, NativeCall call) {
    TRY_DO(reject_keywords(call, "item"));
    TRY_ASSIGN(a, ndarray_from_value(rt, self));
    const std::uint64_t size = shape_element_count(a.view.shape);
    const std::size_t nd = a.ndim();
    if (call.positional.size() == 0) {
        // The size counts, not the number of axes: shape (1, 1) passes. Its only element has index
        // 0 on every axis, so the offset of the view is already the right one.
        if (size != 1) return fail(PyError::value_error("can only convert an array of size 1 to a Python scalar"));
        return element_python_value(rt, a, a.view.offset);
    }
    std::vector<Value> indices;
    if (call.positional.size() == 1) {
        TRY_ASSIGN(cat, rt.value_category(call.positional[0]));
        if (cat == ValueCategory::Tuple) {
            TRY_ASSIGN(items, rt.tuple_to_vec(call.positional[0]));
            indices = std::move(items);
        } else {
            TRY_ASSIGN(i, value_to_index(rt, call.positional[0]));
            // Negative indices count from the end, so -1 of 6 elements is 5. The error below
            // reports the index as the caller gave it.
            std::int64_t flat = i < 0 ? i + std::int64_t(size) : i;
            // An empty array fails here for every index, which also keeps the loop below from
            // dividing by an axis of length 0.
            if (flat < 0 || std::uint64_t(flat) >= size)
                return fail(PyError::index_error(fmt::format("index {} is out of bounds for size {}", i, size)));
            std::int64_t offset = std::int64_t(a.view.offset);
            std::uint64_t rest = std::uint64_t(flat);
            // Peels off the indices from the last axis to the first. For shape (2, 3) and flat
            // index 4, the last axis gets 4 % 3 = 1 and leaves 4 / 3 = 1 for the first, which is
            // element [1, 1]. A 0-d array skips the loop and keeps the offset of the view.
            for (std::size_t d = nd; d-- > 0;) {
                offset += std::int64_t(rest % a.view.shape[d]) * a.view.strides[d];
                rest /= a.view.shape[d];
            }
            return element_python_value(rt, a, std::uint64_t(offset));
        }
    } else {
        indices.assign(call.positional.begin(), call.positional.end());
    }
    // The count must match exactly, as a partial index would name a subarray and not an element.
    // An empty tuple is therefore valid for a 0-d array.
    if (indices.size() != nd) return fail(PyError::value_error("incorrect number of indices for array"));
    std::int64_t offset = std::int64_t(a.view.offset);
    for (std::size_t d = 0; d < nd; ++d) {
        TRY_ASSIGN(i, value_to_index(rt, indices[d]));
        const std::int64_t len = std::int64_t(a.view.shape[d]);
        // Each axis wraps a negative index once: with length 3, -3 becomes 0 and -4 stays negative
        // and fails.
        const std::int64_t j = i < 0 ? i + len : i;
        if (j < 0 || j >= len)
            return fail(PyError::index_error(fmt::format("index {} is out of bounds for axis {} with size {}", i, d, len)));
        offset += j * a.view.strides[d];
    }
    return element_python_value(rt, a, std::uint64_t(offset));
}

// Gathers all elements in C order first and then cuts that flat run into lists, so nested_list
// needs only the shape and never the strides.
PyResult<Value> method_tolist(NativeRuntime& rt, Value self, NativeCall call) {
    TRY_DO(native_check_positional_arity(call.positional.size(), "tolist", 0, 0));
    TRY_DO(reject_keywords(call, "tolist"));
    TRY_ASSIGN(a, ndarray_from_value(rt, self));
    // An array without axes gives its bare element, not a list.
    if (a.ndim() == 0) return element_python_value(rt, a, a.view.offset);
    const std::uint64_t n = shape_element_count(a.view.shape);
    TRY_DO(rt.charge_work(n + 1));
    std::uint64_t bytes;
    // The product is capped at the maximum instead of wrapping, so a huge element count cannot
    // turn into a small memory charge. Work and memory are both charged before anything is
    // gathered.
    if (__builtin_mul_overflow(n, std::uint64_t(24), &bytes)) bytes = UINT64_MAX;
    TRY_DO(rt.charge_memory(bytes));
    TRY_ASSIGN(elements, ndarray_gather_elements(rt, a));
    std::uint64_t next = 0;
    return nested_list(rt, a, elements, 0, next);
}

// float(a), int(a), complex(a) of a 0-d array: the builtin applied to the element's value.
template <int Which>
PyResult<Value> method_to_builtin(NativeRuntime& rt, Value self, NativeCall call) {
    static constexpr std::string_view kNames[] = {"float", "int", "complex"};
    static constexpr std::string_view kMethods[] = {"__float__", "__int__", "__complex__"};
    const std::string_view name = kNames[Which];
    TRY_DO(native_check_positional_arity(call.positional.size(), kMethods[Which], 0, 0));
    TRY_ASSIGN(a, ndarray_from_value(rt, self));
    if (a.ndim() > 0) return fail(PyError::type_error("only 0-dimensional arrays can be converted to Python scalars"));
    // Text is refused for complex before the builtin is reached, whereas float and int get the
    // string and parse it, so a 0-d array holding '7' gives int 7.
    if (Which == 2 && a.dtype.is_str())
        return fail(PyError::type_error(fmt::format("Unable to convert {} to complex", a.dtype.repr())));
    TRY_ASSIGN(v, element_python_value(rt, a, a.view.offset));
    auto builtin = rt.builtin_by_name(name);
    if (!builtin) return fail(PyError::runtime_error(fmt::format("builtin {} is missing", name)));
    const Value args[] = {v};
    return rt.call(*builtin, args);
}

// Stricter than the conversions above: the array must be 0-d and its dtype an integer one, so a
// 1-d array of one element is refused, and so is a float that happens to be whole.
PyResult<Value> method_index(NativeRuntime& rt, Value self, NativeCall call) {
    TRY_DO(native_check_positional_arity(call.positional.size(), "__index__", 0, 0));
    TRY_ASSIGN(a, ndarray_from_value(rt, self));
    if (a.ndim() > 0 || !a.dtype.is_integer())
        return fail(PyError::type_error("only integer scalar arrays can be converted to a scalar index"));
    return element_python_value(rt, a, a.view.offset);
}

// ---- copies, conversion and views ----

PyResult<Value> method_copy(NativeRuntime& rt, Value self, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kCopySpec, call));
    TRY_ASSIGN(a, ndarray_from_value(rt, self));
    TRY_ASSIGN(order, array_order_parse(rt, args.get("order"), ArrayOrder::C));
    const auto axes = axis_order_for_flag(a, order);
    TRY_ASSIGN(r, ndarray_convert_elements(rt, a, a.dtype, axes));
    return r.value;
}

// For dtypes other than object the converted copy is already complete. For object arrays each
// element is then replaced in that copy by its own deep copy.
PyResult<Value> method_deepcopy(NativeRuntime& rt, Value self, NativeCall call) {
    TRY_DO(native_check_positional_arity(call.positional.size(), "__deepcopy__", 1, 1));
    TRY_ASSIGN(a, ndarray_from_value(rt, self));
    const auto axes = axis_order_for(false, a.ndim());
    TRY_ASSIGN(r, ndarray_convert_elements(rt, a, a.dtype, axes));
    if (!a.dtype.is_object()) return r.value;
    TRY_ASSIGN(module, rt.import_module("copy"));
    TRY_ASSIGN(deepcopy, rt.getattr_optional(module, "deepcopy"));
    if (!deepcopy) return fail(PyError::runtime_error("copy.deepcopy is missing"));
    TRY_ASSIGN(gathered, ndarray_gather_elements(rt, r));
    std::vector<Value> copies;
    for (const Value& element : std::get<1>(gathered.data)) {
        // The one positional argument is the memo dictionary of the copy protocol. Handing the
        // same one to each call keeps an object that occurs in several elements a single object in
        // the result.
        const Value args[] = {element, call.positional[0]};
        TRY_ASSIGN(c, rt.call(*deepcopy, args));
        copies.push_back(c);
    }
    // Copies were collected in the order of the gathered elements, and the offsets are listed for
    // the same view, so copy i goes back to the place of element i.
    const auto offsets = view_element_offsets(r.view);
    ArrayStorage s;
    s.data = std::move(copies);
    TRY_DO(ndarray_store_elements(rt, r, offsets, s));
    return r.value;
}

constexpr std::string_view kAstypeParams[] = {"dtype", "order", "casting", "subok", "copy"};
constexpr ArgSpec kAstypeSpec{"astype", kAstypeParams, {}, 1};

// Tells whether the array can stand in for a copy in the given order. A accepts either contiguous
// layout, and K accepts any, since it asks to keep what is there.
bool layout_satisfies(const NdArrayRef& a, ArrayOrder order) {
    switch (order) {
        case ArrayOrder::C: return ndarray_is_c_contiguous(a);
        case ArrayOrder::F: return view_is_f_contiguous(a.view);
        case ArrayOrder::A: return ndarray_is_c_contiguous(a) || view_is_f_contiguous(a.view);
        case ArrayOrder::K: return true;
    }
    return true;
}

// The array `self` (`a`) as dtype `d` in `order`: itself when no copy is asked for and it is one already.
PyResult<Value> astype_of(NativeRuntime& rt, Value self, const NdArrayRef& a, DType d, ArrayOrder order, bool copy) {
    // The dtype is resolved against the array first, and the comparison below uses the resolved
    // one, so that a requested str dtype is compared in its final form.
    TRY_ASSIGN(target, resolve_flexible_str_dtype(rt, a, d));
    if (!copy && target == a.dtype && layout_satisfies(a, order)) return self;
    const auto axes = axis_order_for_flag(a, order);
    TRY_ASSIGN(r, ndarray_convert_elements(rt, a, target, axes));
    return r.value;
}

// The target dtype comes from the argument, the optional casting rule is checked against it, and
// astype_of then decides between returning the array and converting it.
PyResult<Value> method_astype(NativeRuntime& rt, Value self, NativeCall call) {
    // astype(dtype) alone, the common call: the others' defaults (order K, no casting check, a copy)
    // without binding them.
    if (call.positional.size() == 1 && call.keywords.empty()) {
        TRY_ASSIGN(a, ndarray_from_value(rt, self));
        TRY_ASSIGN(d, dtype_from_object(rt, call.positional[0]));
        return astype_of(rt, self, a, d, ArrayOrder::K, true);
    }
    TRY_ASSIGN(args, bind_args(kAstypeSpec, call));
    TRY_ASSIGN(a, ndarray_from_value(rt, self));
    TRY_ASSIGN(d, dtype_from_object(rt, args.required("dtype")));
    // The rule is checked only when one is given; without it a conversion that loses information,
    // such as float to int, is not refused here. The check precedes the conversion, so a refused
    // cast copies nothing.
    if (auto c = args.get_optional("casting")) {
        TRY_ASSIGN(rule, casting_argument(rt, c, Casting::Unsafe));
        if (!dtype_can_cast(a.dtype, d, rule))
            return fail(PyError::type_error(fmt::format("Cannot cast {} from {} to {} according to the rule '{}'",
                                                        a.ndim() == 0 ? "scalar" : "array data", a.dtype.repr(), d.repr(),
                                                        casting_name(rule))));
    }
    // K is the default, so an F-ordered array stays F-ordered after the conversion, unlike
    // method_copy, whose default is C.
    TRY_ASSIGN(order, array_order_parse(rt, args.get("order"), ArrayOrder::K));
    bool copy = true;
    if (auto c = args.get("copy")) {
        TRY_ASSIGN(t, rt.is_true(*c));
        copy = t;
    }
    return astype_of(rt, self, a, d, order, copy);
}

// Turns the value into a 0-d array of the target dtype and assigns that to the whole array,
// leaving the spreading over the shape to ndarray_assign. The conversion happens once and not per
// element, and a value that cannot be converted fails before the array is written.
PyResult<Value> method_fill(NativeRuntime& rt, Value self, NativeCall call) {
    TRY_DO(native_check_positional_arity(call.positional.size(), "fill", 1, 1));
    TRY_DO(reject_keywords(call, "fill"));
    TRY_ASSIGN(a, ndarray_from_value(rt, self));
    const Value value = call.positional[0];
    ArrayStorage one;
    // Must come before the other cases: an object array takes any value as one element, so a list
    // or an array is stored as such and not refused as a sequence.
    if (a.dtype.is_object()) {
        one.data = std::vector<Value>{value};
    } else if (is_ndarray(rt, value)) {
        TRY_ASSIGN(v, ndarray_from_value(rt, value));
        // Only a 0-d array counts as a single value; even shape (1,) is refused.
        if (v.ndim() > 0) return fail(PyError::value_error("setting an array element with a sequence."));
        TRY_ASSIGN(s, broadcast_elements_to(rt, v, a.dtype, Shape{}));
        one = std::move(s);
    } else {
        TRY_ASSIGN(c, classify_value(rt, value));
        // Lists and tuples get the sequence message here. Other unclassified values go on to
        // storage_from_values, which decides about them.
        if (c.kind == ClassifiedValue::Other) {
            TRY_ASSIGN(cat, rt.value_category(value));
            if (cat == ValueCategory::List || cat == ValueCategory::Tuple)
                return fail(PyError::value_error("setting an array element with a sequence."));
        }
        // storage_from_values takes values and their classes as parallel arrays; here both have
        // length 1.
        const Value values[] = {value};
        const ClassifiedValue classes[] = {c};
        TRY_ASSIGN(s, storage_from_values(rt, values, classes, a.dtype));
        one = std::move(s);
    }
    TRY_ASSIGN(scalar, ndarray_new(rt, std::move(one), a.dtype, Shape{}));
    TRY_DO(ndarray_assign(rt, a, scalar));
    return Value::none();
}

constexpr std::string_view kViewParams[] = {"dtype", "type"};
constexpr ArgSpec kViewSpec{"view", kViewParams, {}, 0};

// Makes a new array over the same elements. Shape, strides and offset are taken over unchanged,
// which is right only because a dtype of another item size is refused first.
PyResult<Value> method_view(NativeRuntime& rt, Value self, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kViewSpec, call));
    TRY_ASSIGN(a, ndarray_from_value(rt, self));
    TRY_ASSIGN(requested, optional_dtype_argument(rt, args.get("dtype")));
    const DType d = requested.value_or(a.dtype);
    if (!(d == a.dtype)) {
        // Either direction is refused: raw bytes cannot be read as references, nor references as
        // numbers.
        if (d.is_object() || a.dtype.is_object())
            return fail(PyError::type_error("Cannot change data-type for array of references."));
        if (d.itemsize() != a.dtype.itemsize())
            return fail(PyError::not_implemented_error("ndarray.view with a dtype of a different item size is not supported"));
        // Storage does not follow the byte order flag, and a view cannot rearrange bytes it
        // shares, so both sides must have the same flag. Complex is refused as soon as big-endian
        // is involved, because its halves swap separately: an 8-byte complex swaps in units of 4,
        // an 8-byte integer in one unit of 8.
        if ((d.big_endian || a.dtype.big_endian) &&
            (d.big_endian != a.dtype.big_endian || d.kind() == DTypeKind::Complex || a.dtype.kind() == DTypeKind::Complex))
            return fail(PyError::not_implemented_error("ndarray.view between byte orders is not supported"));
    }
    TRY_ASSIGN(v, ndarray_new_view(rt, a, d, a.view.shape, a.view.strides, a.view.offset));
    return v.value;
}

constexpr std::string_view kSetflagsParams[] = {"write", "align", "uic"};
constexpr ArgSpec kSetflagsSpec{"setflags", kSetflagsParams, {}, 0};

PyResult<Value> method_setflags(NativeRuntime& rt, Value self, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kSetflagsSpec, call));
    TRY_ASSIGN(a, ndarray_from_value(rt, self));
    auto write = args.get_optional("write");
    // Without `write` the call leaves the array as it is.
    if (!write) return Value::none();
    TRY_ASSIGN(w, rt.is_true(*write));
    // Clearing the flag is unconditional, but a read-only array can be made writeable again only
    // when it has no base. Otherwise a view could open up elements that belong to another array.
    // Setting the flag on an array that is writeable already passes.
    if (w && !a.view.writeable) {
        TRY_ASSIGN(base, rt.array_base(self));
        if (base) return fail(PyError::value_error("cannot set WRITEABLE flag to True of this array"));
    }
    TRY_DO(rt.set_array_writeable(self, w));
    return Value::none();
}

// Non-complex arrays equal their own conjugate and are returned as the same object, not a copy, so
// a caller that writes to the result writes to the array. Complex arrays go through the ufunc.
PyResult<Value> method_conjugate(NativeRuntime& rt, Value self, NativeCall call) {
    TRY_DO(native_check_positional_arity(call.positional.size(), "conjugate", 0, 0));
    TRY_ASSIGN(a, ndarray_from_value(rt, self));
    if (a.dtype.kind() != DTypeKind::Complex) return self;
    const Value in[] = {self};
    return ufunc_call(rt, *ufunc_lookup("conjugate"), in, UfuncCallOptions{});
}

PyResult<Value> method_resize(NativeRuntime&, Value, NativeCall) {
    return fail(PyError::not_implemented_error("ndarray.resize is not supported: arrays cannot change size in place; use np.reshape for the same size or make a new array"));
}

// ---- forwarders ----

// A `_numpy` module function by name (the module's rows are static).
py::NativeModuleFn module_function(std::string_view name) {
    // A linear search by name through the four tables in this order; the first match wins. The
    // callers turn the null result into a Python error.
    for (auto rows : {reduce_module_functions(), select_module_functions(), sort_module_functions(),
                      shape_select_module_functions()})
        for (const NativeFunction& f : rows)
            if (f.name == name) return f.module_handler;
    return nullptr;
}

// Binds the method's own signature, then calls the module function with `self` first and every
// given argument under the module's parameter name (`names` pairs with the method's parameters,
// positional then keyword-only).
PyResult<Value> forward_bound(NativeRuntime& rt, Value self, const NativeCall& call, const ArgSpec& spec,
                              std::span<const std::string_view> names, std::string_view target) {
    TRY_ASSIGN(args, bind_args(spec, call));
    NativeCall inner;
    inner.positional.push_back(self);
    std::size_t i = 0;
    for (auto group : {spec.positional, spec.keyword_only})
        for (std::string_view p : group) {
            if (auto v = args.get(p)) inner.keywords.emplace_back(std::string(names[i]), *v);
            // Advances for absent arguments too, which keeps `names` aligned with the parameters:
            // any(where=m) skips three entries and reaches index 3, `where`. `names` therefore
            // needs one entry for each parameter of both groups.
            ++i;
        }
    auto fn = module_function(target);
    if (!fn) return fail(PyError::runtime_error(fmt::format("numpy.{} is missing", target)));
    return fn(rt, std::move(inner));
}

struct Forward {
    // The signature the Python caller sees, which may differ in its names from that of the module
    // function.
    ArgSpec spec;
    // One module parameter name for each parameter of `spec`, positional ones first. Where the
    // names agree, the rows below reuse the parameter array itself.
    std::span<const std::string_view> names;
    // Looked up by module_function on each call, so a misspelt name shows up only when the method
    // is called.
    std::string_view target;
};

constexpr std::string_view kSumParams[] = {"axis", "dtype", "out", "keepdims", "initial", "where"};
constexpr std::string_view kMaxParams[] = {"axis", "out", "keepdims", "initial", "where"};
constexpr std::string_view kAnyParams[] = {"axis", "out", "keepdims"};
constexpr std::string_view kWhereKw[] = {"where"};
constexpr std::string_view kAnyNames[] = {"axis", "out", "keepdims", "where"};
constexpr std::string_view kArgParams[] = {"axis", "out"};
constexpr std::string_view kKeepdimsKw[] = {"keepdims"};
constexpr std::string_view kArgNames[] = {"axis", "out", "keepdims"};
constexpr std::string_view kCumParams[] = {"axis", "dtype", "out"};
constexpr std::string_view kTakeParams[] = {"indices", "axis", "out", "mode"};
constexpr std::string_view kPutParams[] = {"indices", "values", "mode"};
constexpr std::string_view kPutNames[] = {"ind", "v", "mode"};
constexpr std::string_view kDotParams[] = {"b", "out"};
constexpr std::string_view kSortParams[] = {"axis", "kind", "order"};
constexpr std::string_view kSortKw[] = {"stable", "descending"};
constexpr std::string_view kSortNames[] = {"axis", "kind", "order", "stable", "descending"};
constexpr std::string_view kPartitionParams[] = {"kth", "axis", "kind", "order"};
constexpr std::string_view kSearchParams[] = {"v", "side", "sorter"};
constexpr std::string_view kRepeatParams[] = {"repeats", "axis"};
constexpr std::string_view kDiagonalParams[] = {"offset", "axis1", "axis2"};
constexpr std::string_view kRoundParams[] = {"decimals", "out"};

// Rows are addressed by position: method_forward<10> in the method table is `take`, the eleventh
// row. Inserting or moving a row shifts the later ones, and the method table would still compile
// while calling the wrong functions, so new rows belong at the end.
constexpr Forward kForwards[] = {
    {{"_sum", kSumParams, {}, 0}, kSumParams, "sum"},
    {{"_prod", kSumParams, {}, 0}, kSumParams, "prod"},
    {{"_amax", kMaxParams, {}, 0}, kMaxParams, "amax"},
    {{"_amin", kMaxParams, {}, 0}, kMaxParams, "amin"},
    {{"_any", kAnyParams, kWhereKw, 0}, kAnyNames, "any"},
    {{"_all", kAnyParams, kWhereKw, 0}, kAnyNames, "all"},
    {{"argmin", kArgParams, kKeepdimsKw, 0}, kArgNames, "argmin"},
    {{"argmax", kArgParams, kKeepdimsKw, 0}, kArgNames, "argmax"},
    {{"cumsum", kCumParams, {}, 0}, kCumParams, "cumsum"},
    {{"cumprod", kCumParams, {}, 0}, kCumParams, "cumprod"},
    {{"take", kTakeParams, {}, 1}, kTakeParams, "take"},
    {{"put", kPutParams, {}, 2}, kPutNames, "put"},
    {{"dot", kDotParams, {}, 1}, kDotParams, "dot"},
    {{"argsort", kSortParams, kSortKw, 0}, kSortNames, "argsort"},
    {{"argpartition", kPartitionParams, {}, 1}, kPartitionParams, "argpartition"},
    {{"searchsorted", kSearchParams, {}, 1}, kSearchParams, "searchsorted"},
    {{"repeat", kRepeatParams, {}, 1}, kRepeatParams, "repeat"},
    {{"diagonal", kDiagonalParams, {}, 0}, kDiagonalParams, "diagonal"},
    {{"round", kRoundParams, {}, 0}, kRoundParams, "round"},
};

// One instance for each row of kForwards. The receiver is checked to be an array before the
// arguments are bound, so a wrong `self` is reported first.
template <std::size_t I>
PyResult<Value> method_forward(NativeRuntime& rt, Value self, NativeCall call) {
    TRY_DO(ndarray_from_value(rt, self));
    const Forward& f = kForwards[I];
    return forward_bound(rt, self, call, f.spec, f.names, f.target);
}

// sort and partition: the module function's result written back into `self`; an axis of None
// is refused as numpy's in-place methods refuse it.
constexpr ArgSpec kSortSpec{"sort", kSortParams, kSortKw, 0};
constexpr ArgSpec kPartitionSpec{"partition", kPartitionParams, {}, 1};

// The arguments are bound here only to check `order` and `axis`; forward_bound then binds the
// untouched call again for the module function, which returns a separate sorted array.
template <bool Partition>
PyResult<Value> method_sort_in_place(NativeRuntime& rt, Value self, NativeCall call) {
    TRY_ASSIGN(a, ndarray_from_value(rt, self));
    const ArgSpec& spec = Partition ? kPartitionSpec : kSortSpec;
    TRY_ASSIGN(args, bind_args(spec, call));
    if (args.get_optional("order")) return fail(PyError::value_error("Cannot specify order when the array has no fields."));
    // Only an axis that was given is checked: it must be an integer, which None is not, and in
    // range for the array. When it is left out, the default of the module function applies.
    if (auto axis = args.get("axis")) {
        TRY_ASSIGN(i, value_to_index(rt, *axis));
        TRY_DO(normalize_axis(i, a.ndim()));
    }
    TRY_ASSIGN(sorted, Partition ? forward_bound(rt, self, call, spec, kPartitionParams, "partition")
                                 : forward_bound(rt, self, call, spec, kSortNames, "sort"));
    TRY_ASSIGN(r, ndarray_from_value(rt, sorted));
    // Writing through the view of `self` keeps its storage and strides, so other arrays over the
    // same elements see the new order. The method returns None, as in-place methods do in Python.
    TRY_DO(ndarray_assign(rt, a, r));
    return Value::none();
}

// Takes no arguments at all, so it skips the signature binding of forward_bound and calls the
// module function with `self` alone.
PyResult<Value> method_nonzero(NativeRuntime& rt, Value self, NativeCall call) {
    TRY_DO(native_check_positional_arity(call.positional.size(), "nonzero", 0, 0));
    TRY_DO(reject_keywords(call, "nonzero"));
    TRY_DO(ndarray_from_value(rt, self));
    auto fn = module_function("nonzero");
    if (!fn) return fail(PyError::runtime_error("numpy.nonzero is missing"));
    NativeCall inner;
    inner.positional.push_back(self);
    return fn(rt, std::move(inner));
}

// Methods written in the stored Python modules: f(self, *args, **kwargs).
template <std::size_t I>
PyResult<Value> method_python(NativeRuntime& rt, Value self, NativeCall call) {
    static constexpr std::pair<std::string_view, std::string_view> kTargets[] = {
        {"numpy._stats", "_mean"},      {"numpy._stats", "_var"},       {"numpy._stats", "_std"},
        {"numpy._math", "_clip"},       {"numpy._shapes", "swapaxes"},  {"numpy._shapes", "squeeze"},
        {"numpy._shapes", "trace"},
    };
    const auto& [module_name, name] = kTargets[I];
    TRY_DO(ndarray_from_value(rt, self));
    TRY_ASSIGN(module, rt.import_module(module_name));
    TRY_ASSIGN(fn, rt.getattr_optional(module, name));
    if (!fn) return fail(PyError::runtime_error(fmt::format("{} is missing", name)));
    std::vector<Value> positional{self};
    positional.insert(positional.end(), call.positional.begin(), call.positional.end());
    return rt.call(*fn, positional, call.keywords);
}

// Maps each Python name to its handler. The numbers in method_forward and method_python are
// positions in kForwards and kTargets, so `clip` with 3 runs `_clip` and `dot` with 12 runs the
// `dot` row; check them whenever either table changes. Aliases such as `conj` and `__copy__` share
// the handler of the full name.
const NativeFunction kMethods[] = {
    {"numpy.ndarray", "tolist", nullptr, method_tolist},
    {"numpy.ndarray", "item", nullptr, method_item},
    {"numpy.ndarray", "__float__", nullptr, method_to_builtin<0>},
    {"numpy.ndarray", "__int__", nullptr, method_to_builtin<1>},
    {"numpy.ndarray", "__complex__", nullptr, method_to_builtin<2>},
    {"numpy.ndarray", "__index__", nullptr, method_index},
    {"numpy.ndarray", "copy", nullptr, method_copy},
    {"numpy.ndarray", "__copy__", nullptr, method_copy},
    {"numpy.ndarray", "__deepcopy__", nullptr, method_deepcopy},
    {"numpy.ndarray", "astype", nullptr, method_astype},
    {"numpy.ndarray", "fill", nullptr, method_fill},
    {"numpy.ndarray", "view", nullptr, method_view},
    {"numpy.ndarray", "take", nullptr, method_forward<10>},
    {"numpy.ndarray", "put", nullptr, method_forward<11>},
    {"numpy.ndarray", "setflags", nullptr, method_setflags},
    {"numpy.ndarray", "conjugate", nullptr, method_conjugate},
    {"numpy.ndarray", "conj", nullptr, method_conjugate},
    {"numpy.ndarray", "sum", nullptr, method_forward<0>},
    {"numpy.ndarray", "prod", nullptr, method_forward<1>},
    {"numpy.ndarray", "max", nullptr, method_forward<2>},
    {"numpy.ndarray", "min", nullptr, method_forward<3>},
    {"numpy.ndarray", "any", nullptr, method_forward<4>},
    {"numpy.ndarray", "all", nullptr, method_forward<5>},
    {"numpy.ndarray", "argmin", nullptr, method_forward<6>},
    {"numpy.ndarray", "argmax", nullptr, method_forward<7>},
    {"numpy.ndarray", "cumsum", nullptr, method_forward<8>},
    {"numpy.ndarray", "cumprod", nullptr, method_forward<9>},
    {"numpy.ndarray", "mean", nullptr, method_python<0>},
    {"numpy.ndarray", "var", nullptr, method_python<1>},
    {"numpy.ndarray", "std", nullptr, method_python<2>},
    {"numpy.ndarray", "swapaxes", nullptr, method_python<4>},
    {"numpy.ndarray", "squeeze", nullptr, method_python<5>},
    {"numpy.ndarray", "repeat", nullptr, method_forward<16>},
    {"numpy.ndarray", "diagonal", nullptr, method_forward<17>},
    {"numpy.ndarray", "trace", nullptr, method_python<6>},
    {"numpy.ndarray", "resize", nullptr, method_resize},
    {"numpy.ndarray", "nonzero", nullptr, method_nonzero},
    {"numpy.ndarray", "sort", nullptr, method_sort_in_place<false>},
    {"numpy.ndarray", "argsort", nullptr, method_forward<13>},
    {"numpy.ndarray", "partition", nullptr, method_sort_in_place<true>},
    {"numpy.ndarray", "argpartition", nullptr, method_forward<14>},
    {"numpy.ndarray", "searchsorted", nullptr, method_forward<15>},
    {"numpy.ndarray", "dot", nullptr, method_forward<12>},
    {"numpy.ndarray", "round", nullptr, method_forward<18>},
    {"numpy.ndarray", "clip", nullptr, method_python<3>},
    {"numpy.ndarray", "tobytes", nullptr, method_tobytes},
    {"numpy.ndarray", "byteswap", nullptr, method_byteswap},
};

}  // namespace

// The table has static storage, so the returned span stays valid for as long as the program runs.
std::span<const NativeFunction> ndarray_method_rows() { return kMethods; }

}  // namespace tw::numpy

// numpy.ndarray as a Python type: the operator functions it shares with the numpy scalars
// (deferral, the power shortcuts, equality with its fallback, divmod), its dunder slots (text
// through numpy._printing, truth, len, iteration, subscription, the operators, matrix product and
// the in-place operators), its properties and its in-place methods.
#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include <array>

#include "base/panic.h"
#include "numpy/args.h"
#include "numpy/indexing.h"
#include "numpy/ndarray.h"
#include "python/objects/types.h"
#include "python/vm/try.h"

namespace tw::numpy {

using py::DunderSlot;
using py::fail;
using py::NativeCall;
using py::NativeFunction;
using py::NativeProperty;
using py::SlotEntry;
using py::SlotValue;
using py::ValueCategory;

// ---- shared operator pieces ----

PyResult<bool> numpy_binop_should_defer(NativeRuntime& rt, Value other) {
    // Only values of category Instance are asked for `__array_ufunc__`; every other operand
    // answers false without an attribute lookup.
    TRY_ASSIGN(cat, rt.value_category(other));
    if (cat != ValueCategory::Instance) return false;
    TRY_ASSIGN(attr, rt.getattr_optional(other, "__array_ufunc__"));
    // NumPy's protocol lets a class opt out of array operators by setting `__array_ufunc__` to
    // None. A missing attribute or an actual override both give false here, so the ufunc goes
    // ahead.
    return attr && attr->is_none();
}

namespace {

// Each pair holds the alias first and the ufunc's own name second. ufunc_lookup gives both the
// same id, so "mod" and "remainder" reach one ufunc. A target that matches no ufunc_def name
// simply adds no entry.
constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"true_divide", "divide"}, {"mod", "remainder"}, {"abs", "absolute"}, {"conj", "conjugate"},
    {"bitwise_not", "invert"}, {"bitwise_invert", "invert"}, {"degrees", "rad2deg"}, {"radians", "deg2rad"},
    {"bitwise_left_shift", "left_shift"}, {"bitwise_right_shift", "right_shift"}, {"pow", "power"},
    {"acos", "arccos"}, {"asin", "arcsin"}, {"atan", "arctan"}, {"atan2", "arctan2"}, {"acosh", "arccosh"},
    {"asinh", "arcsinh"}, {"atanh", "arctanh"},
};

// For names spelled out in the code, where a miss is a programming error and not bad user input,
// hence the panic. Callers keep the id in a function-local static, so a wrong name shows up at the
// first use of that operator.
std::size_t ufunc_id(std::string_view name) {
    auto id = ufunc_lookup(name);
    if (!id) panic(fmt::format("ufunc {} is registered", name));
    return *id;
}

}  // namespace

// A binary search over the sorted table; an unknown name gives nullopt and leaves the error to the
// caller.
std::optional<std::size_t> ufunc_lookup(std::string_view name) {
    // The names and aliases in name order, built once; operators look their ufunc up on every call.
    using Entry = std::pair<std::string_view, std::size_t>;
    // The entries hold string views, not copies, so the names behind ufunc_def must stay alive as
    // long as this static table does.
    static const std::vector<Entry> table = [] {
        std::vector<Entry> t;
        for (std::size_t id = 0; id < kUfuncCount; ++id) t.emplace_back(ufunc_def(id).name, id);
        for (const auto& [alias, target] : kAliases)
            for (std::size_t id = 0; id < kUfuncCount; ++id)
                if (ufunc_def(id).name == target) t.emplace_back(alias, id);
        // lower_bound below depends on this order; entries added after the sort could be missed.
        std::sort(t.begin(), t.end());
        return t;
    }();
    auto it = std::lower_bound(table.begin(), table.end(), name, [](const Entry& e, std::string_view n) { return e.first < n; });
    // lower_bound stops at the first name that is not smaller, so a miss usually lands on a
    // neighbour and not on end(). Looking up "ad", for example, stops at an entry that sorts after
    // it, and the comparison turns that into nullopt.
    if (it == table.end() || it->first != name) return std::nullopt;
    return it->second;
}

// Runs floor_divide and then remainder over the same operands and packs both results into a tuple.
// It does no deferral check of its own; divmod_slot makes that check before calling.
PyResult<std::optional<Value>> ufunc_divmod(NativeRuntime& rt, Value a, Value b, bool scalar_operation) {
    UfuncCallOptions options;
    options.scalar_operation = scalar_operation;
    const Value in[] = {a, b};
    static const std::size_t floor_divide = ufunc_id("floor_divide");
    auto qr = ufunc_apply(rt, floor_divide, in, options);
    if (!qr) {
        // A refused operand type is reported under divmod's own name.
        constexpr std::string_view kPrefix = "ufunc 'floor_divide'";
        // detail() can be null, so it is tested before the class name and message are read. Just
        // the prefix is swapped: "ufunc 'floor_divide' xyz" becomes "ufunc 'divmod' xyz". Any
        // other failure passes through unchanged.
        const auto* detail = qr.error().detail();
        if (detail && detail->class_name == "TypeError" && detail->message.starts_with(kPrefix))
            return fail(PyError::type_error("ufunc 'divmod'" + detail->message.substr(kPrefix.size())));
        return fail(std::move(qr.error()));
    }
    auto& q = *qr;
    static const std::size_t remainder = ufunc_id("remainder");
    TRY_ASSIGN(r, ufunc_apply(rt, remainder, in, options));
    // ufunc_apply hands back its floating-point flags with the result. Merging the two sets before
    // reporting means that a condition raised by both halves, such as a division by zero, goes
    // into one report under divmod's name. If the report itself fails, no tuple is built.
    FpErrorFlags flags = q.flags;
    flags.merge(r.flags);
    if (flags.any()) TRY_DO(numpy_report_fp_errors(rt, q.scalar ? "scalar divmod" : "divmod", flags));
    TRY_ASSIGN(t, rt.new_tuple({q.result, r.result}));
    return std::optional(t);
}

// Tries the real comparison first and falls back to a constant answer when the operand types
// cannot be compared, so `==` between unrelated types yields False and `!=` yields True instead of
// raising.
PyResult<std::optional<Value>> ufunc_equality_with_fallback(NativeRuntime& rt, Value self, Value other, bool equal,
                                                            bool scalar_operation) {
    TRY_ASSIGN(defer, numpy_binop_should_defer(rt, other));
    // An empty optional is how a slot declines: it is neither a value nor an error, and leaves the
    // operator to the other operand.
    if (defer) return std::optional<Value>();
    UfuncCallOptions options;
    options.scalar_operation = scalar_operation;
    const Value in[] = {self, other};
    static const std::size_t equal_id = ufunc_id("equal"), not_equal_id = ufunc_id("not_equal");
    auto r = ufunc_call(rt, equal ? equal_id : not_equal_id, in, options);
    if (r) return std::optional(*r);
    const auto* detail = r.error().detail();
    // Only a Python TypeError leads to the fallback. Other exceptions, and errors that are not
    // Python exceptions at all, must reach the caller and not be turned into an array of False.
    if (r.error().kind() != py::ErrorKindTag::Exception || !detail || detail->class_name != "TypeError")
        return fail(std::move(r.error()));
    TRY_ASSIGN(x, array_from_object(rt, self));
    TRY_ASSIGN(y, array_from_object(rt, other));
    const Shape shapes[] = {x.view.shape, y.view.shape};
    // The constant answer still has the shape a real comparison would have, so operands whose
    // shapes do not broadcast fail here with the broadcasting error.
    TRY_ASSIGN(shape, broadcast_shapes(shapes));
    const std::uint64_t n = shape_element_count(shape);
    // The reservation comes before the buffer is allocated because broadcasting can make the
    // result far larger than either operand: shapes (1000, 1) and (1, 1000) give 1,000,000
    // elements.
    TRY_DO(reserve_array_memory(rt, DType::of(DTypeCode::Bool), n));
    ArrayStorage s;
    // One byte per Bool element: every element is 0 for `==` and 1 for `!=`, since operands that
    // cannot be compared count as unequal.
    s.data = std::string(n, equal ? '\0' : '\1');
    TRY_ASSIGN(arr, ndarray_new(rt, std::move(s), DType::of(DTypeCode::Bool), shape));
    // A 0-d result is unwrapped to its element, so comparing two scalars gives a scalar and not an
    // array.
    if (arr.ndim() == 0) {
        TRY_ASSIGN(e, ndarray_element_value(rt, arr, arr.view.offset));
        return std::optional(e);
    }
    return std::optional(arr.value);
}

// Looks the name up in the numpy module and calls it with the one argument; the result of that
// call is returned, not the attribute itself. The lookup happens on each use, so whatever the
// module holds at that moment is called.
PyResult<Value> numpy_module_attribute(NativeRuntime& rt, std::string_view name, Value argument) {
    TRY_ASSIGN(module, rt.import_module("numpy"));
    TRY_ASSIGN(attr, rt.getattr_optional(module, name));
    if (!attr) return fail(PyError::runtime_error(fmt::format("numpy.{} is missing", name)));
    const Value args[] = {argument};
    return rt.call(*attr, args);
}

namespace {

// ---- the operator slots of arrays ----

SlotValue apply_binary(NativeRuntime& rt, std::size_t id, Value a, Value b, Value other) {
    TRY_ASSIGN(defer, numpy_binop_should_defer(rt, other));
    if (defer) return std::optional<Value>();
    const Value in[] = {a, b};
    TRY_ASSIGN(v, ufunc_call(rt, id, in, UfuncCallOptions{}));
    return std::optional(v);
}

// There is no second operand to defer to, so the ufunc is called directly.
SlotValue apply_unary(NativeRuntime& rt, std::size_t id, Value self) {
    const Value in[] = {self};
    TRY_ASSIGN(v, ufunc_call(rt, id, in, UfuncCallOptions{}));
    return std::optional(v);
}

// The position in this array is the template argument of binary_slot, and extension_ndarray_slots
// passes it as a bare number; reordering the names would silently bind operators to the wrong
// ufunc. Power is left out because it has its own slots.
constexpr std::string_view kBinaryNames[] = {"add", "subtract", "multiply", "divide", "floor_divide", "remainder",
                                             "left_shift", "right_shift", "bitwise_and", "bitwise_xor", "bitwise_or"};
// Indexed by compare_slot<I>. Equality is not listed, as it goes through equality_slot and its
// fallback.
constexpr std::string_view kCompareNames[] = {"less", "less_equal", "greater", "greater_equal"};
// Indexed by unary_slot<I> in the same way, so index 3 is `abs()`.
constexpr std::string_view kUnaryNames[] = {"positive", "negative", "invert", "absolute"};

// Each instantiation has its own static id, so the name is looked up once per operator and
// direction. For a reflected slot `self` is the right operand: `10 - arr` arrives with self = arr
// and other = 10, and the ufunc must receive (10, arr).
template <std::size_t I, bool Reflected>
SlotValue binary_slot(NativeRuntime& rt, Value self, Value other) {
    static const std::size_t id = ufunc_id(kBinaryNames[I]);
    return Reflected ? apply_binary(rt, id, other, self, other) : apply_binary(rt, id, self, other, other);
}

// Needs no reflected form: Python answers a reflected `<` through the other operand's `>`, which
// has a slot of its own.
template <std::size_t I>
SlotValue compare_slot(NativeRuntime& rt, Value self, Value other) {
    static const std::size_t id = ufunc_id(kCompareNames[I]);
    return apply_binary(rt, id, self, other, other);
}

template <std::size_t I>
SlotValue unary_slot(NativeRuntime& rt, Value self) {
    static const std::size_t id = ufunc_id(kUnaryNames[I]);
    return apply_unary(rt, id, self);
}

template <bool Equal>
SlotValue equality_slot(NativeRuntime& rt, Value self, Value other) {
    return ufunc_equality_with_fallback(rt, self, other, Equal, false);
}

// The deferral check looks at `other` in both directions; only the order handed to ufunc_divmod
// changes, so `7 // arr` and `7 % arr` are what the reflected form computes.
template <bool Reflected>
SlotValue divmod_slot(NativeRuntime& rt, Value self, Value other) {
    TRY_ASSIGN(defer, numpy_binop_should_defer(rt, other));
    if (defer) return std::optional<Value>();
    return Reflected ? ufunc_divmod(rt, other, self, false) : ufunc_divmod(rt, self, other, false);
}

// Replaces a few common exponents by cheaper unary ufuncs and sends everything else to the power
// ufunc. Deferral is settled first, so a shortcut can't bypass an operand that opted out.
SlotValue power_slot(NativeRuntime& rt, Value self, Value other) {
    TRY_ASSIGN(defer, numpy_binop_should_defer(rt, other));
    if (defer) return std::optional<Value>();
    if (const py::PyArrayView* view = rt.array_view_here(self)) {
        const DTypeKind k = array_dtype(view->dtype).kind();
        // Integer and bool arrays skip the shortcuts and leave the result type and the handling of
        // negative exponents to the power ufunc.
        if (k == DTypeKind::Float || k == DTypeKind::Complex) {
            static const std::size_t sqrt_id = ufunc_id("sqrt"), square_id = ufunc_id("square"),
                                     reciprocal_id = ufunc_id("reciprocal");
            std::optional<std::size_t> shortcut;
            TRY_ASSIGN(cat, rt.value_category(other));
            // Only exponents of category Float or Int are inspected; an array exponent keeps the
            // general path. `arr ** 0.5` becomes sqrt, `arr ** 2` and `arr ** 2.0` become square
            // and `arr ** -1` becomes reciprocal, while `arr ** -1.0` still uses power.
            if (cat == ValueCategory::Float) {
                const double x = rt.number_view(other).real;
                if (x == 0.5) shortcut = sqrt_id;
                else if (x == 2.0) shortcut = square_id;
            } else if (cat == ValueCategory::Int) {
                // An integer too large for 64 bits gives no value here and falls through to the
                // power ufunc.
                if (auto i = rt.to_i64(other)) {
                    if (*i == 2) shortcut = square_id;
                    else if (*i == -1) shortcut = reciprocal_id;
                }
            }
            if (shortcut) return apply_unary(rt, *shortcut, self);
        }
    }
    const Value in[] = {self, other};
    static const std::size_t power = ufunc_id("power");
    TRY_ASSIGN(v, ufunc_call(rt, power, in, UfuncCallOptions{}));
    return std::optional(v);
}

// Here the array is the exponent: `2 ** arr` passes (2, arr). The shortcuts of power_slot depend
// on a fixed exponent, so none applies.
SlotValue rpower_slot(NativeRuntime& rt, Value self, Value other) {
    static const std::size_t power = ufunc_id("power");
    return apply_binary(rt, power, other, self, other);
}

// ---- the other slots ----

PyResult<Value> printing_call(NativeRuntime& rt, std::string_view name, Value array) {
    // The text is made by Python code in numpy._printing, which is imported when an array is first
    // printed and not when the slots are set up. A missing function is reported as a RuntimeError
    // naming it.
    TRY_ASSIGN(module, rt.import_module("numpy._printing"));
    TRY_ASSIGN(attr, rt.getattr_optional(module, name));
    if (!attr) return fail(PyError::runtime_error(fmt::format("numpy._printing.{} is missing", name)));
    const Value args[] = {array};
    return rt.call(*attr, args);
}

SlotValue repr_slot(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(v, printing_call(rt, "_array_repr_implementation", self));
    return std::optional(v);
}
SlotValue str_slot(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(v, printing_call(rt, "_array_str_implementation", self));
    return std::optional(v);
}

// Defined for exactly one element, whatever the number of dimensions: a 0-d array and one of shape
// (1, 1) both take the truth of their element, while zero or several elements raise ValueError.
SlotValue bool_slot(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(a, ndarray_from_value(rt, self));
    const std::uint64_t n = shape_element_count(a.view.shape);
    if (n == 0)
        return fail(PyError::value_error(
            "The truth value of an empty array is ambiguous. Use `array.size > 0` to check that an array is not empty."));
    if (n > 1)
        return fail(PyError::value_error(
            "The truth value of an array with more than one element is ambiguous. Use a.any() or a.all()"));
    // With a single element every index is 0, so the view's offset locates it without using the
    // strides.
    TRY_ASSIGN(e, ndarray_read_element(rt, a, a.view.offset));
    switch (e.kind) {
        case Element::Object: {
            // An object element can run its own Python truth method, so this step may fail and its
            // error is passed on.
            TRY_ASSIGN(t, rt.is_true(e.object));
            return std::optional(Value::from_bool(t));
        }
        case Element::Str: return std::optional(Value::from_bool(!e.text.empty()));
        case Element::Numeric:
            return std::optional(Value::from_bool(element_bytes_to_scalar(a.dtype.code, e.bytes).is_truthy()));
    }
    return std::optional(Value::from_bool(false));
}

SlotValue len_slot(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(view, ndarray_view_here(rt, self));
    // A 0-d array has an empty shape, so this test must come before shape[0] is read.
    if (view->shape.empty()) return fail(PyError::type_error("len() of unsized object"));
    return std::optional(Value::from_int(std::int64_t(view->shape[0])));
}

// Collects the items along the first axis up front and iterates over that list; a later change to
// the array's shape does not affect an iterator already handed out.
SlotValue iter_slot(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(a, ndarray_from_value(rt, self));
    if (a.ndim() == 0) return fail(PyError::type_error("iteration over a 0-d array"));
    const std::uint64_t n = a.view.shape[0];
    // Work is charged before the items are built, so a refusal comes before the cost. The extra 1
    // makes iterating an empty array count as well.
    TRY_DO(rt.charge_work(n + 1));
    TRY_ASSIGN(items, ndarray_axis0_items(rt, a));
    TRY_ASSIGN(it, rt.new_value_iterator(std::move(items)));
    return std::optional(it);
}

SlotValue getitem_slot(NativeRuntime& rt, Value self, Value key) {
    TRY_ASSIGN(v, ndarray_getitem(rt, self, key));
    return std::optional(v);
}

SlotValue setitem_slot(NativeRuntime& rt, Value self, Value key, Value value) {
    TRY_DO(ndarray_setitem(rt, self, key, value));
    // A slot has to return a value on success; an empty optional would mean that the operation was
    // declined.
    return std::optional(Value::none());
}

// Fetches matmul from the numpy module at call time. If it is absent, the error has the form
// Python uses for an unsupported `@`, with the operand types in evaluation order.
PyResult<Value> matmul_call(NativeRuntime& rt, Value a, Value b) {
    TRY_ASSIGN(module, rt.import_module("numpy"));
    TRY_ASSIGN(attr, rt.getattr_optional(module, "matmul"));
    if (!attr)
        return fail(PyError::type_error(fmt::format("unsupported operand type(s) for @: '{}' and '{}'", rt.type_name(a),
                                                    rt.type_name(b))));
    const Value args[] = {a, b};
    return rt.call(*attr, args);
}

// Matrix product does not commute, so the reflected form must swap the operands back: `x @ arr`
// arrives with self = arr and calls matmul(x, arr).
template <bool Reflected>
SlotValue matmul_slot(NativeRuntime& rt, Value self, Value other) {
    TRY_ASSIGN(defer, numpy_binop_should_defer(rt, other));
    if (defer) return std::optional<Value>();
    TRY_ASSIGN(v, Reflected ? matmul_call(rt, other, self) : matmul_call(rt, self, other));
    return std::optional(v);
}

// These indices are shared by inplace_slot, inplace_method, kInplaceMethodNames and the two
// registration tables. They are not those of kBinaryNames: power sits at 3 here, so divide is 4 in
// this array and 3 in the other.
constexpr std::string_view kInplaceNames[] = {"add", "subtract", "multiply", "power", "divide", "floor_divide",
                                              "remainder", "left_shift", "right_shift", "bitwise_and", "bitwise_xor",
                                              "bitwise_or"};

// The array is both the first input and the output, so the result lands in its existing memory and
// other views of that memory see the change. The array also keeps its dtype and shape, and a
// result that does not fit them is an error from the ufunc.
PyResult<Value> ndarray_inplace_ufunc(NativeRuntime& rt, std::size_t id, Value self, Value other) {
    TRY_ASSIGN(a, ndarray_from_value(rt, self));
    UfuncCallOptions options;
    options.out = std::move(a);
    options.return_arrays = true;
    const Value in[] = {self, other};
    return ufunc_call(rt, id, in, options);
}

template <std::size_t I>
SlotValue inplace_slot(NativeRuntime& rt, Value self, Value other) {
    static const std::size_t id = ufunc_id(kInplaceNames[I]);
    TRY_ASSIGN(v, ndarray_inplace_ufunc(rt, id, self, other));
    return std::optional(v);
}

// Names used in arity errors, in the same order as kInplaceNames.
constexpr std::string_view kInplaceMethodNames[] = {"method_iadd", "method_isub", "method_imul", "method_ipow",
                                                    "method_itruediv", "method_ifloordiv", "method_imod",
                                                    "method_ilshift", "method_irshift", "method_iand", "method_ixor",
                                                    "method_ior"};

// Serves an explicit call such as `arr.__iadd__(x)`, where the arguments come as a list;
// inplace_slot serves `arr += x`. Both end in ndarray_inplace_ufunc and so behave alike.
template <std::size_t I>
PyResult<Value> inplace_method(NativeRuntime& rt, Value self, NativeCall call) {
    // Must precede the read of positional[0], which exists only once exactly one argument is
    // confirmed.
    TRY_DO(native_check_positional_arity(call.positional.size(), kInplaceMethodNames[I], 1, 1));
    static const std::size_t id = ufunc_id(kInplaceNames[I]);
    return ndarray_inplace_ufunc(rt, id, self, call.positional[0]);
}

// ---- properties ----

PyResult<Value> prop_nbytes(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(view, ndarray_view_here(rt, self));
    // Counts the elements of the view, not the buffer behind it: a float64 view of shape (2, 3)
    // gives 6 * 8 = 48 even when it is cut from a larger array.
    return Value::from_int(std::int64_t(shape_element_count(view->shape) * view->dtype.itemsize));
}

// A new view of `self` with the shape and strides that `arrange` makes of its own, same offset and
// dtype; the view is read where it lies and the new one is not read back.
template <class F>
PyResult<Value> rearranged_view(NativeRuntime& rt, Value self, F&& arrange) {
    TRY_ASSIGN(view, ndarray_view_here(rt, self));
    const DType d = array_dtype(view->dtype);
    // Copies, so that `arrange` can reorder them while the shape and strides of `self` stay as
    // they are.
    Shape s = view->shape;
    Strides t = view->strides;
    // `arrange` may refuse, as prop_mT does for too few dimensions; then no view is created.
    TRY_DO(arrange(s, t));
    return ndarray_new_view_value(rt, self, view->writeable, d, std::move(s), std::move(t), view->offset);
}

// Reversing shape and strides together transposes without moving data: shape (2, 3) with strides
// (24, 8) becomes (3, 2) with (8, 24). With fewer than two dimensions the reversal changes
// nothing.
PyResult<Value> prop_T(NativeRuntime& rt, Value self) {
    return rearranged_view(rt, self, [](Shape& s, Strides& t) -> PyStatus {
        std::reverse(s.begin(), s.end());
        std::reverse(t.begin(), t.end());
        return {};
    });
}

// Swaps just the last two axes and keeps the leading ones as a stack: shape (4, 2, 3) becomes (4,
// 3, 2), where prop_T would give (3, 2, 4).
PyResult<Value> prop_mT(NativeRuntime& rt, Value self) {
    return rearranged_view(rt, self, [](Shape& s, Strides& t) -> PyStatus {
        if (s.size() < 2) return fail(PyError::value_error("matrix transpose with ndim < 2 is undefined"));
        std::swap(s[s.size() - 1], s[s.size() - 2]);
        std::swap(t[t.size() - 1], t[t.size() - 2]);
        return {};
    });
}

// For complex arrays both parts are views, so writing to `arr.imag` changes `arr`. For other
// dtypes the real part is a view of the array itself and the imaginary part is a new array of
// zeros.
PyResult<Value> part_view(NativeRuntime& rt, Value self, bool imag) {
    TRY_ASSIGN(a, ndarray_from_value(rt, self));
    if (a.dtype.kind() == DTypeKind::Complex) {
        const bool wide = a.dtype.code == DTypeCode::Complex128;
        const DType part = DType::of(wide ? DTypeCode::Float64 : DTypeCode::Float32);
        // A complex element stores its real half first and its imaginary half right after it, 8
        // bytes on for complex128 and 4 for complex64. Strides count bytes and stay unchanged: a
        // complex128 view at offset 0 with stride 16 has its imaginary part at offset 8, still
        // with stride 16.
        const std::uint64_t shift = imag ? (wide ? 8 : 4) : 0;
        return ndarray_new_view_value(rt, self, a.view.writeable, part, std::move(a.view.shape), std::move(a.view.strides),
                                      a.view.offset + shift);
    }
    if (!imag) {
        return ndarray_new_view_value(rt, self, a.view.writeable, a.dtype, std::move(a.view.shape),
                                      std::move(a.view.strides), a.view.offset);
    }
    if (a.dtype.is_object()) return fail(PyError::not_implemented_error("ndarray.imag of object arrays is not supported"));
    TRY_ASSIGN(s, storage_zeroed(rt, a.dtype, shape_element_count(a.view.shape)));
    TRY_ASSIGN(z, ndarray_new(rt, std::move(s), a.dtype, a.view.shape));
    // The zeros are not connected to `self`, so a write to them could not reach it; read-only
    // makes such a write fail instead of being lost.
    TRY_DO(rt.set_array_writeable(z.value, false));
    return z.value;
}
PyResult<Value> prop_real(NativeRuntime& rt, Value self) { return part_view(rt, self, false); }
PyResult<Value> prop_imag(NativeRuntime& rt, Value self) { return part_view(rt, self, true); }

PyResult<Value> prop_base(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(b, rt.array_base(self));
    // An array without a base reports None, as Python code expects.
    return b ? *b : Value::none();
}
// Both the flags object and the flat iterator are built anew on each access by calling the numpy
// module's own class or function with the array.
PyResult<Value> prop_flags(NativeRuntime& rt, Value self) { return numpy_module_attribute(rt, "_flagsobj", self); }
PyResult<Value> prop_flat(NativeRuntime& rt, Value self) { return numpy_module_attribute(rt, "flatiter", self); }

// The template numbers are indices into kInplaceNames, and the rows are not in index order:
// `__ipow__` is 3 and `__ior__` is 11. The function goes in the last field, the one that takes
// `self`.
const NativeFunction kInplaceMethods[] = {
    {"numpy.ndarray", "__iadd__", nullptr, inplace_method<0>},
    {"numpy.ndarray", "__isub__", nullptr, inplace_method<1>},
    {"numpy.ndarray", "__imul__", nullptr, inplace_method<2>},
    {"numpy.ndarray", "__itruediv__", nullptr, inplace_method<4>},
    {"numpy.ndarray", "__ifloordiv__", nullptr, inplace_method<5>},
    {"numpy.ndarray", "__imod__", nullptr, inplace_method<6>},
    {"numpy.ndarray", "__ipow__", nullptr, inplace_method<3>},
    {"numpy.ndarray", "__iand__", nullptr, inplace_method<9>},
    {"numpy.ndarray", "__ior__", nullptr, inplace_method<11>},
    {"numpy.ndarray", "__ixor__", nullptr, inplace_method<10>},
    {"numpy.ndarray", "__ilshift__", nullptr, inplace_method<7>},
    {"numpy.ndarray", "__irshift__", nullptr, inplace_method<8>},
};

const NativeProperty kProperties[] = {
    {"numpy.ndarray", "nbytes", prop_nbytes}, {"numpy.ndarray", "T", prop_T},
    {"numpy.ndarray", "mT", prop_mT},         {"numpy.ndarray", "real", prop_real},
    {"numpy.ndarray", "imag", prop_imag},     {"numpy.ndarray", "base", prop_base},
    {"numpy.ndarray", "flags", prop_flags},   {"numpy.ndarray", "flat", prop_flat},
};

}  // namespace

// Both spans refer to constant tables with static storage, so callers can keep them for the life
// of the program.
std::span<const NativeFunction> ndarray_inplace_methods() { return kInplaceMethods; }
std::span<const NativeProperty> ndarray_extra_properties() { return kProperties; }

}  // namespace tw::numpy

namespace tw::py {

void extension_ndarray_slots(SlotTable& slots);
// Fills the entries for the operators below and leaves all others in the table as they were. The
// numeric template arguments index kUnaryNames, kBinaryNames, kCompareNames and kInplaceNames, so
// a change in one of those arrays has to be repeated here.
void extension_ndarray_slots(SlotTable& slots) {
    using namespace numpy;
    using D = DunderSlot;
    // The enum value is the position in the table; a second put for the same slot would replace
    // the first.
    auto put = [&](D s, SlotEntry e) { slots[std::size_t(s)] = e; };
    put(D::Repr, SlotEntry::unary(repr_slot));
    put(D::String, SlotEntry::unary(str_slot));
    put(D::Bool, SlotEntry::unary(bool_slot));
    put(D::Iter, SlotEntry::unary(iter_slot));
    put(D::Length, SlotEntry::unary(len_slot));
    put(D::GetItem, SlotEntry::binary(getitem_slot));
    put(D::SetItem, SlotEntry::ternary(setitem_slot));
    put(D::Positive, SlotEntry::unary(unary_slot<0>));
    put(D::Negative, SlotEntry::unary(unary_slot<1>));
    put(D::Invert, SlotEntry::unary(unary_slot<2>));
    put(D::Absolute, SlotEntry::unary(unary_slot<3>));
    put(D::Add, SlotEntry::binary(binary_slot<0, false>));
    put(D::ReflectedAdd, SlotEntry::binary(binary_slot<0, true>));
    put(D::Subtract, SlotEntry::binary(binary_slot<1, false>));
    put(D::ReflectedSubtract, SlotEntry::binary(binary_slot<1, true>));
    put(D::Multiply, SlotEntry::binary(binary_slot<2, false>));
    put(D::ReflectedMultiply, SlotEntry::binary(binary_slot<2, true>));
    put(D::MatrixMultiply, SlotEntry::binary(matmul_slot<false>));
    put(D::ReflectedMatrixMultiply, SlotEntry::binary(matmul_slot<true>));
    put(D::Power, SlotEntry::binary(power_slot));
    put(D::ReflectedPower, SlotEntry::binary(rpower_slot));
    put(D::Divide, SlotEntry::binary(binary_slot<3, false>));
    put(D::ReflectedDivide, SlotEntry::binary(binary_slot<3, true>));
    put(D::FloorDivide, SlotEntry::binary(binary_slot<4, false>));
    put(D::ReflectedFloorDivide, SlotEntry::binary(binary_slot<4, true>));
    put(D::Remainder, SlotEntry::binary(binary_slot<5, false>));
    put(D::ReflectedRemainder, SlotEntry::binary(binary_slot<5, true>));
    put(D::DivMod, SlotEntry::binary(divmod_slot<false>));
    put(D::ReflectedDivMod, SlotEntry::binary(divmod_slot<true>));
    put(D::LeftShift, SlotEntry::binary(binary_slot<6, false>));
    put(D::ReflectedLeftShift, SlotEntry::binary(binary_slot<6, true>));
    put(D::RightShift, SlotEntry::binary(binary_slot<7, false>));
    put(D::ReflectedRightShift, SlotEntry::binary(binary_slot<7, true>));
    put(D::BitwiseAnd, SlotEntry::binary(binary_slot<8, false>));
    put(D::ReflectedBitwiseAnd, SlotEntry::binary(binary_slot<8, true>));
    put(D::BitwiseXor, SlotEntry::binary(binary_slot<9, false>));
    put(D::ReflectedBitwiseXor, SlotEntry::binary(binary_slot<9, true>));
    put(D::BitwiseOr, SlotEntry::binary(binary_slot<10, false>));
    put(D::ReflectedBitwiseOr, SlotEntry::binary(binary_slot<10, true>));
    put(D::Equal, SlotEntry::binary(equality_slot<true>));
    put(D::NotEqual, SlotEntry::binary(equality_slot<false>));
    put(D::LessThan, SlotEntry::binary(compare_slot<0>));
    put(D::LessEqual, SlotEntry::binary(compare_slot<1>));
    put(D::GreaterThan, SlotEntry::binary(compare_slot<2>));
    put(D::GreaterEqual, SlotEntry::binary(compare_slot<3>));
    put(D::InplaceAdd, SlotEntry::binary(inplace_slot<0>));
    put(D::InplaceSubtract, SlotEntry::binary(inplace_slot<1>));
    put(D::InplaceMultiply, SlotEntry::binary(inplace_slot<2>));
    put(D::InplacePower, SlotEntry::binary(inplace_slot<3>));
    put(D::InplaceDivide, SlotEntry::binary(inplace_slot<4>));
    put(D::InplaceFloorDivide, SlotEntry::binary(inplace_slot<5>));
    put(D::InplaceRemainder, SlotEntry::binary(inplace_slot<6>));
    put(D::InplaceLeftShift, SlotEntry::binary(inplace_slot<7>));
    put(D::InplaceRightShift, SlotEntry::binary(inplace_slot<8>));
    put(D::InplaceBitwiseAnd, SlotEntry::binary(inplace_slot<9>));
    put(D::InplaceBitwiseXor, SlotEntry::binary(inplace_slot<10>));
    put(D::InplaceBitwiseOr, SlotEntry::binary(inplace_slot<11>));
}

}  // namespace tw::py

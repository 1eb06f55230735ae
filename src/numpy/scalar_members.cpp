// The members of numpy.generic that every numpy scalar has (properties, conversions, rounding and
// the methods borrowed from ndarray), numpy.integer.__index__, the numpy.dtype object's full set
// of properties with newbyteorder, and the scalar operators that need more than one ufunc call
// (divmod, equality with its fallback, deferral to other operands).
#include <fmt/format.h>

#include <cmath>

#include "numpy/args.h"
#include "numpy/indexing.h"
#include "numpy/ndarray.h"
#include "python/vm/try.h"

namespace tw::numpy {

using py::fail;
using py::NativeCall;
using py::NativeFunction;
using py::NativeProperty;
using py::ValueCategory;

namespace {

// This is also the receiver check for the members below: getters whose answer doesn't depend on
// the value still run it, so that a foreign `self` raises TypeError.
PyResult<std::pair<DType, NumericScalar>> scalar_value_of(NativeRuntime& rt, Value v) {
    auto s = numpy_scalar_to_numeric(rt, v);
    if (!s) return fail(PyError::type_error("expected a NumPy scalar"));
    return *s;
}

// Sixteen bytes hold the largest numeric element, a complex128. The element is written from the
// type code alone, with no byte order, so the scalar is boxed with `d.plain()` to match those
// bytes.
PyResult<Value> scalar_from_numeric(NativeRuntime& rt, DType d, const NumericScalar& s) {
    unsigned char bytes[16] = {};
    element_write_scalar(d.code, s, bytes);
    return numpy_box_scalar(rt, d.plain(), bytes);
}

// Truncates toward zero, so -2.7 gives -2. NaN and infinity have no integer value and raise the
// same exception types as Python's `int()`.
PyResult<Value> float_to_python_int(NativeRuntime& rt, double x) {
    if (std::isnan(x)) return fail(PyError::value_error("cannot convert float NaN to integer"));
    if (std::isinf(x)) return fail(PyError::overflow_error("cannot convert float infinity to integer"));
    const double t = std::trunc(x);
    // The bound lies below 2^63, about 9.22e18, so the cast to int64 is always defined. Larger
    // magnitudes go through decimal text: a double of that size is already a whole number, and
    // 1e19 becomes "10000000000000000000" and then a Python big integer.
    if (std::fabs(t) < 9.0e18) return Value::from_int(std::int64_t(t));
    return rt.int_from_str(fmt::format("{:.0f}", t));
}

PyResult<Value> numeric_to_python_int(NativeRuntime& rt, const NumericScalar& s) {
    switch (s.tag) {
        case NumericScalar::Bool: return Value::from_int(s.b ? 1 : 0);
        case NumericScalar::Int: return Value::from_int(s.i);
        case NumericScalar::UInt:
            // A uint64 above INT64_MAX would turn negative in the cast, so it goes through text
            // instead: 2^63 is passed on as "9223372036854775808".
            if (s.u <= std::uint64_t(INT64_MAX)) return Value::from_int(std::int64_t(s.u));
            return rt.int_from_str(fmt::format("{}", s.u));
        // A Float or Complex value lands here, and only its real part is used. Callers that may
        // hold a complex value must deal with the imaginary part first, as g_int does through
        // real_value.
        default: return float_to_python_int(rt, s.re);
    }
}

// ---- properties ----

PyResult<Value> g_self(NativeRuntime& rt, Value self) {
    // `T` of a scalar and `base` of a dtype share this getter, so a dtype object is accepted
    // before the scalar check, which would reject it.
    if (auto d = dtype_of_dtype_object(rt, self)) return self;
    TRY_DO(scalar_value_of(rt, self));
    return self;
}
PyResult<Value> g_none(NativeRuntime& rt, Value self) {
    TRY_DO(scalar_value_of(rt, self));
    return Value::none();
}
PyResult<Value> g_empty_tuple(NativeRuntime& rt, Value self) {
    TRY_DO(scalar_value_of(rt, self));
    return rt.new_tuple({});
}
PyResult<Value> g_dtype(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(s, scalar_value_of(rt, self));
    return dtype_to_value(rt, s.first);
}
PyResult<Value> g_flags(NativeRuntime& rt, Value self) { return numpy_module_attribute(rt, "_scalar_flags", self); }
// A part of a complex scalar has half its width: complex128 gives float64 and complex64 gives
// float32. For the other types the real part is the same object and the imaginary part is a zero
// of the same dtype, so a float32 scalar has a float32 `imag`.
PyResult<Value> g_part(NativeRuntime& rt, Value self, bool imag) {
    TRY_ASSIGN(s, scalar_value_of(rt, self));
    const auto [d, v] = s;
    if (d.kind() == DTypeKind::Complex) {
        const DType part = DType::of(d.code == DTypeCode::Complex128 ? DTypeCode::Float64 : DTypeCode::Float32);
        return scalar_from_numeric(rt, part, NumericScalar::of_float(imag ? v.im : v.re));
    }
    if (!imag) return self;
    return scalar_from_numeric(rt, d, d.code == DTypeCode::Bool ? NumericScalar::of_bool(false) : NumericScalar::of_int(0));
}
PyResult<Value> g_real(NativeRuntime& rt, Value self) { return g_part(rt, self, false); }
PyResult<Value> g_imag(NativeRuntime& rt, Value self) { return g_part(rt, self, true); }
// Also serves `nbytes`, which equals the item size because a scalar holds one element.
PyResult<Value> g_itemsize(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(s, scalar_value_of(rt, self));
    return Value::from_int(std::int64_t(s.first.itemsize()));
}
PyResult<Value> g_ndim(NativeRuntime& rt, Value self) {
    TRY_DO(scalar_value_of(rt, self));
    return Value::from_int(0);
}
PyResult<Value> g_size(NativeRuntime& rt, Value self) {
    TRY_DO(scalar_value_of(rt, self));
    return Value::from_int(1);
}

// ---- methods ----

PyResult<Value> g_item(NativeRuntime& rt, Value self, NativeCall call) {
    // Serves both `item` and `tolist`, and returns the plain Python value of the scalar.
    TRY_ASSIGN(s, scalar_value_of(rt, self));
    if (!call.positional.empty()) {
        const Value first = call.positional[0];
        // An empty tuple is a valid index into something with no dimensions, so `item(())` works
        // like `item()`.
        bool empty_tuple = false;
        TRY_ASSIGN(cat, rt.value_category(first));
        if (cat == ValueCategory::Tuple) {
            TRY_ASSIGN(items, rt.tuple_to_vec(first));
            empty_tuple = items.empty();
        }
        // A scalar counts as a sequence of one element, so 0 and -1 both name it. Any other index
        // fails, and so does more than one argument, even `item(0, 0)`.
        const auto i = rt.to_i64(first);
        const bool ok = call.positional.size() == 1 && (empty_tuple || (i && (*i == 0 || *i == -1)));
        if (!ok) return fail(PyError::index_error("index 1 is out of bounds for size 1"));
    }
    return numeric_scalar_to_value(rt, s.second);
}

// For a real type the conjugate is the value itself, so the same object is returned without boxing
// a new one.
PyResult<Value> g_conjugate(NativeRuntime& rt, Value self, NativeCall call) {
    TRY_DO(native_check_positional_arity(call.positional.size(), "conjugate", 0, 0));
    TRY_ASSIGN(s, scalar_value_of(rt, self));
    if (s.first.kind() != DTypeKind::Complex) return self;
    return scalar_from_numeric(rt, s.first, NumericScalar::of_complex(s.second.re, -s.second.im));
}

// The common first step of `__int__` and `__float__`. A complex value loses its imaginary part
// here, and the Python helper is called before that happens; if the call raises, for instance
// because warnings are turned into errors, the conversion fails with that exception.
PyResult<NumericScalar> real_value(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(s, scalar_value_of(rt, self));
    NumericScalar v = s.second;
    if (v.tag == NumericScalar::Complex) {
        TRY_ASSIGN(module, rt.import_module("numpy._errors"));
        TRY_ASSIGN(warn, rt.getattr_optional(module, "_warn_complex_discard"));
        if (!warn) return fail(PyError::runtime_error("numpy._errors._warn_complex_discard is missing"));
        TRY_DO(rt.call(*warn, {}));
        v = NumericScalar::of_float(v.re);
    }
    return v;
}

// After real_value a complex scalar has become a float, so numeric_to_python_int sees only bool,
// integer or float values. NaN and infinity still raise there.
PyResult<Value> g_int(NativeRuntime& rt, Value self, NativeCall call) {
    TRY_DO(native_check_positional_arity(call.positional.size(), "__int__", 0, 0));
    TRY_ASSIGN(v, real_value(rt, self));
    return numeric_to_python_int(rt, v);
}

PyResult<Value> g_float(NativeRuntime& rt, Value self, NativeCall call) {
    TRY_DO(native_check_positional_arity(call.positional.size(), "__float__", 0, 0));
    TRY_ASSIGN(v, real_value(rt, self));
    return Value::from_float(v.to_f64());
}

// Takes the value straight from the scalar and not through real_value, since nothing is discarded
// and no warning is due.
PyResult<Value> g_complex(NativeRuntime& rt, Value self, NativeCall call) {
    TRY_DO(native_check_positional_arity(call.positional.size(), "__complex__", 0, 0));
    TRY_ASSIGN(s, scalar_value_of(rt, self));
    const C128 c = s.second.to_complex();
    return numeric_scalar_to_value(rt, NumericScalar::of_complex(c.re, c.im));
}

// Escapes only the double quote and the backslash, so the end of the name stays clear inside the
// error message.
std::string quoted(std::string_view name) {
    std::string out = "\"";
    for (char ch : name) {
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
    }
    return out + "\"";
}

// Scales, rounds to a whole number and scales back. With 1234 and a scale of 0.01 this is 12.34,
// then 12, then 1200. In the default rounding mode `rint` sends halves to the even neighbour, so
// 2.5 at scale 1 gives 2.
NumericScalar numeric_scalar_round(const NumericScalar& v, double s) {
    if (v.tag == NumericScalar::Complex) return NumericScalar::of_complex(std::rint(v.re * s) / s, std::rint(v.im * s) / s);
    return NumericScalar::of_float(std::rint(v.to_f64() * s) / s);
}

// The result type depends on `ndigits`: with a digit count the scalar keeps its dtype, without one
// (absent or None) a Python int comes back, as with Python's own `round`.
PyResult<Value> g_round(NativeRuntime& rt, Value self, NativeCall call) {
    TRY_DO(native_check_positional_arity(call.positional.size(), "__round__", 0, 1));
    std::optional<Value> ndigits;
    for (const auto& [name, value] : call.keywords) {
        if (name != "ndigits")
            return fail(PyError::type_error(fmt::format("__round__() keyword argument {} is not implemented", quoted(name))));
        if (ndigits) return fail(PyError::type_error("__round__() got multiple values for keyword \"ndigits\""));
        ndigits = value;
    }
    if (!call.positional.empty()) ndigits = call.positional[0];
    TRY_ASSIGN(s, scalar_value_of(rt, self));
    const auto [d, v] = s;
    // This stands before the `ndigits` branch so that a complex scalar is refused in both forms.
    if (d.kind() == DTypeKind::Complex)
        return fail(PyError::type_error(fmt::format("type numpy.{} doesn't define __round__ method", dtype_info(d.code).name)));
    if (ndigits && !ndigits->is_none()) {
        TRY_ASSIGN(n0, value_to_index(rt, *ndigits));
        // Clamping to 32 bits makes `-n` representable, which it would not be for INT64_MIN, and
        // bounds the loop below to 32 passes.
        const std::int64_t n = std::clamp<std::int64_t>(n0, INT32_MIN, INT32_MAX);
        double scale = 1.0, base = 10.0;
        // Computes 10^|n| by repeated squaring, taking `base` into `scale` for each set bit of
        // `e`. For n = 5 (binary 101) `scale` becomes 10, `base` goes to 100 and then 10^4, and
        // the last bit gives 10 * 10^4 = 10^5.
        for (std::uint64_t e = std::uint64_t(n < 0 ? -n : n); e; e >>= 1) {
            if (e & 1) scale *= base;
            base *= base;
        }
        // A negative count rounds to the left of the decimal point: n = -2 turns 100 into 0.01,
        // which rounds to hundreds.
        if (n < 0) scale = 1.0 / scale;
        return scalar_from_numeric(rt, d, numeric_scalar_round(v, scale));
    }
    // With no digit count a float is rounded half to even first, so 2.5 gives 2 and 3.5 gives 4,
    // and the conversion then has nothing left to truncate. Integers and bools are whole already
    // and convert directly.
    if (v.tag == NumericScalar::Float) return float_to_python_int(rt, std::nearbyint(v.re));
    return numeric_to_python_int(rt, v);
}

template <std::size_t I>
PyResult<Value> g_forward(NativeRuntime& rt, Value self, NativeCall call);

// The position of a name is the template argument of its g_forward instance, and forward_rows
// registers the whole list, so a new name needs no other change here. It must exist on ndarray, or
// calling it raises RuntimeError.
constexpr std::string_view kForwarded[] = {
    "all", "any", "argmax", "argmin", "argsort", "astype", "clip", "copy", "cumprod", "cumsum", "diagonal", "fill",
    "flatten", "max", "mean", "min", "nonzero", "prod", "put", "ravel", "repeat", "reshape", "round", "searchsorted",
    "sort", "squeeze", "std", "sum", "swapaxes", "take", "tobytes", "trace", "transpose", "var", "view",
};

// Turns the scalar into an array, looks the method up on it and passes the caller's arguments
// through unchanged, so argument checking is left to the ndarray method.
template <std::size_t I>
PyResult<Value> g_forward(NativeRuntime& rt, Value self, NativeCall call) {
    TRY_DO(scalar_value_of(rt, self));
    TRY_ASSIGN(a, array_from_object(rt, self));
    TRY_ASSIGN(method, rt.getattr_optional(a.value, kForwarded[I]));
    if (!method) return fail(PyError::runtime_error(fmt::format("numpy.ndarray.{} is missing", kForwarded[I])));
    std::vector<py::KeywordArgument> keywords(call.keywords.begin(), call.keywords.end());
    std::vector<Value> positional(call.positional.begin(), call.positional.end());
    TRY_ASSIGN(r, rt.call(*method, positional, keywords));
    // A 0-d result is unwrapped to the element at its offset, so that scalar in gives scalar out,
    // as with `sum()`. A result with dimensions, such as that of `reshape(1)`, stays an array, and
    // so does the type of anything that is not an array.
    if (is_ndarray(rt, r)) {
        TRY_ASSIGN(ra, ndarray_from_value(rt, r));
        if (ra.ndim() == 0) return ndarray_element_value(rt, ra, ra.view.offset);
    }
    return r;
}

template <std::size_t... I>
constexpr std::array<NativeFunction, sizeof...(I)> forward_rows(std::index_sequence<I...>) {
    return {NativeFunction{"numpy.generic", kForwarded[I], nullptr, g_forward<I>}...};
}

const NativeProperty kGenericProperties[] = {
    {"numpy.generic", "T", g_self},           {"numpy.generic", "base", g_none},
    {"numpy.generic", "strides", g_empty_tuple}, {"numpy.generic", "dtype", g_dtype},
    {"numpy.generic", "flags", g_flags},      {"numpy.generic", "real", g_real},
    {"numpy.generic", "imag", g_imag},        {"numpy.generic", "itemsize", g_itemsize},
    {"numpy.generic", "nbytes", g_itemsize},  {"numpy.generic", "ndim", g_ndim},
    {"numpy.generic", "shape", g_empty_tuple}, {"numpy.generic", "size", g_size},
};

// The rows are built on the first call and kept in static storage, so the reference stays valid
// for kind definitions that go on using them.
const std::vector<NativeFunction>& generic_methods() {
    static const std::vector<NativeFunction> rows = [] {
        std::vector<NativeFunction> r = {
            {"numpy.generic", "item", nullptr, g_item},
            {"numpy.generic", "tolist", nullptr, g_item},
            {"numpy.generic", "conjugate", nullptr, g_conjugate},
            {"numpy.generic", "conj", nullptr, g_conjugate},
            {"numpy.generic", "__int__", nullptr, g_int},
            {"numpy.generic", "__float__", nullptr, g_float},
            {"numpy.generic", "__complex__", nullptr, g_complex},
            {"numpy.generic", "__round__", nullptr, g_round},
        };
        static constexpr auto forwards = forward_rows(std::make_index_sequence<std::size(kForwarded)>{});
        r.insert(r.end(), forwards.begin(), forwards.end());
        return r;
    }();
    return rows;
}

// Registered on numpy.integer alone, so floating and complex scalars don't gain `__index__` from
// it. It skips real_value, as an integer has nothing to discard, and a large uint64 keeps its
// exact value.
PyResult<Value> integer_index(NativeRuntime& rt, Value self, NativeCall call) {
    TRY_DO(native_check_positional_arity(call.positional.size(), "__index__", 0, 0));
    TRY_ASSIGN(s, scalar_value_of(rt, self));
    return numeric_to_python_int(rt, s.second);
}

const NativeFunction kIntegerMethods[] = {{"numpy.integer", "__index__", nullptr, integer_index}};

// ---- numpy.dtype ----

PyResult<DType> dtype_receiver(NativeRuntime& rt, Value self) {
    auto d = dtype_of_dtype_object(rt, self);
    if (!d) return fail(PyError::type_error("expected a numpy.dtype"));
    return *d;
}

// Checks the receiver before calling `f`. Getters with a constant answer use it too and ignore the
// dtype they are given, which keeps the TypeError for a foreign receiver.
template <class F>
PyResult<Value> with_dtype(NativeRuntime& rt, Value self, F f) {
    TRY_ASSIGN(d, dtype_receiver(rt, self));
    return f(d);
}

// A str width counts code points of 32 bits each, so width 5 is named "str160".
PyResult<Value> d_name(NativeRuntime& rt, Value self) {
    return with_dtype(rt, self, [&](DType d) {
        return rt.new_str(d.is_str() ? fmt::format("str{}", d.width * 32) : std::string(dtype_info(d.code).name));
    });
}
PyResult<Value> d_kind(NativeRuntime& rt, Value self) {
    return with_dtype(rt, self, [&](DType d) { return rt.new_str(std::string(1, d.kind_char())); });
}
PyResult<Value> d_char(NativeRuntime& rt, Value self) {
    return with_dtype(rt, self, [&](DType d) { return rt.new_str(std::string(1, dtype_info(d.code).chr)); });
}
PyResult<Value> d_str(NativeRuntime& rt, Value self) {
    return with_dtype(rt, self, [&](DType d) { return rt.new_str(d.str_form()); });
}
PyResult<Value> d_descr(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(d, dtype_receiver(rt, self));
    TRY_ASSIGN(empty, rt.new_str(""));
    TRY_ASSIGN(text, rt.new_str(d.str_form()));
    TRY_ASSIGN(pair, rt.new_tuple({empty, text}));
    return rt.new_list({pair});
}
// An object element is reported as 8 bytes here, without asking `itemsize()`; d_alignment makes
// the same exception and the two should stay in step.
PyResult<Value> d_itemsize(NativeRuntime& rt, Value self) {
    return with_dtype(rt, self, [&](DType d) -> PyResult<Value> { return Value::from_int(std::int64_t(d.is_object() ? 8 : d.itemsize())); });
}
// The alignment of the element type: a complex number aligns as one of its two parts and a str
// element as one code point.
PyResult<Value> d_alignment(NativeRuntime& rt, Value self) {
    return with_dtype(rt, self, [&](DType d) -> PyResult<Value> {
        // Starts from the item size and corrects it: complex128 goes from 16 to 8, complex64 from
        // 8 to 4, and a str of width 5 from 20 to 4.
        std::uint64_t a = d.is_object() ? 8 : d.itemsize();
        if (d.kind() == DTypeKind::Complex) a /= 2;
        else if (d.is_str()) a = 4;
        return Value::from_int(std::int64_t(a));
    });
}
PyResult<Value> d_byteorder(NativeRuntime& rt, Value self) {
    return with_dtype(rt, self, [&](DType d) { return rt.new_str(std::string(1, d.byteorder_char())); });
}
// Numeric dtypes answer with their registered scalar class, while str and object dtypes answer
// with the Python builtin of that name.
PyResult<Value> d_type(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(d, dtype_receiver(rt, self));
    if (d.is_numeric()) return rt.registered_kind_class(scalar_kind(d.code));
    auto v = rt.builtin_by_name(d.is_str() ? "str" : "object");
    if (!v) return fail(PyError::runtime_error("builtin type missing"));
    return *v;
}
PyResult<Value> d_zero(NativeRuntime& rt, Value self) {
    return with_dtype(rt, self, [&](DType) -> PyResult<Value> { return Value::from_int(0); });
}
PyResult<Value> d_shape(NativeRuntime& rt, Value self) {
    return with_dtype(rt, self, [&](DType) { return rt.new_tuple({}); });
}
PyResult<Value> d_none(NativeRuntime& rt, Value self) {
    return with_dtype(rt, self, [&](DType) -> PyResult<Value> { return Value::none(); });
}
PyResult<Value> d_isbuiltin(NativeRuntime& rt, Value self) {
    return with_dtype(rt, self, [&](DType d) -> PyResult<Value> { return Value::from_int(d.big_endian ? 0 : 1); });
}
PyResult<Value> d_isnative(NativeRuntime& rt, Value self) {
    return with_dtype(rt, self, [&](DType d) -> PyResult<Value> { return Value::from_bool(!d.big_endian); });
}
PyResult<Value> d_hasobject(NativeRuntime& rt, Value self) {
    return with_dtype(rt, self, [&](DType d) -> PyResult<Value> { return Value::from_bool(d.is_object()); });
}
PyResult<Value> d_num(NativeRuntime& rt, Value self) {
    // Indexed by the DTypeCode value, so the entries must follow the order of that enum, and a new
    // code needs an entry here before this getter can be asked about it.
    static constexpr std::int64_t kNums[] = {0, 1, 3, 5, 7, 2, 4, 6, 8, 23, 11, 12, 14, 15, 19, 17};
    return with_dtype(rt, self, [&](DType d) -> PyResult<Value> { return Value::from_int(kNums[std::size_t(d.code)]); });
}

std::string escaped_order(std::string_view text) {
    std::string out = "\"";
    for (unsigned char ch : text) {
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\0': out += "\\0"; break;
            default:
                if (ch < 0x20 || ch == 0x7f) out += fmt::format("\\u{{{:x}}}", ch);
                else out += char(ch);
        }
    }
    return out + "\"";
}

constexpr std::string_view kNewByteOrderParams[] = {"new_order"};
constexpr ArgSpec kNewByteOrderSpec{"newbyteorder", kNewByteOrderParams, {}, 0};

PyResult<Value> d_newbyteorder(NativeRuntime& rt, Value self, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kNewByteOrderSpec, call));
    TRY_ASSIGN(d, dtype_receiver(rt, self));
    // With no argument the order is swapped.
    std::string text = "S";
    if (auto v = args.get_optional("new_order")) {
        TRY_ASSIGN(cat, rt.value_category(*v));
        if (cat != ValueCategory::Str) return fail(PyError::type_error(fmt::format("byteorder must be str, not {}", rt.type_name(*v))));
        TRY_ASSIGN(t, rt.to_string(*v));
        // If the conversion yields no text, the empty string stands in, and the switch below
        // rejects it like any unknown order.
        text = t.value_or("");
    }
    // Only the first character decides, so "big", "little", "native" and "swap" work as well as
    // their initials. An empty string maps to the NUL character, which no case accepts.
    const char c = text.empty() ? '\0' : text[0];
    DType r = d;
    switch (c) {
        case 'S':
        // Swapping works both ways: a big-endian dtype becomes plain and a plain one is asked for
        // its big-endian form, so two swaps bring a big-endian dtype back.
        case 's': r = d.big_endian ? d.plain() : d.with_byte_order(); break;
        // Native and little-endian requests share one case because the plain form serves as both,
        // which presumes a little-endian host.
        case '<': case '=': case 'l': case 'L': case 'n': case 'N': case 'i': case 'I': case '|': r = d.plain(); break;
        case '>': case 'b': case 'B': r = d.with_byte_order(); break;
        default: return fail(PyError::value_error(fmt::format("byteorder not recognized (got {})", escaped_order(text))));
    }
    return dtype_to_value(rt, r);
}

const NativeProperty kDTypeProperties[] = {
    {"numpy.dtype", "name", d_name},         {"numpy.dtype", "kind", d_kind},
    {"numpy.dtype", "char", d_char},         {"numpy.dtype", "str", d_str},
    {"numpy.dtype", "descr", d_descr},       {"numpy.dtype", "itemsize", d_itemsize},
    {"numpy.dtype", "alignment", d_alignment}, {"numpy.dtype", "byteorder", d_byteorder},
    {"numpy.dtype", "type", d_type},         {"numpy.dtype", "ndim", d_zero},
    {"numpy.dtype", "shape", d_shape},       {"numpy.dtype", "names", d_none},
    {"numpy.dtype", "fields", d_none},       {"numpy.dtype", "subdtype", d_none},
    {"numpy.dtype", "metadata", d_none},     {"numpy.dtype", "base", g_self},
    {"numpy.dtype", "isbuiltin", d_isbuiltin}, {"numpy.dtype", "isnative", d_isnative},
    {"numpy.dtype", "hasobject", d_hasobject}, {"numpy.dtype", "num", d_num},
};
const NativeFunction kDTypeMethods[] = {{"numpy.dtype", "newbyteorder", nullptr, d_newbyteorder}};

// ---- scalar operators ----

// A real scalar whose type the other operand's complex type holds leaves floor division, remainder
// and divmod to that complex scalar, which has none, so Python reports the operator; a wider real
// type (or bool) takes the general path and its ufunc refuses the operands.
bool leaves_to_complex_scalar(NativeRuntime& rt, Value self, Value other) {
    const auto b = numpy_scalar_to_numeric(rt, other);
    if (!b || b->first.kind() != DTypeKind::Complex) return false;
    // For a float32 with a complex64 the cast is safe, so this is true. A float64 doesn't fit the
    // float32 parts of a complex64, so it is false and the ufunc gets the operands.
    const auto a = numpy_scalar_to_numeric(rt, self);
    return a && a->first.kind() != DTypeKind::Complex && a->first.code != DTypeCode::Bool &&
           dtype_can_cast_safely(a->first, b->first);
}

// An empty optional tells the caller that this operator declines, so Python may try the other
// operand. In the reflected slot `self` is the right operand, so the two are swapped back before
// dividing.
template <bool Reflected>
PyResult<std::optional<Value>> scalar_divmod(NativeRuntime& rt, Value self, Value other) {
    TRY_ASSIGN(defer, numpy_binop_should_defer(rt, other));
    if (defer || leaves_to_complex_scalar(rt, self, other)) return std::optional<Value>();
    return Reflected ? ufunc_divmod(rt, other, self, true) : ufunc_divmod(rt, self, other, true);
}

template <bool Equal>
PyResult<std::optional<Value>> scalar_equality(NativeRuntime& rt, Value self, Value other) {
    return ufunc_equality_with_fallback(rt, self, other, Equal, true);
}

// Indexes the scalar as a 0-d array, so only keys valid for no dimensions succeed.
PyResult<std::optional<Value>> scalar_getitem(NativeRuntime& rt, Value self, Value key) {
    TRY_ASSIGN(a, array_from_object(rt, self));
    auto r = ndarray_getitem(rt, a.value, key);
    if (r) return std::optional(*r);
    // An ordinary Python exception from the array code is replaced by one IndexError worded for
    // scalars. An error of another kind is returned unchanged, so that it isn't turned into
    // something Python code would catch as an IndexError.
    if (r.error().kind() == py::ErrorKindTag::Exception)
        return fail(PyError::index_error("invalid index to scalar variable."));
    return fail(std::move(r.error()));
}

// Operator positions 8-19, 22-33 and 36-39 with the ufunc each applies (position order).
constexpr std::string_view kScalarOps[40] = {
    "", "", "", "", "", "", "", "", "add", "add", "subtract", "subtract", "multiply", "multiply", "divide", "divide",
    "floor_divide", "floor_divide", "remainder", "remainder", "", "", "power", "power", "left_shift", "left_shift",
    "right_shift", "right_shift", "bitwise_and", "bitwise_and", "bitwise_xor", "bitwise_xor", "bitwise_or",
    "bitwise_or", "", "", "less", "less_equal", "greater", "greater_equal",
};

template <std::size_t Pos>
PyResult<std::optional<Value>> scalar_binary_op(NativeRuntime& rt, Value self, Value other) {
    TRY_ASSIGN(defer, numpy_binop_should_defer(rt, other));
    if (defer) return std::optional<Value>();
    // Positions 16 to 19 are floor division and remainder with their reflected forms; divmod makes
    // the same check in scalar_divmod.
    if constexpr (Pos >= 16 && Pos <= 19)
        if (leaves_to_complex_scalar(rt, self, other)) return std::optional<Value>();
    // Below 36 the slots come in pairs with the reflected form at the odd position, so 9 is a
    // reflected add. From 36 the comparisons have one slot each, which is why 37, less_equal, must
    // not be read as reflected.
    constexpr bool reflected = Pos < 36 && Pos % 2 == 1;
    UfuncCallOptions options;
    options.scalar_operation = true;
    const Value in[] = {reflected ? other : self, reflected ? self : other};
    // Each position has its own static, so the name is looked up once, on the operator's first
    // use. The names in kScalarOps must therefore be ones that ufunc_lookup finds.
    static const std::size_t id = *ufunc_lookup(kScalarOps[Pos]);
    TRY_ASSIGN(v, ufunc_call(rt, id, in, options));
    return std::optional(v);
}

// Complex scalars have no floor division, remainder or divmod of their own: Python then tries the
// other operand, and reports the unsupported operator when that declines too.
PyResult<std::optional<Value>> scalar_not_implemented(NativeRuntime&, Value, Value) { return std::optional<Value>(); }

PyResult<std::optional<Value>> scalar_repr(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(s, scalar_value_of(rt, self));
    std::string text;
    // Booleans print as names, `np.True_` and `np.False_`, and the other types as a call such as
    // `np.float64(1.5)`.
    if (s.first.code == DTypeCode::Bool) {
        text = s.second.b ? "np.True_" : "np.False_";
    } else {
        const std::string owned = numpy_scalar_text(s.first, s.second);
        std::string_view v = owned;
        // The text of a complex value may carry its own parentheses; they are trimmed so that the
        // call form doesn't double them, as in `np.complex128(1+2j)`. The view points into
        // `owned`, which has to stay alive until the format call.
        if (s.first.kind() == DTypeKind::Complex) {
            while (!v.empty() && v.front() == '(') v.remove_prefix(1);
            while (!v.empty() && v.back() == ')') v.remove_suffix(1);
        }
        text = fmt::format("np.{}({})", dtype_info(s.first.code).name, v);
    }
    TRY_ASSIGN(r, rt.new_str(std::move(text)));
    return std::optional(r);
}

template <std::size_t Code>
PyResult<Value> scalar_new(NativeRuntime& rt, NativeCall call) {
    const DType d = DType::of(DTypeCode(Code));
    // Accepts at most one argument, and that by position only: a single keyword is refused with
    // the same message as a second argument.
    if (call.positional.size() + call.keywords.size() > 1 || !call.keywords.empty())
        return fail(PyError::type_error(fmt::format("{}() takes at most 1 argument", dtype_info(d.code).name)));
    if (call.positional.empty()) {
        // Called without an argument, the class gives its zero: the buffer is wide enough for
        // complex128, and all bits clear mean zero or False in the numeric types.
        const unsigned char zero[16] = {};
        return numpy_box_scalar(rt, d, zero);
    }
    TRY_ASSIGN(a, array_from_object_with_dtype(rt, call.positional[0], d));
    // A scalar argument gives a scalar, but a sequence gives an array of this dtype, so
    // `np.float64([1, 2])` returns an array of two elements.
    if (a.ndim() == 0) return ndarray_element_value(rt, a, a.view.offset);
    return a.value;
}

// One constructor for each type code from 0 to 13, in code order. fill_scalar_operator_extras
// indexes it by code, so it must be called with a code in that range.
constexpr auto kScalarNew = []<std::size_t... C>(std::index_sequence<C...>) {
    return std::array<py::NativeModuleFn, sizeof...(C)>{scalar_new<C>...};
}(std::make_index_sequence<14>{});

constexpr std::string_view kDTypeNewParams[] = {"dtype", "align", "copy", "metadata"};
constexpr ArgSpec kDTypeNewSpec{"dtype", kDTypeNewParams, {}, 1};

PyResult<Value> dtype_new(NativeRuntime& rt, NativeCall call) {
    // np.dtype(x), the common call, binds its one argument as it stands.
    Value v = Value::none();
    if (call.positional.size() == 1 && call.keywords.empty()) {
        v = call.positional[0];
    } else {
        TRY_ASSIGN(args, bind_args(kDTypeNewSpec, call));
        v = args.required("dtype");
    }
    // None means float64, NumPy's default dtype. The test comes after both ways of binding, so
    // `np.dtype(None)` and `np.dtype(dtype=None)` agree.
    if (v.is_none()) return dtype_to_value(rt, DType::of(DTypeCode::Float64));
    TRY_ASSIGN(d, dtype_from_object(rt, v));
    return dtype_to_value(rt, d);
}

// Erases the signature so that functions of different shapes fit one operator table. Whoever calls
// a slot must cast it back to the exact type it had; scalar_repr, for one, takes a single operand
// where the binary operators take two.
template <class Fn>
py::AnyFn any(Fn fn) {
    return reinterpret_cast<py::AnyFn>(fn);
}

}  // namespace

// The members shared by all scalars go on the generic kind and `__index__` on the integer kind
// alone, so the concrete classes reach both by inheritance.
void fill_generic_kind(py::ValueKindDef& generic, py::ValueKindDef& integer) {
    generic.properties = kGenericProperties;
    generic.methods = generic_methods();
    integer.methods = kIntegerMethods;
}

void fill_dtype_kind(py::ValueKindDef& dt) {
    dt.properties = kDTypeProperties;
    dt.constructor = dtype_new;
    dt.methods = kDTypeMethods;
}

void fill_scalar_operator_extras(py::ValueKindDef& d, DTypeCode code) {
    // Stores an operator at each position that has a ufunc name and leaves the slots with an empty
    // name as they were. The function is instantiated for those too but never stored, so its ufunc
    // lookup doesn't run for them.
    [&]<std::size_t... P>(std::index_sequence<P...>) {
        ((kScalarOps[P].empty() ? void() : void(d.operators[P] = any(scalar_binary_op<P>))), ...);
    }(std::make_index_sequence<40>{});
    d.operators[0] = any(scalar_repr);
    d.operators[3] = any(scalar_getitem);
    d.constructor = kScalarNew[std::size_t(code)];
    d.operators[20] = any(scalar_divmod<false>);
    d.operators[21] = any(scalar_divmod<true>);
    // This must come after the table fill and the divmod slots, because for complex types it
    // overwrites positions 16 to 21 (floor division, remainder and divmod) with the declining
    // function. Only the non-complex types get the quick steps.
    if (code == DTypeCode::Complex64 || code == DTypeCode::Complex128)
        for (std::size_t p = 16; p <= 21; ++p) d.operators[p] = any(scalar_not_implemented);
    else
        d.quick_binary = scalar_operator_step, d.quick_compare = scalar_comparison_step, d.quick_truth = scalar_truth,
        d.quick_unary = scalar_unary_step;
    d.operators[34] = any(scalar_equality<true>);
    d.operators[35] = any(scalar_equality<false>);
    // The concrete classes inherit the members of numpy.generic.
    d.properties = {};
}

}  // namespace tw::numpy

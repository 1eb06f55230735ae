// The `_numpy` native module and the numpy value kinds: the numpy scalar types (constructors,
// text forms, arithmetic through the ufuncs), `numpy.dtype`, `numpy.ufunc` (its call slot and
// attributes) and the first attributes of `numpy.ndarray`. The runtime reaches all of it through
// its extension hooks (extend_value_kinds, extension_native_module, extension_ndarray_class),
// which this file defines.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <cstring>

#include "base/panic.h"
#include "numpy/args.h"
#include "numpy/reduce.h"
#include "numpy/select.h"
#include "numpy/ndarray.h"
#include "numpy/array.h"
#include "numpy/indexing.h"
#include "numpy/linalg_module.h"
#include "numpy/random.h"
#include "numpy/special.h"
#include "numpy/ufunc.h"
#include "python/objects/descriptors.h"
#include "python/vm/module_registry.h"
#include "python/vm/try.h"

namespace tw::numpy {

using py::AnyFn;
using py::fail;
using py::NativeCall;
using py::NativeConstant;
using py::NativeFunction;
using py::NativeProperty;
using py::KindScalar;
using py::ValueKindDef;

namespace {

constexpr std::size_t kDTypeKind = 22, kUfuncKind = 23;

// ---- helpers ----

PyResult<Value> str_value(NativeRuntime& rt, std::string s) { return rt.new_str(std::move(s)); }

PyResult<std::size_t> ufunc_id_of_value(NativeRuntime& rt, Value v) {
    auto p = rt.is_registered_kind(v, *py::value_kind_at(kUfuncKind));
    if (!p || *p >= kUfuncCount) return fail(PyError::runtime_error("ufunc methods receive ufunc values"));
    return std::size_t(*p);
}

// ---- numpy scalars ----

std::optional<std::pair<DType, NumericScalar>> scalar_parts(NativeRuntime& rt, Value v) { return numpy_scalar_to_numeric(rt, v); }

std::string_view short_name(DTypeCode c) { return dtype_info(c).name; }

PyResult<std::optional<Value>> scalar_repr(NativeRuntime& rt, Value self) {
    auto s = scalar_parts(rt, self);
    if (!s) return std::optional<Value>();
    std::string text;
    if (s->first.code == DTypeCode::Bool) text = s->second.b ? "np.True_" : "np.False_";
    else text = fmt::format("np.{}({})", short_name(s->first.code), numpy_scalar_text(s->first, s->second));
    TRY_ASSIGN(v, str_value(rt, std::move(text)));
    return std::optional(v);
}

PyResult<std::optional<Value>> scalar_str(NativeRuntime& rt, Value self) {
    auto s = scalar_parts(rt, self);
    if (!s) return std::optional<Value>();
    TRY_ASSIGN(v, str_value(rt, numpy_scalar_text(s->first, s->second)));
    return std::optional(v);
}

PyResult<std::optional<Value>> scalar_bool(NativeRuntime& rt, Value self) {
    auto s = scalar_parts(rt, self);
    if (!s) return std::optional<Value>();
    return std::optional(Value::from_bool(s->second.is_truthy()));
}

template <std::size_t Id, bool Reflected>
PyResult<std::optional<Value>> scalar_binary(NativeRuntime& rt, Value self, Value other) {
    UfuncCallOptions options;
    options.scalar_operation = true;
    const Value in[] = {Reflected ? other : self, Reflected ? self : other};
    TRY_ASSIGN(v, ufunc_call(rt, Id, in, options));
    return std::optional(v);
}

template <std::size_t Id>
PyResult<std::optional<Value>> scalar_unary(NativeRuntime& rt, Value self) {
    UfuncCallOptions options;
    options.scalar_operation = true;
    const Value in[] = {self};
    TRY_ASSIGN(v, ufunc_call(rt, Id, in, options));
    return std::optional(v);
}

template <DTypeCode Code>
PyResult<Value> scalar_constructor(NativeRuntime& rt, NativeCall call) {
    TRY_DO(native_check_positional_arity(call.positional.size(), short_name(Code), 0, 1));
    const DType d = DType::of(Code);
    if (call.positional.size() == 0) {
        const unsigned char zero[16] = {};
        return numpy_box_scalar(rt, d, zero);
    }
    TRY_ASSIGN(a, array_from_object_with_dtype(rt, call.positional[0], d));
    if (a.ndim() == 0) return ndarray_element_value(rt, a, a.view.offset);
    return a.value;
}

// The number a scalar stands for, from its payload words: what int(), float(), hashing and
// formatting see.
std::optional<KindScalar> scalar_plain(const ValueKindDef& def, std::uint64_t low, std::uint64_t high) {
    auto code = scalar_type_code(&def);
    if (!code) return std::nullopt;
    unsigned char bytes[16];
    std::memcpy(bytes, &low, 8);
    std::memcpy(bytes + 8, &high, 8);
    const NumericScalar s = element_bytes_to_scalar(*code, bytes);
    switch (s.tag) {
        case NumericScalar::Bool: return KindScalar{.plain = Value::from_bool(s.b)};
        case NumericScalar::Int: return KindScalar{.plain = Value::from_int(s.i)};
        case NumericScalar::UInt:
            if (s.u > std::uint64_t(INT64_MAX)) return KindScalar{.kind = KindScalar::U64, .u64 = s.u};
            return KindScalar{.plain = Value::from_int(std::int64_t(s.u))};
        case NumericScalar::Float: return KindScalar{.plain = Value::from_float(s.re)};
        case NumericScalar::Complex: return KindScalar{.kind = KindScalar::Complex, .real = s.re, .imag = s.im};
    }
    return std::nullopt;
}

PyResult<Value> scalar_dtype(NativeRuntime& rt, Value self) {
    auto s = scalar_parts(rt, self);
    if (!s) return fail(PyError::type_error("expected a numpy scalar"));
    return dtype_to_value(rt, s->first);
}

const NativeProperty kScalarProperties[] = {{"numpy.generic", "dtype", scalar_dtype}};

// ---- numpy.dtype ----

PyResult<DType> self_dtype(NativeRuntime& rt, Value self) {
    auto d = dtype_of_dtype_object(rt, self);
    if (!d) return fail(PyError::type_error("expected a numpy.dtype"));
    return *d;
}

constexpr std::string_view kDTypeParams[] = {"dtype", "align", "copy", "metadata"};
constexpr ArgSpec kDTypeSpec{"dtype", kDTypeParams, {}, 1};

PyResult<Value> dtype_constructor(NativeRuntime& rt, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kDTypeSpec, call));
    TRY_ASSIGN(d, dtype_from_object(rt, args.required("dtype")));
    return dtype_to_value(rt, d);
}

PyResult<std::optional<Value>> dtype_repr(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(d, self_dtype(rt, self));
    TRY_ASSIGN(v, str_value(rt, d.repr()));
    return std::optional(v);
}
PyResult<std::optional<Value>> dtype_str(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(d, self_dtype(rt, self));
    TRY_ASSIGN(v, str_value(rt, d.display_name()));
    return std::optional(v);
}
template <bool Equal>
PyResult<std::optional<Value>> dtype_eq(NativeRuntime& rt, Value self, Value other) {
    TRY_ASSIGN(d, self_dtype(rt, self));
    auto o = dtype_from_object(rt, other);
    const bool same = o && *o == d;
    return std::optional(Value::from_bool(same == Equal));
}

PyResult<Value> dtype_name(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(d, self_dtype(rt, self));
    if (d.is_str()) return str_value(rt, d.width == 0 ? std::string("str") : fmt::format("str{}", d.itemsize() * 8));
    return str_value(rt, std::string(dtype_info(d.code).name));
}
PyResult<Value> dtype_str_prop(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(d, self_dtype(rt, self));
    return str_value(rt, d.str_form());
}
PyResult<Value> dtype_kind_prop(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(d, self_dtype(rt, self));
    return str_value(rt, std::string(1, d.kind_char()));
}
PyResult<Value> dtype_char(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(d, self_dtype(rt, self));
    return str_value(rt, std::string(1, dtype_info(d.code).chr));
}
PyResult<Value> dtype_itemsize(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(d, self_dtype(rt, self));
    return Value::from_int(std::int64_t(d.is_object() ? 8 : d.itemsize()));
}
PyResult<Value> dtype_byteorder(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(d, self_dtype(rt, self));
    return str_value(rt, std::string(1, d.byteorder_char()));
}
PyResult<Value> dtype_type(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(d, self_dtype(rt, self));
    if (!d.is_numeric()) return fail(PyError::not_implemented_error("dtype.type of str and object dtypes is not supported"));
    return rt.registered_kind_class(scalar_kind(d.code));
}

const NativeProperty kDTypeProperties[] = {
    {"numpy.dtype", "name", dtype_name},         {"numpy.dtype", "str", dtype_str_prop},
    {"numpy.dtype", "kind", dtype_kind_prop},    {"numpy.dtype", "char", dtype_char},
    {"numpy.dtype", "itemsize", dtype_itemsize}, {"numpy.dtype", "byteorder", dtype_byteorder},
    {"numpy.dtype", "type", dtype_type},
};

// ---- numpy.ufunc ----

PyResult<Value> ufunc_object_call(NativeRuntime& rt, NativeCall call) {
    TRY_ASSIGN(id, ufunc_id_of_value(rt, call.positional[0]));
    const UfuncDef& row = ufunc_def(id);
    const std::size_t nin = row.nin, npos = call.positional.size() - 1;
    if (npos < nin || npos > nin + 1)
        return fail(PyError::type_error(
            fmt::format("{}() takes from {} to {} positional arguments but {} were given", row.name, nin, nin + 1, npos)));
    std::array<Value, 3> input_values;
    if (nin > input_values.size()) return fail(PyError::runtime_error("ufuncs take one to three inputs"));
    std::copy_n(call.positional.begin() + 1, nin, input_values.begin());
    const std::span<const Value> inputs(input_values.data(), nin);
    std::optional<Value> out;
    if (npos == nin + 1) out = call.positional[nin + 1];
    UfuncCallOptions options;
    for (const auto& [name, value] : call.keywords) {
        if (name == "out") {
            if (out) return fail(PyError::type_error("cannot specify 'out' as both a positional and keyword argument"));
            out = value;
        } else if (name == "dtype") {
            TRY_ASSIGN(d, optional_dtype_argument(rt, value));
            options.dtype = d;
        } else if (name == "casting") {
            TRY_ASSIGN(cat, rt.value_category(value));
            std::string text;
            if (cat == py::ValueCategory::Str) {
                TRY_ASSIGN(t, rt.to_string(value));
                text = t.value_or("");
            }
            TRY_ASSIGN(c, casting_parse(text));
            options.casting = c;
        } else if (name == "where") {
            if (!(value.is_bool() && value == Value::from_bool(true))) options.where = value;
        } else if (name == "order") {
            TRY_ASSIGN(o, array_order_parse(rt, value, ArrayOrder::K));
            options.order = o;
        } else if (name == "subok") {
        } else {
            return fail(PyError::type_error(fmt::format("{}() got an unexpected keyword argument '{}'", row.name, name)));
        }
    }
    if (options.where && !out) {
        TRY_ASSIGN(module, rt.import_module("numpy._errors"));
        TRY_ASSIGN(warn, rt.getattr_optional(module, "_warn_where_without_out"));
        if (!warn) return fail(PyError::runtime_error("numpy._errors._warn_where_without_out is missing"));
        TRY_DO(rt.call(*warn, {}));
    }
    if (out) {
        Value o = *out;
        TRY_ASSIGN(cat, rt.value_category(o));
        if (cat == py::ValueCategory::Tuple) {
            TRY_ASSIGN(items, rt.tuple_to_vec(o));
            if (items.size() != 1) return fail(PyError::value_error("The 'out' tuple must have exactly one entry per ufunc output"));
            o = items[0];
        }
        if (rt.is_ellipsis(o)) {
            options.return_arrays = true;
        } else if (!o.is_none()) {
            if (!is_ndarray(rt, o)) return fail(PyError::type_error("return arrays must be of ArrayType"));
            TRY_ASSIGN(a, ndarray_from_value(rt, o));
            options.out = std::move(a);
            options.return_arrays = true;
        }
    }
    return ufunc_call(rt, id, inputs, options);
}

PyResult<std::optional<Value>> ufunc_repr(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(id, ufunc_id_of_value(rt, self));
    TRY_ASSIGN(v, str_value(rt, fmt::format("<ufunc '{}'>", ufunc_def(id).name)));
    return std::optional(v);
}

PyResult<Value> ufunc_name(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(id, ufunc_id_of_value(rt, self));
    return str_value(rt, std::string(ufunc_def(id).name));
}
PyResult<Value> ufunc_nin(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(id, ufunc_id_of_value(rt, self));
    return Value::from_int(ufunc_def(id).nin);
}
PyResult<Value> ufunc_nout(NativeRuntime&, Value) { return Value::from_int(1); }
PyResult<Value> ufunc_nargs(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(id, ufunc_id_of_value(rt, self));
    return Value::from_int(ufunc_def(id).nin + 1);
}
PyResult<Value> ufunc_identity(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(id, ufunc_id_of_value(rt, self));
    switch (ufunc_def(id).identity) {
        case UfuncDef::Zero: return Value::from_int(0);
        case UfuncDef::One: return Value::from_int(1);
        case UfuncDef::True: return Value::from_bool(true);
        case UfuncDef::MinusOne: return Value::from_int(-1);
        default: return Value::none();
    }
}

PyResult<Value> ufunc_outer(NativeRuntime& rt, Value self, NativeCall call) {
    TRY_ASSIGN(id, ufunc_id_of_value(rt, self));
    const UfuncDef& row = ufunc_def(id);
    const bool binary = std::uint8_t(row.category) <= std::uint8_t(UfuncCategory::FloatBinary) ||
                        (row.category == UfuncCategory::Special && row.nin == 2);
    if (!binary) return fail(PyError::value_error(fmt::format("{}: outer product only supported for binary functions", row.name)));
    TRY_DO(native_check_positional_arity(call.positional.size(), "outer", 2, 2));
    TRY_ASSIGN(a, array_from_object(rt, call.positional[0]));
    TRY_ASSIGN(b, array_from_object(rt, call.positional[1]));
    Shape shape = a.view.shape;
    Strides strides = a.view.strides;
    shape.insert(shape.end(), b.ndim(), 1);
    strides.insert(strides.end(), b.ndim(), 0);
    TRY_ASSIGN(view, ndarray_new_view(rt, a, a.dtype, std::move(shape), std::move(strides), a.view.offset));
    const Value inputs[] = {view.value, b.value};
    return ufunc_call(rt, id, inputs, UfuncCallOptions{});
}

PyResult<Value> ufunc_reduce(NativeRuntime& rt, Value self, NativeCall call) {
    TRY_ASSIGN(id, ufunc_id_of_value(rt, self));
    return ufunc_reduce_method(rt, id, call);
}
PyResult<Value> ufunc_accumulate(NativeRuntime& rt, Value self, NativeCall call) {
    TRY_ASSIGN(id, ufunc_id_of_value(rt, self));
    return ufunc_accumulate_method(rt, id, call);
}

const NativeFunction kUfuncMethods[] = {{"numpy.ufunc", "outer", nullptr, ufunc_outer},
                                        {"numpy.ufunc", "reduce", nullptr, ufunc_reduce},
                                        {"numpy.ufunc", "accumulate", nullptr, ufunc_accumulate}};

const NativeProperty kUfuncProperties[] = {
    {"numpy.ufunc", "__name__", ufunc_name}, {"numpy.ufunc", "nin", ufunc_nin},
    {"numpy.ufunc", "nout", ufunc_nout},     {"numpy.ufunc", "nargs", ufunc_nargs},
    {"numpy.ufunc", "identity", ufunc_identity},
};

// ---- numpy.ndarray ----

// The properties read the array's view where it lies: nothing of it is copied, and each takes
// what it needs from it before anything allocates.

PyResult<Value> ndarray_dtype(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(view, ndarray_view_here(rt, self));
    return dtype_to_value(rt, array_dtype(view->dtype));
}
template <class T>
PyResult<Value> int_tuple(NativeRuntime& rt, std::span<const T> entries) {
    std::vector<Value> items(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) items[i] = Value::from_int(std::int64_t(entries[i]));
    return rt.new_tuple(std::move(items));
}
PyResult<Value> ndarray_shape(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(view, ndarray_view_here(rt, self));
    return int_tuple<std::uint64_t>(rt, view->shape);
}
PyResult<Value> ndarray_strides(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(view, ndarray_view_here(rt, self));
    return int_tuple<std::int64_t>(rt, view->strides);
}
PyResult<Value> ndarray_ndim(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(view, ndarray_view_here(rt, self));
    return Value::from_int(std::int64_t(view->shape.size()));
}
PyResult<Value> ndarray_size(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(view, ndarray_view_here(rt, self));
    return Value::from_int(std::int64_t(shape_element_count(view->shape)));
}
PyResult<Value> ndarray_itemsize(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(view, ndarray_view_here(rt, self));
    return Value::from_int(std::int64_t(view->dtype.itemsize));
}

const NativeProperty kNdarrayProperties[] = {
    {"numpy.ndarray", "dtype", ndarray_dtype}, {"numpy.ndarray", "shape", ndarray_shape},
    {"numpy.ndarray", "strides", ndarray_strides}, {"numpy.ndarray", "ndim", ndarray_ndim},
    {"numpy.ndarray", "size", ndarray_size}, {"numpy.ndarray", "itemsize", ndarray_itemsize},
};

// ---- module functions ----



PyResult<Value> np_broadcast_shapes(NativeRuntime& rt, NativeCall call) {
    std::vector<Shape> shapes;
    for (const Value& v : call.positional) {
        Shape s;
        if (auto i = rt.to_i64(v)) {
            s.push_back(std::uint64_t(*i));
        } else {
            TRY_ASSIGN(t, value_expect_tuple(rt, v));
            TRY_ASSIGN(items, rt.tuple_to_vec(t));
            for (const Value& x : items) {
                TRY_ASSIGN(n, value_to_index(rt, x));
                if (n < 0) return fail(PyError::value_error("negative dimensions are not allowed"));
                s.push_back(std::uint64_t(n));
            }
        }
        shapes.push_back(std::move(s));
    }
    TRY_ASSIGN(r, broadcast_shapes(shapes));
    std::vector<Value> dims;
    for (std::uint64_t d : r) dims.push_back(Value::from_int(std::int64_t(d)));
    return rt.new_tuple(std::move(dims));
}

template <DTypeCode Code>
PyResult<Value> scalar_class(NativeRuntime& rt) {
    return rt.registered_kind_class(scalar_kind(Code));
}
PyResult<Value> dtype_class(NativeRuntime& rt) { return rt.registered_kind_class(*py::value_kind_at(kDTypeKind)); }
PyResult<Value> ufunc_class(NativeRuntime& rt) { return rt.registered_kind_class(*py::value_kind_at(kUfuncKind)); }
PyResult<Value> ndarray_class(NativeRuntime& rt) { return rt.static_value(8); }

const NativeFunction kModuleFunctions[] = {
    {"_numpy", "array", np_array_construct, nullptr},
    {"_numpy", "broadcast_shapes", np_broadcast_shapes, nullptr},
};

// The published ufunc names, aliases included, with their ids.
constexpr std::pair<std::string_view, std::uint8_t> kUfuncNames[] = {
    {"add", 0}, {"subtract", 1}, {"multiply", 2}, {"divide", 3}, {"true_divide", 3}, {"floor_divide", 4},
    {"remainder", 5}, {"mod", 5}, {"fmod", 6}, {"power", 7}, {"pow", 7}, {"maximum", 8}, {"minimum", 9},
    {"fmax", 10}, {"fmin", 11}, {"equal", 12}, {"not_equal", 13}, {"less", 14}, {"less_equal", 15},
    {"greater", 16}, {"greater_equal", 17}, {"logical_and", 18}, {"logical_or", 19}, {"logical_xor", 20},
    {"bitwise_and", 21}, {"bitwise_or", 22}, {"bitwise_xor", 23}, {"left_shift", 24}, {"bitwise_left_shift", 24},
    {"right_shift", 25}, {"bitwise_right_shift", 25}, {"arctan2", 26}, {"atan2", 26}, {"hypot", 27},
    {"copysign", 28}, {"logaddexp", 29}, {"logaddexp2", 30}, {"heaviside", 31}, {"negative", 32},
    {"positive", 33}, {"absolute", 34}, {"abs", 34}, {"square", 35}, {"reciprocal", 36}, {"sign", 37},
    {"conjugate", 38}, {"conj", 38}, {"floor", 39}, {"ceil", 40}, {"trunc", 41}, {"invert", 42},
    {"bitwise_not", 42}, {"bitwise_invert", 42}, {"logical_not", 43}, {"sqrt", 44}, {"cbrt", 45}, {"exp", 46},
    {"exp2", 47}, {"expm1", 48}, {"log", 49}, {"log2", 50}, {"log10", 51}, {"log1p", 52}, {"sin", 53},
    {"cos", 54}, {"tan", 55}, {"arcsin", 56}, {"asin", 56}, {"arccos", 57}, {"acos", 57}, {"arctan", 58},
    {"atan", 58}, {"sinh", 59}, {"cosh", 60}, {"tanh", 61}, {"arcsinh", 62}, {"asinh", 62}, {"arccosh", 63},
    {"acosh", 63}, {"arctanh", 64}, {"atanh", 64}, {"deg2rad", 65}, {"radians", 65}, {"rad2deg", 66},
    {"degrees", 66}, {"rint", 67}, {"fabs", 68}, {"isnan", 69}, {"isinf", 70}, {"isfinite", 71}, {"signbit", 72},
};
static_assert(std::size(kUfuncNames) == 91);

PyResult<Value> abstract_class(NativeRuntime& rt, std::uint64_t k) { return rt.registered_kind_class(*py::value_kind_at(k)); }
template <std::uint64_t K>
PyResult<Value> abstract_class_at(NativeRuntime& rt) {
    return abstract_class(rt, K);
}
template <std::size_t N>
struct Text {
    char chars[N];
    constexpr Text(const char (&s)[N]) { std::copy_n(s, N, chars); }
    constexpr std::string_view view() const { return {chars, N - 1}; }
};
template <Text Name>
PyResult<Value> builtin_class(NativeRuntime& rt) {
    auto v = rt.builtin_by_name(Name.view());
    if (!v) return fail(PyError::runtime_error(fmt::format("builtin {} is missing", Name.view())));
    return *v;
}
template <Text Name>
PyResult<Value> exception_class(NativeRuntime& rt) {
    return rt.exception_type_value(Name.view());
}

struct ModuleTable {
    std::vector<NativeConstant> constants;
    std::vector<NativeFunction> functions;
    py::NativeModule module;

    ModuleTable() {
        functions.assign(std::begin(kModuleFunctions), std::end(kModuleFunctions));
        for (auto extra : {reduce_module_functions(), select_module_functions(), sort_module_functions(),
                           shape_select_module_functions(), query_module_functions()})
            functions.insert(functions.end(), extra.begin(), extra.end());
        for (const NativeFunction& f : numpy_constructor_functions()) functions.push_back(f);
        auto number = [&](std::string_view name, double x) {
            NativeConstant c;
            c.tag = py::ConstantTag::Float;
            c.name = name;
            c.float_value = x;
            constants.push_back(c);
        };
        number("pi", 3.141592653589793);
        number("e", 2.718281828459045);
        number("euler_gamma", 0.5772156649015329);
        number("inf", HUGE_VAL);
        number("nan", std::numeric_limits<double>::quiet_NaN());
        for (std::uint64_t payload : {1, 0}) {
            NativeConstant c;
            c.tag = py::ConstantTag::TypeRef;
            c.name = payload ? "True_" : "False_";
            c.kind = py::value_kind_at(8);
            c.index = payload;
            constants.push_back(c);
        }
        for (const auto& [name, id] : kUfuncNames) {
            NativeConstant c;
            c.tag = py::ConstantTag::TypeRef;
            c.name = name;
            c.kind = py::value_kind_at(kUfuncKind);
            c.index = id;
            constants.push_back(c);
        }
        auto lazy = [&](std::string_view name, py::LazyBuilderFn fn) {
            NativeConstant c;
            c.tag = py::ConstantTag::Lazy;
            c.name = name;
            c.builder = fn;
            constants.push_back(c);
        };
        lazy("bool", scalar_class<DTypeCode::Bool>);
        lazy("int8", scalar_class<DTypeCode::Int8>);
        lazy("int16", scalar_class<DTypeCode::Int16>);
        lazy("int32", scalar_class<DTypeCode::Int32>);
        lazy("int64", scalar_class<DTypeCode::Int64>);
        lazy("uint8", scalar_class<DTypeCode::UInt8>);
        lazy("uint16", scalar_class<DTypeCode::UInt16>);
        lazy("uint32", scalar_class<DTypeCode::UInt32>);
        lazy("uint64", scalar_class<DTypeCode::UInt64>);
        lazy("float16", scalar_class<DTypeCode::Float16>);
        lazy("float32", scalar_class<DTypeCode::Float32>);
        lazy("float64", scalar_class<DTypeCode::Float64>);
        lazy("complex64", scalar_class<DTypeCode::Complex64>);
        lazy("complex128", scalar_class<DTypeCode::Complex128>);
        lazy("dtype", dtype_class);
        lazy("ufunc", ufunc_class);
        lazy("ndarray", ndarray_class);
        lazy("generic", abstract_class_at<0>);
        lazy("number", abstract_class_at<1>);
        lazy("integer", abstract_class_at<2>);
        lazy("signedinteger", abstract_class_at<3>);
        lazy("unsignedinteger", abstract_class_at<4>);
        lazy("inexact", abstract_class_at<5>);
        lazy("floating", abstract_class_at<6>);
        lazy("complexfloating", abstract_class_at<7>);
        lazy("bool_", scalar_class<DTypeCode::Bool>);
        lazy("byte", scalar_class<DTypeCode::Int8>);
        lazy("short", scalar_class<DTypeCode::Int16>);
        lazy("intc", scalar_class<DTypeCode::Int32>);
        for (std::string_view n : {"int_", "intp", "long", "longlong"}) lazy(n, scalar_class<DTypeCode::Int64>);
        lazy("ubyte", scalar_class<DTypeCode::UInt8>);
        lazy("ushort", scalar_class<DTypeCode::UInt16>);
        lazy("uintc", scalar_class<DTypeCode::UInt32>);
        for (std::string_view n : {"uint", "uintp", "ulong", "ulonglong"}) lazy(n, scalar_class<DTypeCode::UInt64>);
        lazy("half", scalar_class<DTypeCode::Float16>);
        lazy("single", scalar_class<DTypeCode::Float32>);
        lazy("double", scalar_class<DTypeCode::Float64>);
        lazy("csingle", scalar_class<DTypeCode::Complex64>);
        lazy("cdouble", scalar_class<DTypeCode::Complex128>);
        lazy("str_", builtin_class<"str">);
        lazy("object_", builtin_class<"object">);
        lazy("_AxisError", exception_class<"AxisError">);
        lazy("_LinAlgError", exception_class<"LinAlgError">);
        lazy("_ComplexWarning", exception_class<"ComplexWarning">);
        module = py::NativeModule{"_numpy", functions, constants};
    }
};

const ModuleTable& module_table() {
    static const ModuleTable table;
    return table;
}

template <class Fn>
AnyFn any(Fn fn) {
    return reinterpret_cast<AnyFn>(fn);
}

// Operator slots, by their position in the runtime's operator list.
enum Op : std::size_t {
    Repr = 0, Str, Bool, GetItem, Pos, Neg, Invert, Abs, Add, RAdd, Sub, RSub, Mul, RMul, TrueDiv, RTrueDiv,
    FloorDiv, RFloorDiv, Mod, RMod, DivMod, RDivMod, Pow, RPow, LShift, RLShift, RShift, RRShift, And, RAnd,
    Xor, RXor, Or, ROr, Eq, Ne, Lt, Le, Gt, Ge,
};

template <std::size_t Id>
void binary_pair(ValueKindDef& d, Op forward, Op reflected) {
    d.operators[forward] = any(scalar_binary<Id, false>);
    d.operators[reflected] = any(scalar_binary<Id, true>);
}

template <DTypeCode Code>
void fill_scalar_kind(ValueKindDef& d) {
    d.constructor = scalar_constructor<Code>;
    d.scalar_hook = scalar_plain;
    d.properties = kScalarProperties;
    d.operators[Repr] = any(scalar_repr);
    d.operators[Str] = any(scalar_str);
    d.operators[Bool] = any(scalar_bool);
    d.operators[Pos] = any(scalar_unary<33>);
    d.operators[Neg] = any(scalar_unary<32>);
    d.operators[Invert] = any(scalar_unary<42>);
    d.operators[Abs] = any(scalar_unary<34>);
    binary_pair<0>(d, Add, RAdd);
    binary_pair<1>(d, Sub, RSub);
    binary_pair<2>(d, Mul, RMul);
    binary_pair<3>(d, TrueDiv, RTrueDiv);
    binary_pair<4>(d, FloorDiv, RFloorDiv);
    binary_pair<5>(d, Mod, RMod);
    binary_pair<7>(d, Pow, RPow);
    binary_pair<24>(d, LShift, RLShift);
    binary_pair<25>(d, RShift, RRShift);
    binary_pair<21>(d, And, RAnd);
    binary_pair<23>(d, Xor, RXor);
    binary_pair<22>(d, Or, ROr);
    d.operators[Eq] = any(scalar_binary<12, false>);
    d.operators[Ne] = any(scalar_binary<13, false>);
    d.operators[Lt] = any(scalar_binary<14, false>);
    d.operators[Le] = any(scalar_binary<15, false>);
    d.operators[Gt] = any(scalar_binary<16, false>);
    d.operators[Ge] = any(scalar_binary<17, false>);
}

}  // namespace

}  // namespace tw::numpy

namespace tw::py {

void extend_value_kinds(std::span<ValueKindDef> kinds) {
    using numpy::DTypeCode;
    using namespace numpy;
    fill_scalar_kind<DTypeCode::Bool>(kinds[8]);
    fill_scalar_kind<DTypeCode::Int8>(kinds[9]);
    fill_scalar_kind<DTypeCode::Int16>(kinds[10]);
    fill_scalar_kind<DTypeCode::Int32>(kinds[11]);
    fill_scalar_kind<DTypeCode::Int64>(kinds[12]);
    fill_scalar_kind<DTypeCode::UInt8>(kinds[13]);
    fill_scalar_kind<DTypeCode::UInt16>(kinds[14]);
    fill_scalar_kind<DTypeCode::UInt32>(kinds[15]);
    fill_scalar_kind<DTypeCode::UInt64>(kinds[16]);
    fill_scalar_kind<DTypeCode::Float16>(kinds[17]);
    fill_scalar_kind<DTypeCode::Float32>(kinds[18]);
    fill_scalar_kind<DTypeCode::Float64>(kinds[19]);
    fill_scalar_kind<DTypeCode::Complex64>(kinds[20]);
    fill_scalar_kind<DTypeCode::Complex128>(kinds[21]);
    for (std::size_t k = 8; k < 22; ++k) fill_scalar_operator_extras(kinds[k], DTypeCode(k - 8));
    fill_generic_kind(kinds[0], kinds[2]);
    ValueKindDef& dt = kinds[kDTypeKind];
    dt.constructor = dtype_constructor;
    dt.properties = kDTypeProperties;
    dt.operators[Repr] = any(dtype_repr);
    dt.operators[Str] = any(dtype_str);
    dt.operators[Eq] = any(dtype_eq<true>);
    dt.operators[Ne] = any(dtype_eq<false>);
    fill_dtype_kind(dt);
    ValueKindDef& uf = kinds[kUfuncKind];
    uf.call_hook = ufunc_object_call;
    uf.properties = kUfuncProperties;
    uf.methods = kUfuncMethods;
    uf.operators[Repr] = any(ufunc_repr);
    uf.operators[Str] = any(ufunc_repr);
}

const NativeModule* extension_native_module(std::string_view name) {
    if (name == "_numpy") return &numpy::module_table().module;
    if (name == "_numpy_linalg") return &numpy::linalg_native_module();
    if (name == "_numpy_random") return &numpy::numpy_random_module();
    if (name == "_scipy_special") return &numpy::scipy_special_module();
    if (name == "_numpy_shape") return &numpy::numpy_shape_module();
    if (name == "_numpy_io") return &numpy::numpy_io_module();
    return nullptr;
}

NativeClass extension_ndarray_class() {
    static const std::vector<NativeFunction> methods = [] {
        std::vector<NativeFunction> r(numpy::ndarray_extra_methods().begin(), numpy::ndarray_extra_methods().end());
        return r;
    }();
    static const std::vector<NativeProperty> properties = [] {
        std::vector<NativeProperty> r(std::begin(numpy::kNdarrayProperties), std::end(numpy::kNdarrayProperties));
        for (const NativeProperty& p : numpy::ndarray_extra_properties()) r.push_back(p);
        return r;
    }();
    return NativeClass{"numpy.ndarray", methods, properties};
}

}  // namespace tw::py

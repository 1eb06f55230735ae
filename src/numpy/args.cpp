/*
 * Turns the positional and keyword values of a native call into typed arguments. bind_args matches
 * a call against an ArgSpec and gives a BoundArgs, whose slots the native then reads by name; the
 * converters take one such value and make an index, axis, array, dtype, casting rule or memory
 * order of it. BoundArgs keeps a pointer to its spec, so the spec has to outlive it. A bad call
 * comes back as a Python error, while asking for an undeclared name panics.
 */
#include "numpy/args.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/panic.h"
#include "python/vm/try.h"

namespace tw::numpy {

using py::fail;

namespace {

// Slots are numbered with the positional parameters first and the keyword-only ones after them:
// with two positional names and one keyword-only name, the latter is slot 2. The text passes must
// stay, since a keyword's name in a call can lie at another address than the spec's literal.
std::optional<std::size_t> slot_of(const ArgSpec& spec, std::string_view name) {
    // The natives name their parameters with the very literals of their argument lists, which the
    // linker merges: a match by address first, then by text.
    const std::size_t np = spec.positional.size();
    for (std::size_t i = 0; i < np; ++i)
        if (spec.positional[i].data() == name.data() && spec.positional[i].size() == name.size()) return i;
    for (std::size_t i = 0; i < spec.keyword_only.size(); ++i)
        if (spec.keyword_only[i].data() == name.data() && spec.keyword_only[i].size() == name.size()) return np + i;
    for (std::size_t i = 0; i < spec.positional.size(); ++i)
        if (spec.positional[i] == name) return i;
    for (std::size_t i = 0; i < spec.keyword_only.size(); ++i)
        if (spec.keyword_only[i] == name) return spec.positional.size() + i;
    return std::nullopt;
}

}  // namespace

BoundArgs::BoundArgs(const ArgSpec& spec) : spec_(&spec), count_(spec.positional.size() + spec.keyword_only.size()) {
    // slots() picks the store by whether many_ is empty, so the vector must stay empty up to
    // kInPlace slots and be sized here beyond that.
    if (count_ > kInPlace) many_.resize(count_);
}

std::optional<Value> BoundArgs::get(std::string_view name) const {
    auto slot = slot_of(*spec_, name);
    if (!slot) panic(fmt::format("{} is not a parameter of {}", name, spec_->name));
    return slots()[*slot];
}

std::optional<Value> BoundArgs::get_optional(std::string_view name) const {
    auto v = get(name);
    if (v && v->is_none()) return std::nullopt;
    return v;
}

// Fit for the first spec.required positional parameters, which bind_args has checked; for another
// parameter that the call left out this panics.
Value BoundArgs::required(std::string_view name) const {
    auto v = get(name);
    if (!v) panic("required arguments are checked when binding");
    return *v;
}

// Both bounds are inclusive.
PyStatus native_check_positional_arity(std::size_t count, std::string_view name, std::size_t min, std::size_t max) {
    if (count < min || count > max)
        return fail(PyError::type_error(fmt::format("{}() expected {}..={} positional arguments, got {}", name, min, max, count)));
    return {};
}

PyResult<BoundArgs> bind_args(const ArgSpec& spec, const py::NativeCall& call) {
    const std::size_t n = call.positional.size(), p = spec.positional.size();
    if (n > p) {
        const std::string count = spec.required == p ? fmt::format("{}", p) : fmt::format("from {} to {}", spec.required, p);
        return fail(PyError::type_error(fmt::format("{}() takes {} positional arguments but {} were given", spec.name, count, n)));
    }
    BoundArgs bound(spec);
    const std::span<std::optional<Value>> slots = bound.slots();
    // Positional values go in before the keywords, so that a keyword naming a filled slot is
    // caught below as a duplicate.
    for (std::size_t i = 0; i < n; ++i) slots[i] = call.positional[i];
    for (const auto& [name, value] : call.keywords) {
        auto slot = slot_of(spec, name);
        if (!slot)
            return fail(PyError::type_error(fmt::format("{}() got an unexpected keyword argument '{}'", spec.name, name)));
        if (slots[*slot])
            return fail(PyError::type_error(
                fmt::format("argument for {}() given by name ('{}') and position ({})", spec.name, name, *slot + 1)));
        slots[*slot] = value;
    }
    // Just the leading `required` positional slots are checked, and the first empty one is
    // reported; an omitted keyword-only parameter stays an empty slot.
    for (std::size_t i = 0; i < spec.required; ++i)
        if (!slots[i])
            return fail(PyError::type_error(
                fmt::format("{}() missing required argument '{}' (pos {})", spec.name, spec.positional[i], i + 1)));
    return bound;
}

PyResult<std::int64_t> value_to_index(NativeRuntime& rt, Value v) {
    if (auto i = rt.to_i64(v)) return *i;
    // A numpy bool or integer scalar works as an index; a numpy float is refused even when its
    // value is whole.
    if (auto s = numpy_scalar_to_numeric(rt, v)) {
        const DTypeKind k = s->first.kind();
        if (k == DTypeKind::Bool || k == DTypeKind::Signed || k == DTypeKind::Unsigned) return s->second.to_i64();
    }
    return fail(PyError::type_error(fmt::format("'{}' object cannot be interpreted as an integer", rt.type_name(v))));
}

PyResult<std::size_t> normalize_axis(std::int64_t axis, std::size_t ndim) {
    // With ndim 3, axis -1 becomes 2, while -4 becomes -1 and is refused. With ndim 0 no axis is
    // valid.
    const std::int64_t a = axis < 0 ? axis + std::int64_t(ndim) : axis;
    if (a >= 0 && a < std::int64_t(ndim)) return std::size_t(a);
    return fail(PyError::exception("AxisError", fmt::format("axis {} is out of bounds for array of dimension {}", axis, ndim)));
}

PyResult<std::optional<NdArrayRef>> optional_ndarray_argument(NativeRuntime& rt, std::optional<Value> v) {
    if (!v || v->is_none()) return std::optional<NdArrayRef>();
    TRY_ASSIGN(a, ndarray_from_value(rt, *v));
    return std::optional(std::move(a));
}

PyResult<Value> value_expect_tuple(NativeRuntime& rt, Value v) {
    TRY_ASSIGN(cat, rt.value_category(v));
    if (cat == py::ValueCategory::Tuple) return v;
    return fail(PyError::type_error(fmt::format("expected tuple, got {}", rt.type_name(v))));
}

PyResult<std::optional<DType>> optional_dtype_argument(NativeRuntime& rt, std::optional<Value> v) {
    if (!v || v->is_none()) return std::optional<DType>();
    TRY_ASSIGN(d, dtype_from_object(rt, *v));
    return std::optional(d);
}

PyResult<Casting> casting_argument(NativeRuntime& rt, std::optional<Value> v, Casting fallback) {
    // Unlike the dtype and order converters, None does not mean absent here: it goes on as a value
    // that is not a str.
    if (!v) return fallback;
    TRY_ASSIGN(category, rt.value_category(*v));
    std::string text;
    if (category == py::ValueCategory::Str) {
        TRY_ASSIGN(t, rt.to_string(*v));
        text = t.value_or("");
    }
    return casting_parse(text);
}

PyResult<ArrayOrder> array_order_parse(NativeRuntime& rt, std::optional<Value> v, ArrayOrder fallback) {
    if (!v || v->is_none()) return fallback;
    TRY_ASSIGN(cat, rt.value_category(*v));
    if (cat != py::ValueCategory::Str) return fail(PyError::type_error(fmt::format("order must be str, not {}", rt.type_name(*v))));
    TRY_ASSIGN(text, rt.to_string(*v));
    const std::string t = text.value_or("");
    if (t == "C" || t == "c") return ArrayOrder::C;
    if (t == "F" || t == "f") return ArrayOrder::F;
    if (t == "A" || t == "a") return ArrayOrder::A;
    if (t == "K" || t == "k") return ArrayOrder::K;
    return fail(PyError::value_error(fmt::format("order must be one of 'C', 'F', 'A', or 'K' (got '{}')", t)));
}

}  // namespace tw::numpy

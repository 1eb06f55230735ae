// The conversion of any object to a number pair for complex(): numbers directly, strings left to
// the caller's parser, other objects through __complex__, __float__ or __index__; and the integer
// of a value through __index__.
#include <fmt/format.h>

#include "python/objects/truth.h"
#include "python/types/number_runtime.h"
#include "python/types/number_slots.h"

namespace tw::py {

// The first of the three methods that exists decides the outcome: if its result has the wrong
// kind, that is a TypeError and the later names are not tried.
PyResult<ComplexParts> py_number_from_dunder(NativeRuntime& rt, Value v) {
    auto direct = py_value_as_complex_parts(rt.heap(), v);
    // Kind 2 means the value is not itself a number, so only then does the search go on; errors
    // and real numbers return at once.
    if (!direct || direct->kind != 2) return direct;
    auto text = str_view(rt.heap(), v);
    if (!text) return fail(std::move(text.error()));
    // A str leaves before any attribute lookup, so that the caller can parse it.
    if (*text) return ComplexParts{};
    static constexpr std::string_view kMethods[] = {"__complex__", "__float__", "__index__"};
    for (std::string_view name : kMethods) {
        auto method = rt.getattr_optional(v, name);
        if (!method) return fail(std::move(method.error()));
        if (!*method) continue;
        // Rooted so that the method stays alive while the call runs code that may allocate.
        rt.heap().push_root(**method);
        auto result = rt.call(**method, {});
        if (!result) return fail(std::move(result.error()));
        rt.heap().push_root(*result);
        const NumericView view = py_numeric_view(rt.heap(), *result);
        // Each method has its own accepted kind, without conversion between them: a `__float__`
        // that returns the int 3 is refused, and so is an `__index__` that returns True.
        const bool ok = name == "__complex__" ? view.kind == NumericView::Complex
                        : name == "__float__" ? view.kind == NumericView::Float
                                              : !result->is_bool() && (view.kind == NumericView::Small ||
                                                                       view.kind == NumericView::Big ||
                                                                       view.kind == NumericView::U64);
        if (!ok) {
            auto result_type = number_type_name(rt, *result);
            if (!result_type) return fail(std::move(result_type.error()));
            // Only this message also names the class of `v`, hence the second type lookup.
            if (name == "__float__") {
                auto own_type = number_type_name(rt, v);
                if (!own_type) return fail(std::move(own_type.error()));
                return fail(PyError::type_error(
                    fmt::format("{}.__float__ returned non-float (type {})", *own_type, *result_type)));
            }
            return fail(PyError::type_error(fmt::format("{} returned non-{} (type {})", name,
                                                        name == "__complex__" ? "complex" : "int", *result_type)));
        }
        return py_value_as_complex_parts(rt.heap(), *result);
    }
    return ComplexParts{};
}

PyResult<bool> py_truth_of(NativeRuntime& rt, Value v) {
    // An empty inner optional means the kind alone does not settle the truth, and `bool` has to be
    // called.
    auto fast = py_truth_by_kind(rt.heap(), v);
    if (!fast) return fail(std::move(fast.error()));
    if (*fast) return **fast;
    // Any other value: what bool() makes of it (__bool__, then __len__).
    const Value bool_type = Value::native(NativeKind::BuiltinType, type_id(BuiltinType::Bool));
    auto truth = rt.call(bool_type, std::span(&v, 1));
    if (!truth) return fail(std::move(truth.error()));
    // A result that is not a bool counts as false; testing the kind first keeps `as_bool` from
    // reading another kind.
    return truth->is_bool() && truth->as_bool();
}

// Three outcomes: the integer, an empty optional when the value offers none, and an error when the
// lookup or call fails or the result is no int.
PyResult<std::optional<tw::BigInt>> py_index_of(NativeRuntime& rt, Value v) {
    if (auto n = value_to_bigint(rt.heap(), v)) return std::optional(std::move(*n));
    const HeapSlot* slot = rt.heap().get_if_object(v);
    // Only slots of kind Object go on to the lookup; a list, for example, gives an empty optional
    // here without any attribute access.
    if (!slot || slot->kind() != HeapObjectKind::Object) return std::optional<tw::BigInt>();
    auto method = rt.getattr_optional(v, "__index__");
    if (!method) return fail(std::move(method.error()));
    if (!*method) return std::optional<tw::BigInt>();
    rt.heap().push_root(**method);
    auto result = rt.call(**method, {});
    if (!result) return fail(std::move(result.error()));
    rt.heap().push_root(*result);
    // bool is shut out by hand because `value_to_bigint` accepts it: an `__index__` returning True
    // ends in "__index__ returned non-int (type bool)", though True passed directly as `v`
    // converts.
    auto n = result->is_bool() ? std::nullopt : value_to_bigint(rt.heap(), *result);
    if (!n) {
        auto type = number_type_name(rt, *result);
        if (!type) return fail(std::move(type.error()));
        return fail(PyError::type_error(fmt::format("__index__ returned non-int (type {})", *type)));
    }
    return std::optional(std::move(*n));
}

}  // namespace tw::py

/*
 * Checks and unpacks the arguments of native functions. The keyword and arity checks look only at
 * what they are handed, while the value readers go through the runtime's heap and fetch a type
 * name only once a mismatch needs a message. Failures come back inside the result, so a caller
 * must test it before reading the value. An error met while reading or naming a value is passed on
 * in place of the usual TypeError.
 */
#include "python/types/native_args.h"

#include <algorithm>

#include <fmt/format.h>

#include "python/heap/heap.h"
#include "python/types/number_runtime.h"

namespace tw::py {

PyStatus native_reject_keywords(bool has_keywords, std::string_view name) {
    if (has_keywords) return fail(PyError::type_error(fmt::format("{}() does not accept keyword arguments", name)));
    return {};
}

PyStatus native_check_positional_arity(std::size_t count, std::string_view name, std::size_t minimum,
                                       std::size_t maximum) {
    // Both bounds are inclusive: with 1 and 2, a count of 2 passes and 3 fails with "expected
    // 1..=2 positional arguments, got 3".
    if (count < minimum || count > maximum)
        return fail(PyError::type_error(
            fmt::format("{}() expected {}..={} positional arguments, got {}", name, minimum, maximum, count)));
    return {};
}

PyStatus native_reject_unsupported_keywords(std::span<const std::pair<std::string, Value>> keywords,
                                            std::string_view name, std::span<const std::string_view> accepted) {
    // With an empty `accepted`, the first keyword in the span already fails.
    for (const auto& [key, value] : keywords)
        if (std::find(accepted.begin(), accepted.end(), key) == accepted.end())
            return fail(PyError::type_error(fmt::format("{}() keyword argument {} is not implemented", name, key)));
    return {};
}

PyResult<std::optional<Value>> native_keyword_value(std::span<const std::pair<std::string, Value>> keywords,
                                                    std::string_view name, std::string_view keyword) {
    std::optional<Value> found;
    // The scan goes on after a match, since only a full pass can detect a repeated keyword. A
    // missing keyword is no error and leaves `found` empty.
    for (const auto& [key, value] : keywords) {
        if (key != keyword) continue;
        if (found) return fail(PyError::type_error(fmt::format("{}() got multiple values for keyword {}", name, keyword)));
        found = value;
    }
    return found;
}

namespace {

// TypeError "expected a string, got {}" for `v`, or the error of naming its type.
PyError not_a_str(NativeRuntime& rt, const Value& v) {
    auto type = number_type_name(rt, v);
    if (!type) return std::move(type.error());
    return PyError::type_error(fmt::format("expected a string, got {}", *type));
}

}  // namespace

PyResult<std::string_view> native_expect_str_view(NativeRuntime& rt, const Value& v) {
    // Two layers: the outer one holds a failed read, the inner one is empty when `v` is no str.
    auto text = str_view(rt.heap(), v);
    if (!text) return fail(std::move(text.error()));
    if (*text) return **text;
    return fail(not_a_str(rt, v));
}

PyResult<std::string> native_expect_str(NativeRuntime& rt, Value v) {
    auto text = str_view(rt.heap(), v);
    if (!text) return fail(std::move(text.error()));
    // The copy is needed because the view of an inline str points into the parameter `v`, which
    // ends with this call.
    if (*text) return std::string(**text);
    return fail(not_a_str(rt, v));
}

PyResult<RealNumber> native_expect_real(NativeRuntime& rt, Value v) {
    const NumericView n = py_numeric_view(rt.heap(), v);
    switch (n.kind) {
        case NumericView::Small: return RealNumber(n.small);
        case NumericView::Big:
        // The dereference relies on the view having already classed `v` as an integer.
        case NumericView::U64: return RealNumber(*value_to_bigint(rt.heap(), v));
        case NumericView::Float: return RealNumber(n.real);
        default: break;
    }
    auto type = number_type_name(rt, v);
    if (!type) return fail(std::move(type.error()));
    return fail(PyError::type_error(fmt::format("must be real number, not {}", *type)));
}

PyResult<NativeInt> native_expect_int(NativeRuntime& rt, Value v, std::string_view message) {
    const NumericView n = py_numeric_view(rt.heap(), v);
    switch (n.kind) {
        // The sign stays 0 here even for -5, so callers must look at `value` before `sign`.
        case NumericView::Small: return NativeInt{n.small, 0};
        case NumericView::U64: return NativeInt{std::nullopt, 1};
        case NumericView::Big: return NativeInt{std::nullopt, mpz_sgn(n.big->get())};
        default: return fail(PyError::type_error(std::string(message)));
    }
}

}  // namespace tw::py

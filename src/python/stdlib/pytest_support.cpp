// The native halves of the test support: the `_pytest` module (the per-test deadline, `fail` and
// `skip`), the `unittest` module whose one name is the builtin `TestCase` class with its
// assertion methods, and the `pytest.raises` context object that `assertRaises` returns.
#include <fmt/format.h>

#include <array>
#include <cmath>
#include <variant>

#include "python/heap/heap.h"
#include "python/number/number.h"
#include "python/objects/descriptors.h"
#include "python/stdlib/native_rows.h"
#include "python/stdlib/text_modules.h"
#include "python/objects/types.h"
#include "python/types/native_args.h"
#include "python/vm/call.h"
#include "python/vm/exceptions.h"
#include "python/vm/try.h"

namespace tw::py {

namespace {

// The text of an optional message argument: its str, or nothing when it has none.
PyResult<std::optional<std::string>> message_text(NativeRuntime& rt, const NativeCall& call, std::size_t index) {
    // Only a missing argument gives nothing; a None passed as the message is converted like any
    // other value.
    if (call.positional.size() <= index) return std::optional<std::string>();
    return rt.to_string(call.positional[index]);
}

// Converts the timeout to whole nanoseconds and sets it as the runtime's deadline; zero switches
// the deadline off.
PyResult<Value> set_timeout(NativeRuntime& rt, NativeCall call) {
    if (auto ok = expect_positional(call, "_pytest._set_timeout", 1, 1); !ok) return fail(std::move(ok.error()));
    TRY_ASSIGN(real, native_expect_real(rt, call.positional[0]));
    double seconds = 0;
    if (const auto* i = std::get_if<std::int64_t>(&real)) {
        seconds = double(*i);
    } else if (const auto* d = std::get_if<double>(&real)) {
        seconds = *d;
    } else {
        auto converted = bigint_to_double(std::get<tw::BigInt>(real).raw());
        if (!converted) return fail(PyError::overflow_error("int too large to convert to float"));
        seconds = *converted;
    }
    const double ns = seconds * 1e9;
    // The bound is 2 to the power 64: from there on the double no longer fits the 64-bit count and
    // the cast below would be undefined. NaN and infinities fail the finite test.
    if (!std::isfinite(ns) || ns < 0 || ns >= 18446744073709551616.0)
        return fail(PyError::value_error("timeout must be finite and non-negative"));
    if (ns > 0) {
        const auto count = static_cast<std::uint64_t>(ns);
        // The cast drops the fraction, so 1e-10 seconds, a tenth of a nanosecond, would become 0;
        // it is raised to 1 so that a positive timeout still sets a deadline.
        rt.set_deadline(true, count == 0 ? 1 : count);
    } else {
        rt.set_deadline(false, 0);
    }
    return Value::none();
}

// Shared by fail and skip, which differ only in the names they pass. It has no success path: a bad
// call fails with its own error, a good one with the named exception and the message, or empty
// text without one.
PyResult<Value> raise_outcome(NativeRuntime& rt, const NativeCall& call, std::string_view name,
                              std::string_view exception) {
    if (auto ok = expect_positional(call, name, 0, 1); !ok) return fail(std::move(ok.error()));
    TRY_ASSIGN(text, message_text(rt, call, 0));
    return fail(PyError::exception(exception, text.value_or(std::string())));
}

PyResult<Value> pytest_fail(NativeRuntime& rt, NativeCall call) { return raise_outcome(rt, call, "pytest.fail", "Failed"); }
PyResult<Value> pytest_skip(NativeRuntime& rt, NativeCall call) {
    return raise_outcome(rt, call, "pytest.skip", "Skipped");
}

constexpr std::array kPytestFunctions{
    NativeFunction{"_pytest", "_set_timeout", &set_timeout, nullptr},
    NativeFunction{"_pytest", "fail", &pytest_fail, nullptr},
    NativeFunction{"_pytest", "skip", &pytest_skip, nullptr},
};

// ---- unittest.TestCase ----------------------------------------------------------------------------

PyResult<Value> assert_equal(NativeRuntime& rt, Value, NativeCall call) {
    if (auto ok = expect_positional(call, "assertEqual", 2, 3); !ok) return fail(std::move(ok.error()));
    // An error from the comparison itself is passed on and does not turn into an AssertionError.
    TRY_ASSIGN(equal, rt.values_equal(call.positional[0], call.positional[1]));
    if (equal) return Value::none();
    std::string message;
    // The reprs are made only when no message was given, so assertEqual(1, 2) reports 1 != 2 and a
    // custom message costs no repr.
    if (call.positional.size() > 2) {
        TRY_ASSIGN(text, rt.to_str(call.positional[2]));
        message = std::move(text);
    } else {
        TRY_ASSIGN(first, rt.repr(call.positional[0]));
        TRY_ASSIGN(second, rt.repr(call.positional[1]));
        message = fmt::format("{} != {}", first, second);
    }
    return fail(PyError::exception("AssertionError", std::move(message)));
}

// Backs assertTrue and assertFalse by comparing the value's truth with the expected one; an error
// from the truth test is passed on.
PyResult<Value> assert_truth(NativeRuntime& rt, const NativeCall& call, bool expected) {
    const std::string_view name = expected ? "assertTrue" : "assertFalse";
    if (auto ok = expect_positional(call, name, 1, 2); !ok) return fail(std::move(ok.error()));
    TRY_ASSIGN(truth, rt.is_true(call.positional[0]));
    if (truth == expected) return Value::none();
    TRY_ASSIGN(text, message_text(rt, call, 1));
    // The default text speaks of the truth value, not the argument: assertTrue(0) also gives False
    // is not true.
    if (!text) text = std::string(expected ? "False is not true" : "True is not false");
    return fail(PyError::exception("AssertionError", std::move(*text)));
}

PyResult<Value> assert_true(NativeRuntime& rt, Value, NativeCall call) { return assert_truth(rt, call, true); }
PyResult<Value> assert_false(NativeRuntime& rt, Value, NativeCall call) { return assert_truth(rt, call, false); }

PyResult<Value> assert_is_none(NativeRuntime& rt, Value, NativeCall call) {
    if (auto ok = expect_positional(call, "assertIsNone", 1, 2); !ok) return fail(std::move(ok.error()));
    // Tests for None itself, so 0 or an empty string fails.
    if (call.positional[0].is_none()) return Value::none();
    TRY_ASSIGN(text, message_text(rt, call, 1));
    return fail(PyError::exception("AssertionError", text.value_or(std::string("value is not None"))));
}

PyResult<Value> assert_raises(NativeRuntime& rt, Value, NativeCall call) {
    if (auto ok = expect_positional(call, "assertRaises", 1, 1); !ok) return fail(std::move(ok.error()));
    // The context keeps the exception's name, not the class; raises_exit later compares names.
    // Something that is not an exception type is refused here, before the with block runs.
    std::optional<std::string> expected = rt.exception_type_index(call.positional[0]);
    if (!expected) return fail(PyError::type_error("expected an exception type"));
    return rt.new_raises_context(std::move(*expected));
}

constexpr std::string_view kTestCaseOwner = "unittest.TestCase";
constexpr NativeFunction kTestCaseMethods[] = {
    {kTestCaseOwner, "assertEqual", nullptr, &assert_equal},
    {kTestCaseOwner, "assertTrue", nullptr, &assert_true},
    {kTestCaseOwner, "assertFalse", nullptr, &assert_false},
    {kTestCaseOwner, "assertIsNone", nullptr, &assert_is_none},
    {kTestCaseOwner, "assertRaises", nullptr, &assert_raises},
};
constexpr NativeClass kTestCaseClass{"unittest.TestCase", kTestCaseMethods, {}};

// ---- pytest.raises ----------------------------------------------------------------------------------

PyResult<Value> raises_enter(NativeRuntime&, Value self, NativeCall call) {
    if (auto ok = expect_positional(call, "pytest.raises.__enter__", 0, 0); !ok) return fail(std::move(ok.error()));
    // The context itself is what a with statement binds after as.
    return self;
}

// Ends the with block: of the three arguments only the exception type is read. Returning True
// swallows the exception, False lets it travel on, and a block that raised nothing fails here.
PyResult<Value> raises_exit(NativeRuntime& rt, Value self, NativeCall call) {
    if (auto ok = expect_positional(call, "pytest.raises.__exit__", 3, 3); !ok) return fail(std::move(ok.error()));
    auto expected = rt.raises_context(self);
    if (!expected) return fail(PyError::type_error("expected pytest.raises context"));
    const Value type = call.positional[0];
    if (type.is_none()) return fail(PyError::exception("Failed", "DID NOT RAISE"));
    std::optional<std::string> raised = rt.exception_type_index(type);
    if (!raised) return fail(PyError::type_error("invalid exception context"));
    // An exact name or a subclass counts: with LookupError expected, KeyError is swallowed and
    // ValueError passes through.
    return Value::from_bool(*raised == *expected || exception_name_is_subclass(*raised, *expected));
}

PyResult<Value> raises_repr(NativeRuntime& rt, Value, NativeCall call) {
    if (auto ok = expect_positional(call, "pytest.raises.__repr__", 0, 0); !ok) return fail(std::move(ok.error()));
    return rt.new_str("<pytest.raises>");
}

constexpr std::string_view kRaisesOwner = "pytest.raises";
// Order matters: attach_test_support_classes takes the third row, index 2, as the repr handler.
constexpr NativeFunction kRaisesMethods[] = {
    {kRaisesOwner, "__enter__", nullptr, &raises_enter},
    {kRaisesOwner, "__exit__", nullptr, &raises_exit},
    {kRaisesOwner, "__repr__", nullptr, &raises_repr},
};
constexpr NativeClass kRaisesClass{"pytest.raises", kRaisesMethods, {}};

PyResult<Value> test_case_class(NativeRuntime& rt) { return rt.static_value(2); }

constexpr std::array kUnittestConstants{lazy_constant("TestCase", &test_case_class)};

}  // namespace

void attach_test_support_classes(TypeRegistry& registry, Symbols& symbols) {
    registry.attach_native_class(symbols, type_id(BuiltinType::TestCase), kTestCaseClass);
    registry.attach_native_class(symbols, type_id(BuiltinType::RaisesContext), kRaisesClass);
    // Attaching the class is followed by filling the repr slot by hand, so that the type's slot
    // leads to the handler; the row is static, so the stored pointer stays valid.
    registry.get_mut(type_id(BuiltinType::RaisesContext))->resolved[std::size_t(DunderSlot::Repr)] =
        SlotEntry::native_method(&kRaisesMethods[2]);
}

extern const NativeModule kPytestNativeModule{"_pytest", kPytestFunctions, {}};
extern const NativeModule kUnittestNativeModule{"unittest", {}, kUnittestConstants};

}  // namespace tw::py

// The native half of `typing` (`_typing`): cast, overload and the NamedTuple constructor, which
// the stored typing module takes over; annotations are only recorded.
#include <fmt/format.h>

#include <array>

#include "python/heap/heap.h"
#include "python/objects/descriptors.h"
#include "python/stdlib/native_rows.h"
#include "python/objects/value_access.h"
#include "python/vm/call.h"

namespace tw::py {

namespace {

// Gives typing names just enough behaviour for annotated code to run, without checking any types.
// Most functions hand back an argument or a fixed empty answer; only NamedTuple does real work, by
// passing its fields to a helper in the collections module. Most constants are plain text standing
// in for the typing objects. TW_EXPECT makes the enclosing function return an error when the
// argument count is not exactly n, so it belongs at statement level in functions returning
// PyResult.
#define TW_EXPECT(call, name, n) \
    if (auto ok = expect_positional(call, name, n, n); !ok) return fail(std::move(ok.error()))

// The result is an ordinary string: TypeVar("T") gives "~T". Further arguments, such as bounds or
// constraints, are accepted and ignored.
PyResult<Value> type_var(NativeRuntime& rt, NativeCall call) {
    if (call.positional.empty())
        return fail(PyError::type_error("typing.TypeVar() expected at least 1 positional argument, got 0"));
    auto name = str_view(rt.heap(), call.positional[0]);
    if (!name) return fail(std::move(name.error()));
    // str_view has two layers: the outer one carries an error, and an empty inner one means the
    // value is not a string. Hence the double dereference below.
    if (!*name) return fail(PyError::type_error("TypeVar name must be a string"));
    return rt.new_str(fmt::format("~{}", **name));
}

// The target type is ignored and the very same value comes back, unconverted.
PyResult<Value> cast(NativeRuntime&, NativeCall call) {
    TW_EXPECT(call, "typing.cast", 2);
    return call.positional[1];
}

// Serves both overload and runtime_checkable, which is why its error text names neither.
PyResult<Value> unchanged(NativeRuntime&, NativeCall call) {
    TW_EXPECT(call, "typing decorator", 1);
    return call.positional[0];
}

// Answers None for any argument, in step with get_args, whose answer is an empty tuple.
PyResult<Value> get_origin(NativeRuntime&, NativeCall call) {
    TW_EXPECT(call, "typing.get_origin", 1);
    return Value::none();
}

PyResult<Value> get_args(NativeRuntime& rt, NativeCall call) {
    TW_EXPECT(call, "typing.get_args", 1);
    return rt.new_tuple({});
}

PyResult<Value> named_tuple(NativeRuntime& rt, NativeCall call) {
    // The unsupported forms are tested before the general count check, so they get their own
    // message. Zero or more than two positional arguments fall through to the count error.
    if (!call.keywords.empty())
        return fail(PyError::unsupported("typing.NamedTuple with keyword-argument fields is not supported"));
    if (call.positional.size() == 1)
        return fail(PyError::unsupported("typing.NamedTuple without a fields list is not supported"));
    TW_EXPECT(call, "NamedTuple", 2);
    // Level 0 is the frame that called NamedTuple. If it has no module name, None is passed on
    // instead.
    Value module_name = rt.frame_module_name(0).value_or(Value::none());
    auto collections = rt.import_module("collections");
    if (!collections) return fail(std::move(collections.error()));
    auto build = rt.getattr_optional(*collections, "_namedtuple_from_pairs");
    if (!build) return fail(std::move(build.error()));
    // A failed lookup was returned above as its own error; an empty result means that the
    // attribute does not exist.
    if (!*build) return fail(PyError::runtime_error("collections._namedtuple_from_pairs is missing"));
    const Value args[3] = {call.positional[0], call.positional[1], module_name};
    return rt.call(**build, args);
}

#undef TW_EXPECT

// False at run time, so blocks under "if TYPE_CHECKING:" are skipped.
PyResult<Value> type_checking(NativeRuntime&) { return Value::from_bool(false); }
PyResult<Value> list_alias(NativeRuntime& rt) { return rt.static_value(0); }

constexpr std::array kFunctions{
    NativeFunction{"typing", "TypeVar", &type_var, nullptr},
    NativeFunction{"typing", "cast", &cast, nullptr},
    NativeFunction{"typing", "overload", &unchanged, nullptr},
    NativeFunction{"typing", "runtime_checkable", &unchanged, nullptr},
    NativeFunction{"typing", "get_origin", &get_origin, nullptr},
    NativeFunction{"typing", "get_args", &get_args, nullptr},
    NativeFunction{"typing", "NamedTuple", &named_tuple, nullptr},
};

// List is a runtime value, while its neighbours Dict, Tuple and Set are only text.
constexpr std::array kConstants{
    lazy_constant("TYPE_CHECKING", &type_checking),
    lazy_constant("List", &list_alias),
    text_constant("Any", "typing.Any"),
    text_constant("Optional", "typing.Optional"),
    text_constant("Dict", "typing.Dict"),
    text_constant("Tuple", "typing.Tuple"),
    text_constant("Set", "typing.Set"),
    text_constant("Callable", "typing.Callable"),
    text_constant("Annotated", "Annotated"),
    text_constant("ClassVar", "ClassVar"),
    text_constant("Final", "Final"),
    text_constant("Generic", "Generic"),
    text_constant("Generator", "Generator"),
    text_constant("Iterable", "Iterable"),
    text_constant("Iterator", "Iterator"),
    text_constant("Literal", "Literal"),
    text_constant("Mapping", "Mapping"),
    text_constant("MutableMapping", "MutableMapping"),
    text_constant("Never", "Never"),
    text_constant("Protocol", "Protocol"),
    text_constant("Self", "Self"),
    text_constant("Sequence", "Sequence"),
    text_constant("Type", "Type"),
    text_constant("TypeAlias", "TypeAlias"),
    text_constant("Union", "Union"),
};

}  // namespace

// The stored typing module builds on these functions.
extern const NativeModule kTypingNativeModule{"_typing", kFunctions, kConstants};

}  // namespace tw::py

// The `_operator` native module: `index`, whose errors name types the way the interpreter does.
// The rest of `operator` is stored Python source.
#include <fmt/format.h>

#include <array>

#include "python/heap/heap.h"
#include "python/objects/descriptors.h"
#include "python/stdlib/native_rows.h"
#include "python/vm/call.h"
#include "python/vm/iteration.h"

namespace tw::py {

namespace {

// Recognises an integer by the kind of its numeric view. Plain ints, bools and floats answer false
// at once; index handles the first two itself before asking.
bool is_big_int(NativeRuntime& rt, Value v) {
    if (v.is_int() || v.is_bool() || v.is_float()) return false;
    const NumericView n = rt.number_view(v);
    return n.kind == NumericView::Big || n.kind == NumericView::U64 || n.kind == NumericView::Small;
}

PyResult<Value> index(NativeRuntime& rt, NativeCall call) {
    if (auto ok = expect_positional(call, "index", 1, 1); !ok) return fail(std::move(ok.error()));
    Value v = call.positional[0];
    if (v.is_int()) return v;
    if (v.is_bool()) return Value::from_int(v.as_int());
    if (auto i = rt.to_i64(v)) return Value::from_int(*i);
    // An integer too large for 64 bits is returned as the same value; __index__ is looked up only
    // for what is left after the integer forms.
    if (is_big_int(rt, v) && rt.to_bigint(v)) return v;
    auto method = vm::special_method_optional(rt.context(), v, "__index__");
    if (!method) return fail(std::move(method.error()));
    // A lookup error was passed on above; here the type simply has no __index__.
    if (!*method)
        return fail(PyError::type_error(
            fmt::format("'{}' object cannot be interpreted as an integer", rt.type_name(v))));
    auto r = rt.call(**method, {});
    if (!r) return r;
    // The method's result is checked but not converted, so a bool it returns stays a bool, while a
    // bool argument became an int above.
    if (r->is_int() || r->is_bool() || rt.to_i64(*r) || (is_big_int(rt, *r) && rt.to_bigint(*r))) return *r;
    return fail(PyError::type_error(fmt::format("__index__ returned non-int (type {})", rt.type_name(*r))));
}

constexpr std::array kFunctions{
    NativeFunction{"_operator", "index", &index, nullptr},
};

}  // namespace

extern const NativeModule kOperatorNativeModule{"_operator", kFunctions, {}};

}  // namespace tw::py

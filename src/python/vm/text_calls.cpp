// str() of an inline int: the constructor's own answer, and the call site's direct form of it.
#include "kernel/machine.h"
#include "python/number/int_text.h"
#include "python/objects/types.h"
#include "python/vm/native_calls.h"

namespace tw::py::vm {

PyResult<Value> str_of_small_int(RuntimeContext& ctx, std::int64_t v) {
    const IntDecimal d = int_decimal_digits(v);
    if (Value inline_text = Value::try_inline_str(d.view()); inline_text.is_present()) return inline_text;
    return make_str(ctx, std::string(d.view()));
}

bool direct_str_of_int(RuntimeContext& ctx, Value callee, std::uint32_t npos, PyResult<StepOutcome>& out) {
    if (npos != 1 || !callee.is_native() || callee.native_kind() != NativeKind::BuiltinType ||
        callee.native_index() != type_id(BuiltinType::String))
        return false;
    ValueStack& stack = ctx.exec.values;
    const Value arg = stack.end()[-1];
    if (!arg.is_int()) return false;
    // The one unit of a call with one argument.
    if (!ctx.machine.meter.charge_cpu(1)) [[unlikely]] {
        out = fail(PyError::unsupported(std::string(kResourceLimitText)));
        return true;
    }
    const IntDecimal d = int_decimal_digits(arg.as_int());
    if (Value inline_text = Value::try_inline_str(d.view()); inline_text.is_present()) {
        stack.end()[-2] = inline_text;
        stack.pop_back();
        out = StepOutcome::of(StepOutcome::Next);
        return true;
    }
    stack.resize(stack.size() - 2);
    auto r = make_str(ctx, std::string(d.view()));
    if (!r) {
        out = fail(std::move(r.error()));
        return true;
    }
    stack.push_back(*r);
    out = StepOutcome::of(StepOutcome::Next);
    return true;
}

}  // namespace tw::py::vm

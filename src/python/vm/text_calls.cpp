// str() of an inline int: the constructor's own answer, and the call site's direct form of it.
#include <bit>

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

// The decimal text of `v` as an inline str, written in place; absent beyond 15 characters.
Value inline_int_text(std::int64_t v) {
    const bool negative = v < 0;
    const std::uint64_t magnitude = negative ? 0 - std::uint64_t(v) : std::uint64_t(v);
    if (magnitude >= kPowersOfTen[15 - negative]) return Value::absent();
    // Digits: about log10(2) per bit, corrected by one comparison.
    const int bits = 64 - std::countl_zero(magnitude | 1);
    std::size_t digits = std::size_t((bits * 1233) >> 12);
    digits += (magnitude >= kPowersOfTen[digits]) + (magnitude == 0);
    unsigned char bytes[16] = {};
    const std::size_t size = digits + negative;
    write_decimal_backwards(reinterpret_cast<char*>(bytes) + size, magnitude);
    if (negative) bytes[0] = '-';
    bytes[15] = static_cast<unsigned char>(size);
    return std::bit_cast<Value>(bytes);
}

namespace {

// str(v) of an int whose text needs a heap str.
[[gnu::noinline, gnu::cold]] void str_of_long_int(RuntimeContext& ctx, std::int64_t v, PyResult<StepOutcome>& out) {
    ValueStack& stack = ctx.exec.values;
    stack.resize(stack.size() - 2);
    auto r = make_str(ctx, std::string(int_decimal_digits(v).view()));
    if (!r) {
        out = fail(std::move(r.error()));
        return;
    }
    stack.push_back(*r);
    out = StepOutcome::of(StepOutcome::Next);
}

}  // namespace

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
    const Value text = inline_int_text(arg.as_int());
    if (text.is_absent()) [[unlikely]] {
        str_of_long_int(ctx, arg.as_int(), out);
        return true;
    }
    stack.end()[-2] = text;
    stack.pop_back();
    out = StepOutcome::of(StepOutcome::Next);
    return true;
}

}  // namespace tw::py::vm
